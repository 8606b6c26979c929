// Commands of the migration driver (manager "DM" of the generic extension):
// their numbers and blocks. A program sends them as packet command 1 of
// module "GPX" on "\\.\Zarvo2": packet 0 the 12-byte manager header ("DM"
// and the command number), packet 1 (in-out) the block.
//
// Every block is little-endian with the offsets noted; ids are 64-byte device
// identities. Bytes that no field names must be 0 (the driver refuses a block
// whose reserved bytes are not with OXS_STATUS_INVALID_ARGUMENT), and a block
// of another length than its command's is OXS_STATUS_BAD_SIZE.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/device_id.h"

#define DM_MANAGER_NAME "DM"

#define DM_IOCMD_REDIRECT_IO 101
#define DM_IOCMD_REDIRECT_IO_STATUS 102
#define DM_IOCMD_LIMIT_ACCESS 103
#define DM_IOCMD_LIMIT_ACCESS_STATUS 104
#define DM_IOCMD_CLONE_WRITES 105
#define DM_IOCMD_CLONE_WRITES_STATUS 106
#define DM_IOCMD_CONTROL_IO_TO_CLONES 107
#define DM_IOCMD_FUNNEL_IO 108
#define DM_IOCMD_FUNNEL_IO_STATUS 109
#define DM_IOCMD_SUSPEND_IO 110
#define DM_IOCMD_SUSPEND_IO_STATUS 111
#define DM_IOCMD_RW 119
#define DM_IOCMD_COPY_EXTENT 120
#define DM_IOCMD_COPY_STATUS 121
#define DM_IOCMD_SET_HOST_THROTTLE 125
#define DM_IOCMD_GET_HOST_THROTTLE 126
#define DM_IOCMD_SAN_COPY 130
#define DM_IOCMD_CONFIG_GHOSTS 140
#define DM_IOCMD_SCSI_CMD 141
#define DM_IOCMD_ENABLE_SPLIT_PIRP 142
#define DM_IOCMD_WIN_SHUTDOWN_STATE 16385
#define DM_IOCMD_WIN_GET_DISK_SIZE 16387
#define DM_IOCMD_WIN_16388 16388
#define DM_IOCMD_WIN_16389 16389
#define DM_IOCMD_WIN_SET_EVENT 16390

// Access mask bits (limit access).
#define DM_ACCESS_NO_READS 0x1u
#define DM_ACCESS_NO_WRITES 0x2u

// Largest transfer of one read/write command.
#define DM_MAX_RW_BYTES (1u << 18)

struct DmRedirectIoBlock {        // 101, 102
    struct OxsDevIdUnion source;  // 0
    struct OxsDevIdUnion target;  // 64
    uint32_t on;                  // 128: 0 or 1
    uint32_t reserved;            // 132
    uint64_t key;                 // 136: nonzero
    uint32_t ignoreSizeUpdateErr; // 144: 0 or 1
    uint32_t reserved2;           // 148
};

struct DmLimitAccessBlock {      // 103, 104
    struct OxsDevIdUnion device; // 0
    uint32_t mask;               // 64: DM_ACCESS_*
    uint32_t reserved;           // 68
    uint64_t key;                // 72: nonzero
};

struct DmCloneWritesBlock {      // 105, 106
    struct OxsDevIdUnion source; // 0
    struct OxsDevIdUnion target; // 64
    uint32_t on;                 // 128: 0 or 1
    uint32_t hostManagedCopy;    // 132: 0 or 1
    uint64_t key;                // 136: nonzero
    uint32_t faultDevBehavior;   // 144: 0 to 3
    uint32_t doNotFailIoOnXErr;  // 148: 0 or 1
    uint32_t failIoOnYErr;       // 152: 0 or 1
    uint32_t firstWriteError;    // 156: 0 to 2
};

struct DmFunnelIoBlock {         // 108, 109
    struct OxsDevIdUnion device; // 0
    uint32_t on;                 // 64: 0 or 1
    uint32_t reserved;           // 68
    uint64_t key;                // 72: nonzero
};

struct DmSuspendIoBlock {        // 110, 111
    struct OxsDevIdUnion device; // 0
    uint32_t suspend;            // 64: 0 or 1
    uint32_t reserved;           // 68
    uint64_t key;                // 72: nonzero
    uint64_t argument;           // 80: milliseconds of the base's timed suspension (0: none)
};

struct DmRwBlock {               // 119
    struct OxsDevIdUnion device; // 0
    uint32_t direction;          // 64: 1 read, else write
    uint32_t reserved;           // 68
    uint64_t buffer;             // 72: caller's buffer
    uint64_t offset;             // 80: bytes, a multiple of 512
    uint64_t length;             // 88: bytes, a multiple of 512, at most DM_MAX_RW_BYTES
    uint64_t done;               // 96: 0 in, bytes moved out
};

struct DmRwBlock32 {             // 119 from a 32-bit caller
    struct OxsDevIdUnion device; // 0
    uint32_t direction;          // 64
    uint32_t buffer;             // 68
    uint64_t offset;             // 72
    uint64_t length;             // 80
    uint64_t done;               // 88
};

struct DmCopyExtentBlock {       // 120, 121
    struct OxsDevIdUnion source; // 0
    struct OxsDevIdUnion target; // 64
    uint64_t key;                // 128
    uint64_t start;              // 136
    uint64_t length;             // 144
    uint32_t checkConflicts;     // 152
    uint32_t ioPerSecond;        // 156: 0 none
    uint32_t percentage;         // 160: 0 to 99
    uint32_t thinTarget;         // 164
    uint32_t resume;             // 168
    uint32_t reserved;           // 172
    uint64_t chunkSize;          // 176: 0 = 256 KiB
    int64_t boundary;            // 184: -1 none, 0 = chunk size
    uint64_t bytesCopied;        // 192: 0 in, result out
    uint64_t reserved2;          // 200
};

