// The service's shared state and the procedures over it (see qvsvc_state.h).
//
// Event texts are kept per client: the publisher appends each text to the
// queue of every client known, so a client that calls WaitForEvent in a loop
// sees every text published since its previous call, in order, even when
// several arrive while it is away. A caller with an empty queue waits on its
// client's own signal; a release (procedure 4) or the stop frees it with the
// newest text instead.
#include "qvsvc_state.h"

#include "qvsvc_listener.h"
#include "qvsvc_log.h"

#include "qvwin/handleapi.h"

#include <string.h>

CRITICAL_SECTION QvsvcCountsLock;
CRITICAL_SECTION QvsvcRefreshLock;
CRITICAL_SECTION QvsvcEventTextLock;
QvsvcState QvsvcShared;

namespace
{

struct PublishedText {
    char text[QVSVC_TEXT_BYTES];
    int32_t code;
};

// One client's texts since its last call, under QvsvcEventTextLock.
struct ClientQueue {
    uint64_t id;
    bool used;
    uint64_t lastUse; // the call sequence number of its last call
    PublishedText ring[QVSVC_CLIENT_QUEUE];
    uint32_t head;  // index of the oldest
    uint32_t count; // texts held
    int32_t waiters;
    HANDLE signal; // manual reset; set when a text arrives or a release frees it
};

// Everything below is under QvsvcEventTextLock.
PublishedText g_newest;
ClientQueue g_clients[QVSVC_CLIENTS];
uint64_t g_callSequence;
int32_t g_blocked;     // callers blocked in WaitForEvent
uint64_t g_releases;   // releases that freed blocked callers
bool g_releasePending; // a release found nobody waiting: the next call returns at once
bool g_created;

void copy_newest(char text[QVSVC_TEXT_BYTES], int32_t *code)
{
    memcpy(text, g_newest.text, QVSVC_TEXT_BYTES);
    *code = g_newest.code;
}

// The client's queue: found, or a free or the longest-idle one without
// waiters made fresh (its first call waits for the next text). Null when all
// are busy waiting.
ClientQueue *client_queue(uint64_t id)
{
    ClientQueue *spare = nullptr;
    for (ClientQueue &c : g_clients) {
        if (c.used && c.id == id)
            return &c;
        if (c.waiters == 0 && (!spare || (spare->used && (!c.used || c.lastUse < spare->lastUse))))
            spare = &c;
    }
    if (spare) {
        spare->id = id;
        spare->used = true;
        spare->head = spare->count = 0;
    }
    return spare;
}

void pop_oldest(ClientQueue *c, char text[QVSVC_TEXT_BYTES], int32_t *code)
{
    memcpy(text, c->ring[c->head].text, QVSVC_TEXT_BYTES);
    *code = c->ring[c->head].code;
    c->head = (c->head + 1) % QVSVC_CLIENT_QUEUE;
    --c->count;
}

} // namespace

bool QvsvcStateCreate(void)
{
    InitializeCriticalSection(&QvsvcCountsLock);
    InitializeCriticalSection(&QvsvcRefreshLock);
    InitializeCriticalSection(&QvsvcEventTextLock);
    QvsvcShared = QvsvcState{};
    QvsvcShared.refreshCount = 5;
    memset(&g_newest, 0, sizeof g_newest);
    g_callSequence = 0;
    g_blocked = 0;
    g_releases = 0;
    g_releasePending = false;
    QvsvcShared.dataEvent = CreateEventA(nullptr, TRUE, FALSE, QVSVC_DATA_EVENT_NAME);
    bool ok = QvsvcShared.dataEvent != nullptr;
    for (ClientQueue &c : g_clients) {
        c = ClientQueue{};
        c.signal = ok ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
        ok = ok && c.signal;
    }
    g_created = true;
    if (!ok)
        QvsvcStateDestroy();
    return ok;
}

void QvsvcStateDestroy(void)
{
    if (!g_created)
        return;
    g_created = false;
    for (ClientQueue &c : g_clients) {
        if (c.signal)
            CloseHandle(c.signal);
        c = ClientQueue{};
    }
    if (QvsvcShared.dataEvent)
        CloseHandle(QvsvcShared.dataEvent);
    QvsvcShared.dataEvent = nullptr;
    DeleteCriticalSection(&QvsvcCountsLock);
    DeleteCriticalSection(&QvsvcRefreshLock);
    DeleteCriticalSection(&QvsvcEventTextLock);
}

void QvsvcStateStopping(void)
{
    EnterCriticalSection(&QvsvcEventTextLock);
    QvsvcShared.stopping = 1;
    for (ClientQueue &c : g_clients)
        if (c.waiters > 0)
            SetEvent(c.signal);
    LeaveCriticalSection(&QvsvcEventTextLock);
    SetEvent(QvsvcShared.dataEvent);
}

