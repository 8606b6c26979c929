// Daemons: a named group of system threads serving one priority-ordered work
// queue. Work that must not run in the caller's context is queued here; the
// threads run each callout at PASSIVE_LEVEL with no lock held.
#pragma once

#include <cstdint>

#include "cirlist.h"
#include "zarvo_sync.h"

#define ZARVO_DAEMON_NAME_LEN 32
#define ZARVO_DAEMON_MAX_THREADS 32

typedef void (*ZarvoDaemonCallout)(void *data);

// One queued piece of work: owned by the caller (often embedded in its
// record) or allocated by the enqueue service.
struct ZarvoDaemonEntry {
    uint32_t pooled; // 1: allocated by the enqueue service, freed before the callout runs
    ZarvoLe links;
    void *data;
    ZarvoDaemonCallout callout;
    uint32_t priority; // larger runs earlier; raised by one each time it is overtaken
};

// One record per created thread.
struct ZarvoDaemonThread {
    ZarvoLe links;
    PKTHREAD thread; // referenced thread object
};

struct ZarvoDaemon {
    char name[ZARVO_DAEMON_NAME_LEN];
    ZarvoLe *threads;     // ZarvoDaemonThread records
    ZarvoSpinLock lock;   // guards queue and threadCount
    ZarvoSema workSema;   // one unit per queued entry
    ZarvoCondVar channel; // thread-count changes are awaited here
    ZarvoLe *queue;       // ZarvoDaemonEntry records, highest priority first
    int32_t threadCount;
};

// The base driver's two daemons, created by the platform at driver start:
// "qv2d" runs the time-out callouts, "ddDeamon" deferred dispatch, restarts of
// waiting requests and size-change work. Null until created.
extern ZarvoDaemon *zarvoTimeoutDaemon;
extern ZarvoDaemon *zarvoDispatchDaemon;

// Creates a daemon with `threads` clamped to 1..32 threads. Never null (it
// waits for memory); fewer threads run when the platform refuses to create
// them.
ZarvoDaemon *ZarvoCreateThreadedDaemon(const char *name, int32_t threads);

// Queues callout(data). With entry null an entry is allocated (waiting for
// memory when wait is nonzero). Returns 0, or 0xFFFFFFFF when no entry could
// be allocated. Up to DISPATCH_LEVEL when given an entry or told not to wait.
// A caller's entry must not be queued twice at once.
uint32_t ZarvoEnqueueForDaemonX(ZarvoDaemon *daemon, void *data, ZarvoDaemonCallout callout,
                                ZarvoDaemonEntry *entry, int wait, uint32_t priority);

// Changes the thread count by delta (never to 0 or below, at most 32) and
// returns the count afterwards. PASSIVE_LEVEL.
int32_t ZarvoAdjustDaemonThreads(ZarvoDaemon *daemon, int32_t delta);

// The work item that ends one thread of a daemon (queued once per surplus
// thread when the count shrinks): lowers the thread count, wakes the
// daemon's channel and ends the calling daemon thread.
void ZxDaemonThreadExit(void *daemon);

// Stops every thread, waits for them to end and frees the daemon. Entries
// still queued are not run. PASSIVE_LEVEL, not from one of its own threads.
void ZarvoDestroyDaemon(ZarvoDaemon *daemon);
