// The driver event listener (see qvsvc_listener.h).
#include "qvsvc_listener.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/dsm_access.h"
#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Opens and closes the driver around each command, so no handle is shared between threads. The
// close also runs after a failed open, and it reports into its own closeStatus so that the caller
// still sees the status of the open or the command.
int real_command(const char *module, uint32_t command, void *data, uint32_t length, uint32_t *status)
{
    DsmHandle handle;
    int result = DsmOpen(&handle, status);
    if (result == 0)
        result = DsmExtensionCommand(&handle, module, command, data, length, status);
    uint32_t closeStatus = 0;
    DsmClose(&handle, nullptr, &closeStatus);
    return result;
}

// The process's listener and its use count, under QvsvcListenerLock.
QvsvcEventListener *g_listener;
int32_t g_listenerUses;

// Touched by the listener thread only: the first wait asks for the newest
// queued record, every later one for the next newer than the last received.
int32_t g_firstWait = 1;
// The position outlives any one listener: a listener created after the last detach goes on after
// the last record received instead of asking for the newest again. No lock is needed, as the old
// thread has ended before a new one can start.
int32_t g_instanceNumber;
uint64_t g_instanceTime;

// Runs during static initialisation, so the lock is ready before main and the first
// QvsvcAttachListener can enter it.
struct ListenerLockInit {
    ListenerLockInit() { InitializeCriticalSection(&QvsvcListenerLock); }
} g_listenerLockInit;

} // namespace

const QvsvcDriverOps QvsvcRealDriver = {DsmWaitEvent, real_command};
QvsvcDriverOps QvsvcDriver = QvsvcRealDriver;
CRITICAL_SECTION QvsvcListenerLock;

// Only a slice that ends without an event is followed by another, and any other result returns at
// once. A timeout of 25 gives slices of 10, 10 and 5; a timeout of 0 gives one slice of 10 and no
// retry. The request's timeout is overwritten on the way, and argumentLength must not exceed the
// size of the record, because it is passed on as the buffer's length.
int QvsvcWaitDriverEvent(EventWaitRequest *request, LogEventRecord *record, uint32_t *status)
{
    uint32_t remaining = request->timeout;
    const bool waits = remaining != 0;
    for (;;) {
        uint32_t slice = !waits ? 10 : (remaining < 10 ? remaining : 10);
        request->timeout = slice;
        IocmdPacket packets[2] = {};
        packets[0].packetType = IOCMD_PACKET_INOUT;
        packets[0].address = reinterpret_cast<uint64_t>(request);
        packets[0].length = sizeof *request;
        packets[1].packetType = IOCMD_PACKET_OUTPUT;
        packets[1].address = reinterpret_cast<uint64_t>(record);
        packets[1].length = static_cast<uint32_t>(request->argumentLength);
        *status = 0;
        int result = QvsvcDriver.wait(packets, status);
        if (result == 0)
            return 0;
        if (result == -3 && *status == QVSVC_STATUS_NO_EVENT && waits && remaining > slice) {
            remaining -= slice;
            continue;
        }
        return result;
    }
}

