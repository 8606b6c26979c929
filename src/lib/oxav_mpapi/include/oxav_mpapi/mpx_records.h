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
// The same command as the saved configuration asks it: the port's
// registration status, whose answer carries the port's queue depth.
#define MP_IOCMD_GET_HOST_REG_STATUS MP_IOCMD_GET_PORT_MODE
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

// Host registration, performance monitoring, array port data, process-name
// tables and I/O tagging: numbered here with the others, served with their
// features.
#define MP_IOCMD_SET_HOST_REG_INFO 274u
#define MP_IOCMD_GET_HOST_REG_INFO 275u
#define MP_IOCMD_UPDATE_HOST_REGISTRATION 278u
#define MP_IOCMD_GET_PERF_SVC 311u
#define MP_IOCMD_SET_PERF_SVC 312u
#define MP_IOCMD_GET_RAW_PERF_DATA 313u
#define MP_IOCMD_GET_ARRAY_PORT_DATA 321u
#define MP_IOCMD_GET_ARRAY_PNT_HEADER 324u
#define MP_IOCMD_GET_ARRAY_PNT_DATA 325u
#define MP_IOCMD_SET_ARRAY_LOOKUP_TABLE_DATA 326u
#define MP_IOCMD_SET_MOUNT_STATS_INTERVAL 328u
#define MP_IOCMD_GET_IO_TAGGING_STATE 329u
#define MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL 330u
#define MP_IOCMD_GET_APP_FP_SUPPORT 331u
#define MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS 332u
#define MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN 333u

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

// ---- settings, path control and module commands ----------------------------------------------

#define MP_PORT_KEY_BYTES 60
#define MP_LAM_NAME_BYTES 64
#define MP_PORT_MODE_ANSWER 256u

// MP_IOCMD_SET_VOL_MODE (136 bytes): the volume id at 24 of the identity
// selects the volume; the mode block is what MpxVolInfo returns at 68.
struct MpxVolMode {
    struct OxsDevIdUnion identity; // 0
    struct MpxVolModeBlock
        mode;             // 64: policy 0..9, reserved 0, priority 0..1000, flag 0/1, logging, threshold
    uint64_t reserved[2]; // 120: zero
};

// MP_IOCMD_SET_PATH_MODE (44 bytes).
struct MpxPathMode {
    uint32_t userDevice;  // 0
    uint32_t mode;        // 4: nonzero standby, 0 active
    uint8_t unused8[8];   // 8
    uint32_t reserved16;  // 16: zero
    uint8_t reserved[24]; // 20: three u64 zero (unaligned)
};

// MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID (104 bytes).
struct MpxPathModeById {
    struct OxsDevIdUnion identity; // 0: path identity
    uint32_t mode;                 // 64
    uint8_t unused68[8];           // 68
    uint32_t reserved76;           // 76: zero
    uint64_t reserved[3];          // 80: zero
};

// MP_IOCMD_RESTORE_PATH (12 bytes) and MP_IOCMD_RESTORE_PATH_FROM_DEVICE_ID
// (72 bytes).
struct MpxRestorePath {
    uint32_t userDevice;     // 0
    uint32_t resetDeadCount; // 4: nonzero resets the path's dead count
    uint32_t reserved;       // 8: zero
};
struct MpxRestorePathById {
    struct OxsDevIdUnion identity; // 0: path identity
    uint32_t resetDeadCount;       // 64
    uint32_t unused68;             // 68
};

// MP_IOCMD_RESURRECT_VOL (80 bytes).
struct MpxResurrectVol {
    struct OxsDevIdUnion identity; // 0: volume identity
    uint64_t reserved[2];          // 64: zero
};

// MP_IOCMD_GET_PORT_MODE, MP_IOCMD_SET_PORT_MODE and
// MP_IOCMD_SET_PORT_MODE_STANDBY (68 bytes).
struct MpxPortMode {
    uint8_t key[MP_PORT_KEY_BYTES]; // 0: the array port's key
    uint32_t answer;                // 60: out of 50, MP_PORT_MODE_ANSWER
    uint32_t standbyMode;           // 64: out of 50 (when the port exists), in of 55 (nonzero standby)
};

// MP_IOCMD_SET_LAM_STATE (68 bytes).
struct MpxLamStateBlock {
    uint32_t lamState;               // 0: 0 enabled, 2 no new paths, 3 disabled
    char lamName[MP_LAM_NAME_BYTES]; // 4
};

