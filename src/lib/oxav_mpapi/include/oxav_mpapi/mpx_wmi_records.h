// The data blocks of the multipath driver's WMI provider on its control
// device, as a WMI consumer reads them: one record per class of the
// driver's MOF (OxavMpx.mof), its members in WmiDataId order under the
// names of its properties. WMI lays a class out by natural alignment, as
// these records are; a class with a variable array ends where the array's
// first element begins (the next multiple of the element's alignment).
//
// Strings are WMI strings: a u16 byte length, then that many bytes of
// UTF-16 text, in a field of room for the class's maximum length.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct QVMpxString15 {
    uint16_t length;
    uint16_t text[15];
};
struct QVMpxString31 {
    uint16_t length;
    uint16_t text[31];
};
struct QVMpxString63 {
    uint16_t length;
    uint16_t text[63];
};
struct QVMpxString127 {
    uint16_t length;
    uint16_t text[127];
};
struct QVMpxString255 {
    uint16_t length;
    uint16_t text[255];
};

// ---- QVMP_Volumes ----------------------------------------------------------------------------------

// VolMode.LBPolicy: the volume's policy number (MPX_LB_ADAPTIVE 0 ... MPX_LB_ARRAY_OPT 9).
struct QVMpxVolMode {
    uint16_t LBPolicy;
    uint32_t StreamIoThreshold;
    uint32_t PerVolLogLevel; // 0 none, 1 error, 2 warning, 4 info, 0xFFFFFFFF all
};

struct QVMpxSCSIAddress {
    uint8_t PortNumber;
    uint8_t ScsiPathId;
    uint8_t TargetId;
    uint8_t Lun;
};

struct QVMpxPathMode {
    uint8_t Standby;
    uint8_t CarriesIo;
    uint16_t AutoStandbyRC; // 0 manual, 1 not preferred, 2 I/O failures
};

// One path of a volume (56 bytes).
struct QVMpxPathInfo {
    QVMpxString15 PathName; // "c<port word>t<target>d<lun>"
    uint64_t BusPortId;
    QVMpxSCSIAddress Address;
    QVMpxPathMode PathMode;
    uint8_t IsAlive;
};

// One volume (288 bytes up to its first path); NumberPaths QVMpxPathInfo
// entries follow, at most QVMPX_WMI_MAX_PATHS.
struct QVMpxVolInfo {
    QVMpxString63 VolId;
    QVMpxString31 LAMName;
    uint16_t ArrayMode; // 0 unknown, 1 active-active, 2 active-passive, 3 ALUA
    uint8_t IsFederation;
    QVMpxString31 PreferredArray;
    QVMpxVolMode VolMode;
    uint16_t VolState; // 0 alive, 1 not ready, 2 write protection, 3 unbound
    int32_t DiskNumber;
    uint32_t NumberPaths;
};
#define QVMPX_WMI_MAX_PATHS 32u
// Where a volume's paths begin: the next multiple of their alignment.
#define QVMPX_VOL_INFO_BYTES                                                                                 \
    ((sizeof(QVMpxVolInfo) + alignof(QVMpxPathInfo) - 1) & ~(alignof(QVMpxPathInfo) - 1))

// The volumes block: NumberVolumes QVMpxVolInfo entries from offset 8, each
// with its paths, the next volume at the next multiple of 8.
struct QVMP_Volumes {
    uint32_t NumberVolumes;
    uint32_t zero;
};

// ---- QVMP_BusPorts, QVMP_StorageArrays, QVMP_HBAs -----------------------------------------------
//
// Each block: its count, 4 bytes 0, then the entries from offset 8.

struct QVMP_BusPorts {
    uint32_t NumberBusPorts;
    uint32_t zero;
};
struct QVMP_StorageArrays {
    uint32_t NumberArrays;
    uint32_t zero;
};
struct QVMP_HBAs {
    uint32_t NumberHBAs;
    uint32_t zero;
};

struct QVMpxBusPortInfo {
    uint64_t BusPortId;
    uint32_t PortNumber;
    uint32_t TargetId;
    QVMpxString31 ArraySN;
    QVMpxString31 ArrayPortName;
};

struct QVMpxArrayInfo {
    QVMpxString31 ArrayName;
    QVMpxString31 ArraySN;
    QVMpxString63 ArrayFriendlyName;
};

