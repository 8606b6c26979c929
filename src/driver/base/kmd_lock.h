// Kernel/user locks: named counting locks that user-mode tools and the
// drivers take around their changes of the KMD registry area.
//
// Each lock keeps the process ids of its holders, one slot per unit of its
// limit, so that the units of a process that exits without releasing them
// are given back (the process-exit routine registered with the first lock).
// The list of locks and every holder table are changed only under the
// lock-table semaphore, which is never held while waiting for a lock. All
// routines run at PASSIVE_LEVEL.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "cirlist.h"
#include "oxs_status.h"

#define ZX_KULOCK_NAME_LEN 31     // significant characters of a lock name
#define ZX_KULOCK_MAX_HOLDERS 256 // slots of the holder table at most
#define ZX_KULOCK_FREE_SLOT (-1)

// One lock (non-paged pool "OxaA"); lives until ZxKULockFini.
struct ZxKULock {
    ZarvoLe links;
    char name[ZX_KULOCK_NAME_LEN + 1];
    KSEMAPHORE sema;
    int32_t limit;    // units and holder slots
    int64_t *holders; // process id per held unit, ZX_KULOCK_FREE_SLOT when free
    volatile LONG waiters;
};

// The lock named in "KmdLock" (initial count and limit 1), or null before it
// was created.
extern ZxKULock *zxKmdLock;

// Prepares the lock table (once, at the platform's pre-initialisation).
void ZxKULockPreInit(void);
// Creates a lock with `count` free units (at most 256: a larger count gets
// 256; the limit and the number of holder slots); the first lock created
// registers the process-exit routine. Null when count is below 1 or the table
// is not prepared.
ZxKULock *ZxKULockCreate(const char *name, int32_t count);
// Removes the process-exit routine and frees every lock (unload).
void ZxKULockFini(void);

// The first lock whose name equals `name` in its first 31 characters, or null.
ZxKULock *ZxKULockFind(const char *name);
// Waits without time limit for one unit (a user-mode wait when userWait is
// nonzero, else kernel mode; not alertable) and records the calling process
// as its holder. STATUS_INVALID_HANDLE for a null lock, else the wait's
// status; a user-mode wait ends, holding nothing, with
// STATUS_PROCESS_IS_TERMINATING when the caller's process ends while it
// waits, and with STATUS_CANCELLED when the command's caller goes
// (requester.h).
NTSTATUS ZxGetKuLock(ZxKULock *lock, int32_t userWait);
// One unit for the driver's own work in the calling thread: a system thread
// waits as ZxGetKuLock in kernel mode; a thread serving a user process waits
// as a user-mode wait (it ends, holding nothing, when the process ends), and
// gets STATUS_DEVICE_BUSY at once when its process holds a unit already
// (it would wait for itself).
NTSTATUS ZxGetKuLockForCaller(ZxKULock *lock);
// Gives back one unit held by the calling process. A process that holds no
// unit of the lock gives nothing back, so the count never rises above what
// was taken. A null lock is ignored.
void ZxPutKuLock(ZxKULock *lock);

// Take and release by name for the calling process (the user-mode lock
// commands): 0, OXS_STATUS_NO_OBJECT when no lock has the name, for the take
// OXS_STATUS_IN_PROGRESS when the wait was interrupted (no unit is then
// held), OXS_STATUS_NO_MORE on a time-out, OXS_STATUS_FAILED for other wait
// failures; for the release OXS_STATUS_NOT_ALLOWED when the process holds no
// unit of the lock.
OxsStatus ZxKuLockTake(const char *name);
OxsStatus ZxKuLockRelease(const char *name);

// Units of the lock held by a process (tests and diagnosis).
int32_t ZxKULockHeldBy(ZxKULock *lock, int64_t processId);
