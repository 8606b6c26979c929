// Daemons: system threads serving a priority queue of work entries.
#include "daemon.h"

#include "zarvo_log.h"

ZarvoDaemon *zarvoTimeoutDaemon;
ZarvoDaemon *zarvoDispatchDaemon;

namespace
{

ZarvoDaemonEntry *entry_of(ZarvoLe *links)
{
    return CONTAINING_RECORD(links, ZarvoDaemonEntry, links);
}

// One loop per daemon thread; ZxDaemonThreadExit ends it.
void ZarvoServeDaemon(void *context)
{
    ZarvoDaemon *daemon = static_cast<ZarvoDaemon *>(context);
    for (;;) {
        ZarvoGetSema(&daemon->workSema);
        ZarvoPlatformLock(&daemon->lock);
        ZarvoLe *links = ZarvoDequeue(&daemon->queue);
        ZarvoPlatformUnlock(&daemon->lock);
        if (links == nullptr)
            continue; // a unit without an entry: entries dropped at destruction
        ZarvoDaemonEntry *entry = entry_of(links);
        void *data = entry->data;
        ZarvoDaemonCallout callout = entry->callout;
        if (entry->pooled)
            ZarvoPlatformFree(entry);
        callout(data);
    }
}

// Starts one more thread; false when the platform refuses.
bool add_thread(ZarvoDaemon *daemon)
{
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, ZarvoServeDaemon, daemon);
    if (!NT_SUCCESS(status))
        return false;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status))
        return false;

    auto *record = static_cast<ZarvoDaemonThread *>(
        ZarvoPlatformMalloc(sizeof(ZarvoDaemonThread), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_L));
    record->thread = static_cast<PKTHREAD>(object);
    ZarvoPlatformLock(&daemon->lock);
    ZarvoEnqueue(&daemon->threads, &record->links);
    daemon->threadCount++;
    ZarvoPlatformUnlock(&daemon->lock);
    return true;
}

// Grows or shrinks the daemon to the wanted number of threads.
int32_t ZarvoSetDaemonThreads(ZarvoDaemon *daemon, int32_t wanted)
{
    ZarvoPlatformLock(&daemon->lock);
    int32_t current = daemon->threadCount;
    ZarvoPlatformUnlock(&daemon->lock);

    for (; current < wanted; ++current) {
        if (!add_thread(daemon)) {
            OxavLogEvent(ZX_LOG_ERROR, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr,
                         "ZarvoAdjustDaemonThreads: PlatformCreateDaemon failed\n");
            break;
        }
    }
    for (int32_t surplus = current - wanted; surplus > 0; --surplus)
        ZarvoEnqueueForDaemonX(daemon, daemon, ZxDaemonThreadExit, nullptr, 1, 0);

    ZarvoPlatformLock(&daemon->lock);
    while (daemon->threadCount > wanted)
        ZarvoSleep(&daemon->channel, &daemon->lock);
    int32_t count = daemon->threadCount;
    ZarvoPlatformUnlock(&daemon->lock);
    return count;
}

} // namespace

