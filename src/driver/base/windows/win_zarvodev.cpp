// Windows device records and user device numbers.
#include "win_zarvodev.h"

#include <cstring>

#include "nt/bugcheck.h"
#include "win_driver.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

ZarvoWinDevConfStore zarvoWinDevConf;

// All records in ascending index order (the device lock's spin lock).
static ZarvoLe *recordList;

static ZarvoWinZarvoDev *FromLinks(ZarvoLe *le)
{
    return CONTAINING_RECORD(le, ZarvoWinZarvoDev, links);
}

static void ListLock(void)
{
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
}

static void ListUnlock(void)
{
    ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
}

static int IsPseudoNumber(int32_t userDev)
{
    return userDev >= 0 && userDev < ZARVO_WIN_USER_DEV_COUNT;
}

// ---- lookups (list lock held) ------------------------------------------------------------

ZarvoWinZarvoDev *ZarvoWinZarvoDevLookupUserDev(int32_t userDev)
{
    ZarvoLe *le = recordList;
    while (le) {
        ZarvoWinZarvoDev *record = FromLinks(le);
        if (record->userDev == userDev)
            return record;
        le = le->next;
        if (le == recordList)
            break;
    }
    return nullptr;
}

ZarvoWinZarvoDev *ZarvoWinZarvoDevNext(ZarvoWinZarvoDev *record)
{
    if (!record)
        return recordList ? FromLinks(recordList) : nullptr;
    ZarvoLe *le = record->links.next;
    return le && le != recordList ? FromLinks(le) : nullptr;
}

ZarvoWinZarvoDev *ZarvoWinZarvoDevLookupDeviceIdEx(const OxsDevIdUnion *identity, uint32_t idUseMask)
{
    ZarvoLe *le = recordList;
    while (le) {
        ZarvoWinZarvoDev *record = FromLinks(le);
        if ((record->idUse & idUseMask) && memcmp(&record->identity, identity, sizeof *identity) == 0)
            return record;
        le = le->next;
        if (le == recordList)
            break;
    }
    return nullptr;
}

// ---- open and close ----------------------------------------------------------------------

static void LogRecord(const char *text, ZarvoWinZarvoDev *record, uint32_t refCount)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_CONFIG_DEV))
        ZarvoLogMessage(ZX_LOG_DEBUG, text, (unsigned)(uintptr_t)record, (int)refCount);
}

// Inserts a new record with the smallest index no listed record uses, before
// the first record with a larger one. List lock held.
static void InsertByIndex(ZarvoWinZarvoDev *record)
{
    int32_t index = 0;
    ZarvoLe *gap = nullptr;
    ZarvoLe *le = recordList;
    while (le) {
        if (FromLinks(le)->index != index) {
            gap = le;
            break;
        }
        index++;
        le = le->next;
        if (le == recordList)
            break;
    }
    record->index = index;
    if (gap)
        ZarvoEnqueueLe(&recordList, &record->links, gap, 1);
    else
        ZarvoEnqueue(&recordList, &record->links);
}

