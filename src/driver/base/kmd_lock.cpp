// Kernel/user locks and the release of the units of exited processes.
#include "kmd_lock.h"

#include <cstring>

#include "requester.h"
#include "zarvo_sync.h"

ZxKULock *zxKmdLock;

namespace
{

KSEMAPHORE tableSema; // count 1, limit 1
bool tableReady;
ZarvoLe *locks;
bool exitRoutineRegistered;

// The system process, whose threads never end a wait for their process.
constexpr intptr_t kSystemProcessId = 4;
// How often a user-mode wait looks whether its process still runs (1 s).
constexpr LONGLONG kUserWaitSlice100ns = 10000000;

void TableLock()
{
    KeWaitForSingleObject(&tableSema, Executive, KernelMode, FALSE, nullptr);
}

void TableUnlock()
{
    KeReleaseSemaphore(&tableSema, 0, 1, FALSE);
}

int64_t CurrentProcessId()
{
    return (int64_t)(intptr_t)PsGetCurrentProcessId();
}

ZxKULock *LockOf(ZarvoLe *links)
{
    return CONTAINING_RECORD(links, ZxKULock, links);
}

// Clears the first slot of the process; whether there was one. Table held.
bool ClearSlotLocked(ZxKULock *lock, int64_t processId)
{
    for (int32_t i = 0; i < lock->limit; i++) {
        if (lock->holders[i] == processId) {
            lock->holders[i] = ZX_KULOCK_FREE_SLOT;
            return true;
        }
    }
    return false;
}

// Gives back every unit a process that ended still held.
VOID ProcessNotify(HANDLE parentId, HANDLE processId, BOOLEAN create)
{
    (void)parentId;
    if (create)
        return;
    int64_t pid = (int64_t)(intptr_t)processId;
    TableLock();
    ZarvoLe *head = locks;
    for (ZarvoLe *le = head; le != nullptr;) {
        ZxKULock *lock = LockOf(le);
        LONG units = 0;
        for (int32_t i = 0; i < lock->limit; i++) {
            if (lock->holders[i] == pid) {
                lock->holders[i] = ZX_KULOCK_FREE_SLOT;
                units++;
            }
        }
        if (units > 0)
            KeReleaseSemaphore(&lock->sema, 0, units, FALSE);
        le = le->next;
        if (le == head)
            break;
    }
    TableUnlock();
}

// Whether the process of the calling thread's requester still runs: a
// process that is ending can no longer be opened.
bool CallerRuns()
{
    HANDLE pid = PsGetCurrentProcessId();
    if ((intptr_t)pid == kSystemProcessId)
        return true;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    CLIENT_ID client = {};
    client.UniqueProcess = pid;
    HANDLE process = nullptr;
    if (!NT_SUCCESS(ZwOpenProcess(&process, PROCESS_QUERY_LIMITED_INFORMATION, &attributes, &client)))
        return false;
    ZwClose(process);
    return true;
}

// The wake of a user-mode wait whose caller went (requester.h).
void CallerGone(void *gone)
{
    KeSetEvent(static_cast<KEVENT *>(gone), IO_NO_INCREMENT, FALSE);
}

// One unit of the lock. A user-mode wait must end when the caller's process
// ends, as the wait of a terminated thread does; the kernel serving a user
// call ends no wait for that, so the wait is taken in slices and given up,
// with no unit taken, once the process is ending. Otherwise the unit would go
// to a process whose exit has been dealt with already, and nobody would ever
// give it back. It ends as well, with STATUS_CANCELLED, when the command's
// caller goes (its request cancelled, its handle cleaned up).
NTSTATUS WaitForUnit(ZxKULock *lock, int32_t userWait)
{
    if (!userWait)
        return KeWaitForSingleObject(&lock->sema, Executive, KernelMode, FALSE, nullptr);
    KEVENT gone;
    KeInitializeEvent(&gone, NotificationEvent, FALSE);
    OxsCallerWait caller;
    if (!OxsCallerWaitBegin(&caller, CallerGone, &gone))
        KeSetEvent(&gone, IO_NO_INCREMENT, FALSE);
    PVOID objects[2] = {&lock->sema, &gone};
    LARGE_INTEGER slice;
    slice.QuadPart = -kUserWaitSlice100ns;
    NTSTATUS status;
    for (;;) {
        status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, UserMode, FALSE, &slice, nullptr);
        if (status == STATUS_WAIT_0 + 1) {
            status = STATUS_CANCELLED;
            break;
        }
        if (status != STATUS_TIMEOUT)
            break;
        if (!CallerRuns()) {
            status = STATUS_PROCESS_IS_TERMINATING;
            break;
        }
    }
    OxsCallerWaitEnd(&caller, status == STATUS_CANCELLED);
    return status;
}

} // namespace

void ZxKULockPreInit(void)
{
    if (tableReady)
        return;
    KeInitializeSemaphore(&tableSema, 1, 1);
    tableReady = true;
}

