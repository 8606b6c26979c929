// Base devices, device states and the device tree.
//
// For every device identity the core stacks a column of base devices
// (ZarvoDev): the platform's own device at the bottom and one device for every
// extension that claimed the device above it. A device state (ZarvoDevState)
// is the core's record of one user device, the platform record through which
// I/O enters or leaves; the device tree finds it by the record's 20-bit key.
//
// Locks: a base device's counters and links are guarded by its device-id
// state's lock; a device state's counters and queues by the state's own lock.
// Lock order: device-id state semaphore, device state semaphore, device-tree
// semaphore, then the spin locks. No extension entry, completion routine or
// platform hook is called with one of the core's spin locks held.
#pragma once

#include <cstdint>

#include "cirlist.h"
#include "daemon.h"
#include "devid_state.h"
#include "nt/io.h"
#include "oxs_status.h"
#include "suspend_handle.h"
#include "zarvo_sync.h"

struct Pirp;
struct ExtensionDescriptor;
struct ExtensionRegistration;
struct ZarvoWinZarvoDev;

typedef void (*ZarvoDispatchEntry)(ZarvoDev *dev, Pirp *pirp);
// How a device is withdrawn from whoever holds it: null when withdrawn, else
// the device that refused.
typedef ZarvoDev *(*ZarvoUnofferEntry)(ZarvoDev *dev);

// State of a per-device extension operation (base commands 160 to 162): the
// device's own suspend handle, whose busy word marks a command 161 or 162 in
// progress.
typedef OxsSuspendHandle ZarvoDevExtOp;

// One base device (non-paged pool "OxaA", zeroed).
struct ZarvoDev {
    ZarvoLe allLinks;     // list of all base devices (device-tree semaphore)
    ZarvoLe *queuedPirps; // asynchronous pirps held while the device queues
    int32_t suspendCount; // >0: suspended; synchronous pirps wait
    int32_t queueing;     // 1: new asynchronous pirps go to queuedPirps
    int32_t syncWaiters;
    int32_t queuedCount;
    int32_t syncInProgress;
    ZarvoDispatchEntry dispatch; // null for the platform's bottom device
    int32_t privateSize;
    OxsDeviceIdState *idState;
    ExtensionDescriptor *descriptor; // null for the platform's bottom device
    void *ownerContext;
    void *claimerContext;
    // The claimer's unrecognize entry, or ZxUnexportDevice when the device is
    // exported to the platform; null while nobody holds it.
    ZarvoUnofferEntry unoffer;
    ExtensionRegistration *claimer;
    int32_t started;
    ZarvoDev *lower;
    ZarvoDev *upper;
    int32_t extOpRunning; // a suspension by command 160 holds the device (ext_op.h)
    ZarvoDevExtOp extOp;
    void *extOpRequester; // who started it, ended with them; null: an extension's own call
    int32_t exported;
    int32_t groupMember;
    int32_t reserved;
    int32_t disableCount; // >0: pirps are rejected
    int32_t inUse;
    // The thread slots' shares of the counters that every request changes
    // (ZarvoDevShare, one per slot of the id state's split lock; see
    // dispatch.cpp). Read them with ZarvoDevCount.
    unsigned char shareRoom[ZARVO_SLOT_AREA];
};

// One thread slot's share of a base device's request counters, under that
// slot of the id state's lock (or the whole lock). A share may be below 0: a
// pirp may leave on another thread than the one it entered on.
struct ZarvoDevShare {
    int32_t inProgress;      // all pirps in or below
    int32_t asyncInProgress; // asynchronous pirps in or below, not yet completed back through it
    int32_t inEntry;         // calls inside the dispatch entry; lowered without the lock
    int32_t completing;      // completion routines running for pirps passing through
};

inline ZarvoDevShare *ZarvoDevShareOf(ZarvoDev *dev, int32_t slot)
{
    return reinterpret_cast<ZarvoDevShare *>(ZarvoSlotArea(dev->shareRoom) + slot * ZARVO_SLOT_STRIDE);
}

// The sum of one counter over all shares; the id state's whole lock is held
// (inEntry is lowered without it, hence the atomic loads).
inline int32_t ZarvoDevCount(ZarvoDev *dev, int32_t ZarvoDevShare::*counter)
{
    int32_t sum = 0;
    for (int32_t i = 0; i < ZARVO_LOCK_SLOTS; i++)
        sum += __atomic_load_n(&(ZarvoDevShareOf(dev, i)->*counter), __ATOMIC_SEQ_CST);
    return sum;
}

#define ZARVO_DEV_DISPLAY_NAME_LEN 64

