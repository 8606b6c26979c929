// The commands of the base driver's module "oxav" and the records they carry,
// as the drivers serve them and user mode sends them through "\\.\Zarvo2"
// (the blocks themselves are in iocmd.h); and the commands of module "mpio"
// that only a driver may send.
//
// Every record is little-endian with the offsets noted and must have exactly
// its size unless noted; the sizes are checked below.
#pragma once

#include <stdint.h>
#include <string.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/scsi_cdb.h"

#define OXAV_BASE_MODULE "oxav"

// ---- commands of module "oxav" ----------------------------------------------------------

#define OXS_IOCMD_GET_DEVICE_ID 100u      // OxsDeviceIdInfo
#define OXS_IOCMD_GET_DEVICE_ID_INFO 101u // OxsDeviceIdInfo
#define OXS_IOCMD_ASSIGN_USER_DEV 102u    // DeviceIdFlagRecord
#define OXS_IOCMD_GET_USER_DEV 104u       // OxsDeviceIdInfo
#define OXS_IOCMD_GET_DEVICE_FLAG 105u    // DeviceIdFlagRecord
#define OXS_IOCMD_SET_DEVICE_FLAG 106u    // DeviceIdFlagRecord
#define OXS_IOCMD_ATTACH_USER_DEV 108u    // DeviceIdFlagRecord
#define OXS_IOCMD_UNMAP_DEVICE_ID 109u    // DeviceIdFlagRecord
#define OXS_IOCMD_CONFIG_DEVICE_ID 110u   // OxsDevIdUnion
#define OXS_IOCMD_UNCONFIG_DEVICE_ID 111u // OxsDevIdUnion
#define OXS_IOCMD_CONFIG_USER_DEV 112u    // u32 user device number
#define OXS_IOCMD_UNCONFIG_USER_DEV 113u  // u32 user device number
#define OXS_IOCMD_SWAP_TOP 120u           // OxsSwapTopRecord
#define OXS_IOCMD_SUSPEND_AT_TOP 121u     // UserDevKeyRecord
#define OXS_IOCMD_RESUME_AT_TOP 122u      // UserDevKeyRecord
#define OXS_IOCMD_GET_LOG_SETTINGS 130u   // ModuleLogSettings
#define OXS_IOCMD_SET_LOG_SETTINGS 131u   // ModuleLogSettings
#define OXS_IOCMD_GET_GROUP_VALUE 140u    // GroupValueRecord
#define OXS_IOCMD_SET_GROUP_VALUE 141u    // GroupValueRecord
#define OXS_IOCMD_BATCH 150u              // BatchHeader and its records
#define OXS_IOCMD_BATCH_ALL 151u          // BatchHeader, its records and their answers
#define OXS_IOCMD_EXT_OP_START 160u       // ExtDeviceRecord
#define OXS_IOCMD_EXT_OP_CONTROL 161u     // ExtDeviceRecord
#define OXS_IOCMD_EXT_OP_STOP 162u        // the first OXS_EXT_OP_STOP_RECORD_SIZE bytes of an ExtDeviceRecord
#define OXS_IOCMD_UPDATE_SIZE 165u        // DeviceIdFlagRecord
#define OXS_IOCMD_EXT_STOP 170u           // char[16] extension name
#define OXS_IOCMD_LIST_EXTENSIONS 190u    // u32 count and ExtensionListEntry array
#define OXS_IOCMD_PLATFORM_191 191u
#define OXS_IOCMD_PLATFORM_192 192u
#define OXS_IOCMD_KULOCK_ACQUIRE 1024u // KuLockName
#define OXS_IOCMD_KULOCK_RELEASE 1025u // KuLockName

// Served through the control device only: 110 is refused there, 111 also
// unbinds the native Windows device, 120 also tells the multipath driver.
#define OXS_IOCMD_WIN_CONFIG_DEVICE_ID 110u
#define OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID 111u
#define OXS_IOCMD_WIN_GET_DEVICE_INFO 16385u           // ZarvoWinDeviceInfo
#define OXS_IOCMD_WIN_ENABLE_PSEUDO 16387u             // OxsDevIdUnion
#define OXS_IOCMD_WIN_DISABLE_PSEUDO 16388u            // OxsDevIdUnion
#define OXS_IOCMD_WIN_LOG_LEVELS 16641u                // LogLevelsRecord
#define OXS_IOCMD_WIN_INVALIDATE_DEVICE_STATE 16672u   // no record
#define OXS_IOCMD_WIN_UPDATE_SUPPORTED_DEV_LIST 16896u // no record

