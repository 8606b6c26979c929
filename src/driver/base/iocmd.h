// Routing of named-module and packet commands, and the commands of the base
// module "oxav".
//
// Every command that reaches the base driver is routed by its module name:
// "oxav" (five bytes, the NUL included) to the base's own commands, the name
// of a registered extension to that extension's entries, and anything else to
// the platform's multipath callouts (which forward "Mp..." and "mpio" to the
// multipath driver and answer OXS_STATUS_UNAVAILABLE otherwise).
//
// Commands run in the caller's thread at PASSIVE_LEVEL, any number at once.
// zarvoLock guards only the shutting-down flag, the count of commands in
// progress (ZxBaseDriver.commandCalls), the extension lists and the
// per-extension counts; no command entry runs with it held.
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"
#include "zarvo_log.h"

#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/iocmd.h"

struct ExtensionRegistration;

#define OXAV_BASE_MODULE "oxav"

// ---- commands of module "oxav" --------------------------------------------------------

#define OXS_IOCMD_GET_DEVICE_ID 100u
#define OXS_IOCMD_GET_DEVICE_ID_INFO 101u
#define OXS_IOCMD_ASSIGN_USER_DEV 102u
#define OXS_IOCMD_GET_USER_DEV 104u
#define OXS_IOCMD_GET_DEVICE_FLAG 105u
#define OXS_IOCMD_SET_DEVICE_FLAG 106u
#define OXS_IOCMD_ATTACH_USER_DEV 108u
#define OXS_IOCMD_UNMAP_DEVICE_ID 109u
#define OXS_IOCMD_CONFIG_DEVICE_ID 110u
#define OXS_IOCMD_UNCONFIG_DEVICE_ID 111u
#define OXS_IOCMD_CONFIG_USER_DEV 112u
#define OXS_IOCMD_UNCONFIG_USER_DEV 113u
#define OXS_IOCMD_SWAP_TOP 120u
#define OXS_IOCMD_SUSPEND_AT_TOP 121u
#define OXS_IOCMD_RESUME_AT_TOP 122u
#define OXS_IOCMD_GET_LOG_SETTINGS 130u
#define OXS_IOCMD_SET_LOG_SETTINGS 131u
#define OXS_IOCMD_GET_GROUP_VALUE 140u
#define OXS_IOCMD_SET_GROUP_VALUE 141u
#define OXS_IOCMD_BATCH 150u
#define OXS_IOCMD_BATCH_ALL 151u
#define OXS_IOCMD_EXT_OP_START 160u
#define OXS_IOCMD_EXT_OP_CONTROL 161u
#define OXS_IOCMD_EXT_OP_STOP 162u
#define OXS_IOCMD_UPDATE_SIZE 165u
#define OXS_IOCMD_EXT_STOP 170u
#define OXS_IOCMD_LIST_EXTENSIONS 190u
#define OXS_IOCMD_PLATFORM_191 191u
#define OXS_IOCMD_PLATFORM_192 192u
// Answered by the platform's base command callout.
#define OXS_IOCMD_KULOCK_ACQUIRE 1024u
#define OXS_IOCMD_KULOCK_RELEASE 1025u

// Packet commands of module "oxav".
#define OXS_PKT_GET_GROUP_STATS 103u
#define OXS_PKT_KMD_ADD_RECORD 180u
#define OXS_PKT_SCSI_CMD 200u
#define OXS_PKT_WAIT_FOR_SPECIFIC_EVENT 1025u
#define OXS_PKT_NOTIFY_EVENT 1026u
#define OXS_PKT_WIN_DEVICE_CONTROL 0x4800u

// ---- records (little-endian, sizes required exactly unless noted) ----------------------

// Commands 102, 105, 106, 108, 109 and 165.
struct DeviceIdFlagRecord {
    OxsDevIdUnion identity;
    uint32_t value;
    uint32_t reserved;
};
static_assert(sizeof(DeviceIdFlagRecord) == 72, "DeviceIdFlagRecord is 72 bytes");

// Commands 121 and 122.
struct UserDevKeyRecord {
    uint32_t userDev;
    uint32_t reserved;
    uint64_t key;
};
static_assert(sizeof(UserDevKeyRecord) == 16, "UserDevKeyRecord is 16 bytes");

// Commands 140 and 141: the handle is the address of an OxsDeviceGroup.
struct GroupValueRecord {
    uint64_t group;
    uint32_t value;
    uint32_t reserved;
};
static_assert(sizeof(GroupValueRecord) == 16, "GroupValueRecord is 16 bytes");

