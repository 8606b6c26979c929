// Records of the multipath driver that cross to user mode: the path and
// volume records of the volume-reading commands (MpxPathInfo, MpxVolInfo),
// the blocks of the add-path and delete-path commands, the statuses
// particular to the multipath commands, and the event data block that rides
// in the argument block of the driver's log records (LogEventRecord).
//
// Little-endian; every offset is noted and checked below. Text fields are
// NUL-terminated within their width.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/device_id.h"

// ---- command numbers and statuses --------------------------------------------------------------

#define MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE 1u
#define MP_IOCMD_GET_VOL_INFO_FROM_PATH 2u
#define MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID 3u
#define MP_IOCMD_GET_PATH_INFO 4u
#define MP_IOCMD_SET_VOL_MODE 5u
#define MP_IOCMD_SET_PATH_MODE 6u
#define MP_IOCMD_GET_VOL_INFO 7u
#define MP_IOCMD_RESTORE_PATH 8u
#define MP_IOCMD_RESURRECT_VOL 11u
#define MP_IOCMD_GET_EXT_MODE 12u
#define MP_IOCMD_SET_EXT_MODE 13u
#define MP_IOCMD_DIRECTED_IO 15u
#define MP_IOCMD_OBSOLETE_17 17u
#define MP_IOCMD_ADD_PATH 20u
#define MP_IOCMD_DELETE_PATH 21u
#define MP_IOCMD_GET_PORT_MODE 50u
#define MP_IOCMD_SET_PORT_MODE 51u
#define MP_IOCMD_SET_PORT_MODE_STANDBY 55u
#define MP_IOCMD_SET_LAM_STATE 60u
#define MP_IOCMD_GET_LAM_INFO 61u
#define MP_IOCMD_SET_LAM_DEVICE 62u
#define MP_IOCMD_GET_LAM_DEVICE 63u
#define MP_IOCMD_GET_LAM_SETTING 64u
#define MP_IOCMD_EXCLUDE_DEVICE 70u
#define MP_IOCMD_GET_EXCLUDED_DEVICE 71u
#define MP_IOCMD_RESET_PATH_LATENCY 80u
#define MP_IOCMD_GET_VOL_INFO_FROM_DEVICE_ID 100u
#define MP_IOCMD_GET_VID_PID_FROM_DEVICE_ID 101u
#define MP_IOCMD_UPDATE_LUN_NAMES 107u
#define MP_IOCMD_GET_PATH_INFO_FROM_DEVICE_ID 109u
#define MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID 110u
#define MP_IOCMD_RESTORE_PATH_FROM_DEVICE_ID 111u
#define MP_IOCMD_SET_PROX_AUTOSTANDBY 114u
#define MP_IOCMD_GET_PR_KEY_BY_DEVICE_ID 115u
#define MP_IOCMD_SET_VOL_POLICY_BY_NAME 116u
#define MP_IOCMD_GET_VOL_ARRAY_INFO 259u
#define MP_IOCMD_GET_VORT_PATH_INFO 260u
#define MP_IOCMD_UPDATE_LUN_NAMES_2 261u
#define MP_IOCMD_GET_VOL_ARRAY_INFO_2 262u
#define MP_IOCMD_SET_PVT_OPTION 301u

// The length of the obsolete command 17's record.
#define MP_IOCMD_OBSOLETE_17_BYTES 4120u

#define MP_STATUS_PATH_NOT_JOINED 0x0003u // the path did not join its volume
#define MP_STATUS_PATH_EXISTS 0x0920u     // already present (added by command), or refused for its module
#define MP_STATUS_PATH_DETACHED 0x0930u   // no volume, native device gone, or not added by command
#define MP_STATUS_PATH_STILL_DEAD 0x0940u // a restored path failed its test

// ---- add and delete path -----------------------------------------------------------------------

#define MP_ADD_PATH_INQUIRY_BYTES 256