// The core's record of one user device (non-paged pool "OxaA", zeroed).
struct ZarvoDevState {
    int32_t refCount; // 1: only the device tree's own reference is left
    int32_t frozen;   // the count overflowed: never changed again, never freed
    ZarvoWinZarvoDev *winDev;
    uint32_t userDev;
    // Top-level I/O of this user device runs down this id's column; null
    // sends it straight to the platform bottom.
    OxsDeviceIdState *topIdState;
    OxsDeviceIdState *bottomIdState;
    ZarvoSpinLock lock; // "ZarvoDevStateLock"
    ZarvoSema sema;     // "ZarvoDevStateSema", count 1: serialises mapping changes
    ZarvoCondVar channel;
    int32_t sleepers;
    int32_t topQueuedCount; // top-level requests queued while suspended at top
    int32_t syncIoWaiters;  // callers waiting in ZarvoTopSyncIoStart
    int32_t syncIoActive;   // synchronous top-level sections running
    int32_t suspendResult;
    // Idle io-state pirps are kept in the slots' caches; of the cacheLimit
    // places for them each slot holds some (ZarvoDevStateSlot::places), the
    // rest are free (freePlaces, changed by atomic operations under a slot,
    // set under the whole lock). So the idle pirps of all slots together are
    // never more than cacheLimit.
    int32_t cacheLimit;
    int32_t freePlaces;
    LIST_ENTRY waitQueue;    // requests waiting for an io-state pirp
    LIST_ENTRY suspendQueue; // requests queued while suspended at top
    LIST_ENTRY heldQueue;    // platform requests held at the bottom
    char displayName[ZARVO_DEV_DISPLAY_NAME_LEN];
    int32_t suspendNesting; // synchronous top-level I/O waits while > 0
    uint64_t suspendKey;
    int64_t suspendOwner;
    int32_t restartQueued;  // a restart of waitQueue is queued on "ddDeamon"
    int32_t suspendedAtTop; // new top-level requests are queued while set
    ZarvoDaemonEntry restartEntry;
    int32_t bottomBlocked; // synchronous bottom dispatches wait while set
    int32_t holdBottom;    // asynchronous bottom dispatches are held while set
    int32_t heldCount;
    int32_t bottomBlockedWaiters;
    int32_t syncBottomInFlight;
    ZarvoLe *heldPirps; // request-less pirps held at the bottom, through Pirp::links
    // The thread slots of the split lock (ZarvoDevStateSlot; dispatch.cpp).
    unsigned char slotRoom[ZARVO_SLOT_AREA];
};

// One thread slot of a device state: the slot's lock, its share of the
// counters every top-level request changes, its recursion guards and its
// own pirp cache, on lines of its own. Guarded by the slot (or the whole
// lock); see the invariants in dispatch.cpp.
struct ZarvoDevStateSlot {
    ZarvoLockSlot lock;
    int32_t topOutstanding;    // share of the top-level requests taken in and not yet completed
    int32_t topDispatchers;    // top dispatchers running on the slot's threads
    int32_t completers;        // bottom completion walks running on the slot's threads
    int32_t bottomInFlight;    // share of the requests sent to the platform and not back
    int32_t cached;            // idle io-state pirps on pirpCache
    int32_t places;            // of the state's cacheLimit places, those the slot holds; cached <= places
    uint32_t misses;           // takes that found no idle pirp in the slot
    Pirp *pirpCache;           // through Pirp::next
    Pirp *deferredBottom;      // bottom dispatches deferred while topDispatchers > 0
    Pirp *deferredCompletions; // top completions deferred while completers > 0
};
static_assert(sizeof(ZarvoDevStateSlot) <= ZARVO_SLOT_STRIDE);

inline ZarvoDevStateSlot *ZarvoDevStateSlotOf(ZarvoDevState *ds, int32_t slot)
{
    return reinterpret_cast<ZarvoDevStateSlot *>(ZarvoSlotArea(ds->slotRoom) + slot * ZARVO_SLOT_STRIDE);
}

// The sum of one counter over all slots; the state's whole lock is held.
inline int32_t ZarvoDevStateCount(ZarvoDevState *ds, int32_t ZarvoDevStateSlot::*counter)
{
    int32_t sum = 0;
    for (int32_t i = 0; i < ZARVO_LOCK_SLOTS; i++)
        sum += ZarvoDevStateSlotOf(ds, i)->*counter;
    return sum;
}

#define ZARVO_USER_DEV_NONE 0xFFFFFFFFu

// Creates a base device on top of the id's column; never null (waits for
// memory). The X form gives the dispatch entry and private size explicitly.
// PASSIVE_LEVEL.
ZarvoDev *ZarvoCreateDevice(OxsDeviceIdState *idState, ExtensionDescriptor *descriptor);
ZarvoDev *ZarvoCreateDeviceX(OxsDeviceIdState *idState, ExtensionDescriptor *descriptor,
                             ZarvoDispatchEntry dispatch, int32_t privateSize);
// Removes the top device of its column and frees it. PASSIVE_LEVEL.
void ZarvoDestroyDevice(ZarvoDev *dev);