struct DmSanCopyBlock {          // 130
    struct OxsDevIdUnion device; // 0
    uint64_t key;                // 64
    uint64_t offset;             // 72
    uint64_t length;             // 80: 0 ends the run
    uint32_t timeout;            // 88: seconds
    uint32_t mode;               // 92: 0 or 1
    uint32_t flag;               // 96: 0 or 1
    uint32_t reserved;           // 100
};

// 141: the command record (ZarvoSCSICdb_t, oxav_mpapi/scsi_cdb.h) and its
// data buffer are in the caller's memory; the outcome is written back into
// the caller's DmScsiCmdRecord after the record.
struct DmScsiCmdBlock {
    struct OxsDevIdUnion device; // 0
    uint64_t record;             // 64: address of a DmScsiCmdRecord
    uint32_t length;             // 72: sizeof(DmScsiCmdRecord)
    uint32_t reserved;           // 76
};

struct DmEnableSplitPirpBlock {  // 142
    struct OxsDevIdUnion device; // 0
    uint32_t enable;             // 64
    uint32_t reserved;           // 68
};

struct DmControlIoToClonesBlock { // 107
    uint32_t enableReads;         // 0: 0 or 1
    uint32_t enableWrites;        // 4: 0 or 1
};

struct DmHostThrottleBlock { // 125, 126
    int64_t rate;            // 0: not negative
    int32_t count;           // 8: not negative
    uint32_t reserved;       // 12
};

struct DmShutdownStateBlock { // 16385 (at least 8 bytes)
    uint32_t cleanShutdown;   // 0: out
    uint32_t clear;           // 4: in, 1 clears the flag after reading
};

struct DmDiskSizeBlock {         // 16387
    struct OxsDevIdUnion device; // 0
    int64_t capacity;            // 64: bytes, out
    uint64_t blockLength;        // 72: out
};

struct DmPseudoBlock {           // 16388
    struct OxsDevIdUnion device; // 0
    uint32_t disable;            // 64: 1 disable, 0 enable
    uint32_t other;              // 68: must be 0 with disable 1
    uint32_t status;             // 72: out, the result
    uint32_t reserved;           // 76
};

#define DM_WIN_16389_BYTES 520

struct DmSetEventBlock { // 16390
    int32_t result;      // 0: out, -1 when the handle is not an event of the caller
    uint32_t reserved;   // 4
    uint64_t handle;     // 8: the caller's event handle
};

#ifdef __cplusplus
#include "oxav_mpapi/scsi_cdb.h"

// What DmScsiCmdBlock.record points at.
struct DmScsiCmdRecord {
    ZarvoSCSICdb_t cdb;       // 0: in
    ZarvoSCSIStatus_t status; // 48: out
};

static_assert(sizeof(DmRedirectIoBlock) == 152, "DmRedirectIoBlock is 152 bytes");
static_assert(sizeof(DmLimitAccessBlock) == 80, "DmLimitAccessBlock is 80 bytes");
static_assert(sizeof(DmCloneWritesBlock) == 160, "DmCloneWritesBlock is 160 bytes");
static_assert(sizeof(DmFunnelIoBlock) == 80, "DmFunnelIoBlock is 80 bytes");
static_assert(sizeof(DmSuspendIoBlock) == 88, "DmSuspendIoBlock is 88 bytes");
static_assert(sizeof(DmRwBlock) == 104, "DmRwBlock is 104 bytes");
static_assert(sizeof(DmRwBlock32) == 96, "DmRwBlock32 is 96 bytes");
static_assert(sizeof(DmCopyExtentBlock) == 208, "DmCopyExtentBlock is 208 bytes");
static_assert(sizeof(DmSanCopyBlock) == 104, "DmSanCopyBlock is 104 bytes");
static_assert(sizeof(DmScsiCmdBlock) == 80, "DmScsiCmdBlock is 80 bytes");
static_assert(sizeof(DmScsiCmdRecord) == 328 && __builtin_offsetof(DmScsiCmdRecord, status) == 48,
              "DmScsiCmdRecord layout");
static_assert(sizeof(DmEnableSplitPirpBlock) == 72, "DmEnableSplitPirpBlock is 72 bytes");
static_assert(sizeof(DmControlIoToClonesBlock) == 8, "DmControlIoToClonesBlock is 8 bytes");
static_assert(sizeof(DmHostThrottleBlock) == 16, "DmHostThrottleBlock is 16 bytes");
static_assert(sizeof(DmDiskSizeBlock) == 80, "DmDiskSizeBlock is 80 bytes");
static_assert(sizeof(DmPseudoBlock) == 80, "DmPseudoBlock is 80 bytes");
static_assert(sizeof(DmSetEventBlock) == 16, "DmSetEventBlock is 16 bytes");
static_assert(__builtin_offsetof(DmRedirectIoBlock, key) == 136, "DmRedirectIoBlock layout");
static_assert(__builtin_offsetof(DmCloneWritesBlock, firstWriteError) == 156, "DmCloneWritesBlock layout");
static_assert(__builtin_offsetof(DmRwBlock32, offset) == 72, "DmRwBlock32 layout");
static_assert(__builtin_offsetof(DmCopyExtentBlock, bytesCopied) == 192, "DmCopyExtentBlock layout");
#endif
