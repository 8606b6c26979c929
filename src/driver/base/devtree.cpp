// The device tree: radix tables, the device states of user devices, and the
// conversions between platform records, user device numbers and top devices.
#include <cstring>

#include "dispatch.h"
#include "platform_hooks.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

void *pZarvoDevTreeRoot;
ZarvoSpinLock zarvoDevTreeLock;
ZarvoSpinLock zarvoDeviceGroupLock;
ZarvoSema zarvoDevTreeSema;
ZarvoLe *zarvoAllDevices;
ZarvoLe *pLeOxsDeviceGroupList;

const ZarvoRadixShape zarvoDevTreeShape = {5, 4};

// ---- radix tables ----------------------------------------------------------------

static uint32_t RadixFanout(const ZarvoRadixShape *shape)
{
    return 1u << shape->bitsPerLevel;
}

static uint32_t RadixIndex(const ZarvoRadixShape *shape, uint32_t key, uint32_t level)
{
    return (key >> (level * shape->bitsPerLevel)) & (RadixFanout(shape) - 1);
}

static size_t RadixNodeBytes(const ZarvoRadixShape *shape)
{
    return RadixFanout(shape) * sizeof(void *);
}

void *ZarvoRadixLookup(void *root, const ZarvoRadixShape *shape, uint32_t key)
{
    void *node = root;
    for (uint32_t level = 0; level < shape->levels && node; level++)
        node = static_cast<void **>(node)[RadixIndex(shape, key, level)];
    return node;
}