ZxKULock *ZxKULockCreate(const char *name, int32_t count)
{
    if (!tableReady || name == nullptr || count < 1)
        return nullptr;
    // The holder table has at most 256 slots, and the count never exceeds
    // the slots: every unit taken must have a slot to be given back at exit.
    if (count > ZX_KULOCK_MAX_HOLDERS)
        count = ZX_KULOCK_MAX_HOLDERS;
    auto *lock = static_cast<ZxKULock *>(
        ZarvoPlatformMalloc(sizeof(ZxKULock), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    strncpy(lock->name, name, ZX_KULOCK_NAME_LEN);
    lock->limit = count;
    lock->holders = static_cast<int64_t *>(
        ZarvoPlatformMalloc(sizeof(int64_t) * (size_t)count, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    for (int32_t i = 0; i < count; i++)
        lock->holders[i] = ZX_KULOCK_FREE_SLOT;
    KeInitializeSemaphore(&lock->sema, count, count);

    TableLock();
    ZarvoEnqueue(&locks, &lock->links);
    bool first = !exitRoutineRegistered;
    exitRoutineRegistered = true;
    TableUnlock();
    if (first && !NT_SUCCESS(PsSetCreateProcessNotifyRoutine(ProcessNotify, FALSE))) {
        TableLock();
        exitRoutineRegistered = false;
        TableUnlock();
    }
    return lock;
}

void ZxKULockFini(void)
{
    if (!tableReady)
        return;
    if (exitRoutineRegistered)
        PsSetCreateProcessNotifyRoutine(ProcessNotify, TRUE);
    exitRoutineRegistered = false;
    TableLock();
    ZarvoLe *all = locks;
    locks = nullptr;
    zxKmdLock = nullptr;
    TableUnlock();
    for (ZarvoLe *le; (le = ZarvoDequeue(&all)) != nullptr;) {
        ZxKULock *lock = LockOf(le);
        ZarvoPlatformFree(lock->holders);
        ZarvoPlatformFree(lock);
    }
}

ZxKULock *ZxKULockFind(const char *name)
{
    if (!tableReady || name == nullptr)
        return nullptr;
    ZxKULock *found = nullptr;
    TableLock();
    ZarvoLe *head = locks;
    for (ZarvoLe *le = head; le != nullptr;) {
        ZxKULock *lock = LockOf(le);
        if (strncmp(lock->name, name, ZX_KULOCK_NAME_LEN) == 0) {
            found = lock;
            break;
        }
        le = le->next;
        if (le == head)
            break;
    }
    TableUnlock();
    return found;
}

NTSTATUS ZxGetKuLock(ZxKULock *lock, int32_t userWait)
{
    if (lock == nullptr)
        return STATUS_INVALID_HANDLE;
    InterlockedIncrement(&lock->waiters);
    NTSTATUS status = WaitForUnit(lock, userWait);
    InterlockedDecrement(&lock->waiters);
    if (status == STATUS_SUCCESS) {
        int64_t pid = CurrentProcessId();
        TableLock();
        for (int32_t i = 0; i < lock->limit; i++) {
            if (lock->holders[i] == ZX_KULOCK_FREE_SLOT) {
                lock->holders[i] = pid;
                break;
            }
        }
        TableUnlock();
    }
    return status;
}

NTSTATUS ZxGetKuLockForCaller(ZxKULock *lock)
{
    if (lock == nullptr)
        return STATUS_INVALID_HANDLE;
    int64_t pid = CurrentProcessId();
    if (pid == kSystemProcessId)
        return ZxGetKuLock(lock, 0);
    // The process would wait for its own unit, and its exit, which gives the
    // unit back, would wait for this call.
    if (ZxKULockHeldBy(lock, pid) > 0)
        return STATUS_DEVICE_BUSY;
    return ZxGetKuLock(lock, 1);
}

void ZxPutKuLock(ZxKULock *lock)
{
    if (lock == nullptr)
        return;
    TableLock();
    // The slot goes first and the unit only with it: a release without a
    // held unit must not raise the count above its limit.
    if (ClearSlotLocked(lock, CurrentProcessId()))
        KeReleaseSemaphore(&lock->sema, 0, 1, FALSE);
    TableUnlock();
}

OxsStatus ZxKuLockTake(const char *name)
{
    ZxKULock *lock = ZxKULockFind(name);
    if (lock == nullptr)
        return OXS_STATUS_NO_OBJECT;
    NTSTATUS status = ZxGetKuLock(lock, 1);
    switch (status) {
    case STATUS_SUCCESS:
        return OXS_STATUS_SUCCESS;
    case STATUS_USER_APC:
    case STATUS_ALERTED:
    case STATUS_PROCESS_IS_TERMINATING:
    case STATUS_CANCELLED:
        return OXS_STATUS_IN_PROGRESS;
    case STATUS_TIMEOUT:
        return OXS_STATUS_NO_MORE;
    case STATUS_INVALID_HANDLE:
    case STATUS_OBJECT_NAME_INVALID:
        return OXS_STATUS_NO_OBJECT;
    default:
        return OXS_STATUS_FAILED;
    }
}

OxsStatus ZxKuLockRelease(const char *name)
{
    ZxKULock *lock = ZxKULockFind(name);
    if (lock == nullptr)
        return OXS_STATUS_NO_OBJECT;
    OxsStatus result = OXS_STATUS_NOT_ALLOWED;
    TableLock();
    if (ClearSlotLocked(lock, CurrentProcessId())) {
        KeReleaseSemaphore(&lock->sema, 0, 1, FALSE);
        result = OXS_STATUS_SUCCESS;
    }
    TableUnlock();
    return result;
}

int32_t ZxKULockHeldBy(ZxKULock *lock, int64_t processId)
{
    if (lock == nullptr)
        return 0;
    int32_t held = 0;
    TableLock();
    for (int32_t i = 0; i < lock->limit; i++)
        held += lock->holders[i] == processId;
    TableUnlock();
    return held;
}