// Counts on copies and stores them only after the driver took the new masks, so a failure leaves
// the listener as it was. The driver is called only when a count leaves or reaches 0: with
// QVSVC_PUBLISH_MASK registered, adding QVSVC_PATH_EVENT_MASK raises its four bits from 1 to 2 and
// sends nothing, and removing it again sends nothing either.
bool QvsvcUpdateNotifyMasks(QvsvcEventListener *listener, uint64_t secondMask, uint64_t mask, bool add)
{
    int32_t counts[QVSVC_MASK_BITS], secondCounts[QVSVC_MASK_BITS];
    memcpy(counts, listener->counts, sizeof counts);
    memcpy(secondCounts, listener->secondCounts, sizeof secondCounts);
    // Bits that got their first registration (on) or lost their last (off).
    uint64_t on = 0, off = 0, secondOn = 0, secondOff = 0;
    for (int n = 0; n < QVSVC_MASK_BITS; ++n) {
        uint64_t bit = 1ull << n;
        if (mask & bit) {
            if (add && counts[n]++ == 0)
                on |= bit;
            else if (!add && counts[n] > 0 && --counts[n] == 0)
                off |= bit;
        }
        if (secondMask & bit) {
            if (add && secondCounts[n]++ == 0)
                secondOn |= bit;
            else if (!add && secondCounts[n] > 0 && --secondCounts[n] == 0)
                secondOff |= bit;
        }
    }
    uint64_t owned = listener->ownedNotify, secondOwned = listener->ownedSecondNotify;
    if (on | off | secondOn | secondOff) {
        ModuleLogSettings record;
        memset(&record, 0, sizeof record);
        strcpy(record.moduleName, MPAPI_MODULE_MPX);
        uint32_t status = 0;
        // The settings are read first because the write below sends the whole record back, with
        // only the two notify masks changed.
        if (QvsvcDriver.command(MPAPI_MODULE_MPIO, OXS_IOCMD_GET_LOG_SETTINGS, &record, sizeof record,
                                &status) != 0 ||
            status != 0)
            return false;
        // A bit turned on here is ours to turn off only if it was off before.
        owned = (owned | (on & ~record.settings.notifyMask)) & ~off;
        secondOwned = (secondOwned | (secondOn & ~record.settings.multiBitNotifyMask)) & ~secondOff;
        // Uses the listener's old ownership, since `owned` has already lost the bits in `off`. If
        // another program had bit 0x2 on before the first registration, it never became owned, so
        // off & ownedNotify is 0 and the bit stays on after the last removal.
        record.settings.notifyMask = (record.settings.notifyMask | on) & ~(off & listener->ownedNotify);
        record.settings.multiBitNotifyMask =
            (record.settings.multiBitNotifyMask | secondOn) & ~(secondOff & listener->ownedSecondNotify);
        if (QvsvcDriver.command(MPAPI_MODULE_MPIO, OXS_IOCMD_SET_LOG_SETTINGS, &record, sizeof record,
                                &status) != 0 ||
            status != 0)
            return false;
    }
    memcpy(listener->counts, counts, sizeof counts);
    memcpy(listener->secondCounts, secondCounts, sizeof secondCounts);
    listener->ownedNotify = owned;
    listener->ownedSecondNotify = secondOwned;
    return true;
}

// The function pointer alone identifies a registration, so a second one with other masks is
// refused too. The caller should hold a use from QvsvcAttachListener, which keeps the listener
// alive during the call. New entries go to the end of the list, which is why a failed driver
// update can be undone by clearing the tail.
bool RegisterEventCallback(QvsvcCallbackFn callback, uint64_t secondMask, uint64_t mask,
                           int32_t wantsTimeouts)
{
    QvsvcEventListener *listener = g_listener;
    if (!listener || !callback)
        return false;
    EnterCriticalSection(&listener->lock);
    QvsvcEventCallback **tail = &listener->callbacks;
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->callback == callback) {
            LeaveCriticalSection(&listener->lock);
            return false;
        }
    }
    auto *entry = static_cast<QvsvcEventCallback *>(calloc(1, sizeof(QvsvcEventCallback)));
    bool ok = entry != nullptr;
    if (ok) {
        entry->callback = callback;
        entry->secondMask = secondMask;
        entry->mask = mask;
        entry->wantsTimeouts = wantsTimeouts;
        *tail = entry;
        ++listener->callbackCount;
        ok = QvsvcUpdateNotifyMasks(listener, secondMask, mask, true);
        if (!ok) {
            *tail = nullptr;
            --listener->callbackCount;
            free(entry);
        }
    }
    LeaveCriticalSection(&listener->lock);
    return ok;
}

// Waits for the listener's lock, which the thread holds while it runs callbacks, so after a true
// result the callback is neither running nor called again. The entry is unlinked only once the
// driver update succeeded, which allows another try after a failure.
bool UnregisterEventCallback(QvsvcCallbackFn callback)
{
    QvsvcEventListener *listener = g_listener;
    if (!listener)
        return false;
    EnterCriticalSection(&listener->lock);
    QvsvcEventCallback **link = &listener->callbacks;
    while (*link && (*link)->callback != callback)
        link = &(*link)->next;
    bool ok = false;
    if (*link) {
        QvsvcEventCallback *entry = *link;
        ok = QvsvcUpdateNotifyMasks(listener, entry->secondMask, entry->mask, false);
        if (ok) {
            *link = entry->next;
            --listener->callbackCount;
            free(entry);
        }
    }
    LeaveCriticalSection(&listener->lock);
    return ok;
}