// MP_IOCMD_ADD_PATH (328 bytes).
struct MpxAddPathBlock {
    struct OxsDevIdUnion identity;              // 0: "mpio" path identity, version and kind 1
    uint8_t inquiry[MP_ADD_PATH_INQUIRY_BYTES]; // 64: standard INQUIRY data
    uint32_t flag;                              // 320: nonzero: refused for modules with relaxed port keys
    uint32_t unused;                            // 324
};

// MP_IOCMD_DELETE_PATH (320 bytes).
struct MpxDeletePathBlock {
    struct OxsDevIdUnion identity; // 0
    uint8_t unused[256];           // 64
};

// ---- path and volume records ------------------------------------------------------------------

#define MPX_INFO_INQUIRY_BYTES 255
#define MPX_INFO_DESCRIPTION_BYTES 256
#define MPX_INFO_NICE_NAME_BYTES 65
#define MPX_INFO_MAX_PATHS 64

// One path (1472 bytes).
struct MpxPathInfo {
    struct OxsDevIdUnion devId;              // 0
    uint8_t inquiry[MPX_INFO_INQUIRY_BYTES]; // 64: as given when the path was added
    uint8_t unused319;
    struct OxsDevIdUnion volumeIdentity; // 320
    uint8_t unused384[12];
    uint32_t slot;                               // 396: 0..63, 64 none
    uint8_t accessState;                         // 400: ALUA access state of the path's group
    uint8_t unused401[3];                        // 401
    uint32_t standby;                            // 404
    uint32_t carriesIo;                          // 408
    uint32_t standbyReason;                      // 412: 0 user, 1 proximity, 2 I/O-path failure
    uint32_t zero416;                            // 416
    uint8_t zero420[8];                          // 420: a u64 0 (unaligned)
    uint32_t everAlive;                          // 428
    uint32_t dead;                               // 432
    uint32_t deadCount;                          // 436
    uint32_t inquiryValid;                       // 440: the last path test returned INQUIRY data
    uint8_t testInquiry[MPX_INFO_INQUIRY_BYTES]; // 444
    uint8_t unused699;
    uint32_t zero700; // 700
    uint8_t unused704[8];
    uint64_t timeStamp;        // 712: milliseconds since 1970
    uint32_t inFlight;         // 720
    uint32_t outstanding;      // 724
    uint32_t dispatched;       // 728
    uint32_t completed;        // 732
    uint32_t blocksDispatched; // 736: 512-byte blocks
    uint32_t blocksCompleted;  // 740
    uint32_t reservedByOther;  // 744
    uint32_t testUsable;       // 748
    int32_t userDevice;        // 752: -1 none (input of command 4)
    uint32_t portWord;         // 756: identity bytes 32..35
    uint64_t target;           // 760: identity bytes 40..47
    uint64_t lun;              // 768: identity bytes 48..55
    uint8_t portDisplay[16];   // 776: port key bytes 24..39
    uint32_t portDisplayWord;  // 792: port key bytes 40..43
    uint8_t unused796[20];
    uint8_t portIdentity[16]; // 816: port key bytes 44..59
    uint8_t unused832[120];
    uint32_t lastLatency;                                // 952: microseconds, while the latency monitor is on
    uint32_t highestLatency;                             // 956
    char hbaPortDescription[MPX_INFO_DESCRIPTION_BYTES]; // 960
    char arrayPortDescription[MPX_INFO_DESCRIPTION_BYTES]; // 1216
};

// The volume's mode block (56 bytes), as the volume-mode command carries it.
struct MpxVolModeBlock {
    uint32_t policy;          // 0: 0..9
    uint32_t reserved;        // 4
    uint32_t priority;        // 8: 0..1000
    uint32_t reservedFlag;    // 12
    uint32_t loggingFlags;    // 16: bit 0 Info, 1 Warn, 2 Error
    uint32_t streamThreshold; // 20
    uint8_t check[32];        // 24
};

