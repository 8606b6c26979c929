// Device-id states: the index list, the hash table, the index table, and
// open, close and registration.
#include "devid.h"

#include <cstring>

#include "nt/bugcheck.h"
#include "zarvo_log.h"

// Keeps one state per device identity and enters it in three structures at once: a circular list
// in index order, a hash chain for lookup by identity, and a radix table for lookup by index. Open
// creates what the hash chain lacks, while find answers null instead. Both take their reference in
// the same hold of zarvoDevTreeSema as the lookup, so a close cannot free the state in between.
// The close that brings the count to 0 takes the state out of all three structures and frees it,
// so each reference must be matched by one close.
ZarvoLe *oxsDeviceIdList;
ZarvoLe *oxsDeviceIdHash[OXS_DEVID_HASH_BUCKETS];
void *oxsDeviceIdIndexRoot;
const ZarvoRadixShape oxsDeviceIdIndexShape = {4, 5};

static OxsDeviceIdState *FromList(ZarvoLe *le)
{
    return CONTAINING_RECORD(le, OxsDeviceIdState, links);
}

static OxsDeviceIdState *FromHash(ZarvoLe *le)
{
    return CONTAINING_RECORD(le, OxsDeviceIdState, hashLinks);
}

// The comparison stops at the owner field's length, so an owner that fills the field without a
// terminator is not read past its end.
int32_t OxsDeviceIdIsPlatformOwned(const OxsDevIdUnion *id)
{
    return strncmp(id->owner, "oxav", OXS_DEVID_OWNER_LEN) == 0;
}

// The state of the identity, or null; "ZarvoDevTreeSema" is held.
static OxsDeviceIdState *FindLocked(const OxsDevIdUnion *id)
{
    ZarvoLe *head = oxsDeviceIdHash[ZarvoDeviceIdHash(id)];
    ZarvoLe *le = head;
    while (le) {
        OxsDeviceIdState *state = FromHash(le);
        // The whole union is compared, not just the owner, so two ids that differ in an unused
        // byte are two identities. Callers must zero what they do not fill in.
        if (memcmp(&state->deviceId, id, sizeof *id) == 0)
            return state;
        le = le->next;
        if (le == head)
            break;
    }
    return nullptr;
}

