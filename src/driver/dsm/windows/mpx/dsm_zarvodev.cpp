// Device records of the multipath platform layer.
#include "dsm_zarvodev.h"

#include <cstdio>
#include <cstring>

#include "extension.h"

// The global record list (zarvoLock).
static ZarvoLe *dsmRecords;

// Records are allocated with the advertised size, not sizeof, so a struct that outgrew it would
// write past its allocation.
static_assert(sizeof(DsmZarvoDev) <= DSM_ZARVO_DEV_SIZE, "a record fits its advertised size");

// The first record on the list that `match` takes; the caller holds zarvoLock.
template <typename Match> static DsmZarvoDev *FindFirst(Match match)
{
    // The list is circular, so the walk ends on returning to the head, and an empty list must be
    // handled before the loop. A `match` that returns false each time turns the search into a
    // visit of all records.
    ZarvoLe *head = dsmRecords;
    if (head == nullptr)
        return nullptr;
    ZarvoLe *at = head;
    do {
        // List links point at the `links` member, so its offset is subtracted to reach the record.
        auto *record =
            reinterpret_cast<DsmZarvoDev *>(reinterpret_cast<char *>(at) - offsetof(DsmZarvoDev, links));
        if (match(record))
            return record;
        at = at->next;
    } while (at != head);
    return nullptr;
}

static DsmZarvoDev *FindLocked(const OxsDevIdUnion *identity)
{
    // Compares the entire identity, unused bytes included, so identities have to be built on
    // zeroed memory as DsmMakePathIdentity does.
    return FindFirst(
        [identity](DsmZarvoDev *r) { return memcmp(&r->identity, identity, sizeof *identity) == 0; });
}