// One volume and its paths (94584 bytes).
struct MpxVolInfo {
    struct OxsDevIdUnion identity; // 0
    uint32_t ready;                // 64: 0 ready, 1 not ready
    struct MpxVolModeBlock mode;   // 68
    uint32_t failoverMode;         // 124: 0 Unknown, 1 AA, 2 AP, 3 ALUA
    uint32_t deadMark;             // 128: in, selector; out, the all-paths-dead or the dead mark
    int32_t pathCount;             // 132
    uint64_t timeStamp;            // 136: milliseconds since 1970
    int32_t pseudoUserDevice;      // 144: -1 none
    uint32_t unused148;
    struct OxsDevIdUnion identityAgain;           // 152
    char niceName[MPX_INFO_NICE_NAME_BYTES];      // 216
    char stsysNiceName[MPX_INFO_NICE_NAME_BYTES]; // 281
    uint8_t unused346[6];
    uint64_t reserved[3];                         // 352: zero
    struct MpxPathInfo paths[MPX_INFO_MAX_PATHS]; // 376
};

// ---- volume-reading command headers ----------------------------------------------------------

// Extension classes a by-instance read may ask for.
#define MPX_EXT_CLASS_MP 0u
#define MPX_EXT_CLASS_MPC 1u
#define MPX_EXT_CLASS_MPAA 2u
#define MPX_EXT_CLASS_MPAP 3u
#define MPX_EXT_CLASS_ANY 4u

// MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE (94608 bytes).
struct MpxVolInfoByInstance {
    uint64_t instance;       // 0
    uint64_t reserved;       // 8: zero
    uint32_t extensionClass; // 16: MPX_EXT_CLASS_*
    uint32_t unused20;
    struct MpxVolInfo info; // 24
};

// MP_IOCMD_GET_VOL_INFO_FROM_PATH (94600 bytes): the reserved word is
// unaligned, so it is kept as bytes.
struct MpxVolInfoByPath {
    uint32_t userDevice;    // 0
    uint8_t reserved[8];    // 4: zero
    uint8_t unused12[4];    // 12
    struct MpxVolInfo info; // 16
};

// MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID and MP_IOCMD_GET_VOL_INFO_FROM_DEVICE_ID
// (94664 bytes; the second does not test the reserved words).
struct MpxVolInfoById {
    struct OxsDevIdUnion identity; // 0
    uint64_t reserved[2];          // 64: zero
    struct MpxVolInfo info;        // 80
};

// MP_IOCMD_SET_PVT_OPTION (8 bytes).
struct MpxPrivateOption {
    uint32_t unused;
    uint32_t option; // 4
};

// ---- extension modes ---------------------------------------------------------------------------

#define MPX_EXT_MODE_NAME_BYTES 68

