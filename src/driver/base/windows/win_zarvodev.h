// Windows device records: one per user device number, tying the number and a
// device identity to this driver's device object for it, and the user device
// numbers themselves (the bitmap of numbers 0 to 32767 and the persistent
// numbers of identities).
//
// All records hang in one list, in ascending index order, guarded by the
// device lock's spin lock ("zarvoDevLock"), which also guards the bitmap;
// opening and closing are serialised by the device lock's mutex (mutex
// first). The spin lock is never held while allocating or waiting.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "cirlist.h"
#include "devid_state.h"
#include "oxs_status.h"
#include "zarvo_sync.h"

struct ZarvoDevState;
struct ZarvoDev;

// Record kinds: the kind of the device object bound to the record.
#define ZARVO_WIN_RECORD_NONE 0
#define ZARVO_WIN_RECORD_NATIVE 1 // native-disk filter
#define ZARVO_WIN_RECORD_PSEUDO 2 // pseudo disk
#define ZARVO_WIN_RECORD_LUN 7    // LUN filter

// Identity use bits of a record.
#define ZARVO_WIN_ID_AT_BOTTOM 0x1u // a device-id state is mapped at bottom to its user device
#define ZARVO_WIN_ID_AT_TOP 0x2u    // one is mapped at top

// Types of an identity's user device number lookup.
#define ZARVO_WIN_ID_TYPE_BOTTOM 1u
#define ZARVO_WIN_ID_TYPE_TOP 2u
#define ZARVO_WIN_ID_TYPE_ANY 3u

// Pseudo-device numbers (0 to 32767) come from the bitmap; native devices use
// 0x80000000 | port << 16 | target << 8 | LUN, outside it.
#define ZARVO_WIN_NATIVE_USER_DEV 0x80000000u

// Non-paged pool "OxaA".
struct ZarvoWinZarvoDev {
    ZarvoLe links;     // list of all records, ascending index
    uint32_t refCount; // opens not yet closed
    int32_t userDev;   // -1 for none
    OxsDevIdUnion identity;
    uint32_t idUse; // ZARVO_WIN_ID_AT_*
    // The held device state of the user device (while holdCount > 0).
    ZarvoDevState *devState;
    int32_t index;    // smallest index not used by another record at creation
    uint32_t address; // port in bits 30..16, target 15..8, LUN 7..0 (native disk or LUN)
    // This driver's device object for the user device, or null; with kind
    // guarded by `lock`.
    DEVICE_OBJECT *deviceObject;
    int32_t kind;        // ZARVO_WIN_RECORD_*
    int32_t sizeChanged; // a size change arrived while there was no device object
    ZarvoSpinLock lock;  // "zarvoDev->lock", class 5
    ZarvoSema sema;      // "zarvoDev->Sema", count 1: serialises work on the device object
    ZarvoLe *list;
    int32_t persistent; // the number came from, or was written to, the persistent record
    // 1 while the core has the user device's column exported to the platform
    // (the platform claim of the export hook).
    int32_t claimed;
    int32_t holdCount; // holds of devState (maps, starts that bind the record)
    // The use bits of the mappings in force. Records other than pseudo disks
    // keep their identity and use bits after an unmap, so that the identity
    // still finds them; these bits tell a kept bit from a live mapping.
    uint32_t idMapped;
};

#define ZARVO_WIN_RECORD_LOCK_CLASS 5

// ---- records -----------------------------------------------------------------------

