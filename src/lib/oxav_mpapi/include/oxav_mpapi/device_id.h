// Device identities as the drivers and user mode exchange them: the 64-byte
// identity of a device and the record of the device-id information commands
// (100, 101 and 104 of module "oxav").
//
// Little-endian with the offsets noted; the sizes are checked below.
#pragma once

#include <stdint.h>

#define OXS_DEVID_OWNER_LEN 16
#define OXS_DEVID_VALUE_LEN 32

// The 64-byte device identity; two identities are equal when all 64 bytes
// are.
struct OxsDevIdUnion {
    uint32_t reserved; // 0
    // 4: module that derives and configures the identity ("oxav" for disks
    // the base identifies); NUL-terminated; empty makes the identity invalid.
    char owner[OXS_DEVID_OWNER_LEN];
    uint32_t version;                   // 20: 1
    uint32_t kind;                      // 24
    uint32_t reserved2;                 // 28
    uint8_t value[OXS_DEVID_VALUE_LEN]; // 32
};

// Record of base commands 100, 101 and 104.
struct OxsDeviceIdInfo {
    int32_t index; // 0: in, index to report; out, the state's, -1 for none
    uint32_t reserved;
    struct OxsDevIdUnion deviceId; // 8: in, identity (non-empty owner); out, reported, zero for none
    uint32_t userDev; // 72: in, user device number or 0xFFFFFFFF; out, mapped top's or 0xFFFFFFFF
    uint32_t hasStack;
    uint32_t stackNotExported; // has a column whose top is not exported to the platform
    uint32_t stackExported;    // has a column whose top is exported to the platform
    uint32_t registered;
    uint32_t disabled;
    uint64_t importedGroup; // 96: nonzero, imported member of a group
    uint64_t exportedGroup; // 104: nonzero, exported member of a group
    uint32_t inUse;         // 112
    uint32_t reserved2;
};

#ifdef __cplusplus
static_assert(sizeof(OxsDevIdUnion) == 64, "OxsDevIdUnion is 64 bytes");
static_assert(__builtin_offsetof(OxsDevIdUnion, kind) == 24 && __builtin_offsetof(OxsDevIdUnion, value) == 32,
              "OxsDevIdUnion layout");
static_assert(sizeof(OxsDeviceIdInfo) == 120, "OxsDeviceIdInfo is 120 bytes");
static_assert(__builtin_offsetof(OxsDeviceIdInfo, userDev) == 72 &&
                  __builtin_offsetof(OxsDeviceIdInfo, importedGroup) == 96 &&
                  __builtin_offsetof(OxsDeviceIdInfo, inUse) == 112,
              "OxsDeviceIdInfo layout");
#endif
