// Device identities, device-id states and device groups: the records the
// device columns and the dispatch chain work on.
//
// A device-id state is the base's record of one device identity in use: the
// column of base devices built for it (top and bottom) and its two links to
// user devices: the user device mapped at top, whose requests enter this
// column (the entry device state), and the one mapped at bottom, to which the
// column's bottom sends (the exit device state).
#pragma once

#include <cstdint>

#include "cirlist.h"
#include "oxav_mpapi/device_id.h"
#include "zarvo_sync.h"

struct ZarvoDev;
struct ZarvoDevState;
struct ExtensionRegistration;
struct OxsDeviceGroup;

// One device identity in use. The stack links (top, bottom, each device's
// lower and upper) and the counters of the column's devices are guarded by
// `lock`; waiters for those counters sleep on `channel`, counted in
// `sleepers`, so that a decrement wakes the channel only when someone waits.
struct OxsDeviceIdState {
    ZarvoLe links; // list of all states, ascending index
    int32_t refCount;
    uint32_t frozen; // the count overflowed: never changed again, never freed
    int32_t index;
    OxsDevIdUnion deviceId;
    ExtensionRegistration *ownerExtension; // extension that configured the id; null: the platform
    ZarvoDevState *mappedTop;              // entry device state, or null
    ZarvoDevState *mappedBottom;           // exit device state, or null
    ZarvoSpinLock lock;                    // "OxsDeviceIdStateLock"
    ZarvoSema sema;                        // "OxsDeviceIdStateSema", count 1
    ZarvoCondVar channel;
    int32_t sleepers;
    ZarvoSema disableSema; // "OxsDeviceIdStateSemaForDisable", count 1
    int32_t registrations;
    ZarvoDev *top;    // null when not configured
    ZarvoDev *bottom; // the platform's device, at the foot of the column
    // The exported device with which the id joined a device group; devices
    // created on the column afterwards are group members.
    ZarvoDev *groupMemberDevice;
    OxsDeviceGroup *exportedGroup;
    ZarvoLe exportedLinks;
    OxsDeviceGroup *importedGroup;
    ZarvoLe importedLinks;
    uint32_t disabled; // asks for a disabled bottom device
    // The disable was set while the state had no column, and is counted
    // against OXS_DEVID_DISABLED_WITHOUT_COLUMN_MAX until it is cleared.
    uint32_t disabledWithoutColumn;
    int32_t hideCount;
    ZarvoLe hashLinks;
    // For an exported group member: the top device of the group's first
    // imported member, through which its I/O is sent.
    ZarvoDev *alternateTop;
    int32_t exportCount;  // imported member: exported members using its top as alternate top
    int32_t startedCount; // devices of this id exported to the platform and started
    uint32_t retry;
    uint32_t blockSize;
    uint32_t blockShift;
    // Nonzero refuses ZarvoUnexportDevice on the column (the column's top is
    // returned as the refusing device).
    uint32_t refuseUnexport;
    // The thread slots of the split lock, which hold the slots' shares of
    // the column devices' counters (ZarvoDevShare).
    unsigned char slotRoom[ZARVO_SLOT_AREA];
};

// Initialises the id state's lock, split into thread slots.
inline void OxsInitializeDeviceIdStateLock(OxsDeviceIdState *id)
{
    ZarvoInitializeLock(&id->lock, "OxsDeviceIdStateLock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoSplitLock(&id->lock, ZarvoSlotArea(id->slotRoom));
}

// Class-block counters of a device group: while counter n is nonzero the
// dispatch chain rejects requests of class n at the group member devices of
// the group's exported members.
#define OXS_GROUP_BLOCK_WRITES 0
#define OXS_GROUP_BLOCK_READS 1
#define OXS_GROUP_BLOCK_OTHER 2
#define OXS_GROUP_BLOCK_RESERVED 3
#define OXS_GROUP_BLOCK_REQUESTLESS 4
#define OXS_GROUP_BLOCKS 5

// A set of device ids suspended and resumed together. Everything after
// `lock` is guarded by it; waiters sleep on `channel`, counted in `sleepers`.
struct OxsDeviceGroup {
    ZarvoLe links; // global group list ("ZarvoDeviceGroupLock")
    int32_t references;
    ZarvoSpinLock lock; // "OxsDeviceGroup"
    ZarvoCondVar channel;
    int32_t sleepers;
    uint32_t value;
    ZarvoLe *exportedMembers; // device-id states, through exportedLinks
    ZarvoLe *importedMembers; // device-id states, through importedLinks
    int32_t busy;
    int32_t classBlocks[OXS_GROUP_BLOCKS];
};

// The global list of device groups, guarded by zarvoDeviceGroupLock.
extern ZarvoLe *pLeOxsDeviceGroupList;

// The id state of an entry of a group's member lists.
inline OxsDeviceIdState *OxsExportedMember(ZarvoLe *le)
{
    return CONTAINING_RECORD(le, OxsDeviceIdState, exportedLinks);
}
inline OxsDeviceIdState *OxsImportedMember(ZarvoLe *le)
{
    return CONTAINING_RECORD(le, OxsDeviceIdState, importedLinks);
}