// MP_IOCMD_GET_LAM_INFO (120 bytes).
struct MpxLamInfoBlock {
    uint32_t index;                  // 0: in, n-th module of the class, from 0
    uint8_t unused4[8];              // 4
    uint32_t extensionClass;         // 12: in
    uint32_t lamVersion;             // 16: out
    char lamName[MP_LAM_NAME_BYTES]; // 20: out
    uint32_t lamState;               // 84: out
    uint8_t unused88[32];            // 88
};

// MP_IOCMD_SET_LAM_DEVICE (92 bytes).
struct MpxLamDeviceBlock {
    uint32_t operation;              // 0: 1 adds, anything else removes
    char lamName[MP_LAM_NAME_BYTES]; // 4
    char vendor[8];                  // 68: INQUIRY vendor
    char product[16];                // 76: INQUIRY product
};

// MP_IOCMD_GET_LAM_DEVICE (96 bytes).
struct MpxLamDeviceByIndex {
    uint32_t index;                  // 0: in
    char lamName[MP_LAM_NAME_BYTES]; // 4
    char vendor[9];                  // 68: out, with its NUL
    char product[17];                // 77: out, with its NUL
    uint8_t unused94[2];             // 94
};

// MP_IOCMD_GET_LAM_SETTING (68 bytes).
struct MpxLamSettingBlock {
    uint32_t noAutoPathTests;        // 0: out
    char lamName[MP_LAM_NAME_BYTES]; // 4
};

// MP_IOCMD_EXCLUDE_DEVICE and MP_IOCMD_GET_EXCLUDED_DEVICE (136 bytes).
#define MP_EXCLUDED_NAME_BYTES 68
struct MpxExcludedDeviceBlock {
    uint32_t operation;                   // 0: 70: 0 adds, nonzero removes; 71: index n
    char lamName[MP_EXCLUDED_NAME_BYTES]; // 4: out of 71
    struct OxsDevIdUnion identity;        // 72: volume identity (out of 71)
};

// MP_IOCMD_SET_PROX_AUTOSTANDBY (104 bytes).
#define MP_PROX_SET_THRESHOLD 0u
#define MP_PROX_SET_THRESHOLD_1 1u
#define MP_PROX_RESET_IOPF_STANDBY 2u
#define MP_PROX_RESET_MIN_LATENCY 3u
struct MpxProxAutoStandby {
    uint32_t operation;                     // 0: MP_PROX_*
    char federationName[MP_LAM_NAME_BYTES]; // 4
    uint32_t threshold;                     // 68
    uint8_t unused72[32];                   // 72
};

// MP_IOCMD_SET_VOL_POLICY_BY_NAME (68 bytes): every volume of the module
// named gets the policy, which also becomes the module's default.
struct MpxLamPolicyBlock {
    char lamName[MP_LAM_NAME_BYTES]; // 0
    uint32_t policy;                 // 64
};

// ---- other reading commands ----------------------------------------------------------------------

// MP_IOCMD_GET_VID_PID_FROM_DEVICE_ID (96 bytes).
struct MpxVidPidById {
    struct OxsDevIdUnion identity; // 0: volume or path identity
    char vendor[8];                // 64: out
    char vendorEnd;                // 72: untouched (the caller's 0 ends the vendor)
    char product[16];              // 73: out
    uint8_t unused89[7];           // 89
};

// MP_IOCMD_GET_PR_KEY_BY_DEVICE_ID (80 bytes).
struct MpxPrKeyById {
    struct OxsDevIdUnion identity; // 0
    uint8_t key[8];                // 64: out, when saved
    uint32_t saved;                // 72: out, 1 when a key is saved
    uint32_t unused76;             // 76
};

// MP_IOCMD_GET_VOL_ARRAY_INFO (1336 bytes).
#define MP_VOL_ARRAY_PATH_MARK 0xFFFFFFFFu
struct MpxVolArrayPath {
    uint32_t mark;       // 0: MP_VOL_ARRAY_PATH_MARK
    uint32_t controller; // 4: the path's controller
    uint32_t zero;       // 8
    uint32_t unused12;   // 12
};
struct MpxVolArrayInfo {
    struct OxsDevIdUnion identity;                // 0: volume identity (volume id at 24)
    uint8_t unused64[24];                         // 64
    struct OxsDevIdUnion volumeIdentity;          // 88: out
    int32_t defaultController;                    // 152: out, 1 for a non-zero controller, else 0; -1 unknown
    int32_t currentController;                    // 156: out, 0 or 1; -1 other or unknown
    uint32_t failoverWord;                        // 160: out, "Mpc" volumes: 4 AP, 6 ALUA; else 0
    int32_t pathCount;                            // 164: in 0; out, "Mpc" volumes only
    uint32_t zero168;                             // 168: out, "Mpc" volumes only
    uint32_t unused172;                           // 172
    char niceName[MPX_INFO_NICE_NAME_BYTES];      // 176: out, "Mpc" volumes only
    char stsysNiceName[MPX_INFO_NICE_NAME_BYTES]; // 241: out, "Mpc" volumes only
    uint8_t unused306[2];                         // 306
    struct MpxVolArrayPath paths[MPX_INFO_MAX_PATHS]; // 308: "Mpc" volumes only, path-list order
    uint8_t unused1332[4];                            // 1332
};