void ZarvoRadixInsert(void **root, const ZarvoRadixShape *shape, uint32_t key, void *value,
                      ZarvoSpinLock *lock)
{
    // Interior nodes are taken without waiting under the lock; when pool is
    // short the lock is given up, a node is had by waiting, and the walk starts
    // again (the tree may have changed meanwhile).
    void *spare = nullptr;
    for (;;) {
        ZarvoPlatformLock(lock);
        void **slot = root;
        bool restart = false;
        for (uint32_t level = 0; level < shape->levels; level++) {
            if (!*slot) {
                void *node = spare;
                spare = nullptr;
                if (!node)
                    node = ZarvoPlatformMalloc(RadixNodeBytes(shape), ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
                if (!node) {
                    ZarvoPlatformUnlock(lock);
                    spare = ZarvoPlatformMalloc(RadixNodeBytes(shape), ZARVO_MALLOC_ZERO | ZARVO_MALLOC_WAIT,
                                                ZARVO_TAG_A);
                    restart = true;
                    break;
                }
                *slot = node;
            }
            slot = &static_cast<void **>(*slot)[RadixIndex(shape, key, level)];
        }
        if (restart)
            continue;
        *slot = value;
        ZarvoPlatformUnlock(lock);
        ZarvoPlatformFree(spare);
        return;
    }
}

void ZarvoRadixRemoveLocked(void **root, const ZarvoRadixShape *shape, uint32_t key)
{
    // path[level] is the slot that points to the node of that level.
    void **path[32];
    void **slot = root;
    uint32_t depth = 0;
    for (; depth < shape->levels && *slot; depth++) {
        path[depth] = slot;
        slot = &static_cast<void **>(*slot)[RadixIndex(shape, key, depth)];
    }
    if (depth == shape->levels)
        *slot = nullptr;
    // Free the nodes that are empty now, deepest first.
    while (depth > 0) {
        depth--;
        void **node = static_cast<void **>(*path[depth]);
        for (uint32_t i = 0; i < RadixFanout(shape); i++) {
            if (node[i])
                return;
        }
        *path[depth] = nullptr;
        ZarvoPlatformFree(node);
    }
}

void ZarvoRadixRemove(void **root, const ZarvoRadixShape *shape, uint32_t key, ZarvoSpinLock *lock)
{
    ZarvoPlatformLock(lock);
    ZarvoRadixRemoveLocked(root, shape, key);
    ZarvoPlatformUnlock(lock);
}

// ---- device states -------------------------------------------------------------

static uint32_t TreeKey(ZarvoWinZarvoDev *winDev)
{
    return zarvoPlatformHooks.winDevTreeKey(winDev) & ZARVO_DEVTREE_KEY_MASK;
}

// Raises the count unless frozen; a count that would overflow freezes the
// state instead. Called under the device-tree lock. Returns the new count.
static int32_t ReferenceLocked(ZarvoDevState *state)
{
    if (state->frozen)
        return state->refCount;
    if (state->refCount == INT32_MAX) {
        ZarvoLogMessage(ZX_LOG_ERROR, "pDevState refCnt overflow; opens and closes will be ignored.");
        state->frozen = 1;
        return state->refCount;
    }
    return ++state->refCount;
}

void ZarvoDevStateReference(ZarvoDevState *state)
{
    ZarvoPlatformLock(&zarvoDevTreeLock);
    int32_t count = ReferenceLocked(state);
    ZarvoPlatformUnlock(&zarvoDevTreeLock);
    if (count == 2) {
        ZarvoPlatformLock(&state->lock);
        ZarvoWakeCounted(state);
        ZarvoPlatformUnlock(&state->lock);
    }
}

static ZarvoDevState *NewDevState(ZarvoWinZarvoDev *winDev, uint32_t userDev)
{
    auto *state = static_cast<ZarvoDevState *>(
        ZarvoPlatformMalloc(sizeof(ZarvoDevState), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    state->winDev = winDev;
    state->userDev = userDev;
    ZarvoInitializeLock(&state->lock, "ZarvoDevStateLock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoSplitLock(&state->lock, ZarvoSlotArea(state->slotRoom));
    ZarvoInitializeSema(&state->sema, "ZarvoDevStateSema", 1);
    ZarvoInitializeCondVar(&state->channel);
    InitializeListHead(&state->waitQueue);
    InitializeListHead(&state->suspendQueue);
    InitializeListHead(&state->heldQueue);
    strcpy(state->displayName, "???");
    state->refCount = 1; // the device tree's own reference
    return state;
}

ZarvoDevState *ZarvoDevStateOpen(ZarvoWinZarvoDev *winDev)
{
    if (!winDev || !zarvoPlatformHooks.winDevTreeKey)
        return nullptr;
    uint32_t key = TreeKey(winDev);
    for (;;) {
        ZarvoPlatformLock(&zarvoDevTreeLock);
        auto *state =
            static_cast<ZarvoDevState *>(ZarvoRadixLookup(pZarvoDevTreeRoot, &zarvoDevTreeShape, key));
        if (state) {
            int32_t count = ReferenceLocked(state);
            ZarvoPlatformUnlock(&zarvoDevTreeLock);
            if (count == 2) {
                // A final close may be waiting for the state to go idle; it
                // now only drops its count back to 1.
                ZarvoPlatformLock(&state->lock);
                ZarvoWakeCounted(state);
                ZarvoPlatformUnlock(&state->lock);
            }
            return state;
        }
        ZarvoPlatformUnlock(&zarvoDevTreeLock);

        // Creation is serialised by the device-tree semaphore; look again
        // under it, another thread may have inserted the state meanwhile.
        ZarvoGetSema(&zarvoDevTreeSema);
        ZarvoPlatformLock(&zarvoDevTreeLock);
        state = static_cast<ZarvoDevState *>(ZarvoRadixLookup(pZarvoDevTreeRoot, &zarvoDevTreeShape, key));
        ZarvoPlatformUnlock(&zarvoDevTreeLock);
        if (state) {
            ZarvoPutSema(&zarvoDevTreeSema);
            continue;
        }
        uint32_t userDev = ZarvoDevToZarvoUserDev(winDev);
        if (zarvoPlatformHooks.userDevOpen && zarvoPlatformHooks.userDevOpen(userDev) != 0) {
            ZarvoRadixRemove(&pZarvoDevTreeRoot, &zarvoDevTreeShape, key, &zarvoDevTreeLock);
            ZarvoPutSema(&zarvoDevTreeSema);
            return nullptr;
        }
        state = NewDevState(winDev, userDev);
        if (zarvoPlatformHooks.devStateCreated)
            zarvoPlatformHooks.devStateCreated(state);
        ZarvoRadixInsert(&pZarvoDevTreeRoot, &zarvoDevTreeShape, key, state, &zarvoDevTreeLock);
        ZarvoPutSema(&zarvoDevTreeSema);
        // Back to the lookup, which takes the caller's reference.
    }
}

// The state still has requests or core calls running on it. Besides the
// outstanding top-level requests and a queued restart, a top dispatch or a
// bottom completion may still be finishing its work on the state after the
// last request has completed.
static int DevStateBusy(ZarvoDevState *state)
{
    return ZarvoDevStateCount(state, &ZarvoDevStateSlot::topOutstanding) > 0 || state->restartQueued ||
           ZarvoDevStateCount(state, &ZarvoDevStateSlot::topDispatchers) > 0 ||
           ZarvoDevStateCount(state, &ZarvoDevStateSlot::completers) > 0;
}

void ZarvoDevStateClose(ZarvoDevState *state)
{
    if (!state)
        return;
    ZarvoPlatformLock(&state->lock);
    ZarvoPlatformLock(&zarvoDevTreeLock);
    if (state->frozen || state->refCount > 1) {
        if (!state->frozen)
            state->refCount--;
        ZarvoPlatformUnlock(&zarvoDevTreeLock);
        ZarvoPlatformUnlock(&state->lock);
        return;
    }
    ZarvoPlatformUnlock(&zarvoDevTreeLock);
    ZarvoPlatformUnlock(&state->lock);

    // The final close: only the tree's reference is left. Wait for the state
    // to go idle unless an open takes a new reference meanwhile.
    ZarvoGetSema(&zarvoDevTreeSema);
    ZarvoPlatformLock(&state->lock);
    while (state->refCount == 1 && DevStateBusy(state)) {
        ZarvoSleepCounted(state);
    }
    ZarvoPlatformLock(&zarvoDevTreeLock);
    if (!state->frozen)
        state->refCount--;
    if (state->refCount != 0) {
        ZarvoPlatformUnlock(&zarvoDevTreeLock);
        ZarvoPlatformUnlock(&state->lock);
        ZarvoPutSema(&zarvoDevTreeSema);
        return;
    }
    // Out of the tree under the same hold that took the count to 0, so that
    // no open can find the state any more.
    ZarvoRadixRemoveLocked(&pZarvoDevTreeRoot, &zarvoDevTreeShape, TreeKey(state->winDev));
    ZarvoPlatformUnlock(&zarvoDevTreeLock);
    ZarvoPlatformUnlock(&state->lock);
    if (zarvoPlatformHooks.devStateDestroyed)
        zarvoPlatformHooks.devStateDestroyed(state);
    // Cached io-state pirps go with the state.
    ZarvoDestroyPirpCache(state);
    uint32_t userDev = state->userDev;
    ZarvoFreeLock(&state->lock);
    ZarvoFreeSema(&state->sema);
    ZarvoPlatformFree(state);
    if (zarvoPlatformHooks.userDevClose)
        zarvoPlatformHooks.userDevClose(userDev);
    ZarvoPutSema(&zarvoDevTreeSema);
}

// The first state of the table below `node` for which `match` holds; the
// caller holds the device-tree lock, which guards every count.
static ZarvoDevState *FindState(void *node, uint32_t level, int (*match)(const ZarvoDevState *))
{
    if (!node)
        return nullptr;
    if (level == zarvoDevTreeShape.levels) {
        auto *state = static_cast<ZarvoDevState *>(node);
        return match(state) ? state : nullptr;
    }
    for (uint32_t i = 0; i < RadixFanout(&zarvoDevTreeShape); i++) {
        if (ZarvoDevState *found = FindState(static_cast<void **>(node)[i], level + 1, match))
            return found;
    }
    return nullptr;
}

// Only the tree holds it.
static int IsIdle(const ZarvoDevState *state)
{
    return state->refCount == 1 && !state->frozen;
}

ZarvoDevState *ZarvoDevTreeOpenMatching(int (*match)(const ZarvoDevState *))
{
    ZarvoPlatformLock(&zarvoDevTreeLock);
    ZarvoDevState *found = FindState(pZarvoDevTreeRoot, 0, match);
    if (found)
        ReferenceLocked(found);
    ZarvoPlatformUnlock(&zarvoDevTreeLock);
    return found;
}

void ZarvoDevTreeReleaseIdleStates(void)
{
    for (;;) {
        ZarvoPlatformLock(&zarvoDevTreeLock);
        ZarvoDevState *idle = FindState(pZarvoDevTreeRoot, 0, IsIdle);
        ZarvoPlatformUnlock(&zarvoDevTreeLock);
        if (!idle)
            return;
        // The final close takes it out of the tree.
        ZarvoDevStateClose(idle);
    }
}

ZarvoDevState *ZarvoDevStateFind(ZarvoWinZarvoDev *winDev)
{
    if (!winDev || !zarvoPlatformHooks.winDevTreeKey)
        return nullptr;
    return static_cast<ZarvoDevState *>(
        ZarvoRadixLookup(pZarvoDevTreeRoot, &zarvoDevTreeShape, TreeKey(winDev)));
}

ZarvoDev *ZarvoDevTopDevice(ZarvoWinZarvoDev *winDev)
{
    ZarvoDevState *state = ZarvoDevStateFind(winDev);
    if (!state || !state->topIdState)
        return nullptr;
    return state->topIdState->top;
}

uint32_t ZarvoDevToZarvoUserDev(ZarvoWinZarvoDev *winDev)
{
    if (!winDev || !zarvoPlatformHooks.winDevUserDev)
        return ZARVO_USER_DEV_NONE;
    return zarvoPlatformHooks.winDevUserDev(winDev);
}

ZarvoWinZarvoDev *ZarvoUserDevToZarvoDev(uint32_t userDev)
{
    if (userDev == ZARVO_USER_DEV_NONE || !zarvoPlatformHooks.userDevToWinDev)
        return nullptr;
    return zarvoPlatformHooks.userDevToWinDev(userDev);
}

// ---- device identities ------------------------------------------------------------

uint32_t ZarvoDeviceIdHash(const void *id)
{
    const auto *bytes = static_cast<const uint8_t *>(id);
    uint32_t h = 0;
    for (size_t i = 0; i < sizeof(OxsDevIdUnion); i++) {
        h += bytes[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    return h & 0xFFF;
}

int32_t ZarvoDeviceIdMatch(const void *id, uint32_t length, const void *entry)
{
    // An identity is 64 bytes; a longer comparison cannot match one.
    if (length > sizeof(OxsDevIdUnion))
        return 0;
    return memcmp(static_cast<const char *>(entry) + 32, id, length) == 0;
}