// The record of a number with one reference more, created when missing. The
// device lock's mutex is held.
static ZarvoWinZarvoDev *OpenLocked(int32_t userDev)
{
    ListLock();
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupUserDev(userDev);
    if (record) {
        uint32_t count = ++record->refCount;
        ListUnlock();
        LogRecord("ZarvoWinZarvoDevOpen: Open ZarvoDev - 0x%x with refCnt %d.", record, count);
        return record;
    }
    ListUnlock();

    record = static_cast<ZarvoWinZarvoDev *>(
        ZarvoPlatformMalloc(sizeof(ZarvoWinZarvoDev), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    record->userDev = userDev;
    record->refCount = 1;
    ZarvoInitializeLock(&record->lock, "zarvoDev->lock", ZARVO_WIN_RECORD_LOCK_CLASS);
    ZarvoInitializeSema(&record->sema, "zarvoDev->Sema", 1);
    ListLock();
    InsertByIndex(record);
    ListUnlock();
    LogRecord("ZarvoWinZarvoDevOpen: Open ZarvoDev - 0x%x with refCnt %d.", record, 1);
    return record;
}

// The device lock's mutex is held.
static void CloseLocked(ZarvoWinZarvoDev *record)
{
    ListLock();
    if (record->refCount == 0) {
        ListUnlock();
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "ZarvoWinZarvoDevClose: record is not open",
                    (ULONG_PTR)record, 0, 0, 0);
    }
    uint32_t count = --record->refCount;
    if (count == 0)
        ZarvoDequeueLe(&recordList, &record->links);
    ListUnlock();
    LogRecord("ZarvoWinZarvoDevClose: Close ZarvoDev - 0x%x with refCnt %d.", record, count);
    if (count != 0)
        return;

    // A number drawn from the bitmap goes back to it, unless it is recorded
    // as persistent (then it stays reserved for its identity).
    if (IsPseudoNumber(record->userDev) && !record->persistent && zarvoWinUserDevBitmap) {
        ListLock();
        if (!ZarvoWinZarvoDevLookupUserDev(record->userDev))
            zarvoWinUserDevBitmap[record->userDev / 8] &= (uint8_t) ~(1u << (record->userDev % 8));
        ListUnlock();
    }
    ZarvoFreeLock(&record->lock);
    ZarvoFreeSema(&record->sema);
    ZarvoPlatformFree(record);
}

ZarvoWinZarvoDev *ZarvoWinZarvoDevOpen(int32_t userDev)
{
    if (userDev == -1)
        return nullptr;
    ZarvoWinAcquireDevMutex();
    ZarvoWinZarvoDev *record = OpenLocked(userDev);
    ZarvoWinReleaseDevMutex();
    return record;
}

void ZarvoWinZarvoDevClose(ZarvoWinZarvoDev *record)
{
    if (!record)
        return;
    ZarvoWinAcquireDevMutex();
    CloseLocked(record);
    ZarvoWinReleaseDevMutex();
}

// ---- user device numbers -------------------------------------------------------------------

// Takes the lowest free number of the bitmap; -1 when all are in use. List
// lock held.
static int32_t TakeFreeNumber(void)
{
    if (!zarvoWinUserDevBitmap)
        return -1;
    for (int32_t byte = 0; byte < ZARVO_WIN_USER_DEV_BITMAP_BYTES; byte++) {
        uint8_t bits = zarvoWinUserDevBitmap[byte];
        if (bits == 0xFF)
            continue;
        int32_t bit = 0;
        while (bits & (1u << bit))
            bit++;
        zarvoWinUserDevBitmap[byte] = (uint8_t)(bits | (1u << bit));
        return byte * 8 + bit;
    }
    return -1;
}

// The number of an identity (type 1 bottom, 2 top, 3 any): the number of a
// record with that identity and type, else the persistent number, else the
// lowest free number of the bitmap (taken); -1 when none can be had. Returns
// with the device lock's mutex held, which the caller releases. The
// persistent record is read before the mutex is taken: reading it waits for
// the KMD lock, and a process that holds that lock closes its handles under
// the mutex. When the caller's own process holds the KMD lock, the record
// cannot be read and no number is guessed in its place.
static int32_t NumberOfIdentity(const OxsDevIdUnion *identity, uint32_t type, int32_t *persistent)
{
    *persistent = 0;
    bool read = false;
    uint32_t recorded = 0xFFFFFFFFu;
    NTSTATUS readStatus = STATUS_NOT_FOUND;
    for (;;) {
        ZarvoWinAcquireDevMutex();
        ListLock();
        ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupDeviceIdEx(identity, type);
        if (record) {
            int32_t number = record->userDev;
            *persistent = record->persistent;
            ListUnlock();
            return number;
        }
        if (read || !zarvoWinDevConf.read)
            break;
        ListUnlock();
        ZarvoWinReleaseDevMutex();
        readStatus = zarvoWinDevConf.read(identity, type, &recorded);
        read = true;
        // A record of the identity may have come meanwhile: look again.
    }
    int32_t number = -1;
    if (NT_SUCCESS(readStatus) && recorded != 0xFFFFFFFFu) {
        *persistent = 1;
        number = (int32_t)recorded;
    } else if (readStatus != STATUS_DEVICE_BUSY) {
        number = TakeFreeNumber();
    }
    ListUnlock();
    return number;
}

uint32_t ZarvoWinUserDevForIdentity(const OxsDevIdUnion *identity, uint32_t type, int32_t *persistent)
{
    int32_t dummy;
    int32_t number = NumberOfIdentity(identity, type, persistent ? persistent : &dummy);
    ZarvoWinReleaseDevMutex();
    return (uint32_t)number;
}

ZarvoWinZarvoDev *ZarvoWinZarvoDevOpenByIdEx(const OxsDevIdUnion *identity, uint32_t idUseMask)
{
    int32_t persistent = 0;
    int32_t number = NumberOfIdentity(identity, idUseMask, &persistent);
    ZarvoWinZarvoDev *record = nullptr;
    if (number != -1) {
        record = OpenLocked(number);
        if (persistent)
            record->persistent = 1;
    }
    ZarvoWinReleaseDevMutex();
    return record;
}

ZarvoWinZarvoDev *ZarvoWinZarvoDevFindById(const OxsDevIdUnion *identity, uint32_t idUseMask)
{
    ZarvoWinAcquireDevMutex();
    ListLock();
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupDeviceIdEx(identity, idUseMask);
    if (record)
        record->refCount++;
    ListUnlock();
    ZarvoWinReleaseDevMutex();
    return record;
}

// Reads a recorded number: hexadecimal digits, letters counting 10 upwards;
// -1 for a number above the bitmap's range.
static int32_t ParseRecordedNumber(const char *text)
{
    uint32_t value = 0;
    for (const char *c = text ? text : ""; *c; c++) {
        uint32_t digit;
        if (*c >= '0' && *c <= '9')
            digit = (uint32_t)(*c - '0');
        else if (*c >= 'A' && *c <= 'Z')
            digit = (uint32_t)(*c - 'A' + 10);
        else if (*c >= 'a' && *c <= 'z')
            digit = (uint32_t)(*c - 'a' + 10);
        else
            break;
        value = value * 16 + digit;
        if (value >= (uint32_t)ZARVO_WIN_USER_DEV_COUNT)
            return -1;
    }
    return (int32_t)value;
}

NTSTATUS ZarvoWinReserveUserDevs(const char *recordName, uint32_t fieldCount, const char *const *names,
                                 const char *const *values)
{
    if (!recordName || strcmp(recordName, "dev_conf") != 0)
        return STATUS_NOT_FOUND;
    for (uint32_t i = 0; i < fieldCount; i++) {
        if (!names[i] || strncmp(names[i], "uid", 3) != 0)
            continue;
        int32_t number = ParseRecordedNumber(values ? values[i] : nullptr);
        if (number < 0)
            return STATUS_UNSUCCESSFUL;
        if (!zarvoWinUserDevBitmap)
            return STATUS_UNSUCCESSFUL;
        ListLock();
        zarvoWinUserDevBitmap[number / 8] |= (uint8_t)(1u << (number % 8));
        ListUnlock();
    }
    return STATUS_SUCCESS;
}

// ---- fields for the core -------------------------------------------------------------------

uint32_t ZarvoWinZarvoDevTreeKey(ZarvoWinZarvoDev *record)
{
    return (uint32_t)record->index & ZARVO_DEVTREE_KEY_MASK;
}

uint32_t ZarvoWinZarvoDevUserDev(ZarvoWinZarvoDev *record)
{
    return record ? (uint32_t)record->userDev : ZARVO_USER_DEV_NONE;
}

ZarvoWinZarvoDev *ZarvoWinUserDevToZarvoDev(uint32_t userDev)
{
    ListLock();
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupUserDev((int32_t)userDev);
    ListUnlock();
    return record;
}

// ---- held device states --------------------------------------------------------------------

void ZarvoWinHoldDevState(ZarvoWinZarvoDev *record)
{
    ZarvoDevState *state = ZarvoDevStateOpen(record);
    ZarvoPlatformLock(&record->lock);
    if (record->holdCount++ == 0)
        record->devState = state;
    ZarvoPlatformUnlock(&record->lock);
    // The hold keeps the record: one reference more by its number.
    ZarvoWinZarvoDevOpen(record->userDev);
}

void ZarvoWinReleaseDevState(ZarvoWinZarvoDev *record)
{
    ZarvoPlatformLock(&record->lock);
    if (record->holdCount <= 0) {
        ZarvoPlatformUnlock(&record->lock);
        return;
    }
    ZarvoDevState *state = record->devState;
    if (--record->holdCount == 0)
        record->devState = nullptr;
    ZarvoPlatformUnlock(&record->lock);
    ZarvoDevStateClose(state);
    ZarvoWinZarvoDevClose(record);
}

// ---- platform hooks 12 to 16 ---------------------------------------------------------------

int32_t ZarvoWinUserDevOpen(uint32_t userDev)
{
    if (userDev == ZARVO_USER_DEV_NONE)
        return 1;
    ZarvoWinAcquireDevMutex();
    ListLock();
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupUserDev((int32_t)userDev);
    if (record)
        record->refCount++;
    ListUnlock();
    ZarvoWinReleaseDevMutex();
    return record ? 0 : 1;
}

void ZarvoWinUserDevClose(uint32_t userDev)
{
    if (userDev == ZARVO_USER_DEV_NONE)
        return;
    ZarvoWinAcquireDevMutex();
    ListLock();
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupUserDev((int32_t)userDev);
    ListUnlock();
    if (record)
        CloseLocked(record);
    ZarvoWinReleaseDevMutex();
}

static int IsNativeKind(int32_t kind)
{
    return kind == ZARVO_WIN_RECORD_NATIVE || kind == ZARVO_WIN_RECORD_LUN;
}

int32_t ZarvoWinNativeIdentity(ZarvoWinZarvoDev *record, OxsDevIdUnion *out)
{
    if (!record || !out)
        return -1;
    ZarvoPlatformLock(&record->lock);
    int native = IsNativeKind(record->kind);
    ZarvoPlatformUnlock(&record->lock);
    if (!native)
        return -1;
    memcpy(out, &record->identity, sizeof *out);
    return 0;
}

ZarvoWinZarvoDev *ZarvoWinNativeRecordOfIdentity(const OxsDevIdUnion *identity)
{
    ListLock();
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupDeviceIdEx(identity, ZARVO_WIN_ID_AT_BOTTOM);
    if (record && !IsNativeKind(record->kind))
        record = nullptr;
    ListUnlock();
    return record;
}