void QvsvcPublishEventText(const LogEventRecord *record, void *, uint32_t status)
{
    if (status != 0 && status != QVSVC_STATUS_NO_EVENT)
        QvsvcLog(QVSVC_LOG_ERROR, QVSVC_CAT_SERVICE, "Event subsystem returned an error.");
    EnterCriticalSection(&QvsvcEventTextLock);
    if (status == QVSVC_STATUS_NO_EVENT) {
        strcpy(g_newest.text, "Event_timeout");
        memcpy(&g_newest.code, record, sizeof g_newest.code);
    } else if (status != 0) {
        strcpy(g_newest.text, "Event_error");
    } else {
        memcpy(g_newest.text, record->text, QVSVC_TEXT_BYTES);
        g_newest.code = static_cast<int32_t>(record->eventId & 0xFFFFFFFFu);
    }
    for (ClientQueue &c : g_clients) {
        if (!c.used)
            continue;
        if (c.count == QVSVC_CLIENT_QUEUE) {
            c.head = (c.head + 1) % QVSVC_CLIENT_QUEUE;
            --c.count;
        }
        c.ring[(c.head + c.count) % QVSVC_CLIENT_QUEUE] = g_newest;
        ++c.count;
        SetEvent(c.signal);
    }
    LeaveCriticalSection(&QvsvcEventTextLock);
}

void QvsvcOnPathEvent(const LogEventRecord *record, void *, uint32_t status)
{
    if (status != 0)
        return;
    uint64_t id = record->eventId;
    if (id != OXAV_EVENT_MP_PATH_IS_DEAD && id != OXAV_EVENT_MP_PATH_IS_ALIVE &&
        id != OXAV_EVENT_MP_PATH_ADDED && id != OXAV_EVENT_MP_PATH_DELETED)
        return;
    EnterCriticalSection(&QvsvcRefreshLock);
    QvsvcShared.dataChange = 1;
    QvsvcShared.refreshCount = 5;
    LeaveCriticalSection(&QvsvcRefreshLock);
}

bool QvsvcGetVolumeHealthCounts(int32_t *working, int32_t *failed)
{
    EnterCriticalSection(&QvsvcCountsLock);
    *working = QvsvcShared.working;
    *failed = QvsvcShared.failed;
    LeaveCriticalSection(&QvsvcCountsLock);
    return true;
}

bool QvsvcWaitForDataChange(void)
{
    if (QvsvcShared.stopping)
        return true;
    WaitForSingleObject(QvsvcShared.dataEvent, INFINITE);
    if (!QvsvcShared.stopping)
        ResetEvent(QvsvcShared.dataEvent);
    return true;
}

bool QvsvcReleaseDataWaiters(void)
{
    SetEvent(QvsvcShared.dataEvent);
    return true;
}

bool QvsvcWaitForEvent(uint64_t client, char text[QVSVC_TEXT_BYTES], int32_t *code)
{
    EnterCriticalSection(&QvsvcEventTextLock);
    ClientQueue *c = QvsvcShared.stopping ? nullptr : client_queue(client);
    if (c) {
        c->lastUse = ++g_callSequence;
        // Without an id nothing ties this call to an earlier one.
        if (client == 0)
            c->count = 0;
    }
    if (!c || QvsvcShared.stopping) {
        copy_newest(text, code);
    } else if (c->count > 0) {
        pop_oldest(c, text, code);
    } else if (g_releasePending) {
        g_releasePending = false;
        copy_newest(text, code);
    } else {
        uint64_t releases = g_releases;
        ++c->waiters;
        ++g_blocked;
        for (;;) {
            ResetEvent(c->signal);
            LeaveCriticalSection(&QvsvcEventTextLock);
            WaitForSingleObject(c->signal, INFINITE);
            EnterCriticalSection(&QvsvcEventTextLock);
            if (c->count > 0) {
                pop_oldest(c, text, code);
                break;
            }
            if (g_releases != releases || QvsvcShared.stopping) {
                copy_newest(text, code);
                break;
            }
        }
        --c->waiters;
        --g_blocked;
    }
    LeaveCriticalSection(&QvsvcEventTextLock);
    return true;
}

bool QvsvcReleaseEventWaiters(void)
{
    EnterCriticalSection(&QvsvcEventTextLock);
    if (g_blocked == 0) {
        g_releasePending = true;
    } else {
        ++g_releases;
        for (ClientQueue &c : g_clients)
            if (c.waiters > 0)
                SetEvent(c.signal);
    }
    LeaveCriticalSection(&QvsvcEventTextLock);
    return true;
}