struct QVMpxHBAInfo {
    QVMpxString31 DeviceName; // "\DosDevices\Scsi<port>:"
    QVMpxString255 DeviceInterface;
    QVMpxString127 FriendlyName;
    uint32_t PortNumber;
    uint32_t BusType; // the storage bus type of the adapter (MPX_BUS_TYPE_UNKNOWN 0 ... 15)
};

// ---- QVMP_MPxInfo ------------------------------------------------------------------------------------

struct QVMpxVersion {
    uint32_t Major, Minor, Patch, Build, ServicePack, Hotfix;
};

struct QVMpxLAMInfo {
    uint32_t LAMVersion;
    QVMpxString31 LAMName;
    uint8_t IsManaged; // the module is enabled for claiming
    QVMpxString63 DSMName;
};

// The array-modules block: NumberLAMs QVMpxLAMInfo entries follow from
// offset 28; the driver asks for 4 bytes more than they fill.
struct QVMP_MPxInfo {
    QVMpxVersion Version;
    int32_t NumberLAMs;
};
#define QVMPX_MPX_INFO_EXTRA 4u

#ifdef __cplusplus
static_assert(offsetof(QVMpxPathInfo, BusPortId) == 32 && offsetof(QVMpxPathInfo, Address) == 40 &&
                  offsetof(QVMpxPathInfo, PathMode) == 44 && offsetof(QVMpxPathInfo, IsAlive) == 48 &&
                  sizeof(QVMpxPathInfo) == 56,
              "QVMpxPathInfo");
static_assert(offsetof(QVMpxVolInfo, LAMName) == 128 && offsetof(QVMpxVolInfo, ArrayMode) == 192 &&
                  offsetof(QVMpxVolInfo, IsFederation) == 194 &&
                  offsetof(QVMpxVolInfo, PreferredArray) == 196 && offsetof(QVMpxVolInfo, VolMode) == 260 &&
                  offsetof(QVMpxVolInfo, VolState) == 272 && offsetof(QVMpxVolInfo, DiskNumber) == 276 &&
                  offsetof(QVMpxVolInfo, NumberPaths) == 280 && QVMPX_VOL_INFO_BYTES == 288,
              "QVMpxVolInfo");
static_assert(offsetof(QVMpxVolMode, StreamIoThreshold) == 4 && sizeof(QVMpxVolMode) == 12, "QVMpxVolMode");
static_assert(offsetof(QVMpxBusPortInfo, ArraySN) == 16 && offsetof(QVMpxBusPortInfo, ArrayPortName) == 80 &&
                  sizeof(QVMpxBusPortInfo) == 144,
              "QVMpxBusPortInfo");
static_assert(offsetof(QVMpxArrayInfo, ArraySN) == 64 && offsetof(QVMpxArrayInfo, ArrayFriendlyName) == 128 &&
                  sizeof(QVMpxArrayInfo) == 256,
              "QVMpxArrayInfo");
static_assert(offsetof(QVMpxHBAInfo, DeviceInterface) == 64 && offsetof(QVMpxHBAInfo, FriendlyName) == 576 &&
                  offsetof(QVMpxHBAInfo, PortNumber) == 832 && offsetof(QVMpxHBAInfo, BusType) == 836 &&
                  sizeof(QVMpxHBAInfo) == 840,
              "QVMpxHBAInfo");
static_assert(offsetof(QVMpxLAMInfo, LAMName) == 4 && offsetof(QVMpxLAMInfo, IsManaged) == 68 &&
                  offsetof(QVMpxLAMInfo, DSMName) == 70 && sizeof(QVMpxLAMInfo) == 200,
              "QVMpxLAMInfo");
static_assert(sizeof(QVMpxVersion) == 24 && offsetof(QVMP_MPxInfo, NumberLAMs) == 24 &&
                  sizeof(QVMP_MPxInfo) == 28,
              "QVMP_MPxInfo");
static_assert(sizeof(QVMP_Volumes) == 8 && sizeof(QVMP_BusPorts) == 8 && sizeof(QVMP_StorageArrays) == 8 &&
                  sizeof(QVMP_HBAs) == 8,
              "block headers");
#endif