// MP_IOCMD_GET_EXT_MODE and MP_IOCMD_SET_EXT_MODE (228 bytes): driver-wide
// settings and the words of the array module named at 4 (per module: the
// module's value, or the driver default when no module has the name).
struct MpxExtModeInfo {
    uint32_t status;                          // 0: returned 0
    char moduleName[MPX_EXT_MODE_NAME_BYTES]; // 4
    uint32_t noTestAtRecognition;             // 72: driver-wide, 0/1
    uint32_t newPathsNotDeferred;             // 76: driver-wide, 0/1
    uint32_t lamSetting420;                   // 80: per module, 0/1
    uint32_t keepVolumesAtUnload;             // 84: driver-wide, 0/1
    uint32_t periodicInterval;                // 88: seconds, 1..2000
    uint32_t reserved92;                      // 92: returned 0
    uint32_t deferredTestDelay;               // 96: seconds, 0..1000000
    uint32_t noAutoPathTests;                 // 100: per module, 0/1
    uint32_t pathTestInterval;                // 104: per module, seconds, 0..1000000
    uint32_t lamSetting408;                   // 108: per module, 0/1
    uint32_t driverFlag112;                   // 112: driver-wide, 0/1
    uint32_t liveTestInterval;                // 116: seconds, 0..1000000
    uint32_t reserved120;                     // 120: untouched
    int32_t streamPositionWeight;             // 124: driver-wide
    uint32_t defaultPolicy;                   // 128: per module, 0..9
    uint32_t latencyMonitor;                  // 132: driver-wide, 0/1
    uint32_t latencyThreshold;                // 136: milliseconds
    uint32_t persistPathInfo;                 // 140: driver-wide
    uint32_t keepAltPosition;                 // 144: per module
    uint32_t proxCapable;                     // 148: per module, read only
    uint32_t driverWord152;                   // 152: driver-wide
    uint32_t proxEnabled;                     // 156: per module, 0/1
    uint32_t iopfStandby;                     // 160: driver-wide
    uint32_t iopfLimit;                       // 164: driver-wide
    uint32_t iopfAging;                       // 168: seconds, 0 aging off
    uint32_t proxThreshold;                   // 172: per module, microseconds
    uint32_t reserved176;                     // 176: zero
    uint32_t hostRegSupported;                // 180: per module, read only
    uint32_t hostRegEnabled;                  // 184
    uint32_t appFpSupported;                  // 188: read only
    uint32_t appFpEnabled;                    // 192
    uint32_t perfRptSupported;                // 196: read only
    uint32_t perfRptEnabled;                  // 200
    uint32_t devUsageSupported;               // 204: read only
    uint32_t devUsageEnabled;                 // 208
    uint32_t reserved212;                     // 212
    uint32_t reserved216[2];                  // 216: a u64 zero (unaligned)
    uint32_t reserved224;                     // 224: zero
};

// ---- event data --------------------------------------------------------------------------------

#define MPX_EVENT_DATA_BYTES 704
#define MPX_EVENT_PORT_NAME_BYTES 40
#define MPX_EVENT_SERIAL_BYTES 21
#define MPX_EVENT_VOL_NAME_BYTES 81
#define MPX_EVENT_NICE_NAME_BYTES 66
#define MPX_EVENT_PORT_TEXT_BYTES 4

// A message about a bus (record at byte 8 of the block).
struct MpxBusEventRecord {
    uint32_t hbaPort;                                      // 0
    char arrayPortName[MPX_EVENT_PORT_NAME_BYTES];         // 4: "Unknown" without a storage system
    char serial[MPX_EVENT_SERIAL_BYTES];                   // 44: "Unknown" without a storage system
    char arrayPortDescription[MPX_INFO_DESCRIPTION_BYTES]; // 65
    char hbaPortDescription[MPX_INFO_DESCRIPTION_BYTES];   // 321
};

// A message about a path.
struct MpxPathEventRecord {
    char volumeName[MPX_EVENT_VOL_NAME_BYTES]; // 0
    uint8_t unused81[3];
    uint32_t hbaPort;                                      // 84
    char arrayPortName[MPX_EVENT_PORT_NAME_BYTES];         // 88
    char serial[MPX_EVENT_SERIAL_BYTES];                   // 128
    char arrayPortDescription[MPX_INFO_DESCRIPTION_BYTES]; // 149
    char hbaPortDescription[MPX_INFO_DESCRIPTION_BYTES];   // 405
    uint8_t unused661[3];
    uint64_t latency;       // 664: milliseconds (latency messages)
    uint32_t standbyReason; // 672 (path-mode messages)
    uint32_t standbyFlag;   // 676 (path-mode messages)
    uint8_t platform[4];    // 680: the platform's
    // Up to four characters each, terminated only when shorter.
    char firstPortText[MPX_EVENT_PORT_TEXT_BYTES];  // 684: "N/A" when the module has none
    char secondPortText[MPX_EVENT_PORT_TEXT_BYTES]; // 688
};