// Commands 160 and 161 (88 bytes) and 162 (the first 80).
struct ExtDeviceRecord {
    OxsDevIdUnion identity;
    char extension[16]; // not necessarily terminated
    uint32_t argument1;
    uint32_t argument2;
};
static_assert(sizeof(ExtDeviceRecord) == 88, "ExtDeviceRecord is 88 bytes");
#define OXS_EXT_OP_STOP_RECORD_SIZE 80u

// Commands 150 and 151: the header, then count records of recordSize bytes
// (151: then count u32 answers).
struct BatchHeader {
    char module[16]; // not necessarily terminated
    uint32_t command;
    int32_t recordSize;
    int32_t count;
    uint32_t status;
};
static_assert(sizeof(BatchHeader) == 32, "BatchHeader is 32 bytes");

// Command 190: a u32 count followed by as many of these as fit.
struct ExtensionListEntry {
    char name[16];
    char label[32];
    uint32_t version;
    int32_t level;
};
static_assert(sizeof(ExtensionListEntry) == 56, "ExtensionListEntry is 56 bytes");

// Commands 1024 and 1025: the NUL-terminated name of a kernel/user lock.
struct KuLockName {
    char name[32];
};
static_assert(sizeof(KuLockName) == 32, "KuLockName is 32 bytes");

// Packet command 103, packet 0.
struct GroupStatsHeader {
    uint64_t group;
    int32_t importedCount; // in: room of packet 1 in identities; out: members
    int32_t exportedCount; // likewise for packet 2
    uint32_t writes;       // class-block counter 0
    uint32_t reads;        // counter 1
    uint32_t synchronous;  // counter 4
    uint32_t counter3;     // counter 3
    uint32_t other;        // counter 2
    uint32_t reserved;     // not written
};
static_assert(sizeof(GroupStatsHeader) == 40, "GroupStatsHeader is 40 bytes");

// Packet command 0x4800, packet 4.
struct DeviceControlResult {
    int32_t status;
    uint32_t information;
};
static_assert(sizeof(DeviceControlResult) == 8, "DeviceControlResult is 8 bytes");

// ---- routing ------------------------------------------------------------------------------

// A named-module command; data is a kernel buffer of length bytes (or null).
OxsStatus OxavIocmd(const char *module, uint32_t command, void *data, uint32_t length);
// A packet command whose packets describe kernel buffers.
OxsStatus OxsPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);
// The same for packets describing buffers of the calling user process: they
// are checked (types 1 to 3, at most 65536 bytes each, at most 32 packets),
// copied into kernel buffers, the command is run on those, and the output
// packets are copied back whatever it answered. OXS_STATUS_COPY_IN_FAILED when
// a buffer cannot be read or no kernel buffer can be had (6 attempts one
// second apart), OXS_STATUS_COPY_OUT_FAILED when the answer cannot be
// written back.
OxsStatus OxsUserPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);

// The commands and packet commands of module "oxav".
OxsStatus ZarvoIocmd(uint32_t command, void *data, uint32_t length);
OxsStatus OxsPacketIocmdHandler(uint32_t command, uint32_t count, IocmdPacket *packets);

// The platform's answer to the "oxav" commands the core does not know (the
// kernel/user lock commands on Windows); empty answers
// OXS_STATUS_UNKNOWN_COMMAND. Installed by the platform's pre-init.
typedef OxsStatus (*ZarvoPlatformIocmdFn)(uint32_t command, void *data, uint32_t length);
extern ZarvoPlatformIocmdFn zarvoPlatformIocmdHook;

// The platform's user device number for an identity (base command 102): the
// number of its record, else its persistent number, else a free one, with
// the record opened (created when needed, keeping whether the number was
// persistent) and closed again, so that a number nobody keeps goes back.
// ZARVO_USER_DEV_NONE when no number can be had. Empty: the core asks hooks
// 13, 12 and 14.
typedef uint32_t (*ZarvoAssignUserDevFn)(const OxsDevIdUnion *identity);
extern ZarvoAssignUserDevFn zarvoAssignUserDevHook;

// Stops and unregisters an extension: OXS_STATUS_UNAVAILABLE when it is
// stopping already, OXS_STATUS_BUSY while it holds devices; else waits for its
// commands to finish, calls its uninstall entry (with zarvoLock released) and
// frees the registration. Called and returns with zarvoLock held.
OxsStatus ZxUnregisterExtension(ExtensionRegistration *registration);

// Whether a name is exactly the base module "oxav".
int32_t OxsIsBaseModule(const char *module);
