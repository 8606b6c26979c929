// The migration record and the vocabularies stored in it: states, pending
// operations, flags, the handle and key, time stamps, the engine's result
// model and the in-memory query and session reports.
//
// The record is stored in the migration database as raw little-endian bytes
// (655 + the technology area's length); the offsets are checked below.
#pragma once

#include "oxav_mpapi/device_id.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Engine result classes; each comes with a 32-bit detail code.
#define WOLT_OK 0
#define WOLT_ERROR 100    // detail: an engine error number (WoltErrorStrings)
#define WOLT_DB_ERROR 200 // detail: the Berkeley DB error number
#define WOLT_KALCLONE_ERROR 300
#define WOLT_TSL_ERROR 400
#define WOLT_TSL_FEATURE_ERROR 401
#define WOLT_MALV_ERROR 500
#define WOLT_TEST_ERROR 600
#define WOLT_HOSTCOPY_ERROR 700
#define WOLT_FABRIMOVE_ERROR 800

// Engine error numbers used by name.
enum WoltErrorCode {
    WOLT_E_ALREADY = 1,
    WOLT_E_INVALID_ARG = 2,
    WOLT_E_STATE = 4,
    WOLT_E_NOT_SUPPORTED = 5,
    WOLT_E_NO_HANDLE = 6,
    WOLT_E_NEEDS_RECOVERY = 7,
    WOLT_E_RECOVERED = 8,
    WOLT_E_NO_MEMORY = 9,
    WOLT_E_TARGET_NOT_PSEUDO = 10,
    WOLT_E_TECH_TYPE = 11,
    WOLT_E_UNKNOWN_DEVICE = 12,
    WOLT_E_NO_DB = 13,
    WOLT_E_IN_MIGRATION = 14,
    WOLT_E_INTERNAL = 19,
    WOLT_E_SOURCE_FAULT_ABORT = 20,
    WOLT_E_SOURCE_FAULT_COMMIT = 21,
    WOLT_E_TARGET_FAULT = 22,
    WOLT_E_STILL_ACCESSIBLE = 24,
    WOLT_E_LAYOUT_GET = 26,
    WOLT_E_LAYOUT_SET = 27,
    WOLT_E_FIX_LABEL = 29,
    WOLT_E_SCRUB = 30,
    WOLT_E_OPEN_TARGET = 31,
    WOLT_E_TARGET_SMALL = 51,
    WOLT_E_TARGET_INACCESSIBLE = 60,
    WOLT_E_SAME_DEVICE = 62,
    WOLT_E_TARGET_IN_USE = 63,
    WOLT_E_MAX_TRANSFER = 66,
    WOLT_E_RESERVATION = 68,
    WOLT_E_SWAP_VERIFY = 69,
    WOLT_E_SOURCE_INACCESSIBLE = 71,
    WOLT_E_SOURCE_IN_USE = 72,
    WOLT_E_NOT_FOR_SESSION = 108,
    WOLT_E_BLOCK_SIZE = 113,
};
#define WOLT_ERROR_STRING_COUNT 114 // codes 0 to 113

typedef enum WoltState {
    WOLT_STATE_SETUP = 1,
    WOLT_STATE_SYNCING = 2,
    WOLT_STATE_SOURCE_SELECTED = 3,
    WOLT_STATE_TARGET_SELECTED = 4,
    WOLT_STATE_COMMITTED = 5,
    WOLT_STATE_COMMITTED_REDIRECTED = 6,
    WOLT_STATE_CLEANUP = 7,
    WOLT_STATE_ABORT = 8,
    WOLT_STATE_NEEDS_RECOVERY = 9, // shown, never stored
} WoltState;

typedef enum WoltPendingOp {
    WOLT_OP_NONE = 0,
    WOLT_OP_SETUP = 1,
    WOLT_OP_SYNC = 2,
    WOLT_OP_SYNC_DONE = 3, // automatic end of the copy and every display refresh; never stored
    WOLT_OP_SELECT_SOURCE = 4,
    WOLT_OP_SELECT_TARGET = 5,
    WOLT_OP_COMMIT = 6,
    WOLT_OP_UNDO_REDIRECT = 7,
    WOLT_OP_CLEANUP = 8,
    WOLT_OP_RECOVER = 9, // never stored
    WOLT_OP_ABORT = 10,
    WOLT_OP_THROTTLE = 11,    // refresh code only
    WOLT_OP_PAUSE_RESUME = 12 // refresh code only
} WoltPendingOp;

// Flags at offset 624.
#define WOLT_FLAG_ENGINE_CLONES 0x1u  // the engine drives write cloning and funnelling
#define WOLT_FLAG_SCRUB 0x2u          // scrub the abandoned device and clear its keys at cleanup
#define WOLT_FLAG_VERIFY_REMOVED 0x4u // prove the source gone before cleanup after a commit
#define WOLT_FLAG_HOST_MANAGED 0x8u   // write cloning's host-managed-copy flag
#define WOLT_FLAG_PSEUDO_SOURCE 0x10u // commit swaps the mappings
#define WOLT_FLAG_SOURCE_THIN 0x20u
#define WOLT_FLAG_TARGET_THIN 0x40u
#define WOLT_FLAG_FORMAT 0x80u // cleanup's format argument
#define WOLT_FLAG_PAUSED 0x100u
#define WOLT_FLAG_THROTTLE 0x200u // throttle changes supported

// Device fault at offset 572.
#define WOLT_FAULT_NONE 0
#define WOLT_FAULT_SOURCE 1
#define WOLT_FAULT_TARGET 2

// Handles above this are cluster migrations ("c%d" of the difference).
#define WOLT_CLUSTER_HANDLE_BASE 1000000u
#define WOLT_KEY_HIGH 0x321ull

