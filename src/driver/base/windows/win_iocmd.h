// The Windows layer of the command interface: the control device's
// named-module handler with its Windows-level commands of module "oxav", its
// packet entry, the multipath and platform callouts of the command routing,
// the device-control packet command, the kernel/user lock commands and the
// path-in-use answer.
//
// Everything here runs in the requester's thread at PASSIVE_LEVEL.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "devid_state.h"
#include "iocmd.h"

// Windows-level commands of module "oxav" (through the control device only).
#define OXS_IOCMD_WIN_CONFIG_DEVICE_ID 110u
#define OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID 111u
#define OXS_IOCMD_WIN_GET_DEVICE_INFO 16385u
#define OXS_IOCMD_WIN_ENABLE_PSEUDO 16387u
#define OXS_IOCMD_WIN_DISABLE_PSEUDO 16388u
#define OXS_IOCMD_WIN_LOG_LEVELS 16641u
#define OXS_IOCMD_WIN_INVALIDATE_DEVICE_STATE 16672u
#define OXS_IOCMD_WIN_UPDATE_SUPPORTED_DEV_LIST 16896u
// Sent to module "mpio" after a swap of top devices.
#define OXS_IOCMD_WIN_DSM_SWAP_TOP 16401u

// The only device-control codes packet command 0x4800 passes to a disk
// stack: what the product's own programs send through it.
#define ZARVO_WIN_IOCTL_STORAGE_QUERY_PROPERTY 0x2D1400u

// Record of command 16385 (456 bytes).
#define ZARVO_WIN_DEVICE_INFO_NAME_CHARS 128
#define ZARVO_WIN_DEVICE_INFO_INSTANCE_CHARS 64
struct ZarvoWinDeviceInfo {
    OxsDevIdUnion identity; // in: selects when its owner is non-empty; out: the record's
    int32_t userDev;        // in: selects unless -1; out: the record's
    int32_t diskNumber;     // in: a pseudo disk's disk number unless -1; out: -1 for no pseudo disk
    WCHAR deviceName[ZARVO_WIN_DEVICE_INFO_NAME_CHARS];   // pseudo disks only
    WCHAR instance[ZARVO_WIN_DEVICE_INFO_INSTANCE_CHARS]; // pseudo disks only
};
static_assert(sizeof(ZarvoWinDeviceInfo) == 456, "ZarvoWinDeviceInfo is 456 bytes");

// Record of command 16641 (32 bytes).
#define ZARVO_WIN_LOG_LEVELS_GET 0u
#define ZARVO_WIN_LOG_LEVELS_SET 1u
struct LogLevelsRecord {
    uint32_t operation;
    uint32_t level;           // the base module's debug output level
    uint64_t zarvoLogMask;    // ZarvoLogMask
    uint32_t platformLogMask; // PlatformLogMask
    uint8_t reserved[12];     // zeroed by get
};
static_assert(sizeof(LogLevelsRecord) == 32, "LogLevelsRecord is 32 bytes");

// The control device's named-module handler: the Windows-level commands of
// "oxav", everything else through OxavIocmd. data is a kernel buffer.
OxsStatus ZarvoWinIocmdHandler(IocmdRequest *block, uint32_t command, void *data, uint32_t length,
                               int32_t fromKernel);
// The control device's packet entry: kernel requesters' packets are used in
// place (OxsPacketIocmd), user requesters' are copied (OxsUserPacketIocmd).
OxsStatus ZarvoWinPacketIocmd(PacketIocmdRequest *block, uint32_t command, uint32_t count,
                              IocmdPacket *packets, int32_t fromKernel);

// Platform hook 22: "Mp..." and "mpio" go to the multipath driver's control
// device, other names answer OXS_STATUS_UNAVAILABLE.
OxsStatus ZarvoWinMultipathIocmd(const char *module, uint32_t command, void *data, int32_t length);
// Platform hook 23: "oxav" command 0x4800 (the device control packet
// command), else OXS_STATUS_UNKNOWN_COMMAND; "Mp..." and "mpio" forwarded;
// other names OXS_STATUS_UNAVAILABLE.
OxsStatus OxsPlaformPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);
// Platform hook 24: hook 23 under the name "oxav".
OxsStatus ZarvoWinOxavPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);
// Packet command 0x4800: a device control sent to the top of a disk's stack.
OxsStatus ZarvoWinDeviceControlPacket(uint32_t count, IocmdPacket *packets);

// The base command callout: 1024 and 1025, else OXS_STATUS_UNKNOWN_COMMAND.
OxsStatus ZarvoWinPlatformIocmd(uint32_t command, void *data, uint32_t length);
// Take (acquire 1) or release a kernel/user lock for the calling process;
// the record is a 32-byte KuLockName.
OxsStatus ZxKuLockIocmd(const void *name, uint32_t length, int32_t acquire);

// Platform hook 21: 1 when the Windows device of the user device mapped at
// top of the id (else at bottom) carries paging, dump or hibernation files.
// The caller holds the state's semaphore.
int32_t ZxDeviceIdIsInUse(OxsDeviceIdState *state);

// Installs the routing's platform hooks (21 to 24) and the control device's
// command entries; the base command callout is installed by the pre-init.
void ZarvoWinInstallIocmdHooks(void);