// Creates the state of a new identity with the smallest free index; null
// only when all 2^20 indexes are taken. "ZarvoDevTreeSema" is held.
static OxsDeviceIdState *CreateLocked(const OxsDevIdUnion *id)
{
    // The list is sorted, so the first state whose index differs from its
    // position marks the first gap.
    uint32_t index = 0;
    ZarvoLe *gap = nullptr;
    ZarvoLe *le = oxsDeviceIdList;
    while (le) {
        // With indexes 0, 1 and 3 in the list, the third state has 3 where 2 is expected: gap is
        // that state and index stays 2. Without a gap, index ends as the number of states.
        if ((uint32_t)FromList(le)->index != index) {
            gap = le;
            break;
        }
        index++;
        le = le->next;
        if (le == oxsDeviceIdList)
            break;
    }
    if (index > OXS_DEVID_MAX_INDEX) {
        ZarvoLogMessage(ZX_LOG_ERROR, "OxsDeviceIdOpen: no device-id index is free.");
        return nullptr;
    }

    // The zeroed memory gives a reference count of 0; the caller adds the first reference before
    // it releases the semaphore.
    auto *state = static_cast<OxsDeviceIdState *>(
        ZarvoPlatformMalloc(sizeof(OxsDeviceIdState), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    memcpy(&state->deviceId, id, sizeof *id);
    state->index = (int32_t)index;
    OxsInitializeDeviceIdStateLock(state);
    ZarvoInitializeSema(&state->sema, "OxsDeviceIdStateSema", 1);
    ZarvoInitializeSema(&state->disableSema, "OxsDeviceIdStateSemaForDisable", 1);
    ZarvoInitializeCondVar(&state->channel);

    // The new state goes in front of the one that marked the gap, which keeps the list ascending.
    // The gap search depends on that order.
    if (gap)
        ZarvoEnqueueLe(&oxsDeviceIdList, &state->links, gap, 1);
    else
        ZarvoEnqueue(&oxsDeviceIdList, &state->links);
    // The locks and the index are set up before this insert, because a lookup by index may hold
    // just the spin lock and can see the state from here on.
    ZarvoRadixInsert(&oxsDeviceIdIndexRoot, &oxsDeviceIdIndexShape, index, state, &zarvoDevTreeLock);
    ZarvoEnqueue(&oxsDeviceIdHash[ZarvoDeviceIdHash(id)], &state->hashLinks);
    return state;
}

static void DestroyLocked(OxsDeviceIdState *state)
{
    // The index and the identity are still needed to find the table slot and the hash chain, so
    // all unlinking comes before the free.
    ZarvoDequeueLe(&oxsDeviceIdList, &state->links);
    ZarvoRadixRemove(&oxsDeviceIdIndexRoot, &oxsDeviceIdIndexShape, (uint32_t)state->index,
                     &zarvoDevTreeLock);
    ZarvoDequeueLe(&oxsDeviceIdHash[ZarvoDeviceIdHash(&state->deviceId)], &state->hashLinks);
    ZarvoFreeLock(&state->lock);
    ZarvoFreeSema(&state->sema);
    ZarvoFreeSema(&state->disableSema);
    ZarvoFreeCondVar(&state->channel);
    ZarvoPlatformFree(state);
}

// Adds a reference unless the state is frozen; a count that would overflow
// freezes the state instead. "ZarvoDevTreeSema" is held.
static void ReferenceLocked(OxsDeviceIdState *state)
{
    if (state->frozen)
        return;
    if (state->refCount == INT32_MAX) {
        ZarvoLogMessage(ZX_LOG_ERROR, "pDeviceIdState refCnt overflow; opens and closes will be ignored.");
        // The count stays at INT32_MAX from here on. Close returns early for a frozen state, so it
        // stays allocated however many closes follow.
        state->frozen = 1;
        return;
    }
    state->refCount++;
}

OxsDeviceIdState *OxsDeviceIdOpen(const OxsDevIdUnion *id)
{
    if (!id || id->owner[0] == '\0')
        return nullptr;
    ZarvoGetSema(&zarvoDevTreeSema);
    OxsDeviceIdState *state = FindLocked(id);
    // Search and creation share one hold of the semaphore; otherwise two simultaneous opens could
    // each create a state for the same identity.
    if (!state)
        state = CreateLocked(id);
    if (state)
        ReferenceLocked(state);
    ZarvoPutSema(&zarvoDevTreeSema);
    return state;
}

OxsDeviceIdState *OxsDeviceIdFind(const OxsDevIdUnion *id)
{
    if (!id || id->owner[0] == '\0')
        return nullptr;
    ZarvoGetSema(&zarvoDevTreeSema);
    OxsDeviceIdState *state = FindLocked(id);
    if (state)
        ReferenceLocked(state);
    ZarvoPutSema(&zarvoDevTreeSema);
    return state;
}

void OxsDeviceIdReference(OxsDeviceIdState *state)
{
    ZarvoGetSema(&zarvoDevTreeSema);
    ReferenceLocked(state);
    ZarvoPutSema(&zarvoDevTreeSema);
}

void OxsDeviceIdClose(OxsDeviceIdState *state)
{
    if (!state)
        return;
    ZarvoGetSema(&zarvoDevTreeSema);
    if (state->frozen) {
        ZarvoPutSema(&zarvoDevTreeSema);
        return;
    }
    if (state->refCount <= 0) {
        // A close without an open would free a state someone still uses.
        ZarvoPutSema(&zarvoDevTreeSema);
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "OxsDeviceIdClose: device-id state is not open",
                    (ULONG_PTR)state, (ULONG_PTR)state->refCount, 0, 0);
    }
    // The state is destroyed with the semaphore still held, so no find can return it between the
    // count reaching 0 and its removal from the hash chain.
    if (--state->refCount == 0)
        DestroyLocked(state);
    ZarvoPutSema(&zarvoDevTreeSema);
}

void OxavRegisterDeviceId(OxsDeviceIdState *state)
{
    ZarvoGetSema(&zarvoDevTreeSema);
    ReferenceLocked(state);
    state->registrations++;
    ZarvoPutSema(&zarvoDevTreeSema);
}

void OxavUnregisterDeviceId(OxsDeviceIdState *state)
{
    ZarvoGetSema(&zarvoDevTreeSema);
    if (state->registrations > 0)
        state->registrations--;
    // OxsDeviceIdClose takes this semaphore itself, so it is released first. The registration's
    // own reference keeps the state alive until that close.
    ZarvoPutSema(&zarvoDevTreeSema);
    OxsDeviceIdClose(state);
}

OxsDeviceIdState *OxsDeviceIdAtIndex(int32_t index)
{
    // The radix shape covers 4 levels of 5 bits, 20 bits in all, so a larger index has no slot.
    // Negative values are refused before the cast would turn them into large ones.
    if (index < 0 || (uint32_t)index > OXS_DEVID_MAX_INDEX)
        return nullptr;
    return static_cast<OxsDeviceIdState *>(
        ZarvoRadixLookup(oxsDeviceIdIndexRoot, &oxsDeviceIdIndexShape, (uint32_t)index));
}

void OxsForEachDeviceId(void (*fn)(OxsDeviceIdState *state, void *context), void *context)
{
    ZarvoGetSema(&zarvoDevTreeSema);
    ZarvoLe *le = oxsDeviceIdList;
    while (le) {
        fn(FromList(le), context);
        // The link is read after fn returns, so fn must leave the current state in the list.
        le = le->next;
        if (le == oxsDeviceIdList)
            break;
    }
    ZarvoPutSema(&zarvoDevTreeSema);
}

void OxsCollectDeviceId(OxsDeviceIdState *state, OxsDeviceIdCollection *collection)
{
    // The room falls even when nothing is copied, so it ends negative by the number left out: room
    // 2 and five calls give count 2 and room -3.
    if (collection->room-- > 0)
        memcpy(&collection->ids[collection->count++], &state->deviceId, sizeof(OxsDevIdUnion));
}