// Offers dev to the extensions above its level and, when none claims it,
// exports it to the platform. Returns the column's top device afterwards, or
// null when a group member cannot be exported yet.
ZarvoDev *ZarvoExportDevice(ZarvoDev *dev);
// Withdraws dev from whoever holds it. Null when withdrawn; else the device
// that refused (the column is left as it was).
ZarvoDev *ZarvoUnexportDevice(ZarvoDev *dev);
ZarvoDev *ZarvoOfferDevice(ZarvoDev *dev, int32_t fromLevel);
// The platform unexport step that an exported device's unoffer entry names:
// calls the platform's unexport hook with the entry user device suspended at
// top. A device is exported to the platform exactly when its unoffer entry
// is this routine.
ZarvoDev *ZxUnexportDevice(ZarvoDev *dev);
inline int ZarvoDevIsExportedToPlatform(const ZarvoDev *dev)
{
    return dev->unoffer == ZxUnexportDevice;
}
// Sets dev.inUse.
void ZxExtDeviceInUseUpdate(ZarvoDev *dev, int32_t value);

// Device states. Open returns the referenced state of a platform record,
// created when missing, or null when the platform refuses the user device;
// close drops one reference and deletes the state at the final close. Find
// returns the state without a reference or a lock. PASSIVE_LEVEL (find: any).
ZarvoDevState *ZarvoDevStateOpen(ZarvoWinZarvoDev *winDev);
void ZarvoDevStateClose(ZarvoDevState *state);
ZarvoDevState *ZarvoDevStateFind(ZarvoWinZarvoDev *winDev);
// Gives back every device state that only the device tree still holds (the
// states of user devices whose last user has gone). For unload, when
// nothing opens device states any more. PASSIVE_LEVEL.
void ZarvoDevTreeReleaseIdleStates(void);
// The first state of the tree for which `match` holds (called with the
// device-tree lock held: it reads, never waits), with one more reference
// (released with ZarvoDevStateClose); null when none. PASSIVE_LEVEL.
ZarvoDevState *ZarvoDevTreeOpenMatching(int (*match)(const ZarvoDevState *));
// One more reference on a state the caller already holds one on (the matching
// release is ZarvoDevStateClose). Any level up to DISPATCH_LEVEL.
void ZarvoDevStateReference(ZarvoDevState *state);

// The top device of the column of a platform record's device state, or null.
ZarvoDev *ZarvoDevTopDevice(ZarvoWinZarvoDev *winDev);
// The record's user device number, ZARVO_USER_DEV_NONE for null.
uint32_t ZarvoDevToZarvoUserDev(ZarvoWinZarvoDev *winDev);
// The record with that user device number, or null.
ZarvoWinZarvoDev *ZarvoUserDevToZarvoDev(uint32_t userDev);

// Hash bucket (0 to 4095) of a 64-byte device identity, and whether the
// identity stored 32 bytes into a table entry equals the first length bytes
// of id.
uint32_t ZarvoDeviceIdHash(const void *id);
int32_t ZarvoDeviceIdMatch(const void *id, uint32_t length, const void *entry);

// The device tree: a radix table keyed by the 20-bit record key, five levels
// of 16 pointers, lowest bits first, guarded by zarvoDevTreeLock.
#define ZARVO_DEVTREE_KEY_BITS 20
#define ZARVO_DEVTREE_KEY_MASK 0xFFFFFu
extern void *pZarvoDevTreeRoot;
extern ZarvoSpinLock zarvoDevTreeLock;     // "ZarvoDevTreeLock", class 7
extern ZarvoSpinLock zarvoDeviceGroupLock; // "ZarvoDeviceGroupLock", class 7
extern ZarvoSema zarvoDevTreeSema;         // "ZarvoDevTreeSema", count 1
extern ZarvoLe *zarvoAllDevices;           // all base devices, through allLinks (device-tree semaphore)

// Radix routines shared by the device tree and the device-id index: a table
// of `levels` levels of 2^bitsPerLevel pointers, lowest bits first. Interior
// nodes are allocated on demand and freed when they empty; the root pointer is
// cleared when its node empties. The caller holds `lock` around lookups that
// must be stable; insert and remove take it themselves.
struct ZarvoRadixShape {
    uint32_t levels;
    uint32_t bitsPerLevel;
};
extern const ZarvoRadixShape zarvoDevTreeShape;
void *ZarvoRadixLookup(void *root, const ZarvoRadixShape *shape, uint32_t key);
// Inserts value under key (replacing nothing: the slot must be empty).
void ZarvoRadixInsert(void **root, const ZarvoRadixShape *shape, uint32_t key, void *value,
                      ZarvoSpinLock *lock);
// Clears the slot of key and frees the interior nodes that empty; the Locked
// form is called with the lock held.
void ZarvoRadixRemove(void **root, const ZarvoRadixShape *shape, uint32_t key, ZarvoSpinLock *lock);
void ZarvoRadixRemoveLocked(void **root, const ZarvoRadixShape *shape, uint32_t key);