// A message about a volume.
struct MpxVolEventRecord {
    char serial[MPX_EVENT_SERIAL_BYTES];       // 0: of the first path's storage system, or "Unknown"
    char volumeName[MPX_EVENT_VOL_NAME_BYTES]; // 21
    char niceName[MPX_EVENT_NICE_NAME_BYTES];  // 102
    uint32_t policy;                           // 168
};

// The block: the address of optional dump data for the event-log entry,
// then one record.
struct MpxEventData {
    uint64_t dumpData; // 0: 0, or the address of the dump data
    union {
        struct MpxBusEventRecord bus;
        struct MpxPathEventRecord path;
        struct MpxVolEventRecord volume;
        uint8_t bytes[MPX_EVENT_DATA_BYTES - 8];
    } record; // 8
};

#ifdef __cplusplus
static_assert(sizeof(MpxAddPathBlock) == 328 && sizeof(MpxDeletePathBlock) == 320, "path command blocks");
static_assert(sizeof(MpxPathInfo) == 1472, "MpxPathInfo is 1472 bytes");
static_assert(__builtin_offsetof(MpxPathInfo, slot) == 396 &&
                  __builtin_offsetof(MpxPathInfo, testInquiry) == 444 &&
                  __builtin_offsetof(MpxPathInfo, timeStamp) == 712 &&
                  __builtin_offsetof(MpxPathInfo, userDevice) == 752 &&
                  __builtin_offsetof(MpxPathInfo, portIdentity) == 816 &&
                  __builtin_offsetof(MpxPathInfo, lastLatency) == 952 &&
                  __builtin_offsetof(MpxPathInfo, arrayPortDescription) == 1216,
              "MpxPathInfo layout");
static_assert(sizeof(MpxVolModeBlock) == 56, "mode block");
static_assert(sizeof(MpxVolInfo) == 94584, "MpxVolInfo is 94584 bytes");
static_assert(__builtin_offsetof(MpxVolInfo, failoverMode) == 124 &&
                  __builtin_offsetof(MpxVolInfo, pseudoUserDevice) == 144 &&
                  __builtin_offsetof(MpxVolInfo, stsysNiceName) == 281 &&
                  __builtin_offsetof(MpxVolInfo, reserved) == 352 &&
                  __builtin_offsetof(MpxVolInfo, paths) == 376,
              "MpxVolInfo layout");
static_assert(sizeof(MpxVolInfoByInstance) == 94608 && sizeof(MpxVolInfoByPath) == 94600 &&
                  sizeof(MpxVolInfoById) == 94664 && sizeof(MpxPrivateOption) == 8,
              "volume-reading command records");
static_assert(__builtin_offsetof(MpxVolInfoByInstance, info) == 24 &&
                  __builtin_offsetof(MpxVolInfoByPath, info) == 16 &&
                  __builtin_offsetof(MpxVolInfoById, info) == 80,
              "volume-reading headers");
static_assert(sizeof(MpxExtModeInfo) == 228 && __builtin_offsetof(MpxExtModeInfo, periodicInterval) == 88 &&
                  __builtin_offsetof(MpxExtModeInfo, defaultPolicy) == 128 &&
                  __builtin_offsetof(MpxExtModeInfo, proxThreshold) == 172 &&
                  __builtin_offsetof(MpxExtModeInfo, devUsageEnabled) == 208 &&
                  __builtin_offsetof(MpxExtModeInfo, reserved224) == 224,
              "MpxExtModeInfo layout");
static_assert(__builtin_offsetof(MpxBusEventRecord, hbaPortDescription) == 321, "bus event record");
static_assert(__builtin_offsetof(MpxPathEventRecord, latency) == 664 &&
                  __builtin_offsetof(MpxPathEventRecord, secondPortText) == 688,
              "path event record");
static_assert(__builtin_offsetof(MpxVolEventRecord, policy) == 168, "volume event record");
static_assert(sizeof(MpxEventData) == MPX_EVENT_DATA_BYTES, "event data block");
#endif