DsmZarvoDev *DsmZarvoDevOpen(const OxsDevIdUnion *identity)
{
    if (identity == nullptr)
        return nullptr;
    ZarvoPlatformLock(&zarvoLock);
    DsmZarvoDev *record = FindLocked(identity);
    if (record != nullptr) {
        // Taken before the lock is dropped, so the record cannot go away between the search and
        // its use.
        record->refCount++;
        ZarvoPlatformUnlock(&zarvoLock);
        return record;
    }
    ZarvoPlatformUnlock(&zarvoLock);

    // Allocate outside the lock; "ZarvoSema" makes creation and the final
    // release exclusive, and the second search catches a racing opener.
    auto *fresh = static_cast<DsmZarvoDev *>(
        ZarvoPlatformMalloc(DSM_ZARVO_DEV_SIZE, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    fresh->size = DSM_ZARVO_DEV_SIZE;
    fresh->tag = DSM_ZARVO_DEV_TAG;
    // This is the opener's reference; the list itself holds none.
    fresh->refCount = 1;
    ZarvoInitializeLock(&fresh->lock, "pDevice->lock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeSema(&fresh->sema, "ZarvoDev->sema", 1);
    memcpy(&fresh->identity, identity, sizeof *identity);
    fresh->self = fresh;
    fresh->deviceNumber = DSM_NO_DEVICE_NUMBER;
    IoInitializeRemoveLock(&fresh->removeLock, ZarvoPoolTag(ZARVO_TAG_A), 0, 0);
    fresh->stackSize = DSM_DEFAULT_STACK_SIZE;
    // Points into the record itself, so a record must not be copied or moved.
    fresh->identityRef = &fresh->identity;
    if (identity->kind == DSM_IDENTITY_KIND_PATH)
        fresh->mpioState = 1;

    // The semaphore comes first because waiting for it is not possible while holding the spin
    // lock. DsmZarvoDevRelease uses the same order.
    ZarvoGetSema(&zarvoSema);
    ZarvoPlatformLock(&zarvoLock);
    record = FindLocked(identity);
    if (record != nullptr) {
        record->refCount++;
    } else {
        ZarvoPush(&dsmRecords, &fresh->links);
        record = fresh;
        // Null means the new record is now on the list and must not be freed below.
        fresh = nullptr;
    }
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoPutSema(&zarvoSema);
    // Another opener was first. The spare was never linked, so it is torn down directly, without
    // going through the reference count.
    if (fresh != nullptr) {
        ZarvoFreeSema(&fresh->sema);
        ZarvoFreeLock(&fresh->lock);
        ZarvoPlatformFree(fresh);
    }
    return record;
}

DsmZarvoDev *DsmZarvoDevFind(const OxsDevIdUnion *identity)
{
    if (identity == nullptr)
        return nullptr;
    // A listed record has a reference: the last release unlinks it under
    // the same lock before it is freed.
    ZarvoPlatformLock(&zarvoLock);
    DsmZarvoDev *record = FindLocked(identity);
    if (record != nullptr)
        record->refCount++;
    ZarvoPlatformUnlock(&zarvoLock);
    return record;
}

void DsmZarvoDevRelease(DsmZarvoDev *record)
{
    if (record == nullptr)
        return;
    ZarvoPlatformLock(&zarvoLock);
    // Dropping a reference that is not the last needs only the spin lock. A count of 1 goes the
    // longer way, under the semaphore.
    if (record->refCount > 1) {
        record->refCount--;
        ZarvoPlatformUnlock(&zarvoLock);
        return;
    }
    ZarvoPlatformUnlock(&zarvoLock);

    ZarvoGetSema(&zarvoSema);
    ZarvoPlatformLock(&zarvoLock);
    // The count may have risen while no lock was held, so it is decremented and tested afresh. If
    // a find made it 2 in between, it falls to 1 and the record stays listed.
    bool last = --record->refCount == 0;
    if (last)
        ZarvoDequeueLe(&dsmRecords, &record->links);
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoPutSema(&zarvoSema);
    if (!last)
        return;
    // interfaceName shares storage with the path's target pointers, so the kind is tested before
    // Buffer is read; for a path those bytes are device pointers, not memory to free.
    if (record->identity.kind != DSM_IDENTITY_KIND_PATH && record->interfaceName.Buffer != nullptr)
        ZarvoPlatformFree(record->interfaceName.Buffer);
    ZarvoFreeSema(&record->sema);
    ZarvoFreeLock(&record->lock);
    ZarvoPlatformFree(record);
}

DsmZarvoDev *DsmZarvoDevFindByNumber(uint32_t number)
{
    // Records without a number all carry this value, so searching for it would return an arbitrary
    // one of them.
    if (number == DSM_NO_DEVICE_NUMBER)
        return nullptr;
    ZarvoPlatformLock(&zarvoLock);
    DsmZarvoDev *record = FindFirst([number](DsmZarvoDev *r) { return r->deviceNumber == number; });
    ZarvoPlatformUnlock(&zarvoLock);
    return record;
}

int32_t DsmZarvoDevIdentityOfNumber(uint32_t number, OxsDevIdUnion *identity)
{
    if (number == DSM_NO_DEVICE_NUMBER)
        return 0;
    ZarvoPlatformLock(&zarvoLock);
    DsmZarvoDev *record = FindFirst([number](DsmZarvoDev *r) { return r->deviceNumber == number; });
    // Copied under the lock, so the caller needs no reference to the record. When none matches,
    // `identity` is left untouched.
    if (record != nullptr)
        memcpy(identity, &record->identity, sizeof *identity);
    ZarvoPlatformUnlock(&zarvoLock);
    return record != nullptr;
}

DsmZarvoDev *DsmZarvoDevFindByInterface(const UNICODE_STRING *name)
{
    if (name == nullptr)
        return nullptr;
    // The kind test must come first, as a path record keeps device pointers where interfaceName
    // lies. Length is in bytes, which is what memcmp expects.
    return FindFirst([name](DsmZarvoDev *r) {
        return r->identity.kind != DSM_IDENTITY_KIND_PATH && r->interfaceName.Buffer != nullptr &&
               r->interfaceName.Length == name->Length &&
               memcmp(r->interfaceName.Buffer, name->Buffer, name->Length) == 0;
    });
}

DsmZarvoDev *DsmZarvoDevFindDisk(void)
{
    // Paths are excluded first because their pathId shares storage with notificationHandle and
    // would look like a registered notification.
    return FindFirst([](DsmZarvoDev *r) {
        return r->identity.kind != DSM_IDENTITY_KIND_PATH &&
               (r->interfaceName.Buffer != nullptr || r->notificationHandle != nullptr);
    });
}

uint32_t DsmZarvoDevCount(void)
{
    uint32_t count = 0;
    ZarvoPlatformLock(&zarvoLock);
    // Returning false keeps the walk going to the end of the list.
    FindFirst([&count](DsmZarvoDev *) {
        count++;
        return false;
    });
    ZarvoPlatformUnlock(&zarvoLock);
    return count;
}

void DsmZarvoDevSetTargets(DsmZarvoDev *record, DEVICE_OBJECT *pathDevice, DEVICE_OBJECT *portDevice)
{
    // Opening the record's own identity finds the record and adds the reference that stands for
    // the targets. Each call adds one, so each needs its own DsmZarvoDevClearTargets.
    DsmZarvoDevOpen(&record->identity);
    ZarvoPlatformLock(&record->lock);
    record->target.pathDevice = pathDevice;
    record->target.pathDeviceCopy = pathDevice;
    record->portDevice = portDevice;
    ZarvoPlatformUnlock(&record->lock);
}

void DsmZarvoDevClearTargets(DsmZarvoDev *record)
{
    ZarvoPlatformLock(&record->lock);
    record->target.pathDevice = nullptr;
    record->target.pathDeviceCopy = nullptr;
    record->portDevice = nullptr;
    ZarvoPlatformUnlock(&record->lock);
    // Comes last and outside the record's lock, because dropping this reference may free the
    // record together with that lock.
    DsmZarvoDevRelease(record);
}

uint32_t DsmZarvoDevNumber(DsmZarvoDev *record)
{
    return record != nullptr ? record->deviceNumber : DSM_NO_DEVICE_NUMBER;
}

// Where the words of a path identity sit in its value bytes.
#define PATH_PORT_WORD DSM_PATH_PORT_WORD_AT
#define PATH_TARGET DSM_PATH_TARGET_AT
#define PATH_LUN DSM_PATH_LUN_AT
// This fourth word counts when identities are compared but does not enter the device number.
#define PATH_LAST 24

void DsmMakePathIdentity(const char *ownerName, uint32_t portWord, uint64_t target, uint64_t lun,
                         OxsDevIdUnion *identity, uint64_t lastWord)
{
    // Clears the bytes that no field covers, since FindLocked compares those too.
    memset(identity, 0, sizeof *identity);
    // An owner name that fills the field is stored without a terminator.
    if (ownerName != nullptr)
        memcpy(identity->owner, ownerName, strnlen(ownerName, OXS_DEVID_OWNER_LEN));
    identity->version = DSM_PATH_IDENTITY_VERSION;
    identity->kind = DSM_IDENTITY_KIND_PATH;
    memcpy(identity->value + PATH_PORT_WORD, &portWord, sizeof portWord);
    memcpy(identity->value + PATH_TARGET, &target, sizeof target);
    memcpy(identity->value + PATH_LUN, &lun, sizeof lun);
    memcpy(identity->value + PATH_LAST, &lastWord, sizeof lastWord);
}

uint32_t DsmPathDeviceNumber(const OxsDevIdUnion *identity)
{
    uint32_t portWord;
    uint64_t target, lun;
    memcpy(&portWord, identity->value + PATH_PORT_WORD, sizeof portWord);
    memcpy(&target, identity->value + PATH_TARGET, sizeof target);
    memcpy(&lun, identity->value + PATH_LUN, sizeof lun);
    // Port word 0x0102, target 3 and LUN 5 give 0x81020305. The top bit is always set, so bit 15
    // of the port word is dropped, and only the low bytes of target and LUN are kept: LUN 257
    // counts as 1.
    return 0x80000000u | ((portWord & 0x7FFFu) << 16) | (uint32_t)((target & 0xFF) << 8) |
           (uint32_t)(lun & 0xFF);
}

void DsmIdentityText(const OxsDevIdUnion *identity, char *text, size_t size)
{
    // The extra zero byte terminates an owner name that fills its field.
    char owner[OXS_DEVID_OWNER_LEN + 1] = {};
    memcpy(owner, identity->owner, OXS_DEVID_OWNER_LEN);
    uint32_t portWord;
    uint64_t target, lun, last;
    memcpy(&portWord, identity->value + PATH_PORT_WORD, sizeof portWord);
    memcpy(&target, identity->value + PATH_TARGET, sizeof target);
    memcpy(&lun, identity->value + PATH_LUN, sizeof lun);
    memcpy(&last, identity->value + PATH_LAST, sizeof last);
    // Owner "mpio", version 1, kind 1, port word 0x0102, target 3, LUN 5 and last word 0 give
    // "mpio&0001&0001&102_3_5_0". A text too long for `size` is cut and still terminated.
    RtlStringCbPrintfA(text, size, "%s&%04X&%04X&%X_%llX_%llX_%llX", owner, identity->version, identity->kind,
                       portWord, (unsigned long long)target, (unsigned long long)lun,
                       (unsigned long long)last);
}