void ZxDaemonThreadExit(void *daemonRecord)
{
    ZarvoDaemon *daemon = static_cast<ZarvoDaemon *>(daemonRecord);
    // The wake-up goes out before the lock is released: once the shrinking
    // thread can see the lower count it may free the daemon, so this thread
    // must not touch the record after the unlock.
    ZarvoPlatformLock(&daemon->lock);
    daemon->threadCount--;
    ZarvoWakeup(&daemon->channel);
    ZarvoPlatformUnlock(&daemon->lock);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

ZarvoDaemon *ZarvoCreateThreadedDaemon(const char *name, int32_t threads)
{
    auto *daemon = static_cast<ZarvoDaemon *>(
        ZarvoPlatformMalloc(sizeof(ZarvoDaemon), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    size_t i = 0;
    for (; name != nullptr && i < sizeof daemon->name && name[i] != '\0'; ++i)
        daemon->name[i] = name[i];
    ZarvoInitializeLock(&daemon->lock, daemon->name, ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeSema(&daemon->workSema, daemon->name, 0);
    ZarvoInitializeCondVar(&daemon->channel);
    daemon->queue = nullptr;
    daemon->threads = nullptr;
    daemon->threadCount = 0;

    if (threads < 1)
        threads = 1;
    if (threads > ZARVO_DAEMON_MAX_THREADS)
        threads = ZARVO_DAEMON_MAX_THREADS;
    ZarvoSetDaemonThreads(daemon, threads);
    return daemon;
}

uint32_t ZarvoEnqueueForDaemonX(ZarvoDaemon *daemon, void *data, ZarvoDaemonCallout callout,
                                ZarvoDaemonEntry *entry, int wait, uint32_t priority)
{
    if (entry != nullptr) {
        entry->pooled = 0;
    } else {
        entry = static_cast<ZarvoDaemonEntry *>(
            ZarvoPlatformMalloc(sizeof(ZarvoDaemonEntry), wait ? ZARVO_MALLOC_WAIT : 0, ZARVO_TAG_L));
        if (entry == nullptr)
            return 0xFFFFFFFFu;
        entry->pooled = 1;
    }
    entry->data = data;
    entry->callout = callout;
    entry->priority = priority;

    ZarvoPlatformLock(&daemon->lock);
    if (daemon->queue == nullptr) {
        ZarvoEnqueue(&daemon->queue, &entry->links);
    } else {
        // From the tail forwards: settle behind the first entry of at least the
        // same priority; every lower entry overtaken ages by one step.
        ZarvoLe *first = daemon->queue;
        for (ZarvoLe *pos = first->prev;; pos = pos->prev) {
            ZarvoDaemonEntry *queued = entry_of(pos);
            if (queued->priority >= priority) {
                ZarvoEnqueueLe(&daemon->queue, &entry->links, pos, 0);
                break;
            }
            queued->priority++;
            if (pos == first) {
                ZarvoEnqueueLe(&daemon->queue, &entry->links, pos, 1);
                break;
            }
        }
    }
    ZarvoPlatformUnlock(&daemon->lock);
    ZarvoPutSema(&daemon->workSema);
    return 0;
}

int32_t ZarvoAdjustDaemonThreads(ZarvoDaemon *daemon, int32_t delta)
{
    ZarvoPlatformLock(&daemon->lock);
    int32_t count = daemon->threadCount;
    ZarvoPlatformUnlock(&daemon->lock);
    int64_t wanted = int64_t(count) + delta;
    if (wanted <= 0)
        return count;
    if (wanted > ZARVO_DAEMON_MAX_THREADS)
        wanted = ZARVO_DAEMON_MAX_THREADS;
    return ZarvoSetDaemonThreads(daemon, int32_t(wanted));
}

void ZarvoDestroyDaemon(ZarvoDaemon *daemon)
{
    OxavLogEvent(ZX_LOG_DEBUG, "ZarvoDestroyDaemon", OXAV_EVENT_LOG_MESSAGE, nullptr, "pDaemonQ %x.",
                 unsigned(reinterpret_cast<uintptr_t>(daemon)));
    ZarvoSetDaemonThreads(daemon, 0);

    for (ZarvoLe *links; (links = ZarvoDequeue(&daemon->threads)) != nullptr;) {
        ZarvoDaemonThread *record = CONTAINING_RECORD(links, ZarvoDaemonThread, links);
        KeWaitForSingleObject(record->thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(record->thread);
        ZarvoPlatformFree(record);
    }

    // Entries still queued are not run; the ones the daemon allocated go back
    // to the pool so that nothing leaks past the driver's unload.
    for (ZarvoLe *links; (links = ZarvoDequeue(&daemon->queue)) != nullptr;) {
        ZarvoDaemonEntry *entry = entry_of(links);
        if (entry->pooled)
            ZarvoPlatformFree(entry);
    }
    ZarvoFreeLock(&daemon->lock);
    ZarvoFreeSema(&daemon->workSema);
    ZarvoPlatformFree(daemon);
}