// The record of a user device number with one reference more, created when
// there is none; null for -1. PASSIVE_LEVEL.
ZarvoWinZarvoDev *ZarvoWinZarvoDevOpen(int32_t userDev);
// The record of the user device number of an identity (an existing record
// with the identity and a use bit of the mask, else the persistent number,
// else the first free number of the bitmap), opened, with its persistent
// flag set when the number was persistent; null when no number can be had
// (as for hook 13).
ZarvoWinZarvoDev *ZarvoWinZarvoDevOpenByIdEx(const OxsDevIdUnion *identity, uint32_t idUseMask);
// The existing record whose identity equals and whose use bits have one of
// the mask, with one reference more; null when there is none (nothing is
// created, no number taken, the persistent records are not read). For
// lookups that only act on a device that is there.
ZarvoWinZarvoDev *ZarvoWinZarvoDevFindById(const OxsDevIdUnion *identity, uint32_t idUseMask);
// Drops one reference; the last frees the record and gives a non-persistent
// pseudo-device number back to the bitmap.
void ZarvoWinZarvoDevClose(ZarvoWinZarvoDev *record);
// The first record whose identity equals and whose use bits have one of the
// mask, or null; no reference. The caller holds the device lock's spin lock.
ZarvoWinZarvoDev *ZarvoWinZarvoDevLookupDeviceIdEx(const OxsDevIdUnion *identity, uint32_t idUseMask);
// The first record of a user device number, or null; no reference. The
// caller holds the device lock's spin lock.
ZarvoWinZarvoDev *ZarvoWinZarvoDevLookupUserDev(int32_t userDev);
// The record after `record` in index order (the first for null), or null
// after the last; no reference. The caller holds the device lock's spin lock.
ZarvoWinZarvoDev *ZarvoWinZarvoDevNext(ZarvoWinZarvoDev *record);

// Request-path fields of a record for the core: the 20-bit key of its device
// state (the record's index) and its user device number; the record of a
// number (no reference).
uint32_t ZarvoWinZarvoDevTreeKey(ZarvoWinZarvoDev *record);
uint32_t ZarvoWinZarvoDevUserDev(ZarvoWinZarvoDev *record);
ZarvoWinZarvoDev *ZarvoWinUserDevToZarvoDev(uint32_t userDev);

// Holds the record's device state: opens it, keeps it in the record while
// the hold count is above 0, and takes one more reference on the record.
// The release undoes one hold. PASSIVE_LEVEL.
void ZarvoWinHoldDevState(ZarvoWinZarvoDev *record);
void ZarvoWinReleaseDevState(ZarvoWinZarvoDev *record);

// ---- user device numbers -------------------------------------------------------------

// Marks the numbers of a persistent mapping record in use: for every field
// whose name begins "uid", its value read as hexadecimal. STATUS_NOT_FOUND
// for a record not named "dev_conf"; STATUS_UNSUCCESSFUL for a number above
// 32767 (the record's later fields are not read).
NTSTATUS ZarvoWinReserveUserDevs(const char *recordName, uint32_t fieldCount, const char *const *names,
                                 const char *const *values);

// Where the persistent user device numbers of identities live (the "dev_conf"
// records). read: the number of the identity for a type (STATUS_NOT_FOUND
// when there is none); write: records the number for a type. Empty slots:
// nothing is found and nothing is written, so every number stays
// non-persistent.
struct ZarvoWinDevConfStore {
    NTSTATUS (*read)(const OxsDevIdUnion *identity, uint32_t type, uint32_t *number);
    NTSTATUS (*write)(const OxsDevIdUnion *identity, uint32_t type, uint32_t number);
};
extern ZarvoWinDevConfStore zarvoWinDevConf;

// ---- platform hooks 12 to 16 -----------------------------------------------------------

// 12: a reference on the record of a user device number; nonzero for -1 or a
// number without a record. 14 drops it.
int32_t ZarvoWinUserDevOpen(uint32_t userDev);
void ZarvoWinUserDevClose(uint32_t userDev);
// 13: the user device number of an identity (type 1 bottom, 2 top, 3 any):
// the number of a record with that identity and type, else the persistent
// number, else the lowest free number of the bitmap (taken); 0xFFFFFFFF when
// none is left or the persistent record cannot be read because the caller's
// process holds the KMD lock. *persistent (may be null) says whether it is
// persistent. Never waits for the KMD lock with the device lock's mutex held.
uint32_t ZarvoWinUserDevForIdentity(const OxsDevIdUnion *identity, uint32_t type, int32_t *persistent);
// 15: the identity of a native-disk or LUN record (0), nonzero for other kinds
// or none.
int32_t ZarvoWinNativeIdentity(ZarvoWinZarvoDev *record, OxsDevIdUnion *out);
// 16: the native-disk or LUN record of an identity (type bottom), or null.
ZarvoWinZarvoDev *ZarvoWinNativeRecordOfIdentity(const OxsDevIdUnion *identity);