// MP_IOCMD_GET_VORT_PATH_INFO (32 bytes).
struct MpxVortPathInfo {
    uint32_t userDevice; // 0
    uint32_t status;     // 4: out, the command's status
    uint64_t reserved;   // 8: zero
    uint32_t mark;       // 16: out, MP_VOL_ARRAY_PATH_MARK
    uint32_t controller; // 20: out
    uint32_t zero;       // 24: out
    uint32_t unused28;   // 28
};

// MP_IOCMD_GET_ARRAY_PORT_DATA (152 bytes).
#define MP_ARRAY_PORT_DATA_BYTES 80
struct MpxArrayPortData {
    struct OxsDevIdUnion identity; // 0: volume identity
    uint8_t unused64[2];
    uint8_t portData[MP_ARRAY_PORT_DATA_BYTES]; // 66: out, the port data of the volume's array
    uint8_t unused146[6];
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
static_assert(sizeof(MpxVolMode) == 136 && sizeof(MpxPathMode) == 44 && sizeof(MpxPathModeById) == 104 &&
                  sizeof(MpxRestorePath) == 12 && sizeof(MpxRestorePathById) == 72 &&
                  sizeof(MpxResurrectVol) == 80 && sizeof(MpxPortMode) == 68,
              "settings and path-control records");
static_assert(__builtin_offsetof(MpxVolMode, reserved) == 120 &&
                  __builtin_offsetof(MpxPathMode, reserved) == 20 &&
                  __builtin_offsetof(MpxPathModeById, reserved76) == 76,
              "reserved words of the path-control records");
static_assert(sizeof(MpxLamStateBlock) == 68 && sizeof(MpxLamInfoBlock) == 120 &&
                  sizeof(MpxLamDeviceBlock) == 92 && sizeof(MpxLamDeviceByIndex) == 96 &&
                  sizeof(MpxLamSettingBlock) == 68 && sizeof(MpxExcludedDeviceBlock) == 136 &&
                  sizeof(MpxProxAutoStandby) == 104,
              "module records");
static_assert(__builtin_offsetof(MpxLamInfoBlock, lamState) == 84 &&
                  __builtin_offsetof(MpxLamDeviceByIndex, product) == 77 &&
                  __builtin_offsetof(MpxExcludedDeviceBlock, identity) == 72,
              "module record layout");
static_assert(sizeof(MpxVidPidById) == 96 && __builtin_offsetof(MpxVidPidById, product) == 73 &&
                  sizeof(MpxPrKeyById) == 80 && __builtin_offsetof(MpxPrKeyById, saved) == 72 &&
                  sizeof(MpxVortPathInfo) == 32,
              "small reading records");
static_assert(sizeof(MpxVolArrayInfo) == 1336 && __builtin_offsetof(MpxVolArrayInfo, volumeIdentity) == 88 &&
                  __builtin_offsetof(MpxVolArrayInfo, pathCount) == 164 &&
                  __builtin_offsetof(MpxVolArrayInfo, niceName) == 176 &&
                  __builtin_offsetof(MpxVolArrayInfo, stsysNiceName) == 241 &&
                  __builtin_offsetof(MpxVolArrayInfo, paths) == 308,
              "MpxVolArrayInfo layout");
static_assert(sizeof(MpxLamPolicyBlock) == 68 && sizeof(MpxArrayPortData) == 152 &&
                  __builtin_offsetof(MpxArrayPortData, portData) == 66,
              "policy-by-name and array port data records");
static_assert(__builtin_offsetof(MpxBusEventRecord, hbaPortDescription) == 321, "bus event record");
static_assert(__builtin_offsetof(MpxPathEventRecord, latency) == 664 &&
                  __builtin_offsetof(MpxPathEventRecord, secondPortText) == 688,
              "path event record");
static_assert(__builtin_offsetof(MpxVolEventRecord, policy) == 168, "volume event record");
static_assert(sizeof(MpxEventData) == MPX_EVENT_DATA_BYTES, "event data block");
#endif