// Packet commands of module "oxav".
#define OXS_PKT_GET_GROUP_STATS 103u          // GroupStatsHeader, imported, exported identities
#define OXS_PKT_KMD_ADD_RECORD 180u           // record name, u32 n, n key/value pairs
#define OXS_PKT_SCSI_CMD 200u                 // identity, ZarvoSCSICdb_t, ZarvoSCSIStatus_t, data
#define OXS_PKT_WAIT_FOR_SPECIFIC_EVENT 1025u // EventWaitRequest, arguments (driver_events.h)
#define OXS_PKT_NOTIFY_EVENT 1026u            // EventNotifyHeader, arguments (driver_events.h)
#define OXS_PKT_WIN_DEVICE_CONTROL 0x4800u    // identity, code, in, out, DeviceControlResult

// Commands of module "mpio" that the multipath driver takes from drivers
// only: a user program's request for them answers OXS_STATUS_NOT_ALLOWED.
#define OXS_IOCMD_WIN_DSM_SWAP_TOP 16401u      // OxsDsmSwapTopRecord, after a swap of top devices
#define OXS_IOCMD_WIN_DSM_VOLUME_EXISTS 17152u // a 40-byte volume id

// Whether a named-module command is one that only drivers may send.
static inline int OxsIsDriverOnlyIocmd(const char *module, uint32_t command)
{
    return module && strcmp(module, "mpio") == 0 &&
           (command == OXS_IOCMD_WIN_DSM_SWAP_TOP || command == OXS_IOCMD_WIN_DSM_VOLUME_EXISTS);
}

// ---- records ------------------------------------------------------------------------------

// Commands 102, 105, 106, 108, 109 and 165.
struct DeviceIdFlagRecord {
    struct OxsDevIdUnion identity; // 0
    uint32_t value;                // 64
    uint32_t reserved;
};

// Commands 121 and 122.
struct UserDevKeyRecord {
    uint32_t userDev; // 0
    uint32_t reserved;
    uint64_t key; // 8
};

// Commands 140 and 141: the handle is the address of an OxsDeviceGroup.
struct GroupValueRecord {
    uint64_t group; // 0
    uint32_t value; // 8
    uint32_t reserved;
};

// Commands 160 and 161 (88 bytes) and 162 (the first 80).
struct ExtDeviceRecord {
    struct OxsDevIdUnion identity; // 0
    char extension[16];            // 64: not necessarily terminated
    uint32_t argument1;            // 80
    uint32_t argument2;            // 84
};
#define OXS_EXT_OP_STOP_RECORD_SIZE 80u

// Command 120.
#define OXS_SWAP_TOP_WAIT 0u    // wait for both ids' semaphores
#define OXS_SWAP_TOP_NO_WAIT 1u // answer OXS_STATUS_IN_PROGRESS when an id is busy
struct OxsSwapTopRecord {
    struct OxsDevIdUnion first;  // 0
    struct OxsDevIdUnion second; // 64
    uint32_t mode;               // 128: OXS_SWAP_TOP_*
    uint32_t reserved;
};

// "mpio" command 16401, sent by the base after a swap: bytes 24 to 63 (the
// kind, version and value) of each identity.
#define OXS_DSM_SWAP_PART_OFFSET 24
#define OXS_DSM_SWAP_PART_LENGTH 40
struct OxsDsmSwapTopRecord {
    uint8_t first[OXS_DSM_SWAP_PART_LENGTH];  // 0
    uint8_t second[OXS_DSM_SWAP_PART_LENGTH]; // 40
};

// Settings of one log module (commands 130 and 131 carry them).
struct LogSettings {
    uint32_t level; // highest level that is output
    uint32_t reserved;
    uint64_t logMask;            // single-bit event ids that are output
    uint64_t notifyMask;         // single-bit event ids that are notified
    uint64_t multiBitLogMask;    // bit n: event id n (not a single bit, up to 63) is output
    uint64_t multiBitNotifyMask; // bit n: event id n is notified
};

// Commands 130 and 131.
struct ModuleLogSettings {
    char moduleName[16];         // 0: NUL-terminated; empty = the default record
    struct LogSettings settings; // 16
    uint32_t eventQueueSize;     // 56: driver-wide event queue limit
    uint32_t enablePerfLog;      // 60: driver-wide performance-log switch
};

// Commands 150 and 151: the header, then count records of recordSize bytes
// (151: then count u32 answers).
struct BatchHeader {
    char module[16];    // 0: not necessarily terminated
    uint32_t command;   // 16
    int32_t recordSize; // 20
    int32_t count;      // 24
    uint32_t status;    // 28
};