typedef uint64_t WoltMigrationKey;

typedef struct WoltTimeStamp {
    int32_t seconds;   // since 1970-01-01 UTC
    uint32_t fraction; // the 100 ns count modulo 10^10, truncated; no reader uses it
} WoltTimeStamp;

#define WOLT_RECORD_FIXED 648
#define WOLT_RECORD_BASE_LENGTH 655 // stored length without the technology area

typedef struct WoltMigrationRecord {
    uint8_t reserved0[8];
    struct OxsDevIdUnion sourceId;     // 8: also the database key
    struct OxsDevIdUnion targetId;     // 72
    struct OxsDevIdUnion sourceVolume; // 136: device of migration-driver commands
    struct OxsDevIdUnion targetVolume; // 200
    int32_t sourceUserDev;             // 264
    int32_t targetUserDev;             // 268
    char sourceName[80];               // 272
    char targetName[80];               // 352
    uint32_t clusterType;              // 432
    char clusterResource[84];          // 436
    uint64_t excludedNodes;            // 520
    int64_t sourceSize;                // 528: bytes
    int64_t targetSize;                // 536: bytes
    int64_t bytesCopied;               // 544
    uint32_t handle;                   // 552
    uint32_t pendingOp;                // 556: WoltPendingOp
    uint32_t state;                    // 560: WoltState
    uint32_t previousState;            // 564
    int32_t techType;                  // 568: WoltTechType
    uint32_t deviceFault;              // 572
    WoltTimeStamp syncStart;           // 576
    WoltTimeStamp pauseOrEnd;          // 584
    WoltTimeStamp sampleTime;          // 592
    int64_t sampleBytes;               // 600
    int64_t sampleDelta;               // 608
    int32_t sampleSeconds;             // 616
    int32_t pausedSeconds;             // 620
    uint32_t flags;                    // 624
    int32_t techLength;                // 628
    int32_t blockSize;                 // 632
    uint8_t reserved1[12];             // 636
    uint8_t tech[8];                   // 648: the technology area; the record is allocated to hold it
} WoltMigrationRecord;

// Bytes of a record with a technology area of `techLength` bytes: stored, and
// allocated (at least 656, the 7 bytes after the area zero).
size_t Wolt_RecordStoredLength(int32_t techLength);
size_t Wolt_RecordAllocLength(int32_t techLength);
// A zeroed record with room for `techLength` bytes of technology area; null
// when out of memory.
WoltMigrationRecord *Wolt_RecordAlloc(int32_t techLength);

typedef struct WoltQueryResult {
    int32_t state;
    int32_t previousState;
    int32_t pendingOp;
    int32_t pausedSeconds;
    int32_t percent;
    int32_t throttle; // -1 without one
    int32_t suspendTime;
    char remoteHost[512];
    int32_t remotePort;
} WoltQueryResult;

typedef struct WoltSessionInfo {
    uint32_t handle;
    int32_t techType;
    int32_t state; // 9 while a pending operation is recorded
    int32_t previousState;
    int32_t pendingOp;
    int32_t deviceFault;
    int32_t percent;
    int32_t throttle;
    int32_t suspendTime;
    int32_t paused;
    uint32_t result;
    uint32_t detail;
    char sourceName[80];
    char targetName[80];
    char remoteHost[512];
    int32_t remotePort;
    int64_t sourceSize;
    int64_t targetSize;
    int32_t sourceThin;
    int32_t targetThin;
    uint32_t clusterType;
    WoltTimeStamp syncStart;
    WoltTimeStamp syncEnd;
    int64_t bytesCopied;
    int64_t sampleDelta;
    int32_t sampleSeconds;
    int32_t pausedSeconds;
} WoltSessionInfo;

// The texts of engine error numbers 0 to 113.
extern const char *const WoltErrorStrings[WOLT_ERROR_STRING_COUNT];

// "c%d" of handle - 1000000 above 1000000, else "%d", into at least 16 bytes.
void Wolt_HandleText(uint32_t handle, char *text, size_t size);
WoltMigrationKey Wolt_Key(uint32_t handle);
// Now as a time stamp.
WoltTimeStamp Wolt_Now(void);
const char *Wolt_StateText(uint32_t state);
// The audit command text of an operation; null for those without one.
const char *Wolt_OpText(uint32_t op);
const char *Wolt_TechText(int32_t techType);

// The text of an engine result in one process-wide buffer that the next call
// overwrites.
const char *Wolt_ErrorText(uint32_t result, uint32_t detail);
// Logs a failed call of the lower layers (event 6000).
void Wolt_LogStatus(const char *function, int result, uint32_t detail);

#ifdef __cplusplus
}

static_assert(
    offsetof(WoltMigrationRecord, sourceId) == 8 && offsetof(WoltMigrationRecord, targetVolume) == 200 &&
        offsetof(WoltMigrationRecord, sourceUserDev) == 264 &&
        offsetof(WoltMigrationRecord, sourceName) == 272 &&
        offsetof(WoltMigrationRecord, clusterType) == 432 &&
        offsetof(WoltMigrationRecord, excludedNodes) == 520 && offsetof(WoltMigrationRecord, handle) == 552 &&
        offsetof(WoltMigrationRecord, techType) == 568 && offsetof(WoltMigrationRecord, syncStart) == 576 &&
        offsetof(WoltMigrationRecord, sampleSeconds) == 616 && offsetof(WoltMigrationRecord, flags) == 624 &&
        offsetof(WoltMigrationRecord, blockSize) == 632 &&
        offsetof(WoltMigrationRecord, tech) == WOLT_RECORD_FIXED,
    "WoltMigrationRecord layout");
static_assert(sizeof(WoltTimeStamp) == 8, "WoltTimeStamp is 8 bytes");
#endif