// Each round waits for one event, moves the position forward unless the wait failed, and then runs
// the callbacks under the lock. The record is cleared only once, so a wait without an event leaves
// the previous one in place.
DWORD QvsvcListenerThread(LPVOID parameter)
{
    auto *listener = static_cast<QvsvcEventListener *>(parameter);
    LogEventRecord record;
    memset(&record, 0, sizeof record);
    // A run of failed waits reaches the callbacks once, at its first failure.
    bool failing = false;
    while (!listener->stop) {
        EventWaitRequest request;
        memset(&request, 0, sizeof request);
        request.eventId = MPAPI_EVENT_MP_LOGGED;
        request.argumentLength = MPAPI_EVENT_RECORD_BYTES;
        request.timeout = listener->waitSeconds;
        request.mode = g_firstWait ? OXS_EVENT_WAIT_NEWEST : OXS_EVENT_WAIT_AFTER;
        g_firstWait = 0;
        request.instanceNumber = g_instanceNumber;
        request.instanceTime = g_instanceTime;
        uint32_t status = 0;
        int result = QvsvcWaitDriverEvent(&request, &record, &status);
        bool failed = result != 0 && !(result == -3 && status == QVSVC_STATUS_NO_EVENT);
        if (failed && status == 0)
            status = QVSVC_STATUS_NO_EVENT + 1; // a failure carries a non-zero status
        // Later failures of a run only pause here; the first wait that succeeds or merely times
        // out ends the run.
        if (failed && failing) {
            WaitForSingleObject(listener->stopEvent, listener->failurePauseMs);
            continue;
        }
        failing = failed;
        if (!failed) {
            g_instanceNumber = request.instanceNumber;
            g_instanceTime = request.instanceTime;
            if (result == 0)
                status = 0;
        }
        EnterCriticalSection(&listener->lock);
        for (QvsvcEventCallback *entry = listener->callbacks; entry; entry = entry->next) {
            bool matches = (entry->mask & record.eventId) != 0 && !failed;
            bool wantsStatus = status != 0 && entry->wantsTimeouts;
            if (matches || wantsStatus)
                entry->callback(&record, entry->context, status);
        }
        LeaveCriticalSection(&listener->lock);
        if (failed)
            WaitForSingleObject(listener->stopEvent, listener->failurePauseMs);
    }
    return 0;
}

QvsvcEventListener *QvsvcAttachListener(void)
{
    EnterCriticalSection(&QvsvcListenerLock);
    if (!g_listener) {
        auto *listener = static_cast<QvsvcEventListener *>(calloc(1, sizeof(QvsvcEventListener)));
        if (!listener) {
            LeaveCriticalSection(&QvsvcListenerLock);
            return nullptr;
        }
        InitializeCriticalSection(&listener->lock);
        listener->waitSeconds = 5;
        listener->failurePauseMs = 1000;
        // Manual reset: once set at shutdown it stays set, so no later pause can delay the
        // thread's end.
        listener->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_listener = listener;
        g_listenerUses = 0;
    }
    if (g_listenerUses == 0 && !g_listener->thread) {
        g_listener->thread = CreateThread(nullptr, 0, QvsvcListenerThread, g_listener, 0, nullptr);
        // A missing event is noticed only after the thread has started, so the cleanup goes
        // through QvsvcDestroyListener, which ends that thread and clears g_listener for the next
        // attempt.
        if (!g_listener->thread || !g_listener->stopEvent) {
            QvsvcDestroyListener(g_listener);
            LeaveCriticalSection(&QvsvcListenerLock);
            return nullptr;
        }
    }
    ++g_listenerUses;
    QvsvcEventListener *listener = g_listener;
    LeaveCriticalSection(&QvsvcListenerLock);
    return listener;
}

// The last detach waits for the thread with QvsvcListenerLock held, so a callback must never
// attach or detach: each side would wait for the other. A call without a use outstanding does
// nothing.
void QvsvcDetachListener(void)
{
    EnterCriticalSection(&QvsvcListenerLock);
    if (g_listener && g_listenerUses > 0 && --g_listenerUses == 0)
        QvsvcDestroyListener(g_listener);
    LeaveCriticalSection(&QvsvcListenerLock);
}

// The stop flag is set before the event, so a thread woken from its pause finds it. The lock and
// the entries may go only after the thread has ended, as it uses both. It must not run on the
// listener thread, which would wait for itself.
void QvsvcDestroyListener(QvsvcEventListener *listener)
{
    if (!listener)
        return;
    if (listener->thread) {
        listener->stop = 1;
        if (listener->stopEvent)
            SetEvent(listener->stopEvent);
        WaitForSingleObject(listener->thread, INFINITE);
        CloseHandle(listener->thread);
    }
    if (listener->stopEvent)
        CloseHandle(listener->stopEvent);
    DeleteCriticalSection(&listener->lock);
    while (QvsvcEventCallback *entry = listener->callbacks) {
        listener->callbacks = entry->next;
        free(entry);
    }
    if (g_listener == listener) {
        g_listener = nullptr;
        g_listenerUses = 0;
    }
    free(listener);
}