// Command 190: a u32 count followed by as many of these as fit.
struct ExtensionListEntry {
    char name[16];    // 0
    char label[32];   // 16
    uint32_t version; // 48
    int32_t level;    // 52
};

// Commands 1024 and 1025: the NUL-terminated name of a kernel/user lock.
struct KuLockName {
    char name[32];
};

// Command 16385.
#define ZARVO_WIN_DEVICE_INFO_NAME_CHARS 128
#define ZARVO_WIN_DEVICE_INFO_INSTANCE_CHARS 64
struct ZarvoWinDeviceInfo {
    struct OxsDevIdUnion identity; // 0: in, selects when its owner is non-empty; out, the record's
    int32_t userDev;               // 64: in, selects unless -1; out, the record's
    int32_t diskNumber; // 68: in, a pseudo disk's disk number unless -1; out, -1 for no pseudo disk
    char16_t deviceName[ZARVO_WIN_DEVICE_INFO_NAME_CHARS];   // 72: pseudo disks only
    char16_t instance[ZARVO_WIN_DEVICE_INFO_INSTANCE_CHARS]; // 328: pseudo disks only
};

// Command 16641.
#define ZARVO_WIN_LOG_LEVELS_GET 0u
#define ZARVO_WIN_LOG_LEVELS_SET 1u
struct LogLevelsRecord {
    uint32_t operation;       // 0: ZARVO_WIN_LOG_LEVELS_*
    uint32_t level;           // 4: the base module's debug output level
    uint64_t zarvoLogMask;    // 8: ZarvoLogMask
    uint32_t platformLogMask; // 16: PlatformLogMask
    uint8_t reserved[12];     // 20: zeroed by get
};

// Packet command 103, packet 0.
struct GroupStatsHeader {
    uint64_t group;        // 0
    int32_t importedCount; // 8: in, room of packet 1 in identities; out, members
    int32_t exportedCount; // 12: likewise for packet 2
    uint32_t writes;       // 16: class-block counter 0
    uint32_t reads;        // 20: counter 1
    uint32_t synchronous;  // 24: counter 4
    uint32_t counter3;     // 28: counter 3
    uint32_t other;        // 32: counter 2
    uint32_t reserved;     // 36: not written
};

// Packet command 0x4800, packet 4.
struct DeviceControlResult {
    int32_t status;       // 0: NTSTATUS
    uint32_t information; // 4
};

#ifdef __cplusplus
static_assert(sizeof(DeviceIdFlagRecord) == 72, "DeviceIdFlagRecord is 72 bytes");
static_assert(sizeof(UserDevKeyRecord) == 16, "UserDevKeyRecord is 16 bytes");
static_assert(sizeof(GroupValueRecord) == 16, "GroupValueRecord is 16 bytes");
static_assert(sizeof(ExtDeviceRecord) == 88, "ExtDeviceRecord is 88 bytes");
static_assert(sizeof(OxsSwapTopRecord) == 136, "OxsSwapTopRecord is 136 bytes");
static_assert(sizeof(OxsDsmSwapTopRecord) == 80, "OxsDsmSwapTopRecord is 80 bytes");
static_assert(OXS_DSM_SWAP_PART_OFFSET + OXS_DSM_SWAP_PART_LENGTH == sizeof(OxsDevIdUnion),
              "a swap part is the tail of an identity");
static_assert(sizeof(LogSettings) == 40, "LogSettings is 40 bytes");
static_assert(sizeof(ModuleLogSettings) == 64, "ModuleLogSettings is 64 bytes");
static_assert(sizeof(BatchHeader) == 32, "BatchHeader is 32 bytes");
static_assert(sizeof(ExtensionListEntry) == 56, "ExtensionListEntry is 56 bytes");
static_assert(sizeof(KuLockName) == 32, "KuLockName is 32 bytes");
static_assert(sizeof(ZarvoWinDeviceInfo) == 456, "ZarvoWinDeviceInfo is 456 bytes");
static_assert(__builtin_offsetof(ZarvoWinDeviceInfo, instance) == 328, "ZarvoWinDeviceInfo layout");
static_assert(sizeof(LogLevelsRecord) == 32, "LogLevelsRecord is 32 bytes");
static_assert(__builtin_offsetof(LogLevelsRecord, platformLogMask) == 16, "LogLevelsRecord layout");
static_assert(sizeof(GroupStatsHeader) == 40, "GroupStatsHeader is 40 bytes");
static_assert(sizeof(DeviceControlResult) == 8, "DeviceControlResult is 8 bytes");
#endif
