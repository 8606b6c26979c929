// SCSI requests as the storage drivers exchange them: the SCSI request block
// carried by IRP_MJ_SCSI requests, the SCSI pass-through headers of the
// device-control interface, fixed-format sense data, status bytes and the
// command operation codes the drivers build or look at.
#pragma once

#include <cstddef>

#include "nt/io.h"

// ---------------------------------------------------------------------------
// SCSI request block (88 bytes, the 64-bit layout)

typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;    // sizeof(SCSI_REQUEST_BLOCK)
    UCHAR Function;   // SRB_FUNCTION_*
    // Mask this with SRB_STATUS() before comparing it, because the two high bits can accompany a
    // status code.
    UCHAR SrbStatus;  // SRB_STATUS_* in the low 6 bits, plus the frozen and autosense bits
    UCHAR ScsiStatus; // the target's status byte (SCSISTAT_*)
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction; // SRB_*_TAG_REQUEST
    // Cdb holds 16 bytes inline, so a longer command does not fit in this block.
    UCHAR CdbLength;
    // This is both input and output: after a completion it no longer gives the buffer's capacity,
    // so set it again before reusing the block. As a UCHAR it can describe at most 255 bytes.
    UCHAR SenseInfoBufferLength; // bytes available at SenseInfoBuffer; on return, bytes filled
    ULONG SrbFlags;              // SRB_FLAGS_*
    // Also overwritten on return, so a retry has to restore the requested length or it would ask
    // only for what moved last time.
    ULONG DataTransferLength;    // requested bytes; on return, bytes moved
    ULONG TimeOutValue;          // seconds
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK *NextSrb;
    PVOID OriginalRequest; // the IRP that carries this block
    PVOID SrbExtension;
    union {
        // The three members share one 4-byte slot, so storing one destroys the others. Read it as
        // an NTSTATUS only after SRB_STATUS() gives SRB_STATUS_INTERNAL_ERROR.
        ULONG InternalStatus; // NTSTATUS detail with SRB_STATUS_INTERNAL_ERROR
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    // Keeps Cdb at offset 72. Without it Cdb would start at 68 and end at 84, which pads to 88
    // again, so the size check alone would not notice.
    ULONG Reserved;
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

// The five 8-byte pointers start at offset 24 and end at 64, so the layout has no hidden padding.
// Inserting or resizing a field breaks one of these checks.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88, "SRB layout");
static_assert(offsetof(SCSI_REQUEST_BLOCK, InternalStatus) == 64, "SRB layout");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72, "SRB layout");

#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// SRB functions.
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
// Function 0 is SRB_FUNCTION_EXECUTE_SCSI, so a zeroed block already asks for a SCSI command;
// other functions must be set explicitly.
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20
#define SRB_FUNCTION_SET_LINK_TIMEOUT 0x21
#define SRB_FUNCTION_LINK_TIMEOUT_OCCURRED 0x22
#define SRB_FUNCTION_LINK_TIMEOUT_COMPLETE 0x23
#define SRB_FUNCTION_POWER 0x24
#define SRB_FUNCTION_PNP 0x25

// SRB status (low 6 bits of SrbStatus).
#define SRB_STATUS_PENDING 0x00
// Success is 1, not 0: a zeroed SrbStatus reads as pending, so a test for zero does not mean the
// request succeeded.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
// The highest code here still lies below 0x40, which leaves the top two bits free for the flags
// that follow.
#define SRB_STATUS_INTERNAL_ERROR 0x30
// Bits beside the status: the LUN's queue is frozen; sense data is valid.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips both flag bits: 0xC4 (error, queue frozen, sense valid) gives 0x04, SRB_STATUS_ERROR. The
// cast brings the int result of the masking back to a byte.
#define SRB_STATUS(status) ((UCHAR)((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN)))

// SRB flags.
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero cannot be tested with &. No transfer means that both direction bits are clear.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Equals 0xC0 and serves as a mask for the direction too. A test of SRB_FLAGS_DATA_IN alone also
// matches an unspecified direction.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200
#define SRB_FLAGS_FREE_SENSE_BUFFER 0x00000400
#define SRB_FLAGS_BYPASS_LOCKED_QUEUE 0x00010000
#define SRB_FLAGS_NO_KEEP_AWAKE 0x00020000
#define SRB_FLAGS_PORT_DRIVER_ALLOCSENSE 0x00200000
#define SRB_FLAGS_PORT_DRIVER_SENSEHASPORT 0x00400000

// Queue actions.
#define SRB_SIMPLE_TAG_REQUEST 0x20
// Queue actions are whole values, not flags: 0x21 and 0x22 both contain the 0x20 of a simple tag,
// so compare with ==.
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// ---------------------------------------------------------------------------
// SCSI status bytes

#define SCSISTAT_GOOD 0x00
// Status bytes are compared whole as well: SCSISTAT_QUEUE_FULL (0x28) contains the bit of
// SCSISTAT_BUSY (0x08), so a bit test would confuse them.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_INTERMEDIATE_COND_MET 0x14
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28

// ---------------------------------------------------------------------------
// Sense data

// Fixed-format sense data (18 bytes).
typedef struct _SENSE_DATA {
    // Bit-fields fill from the low bit here, so a first byte of 0xF0 splits into ErrorCode 0x70
    // and Valid 1. Comparing the raw byte with 0x70 would miss it.
    UCHAR ErrorCode : 7; // response code: 0x70/0x71 fixed, 0x72/0x73 descriptor
    UCHAR Valid : 1;
    UCHAR SegmentNumber;
    // A third byte of 0x25 reads as SenseKey 5 (illegal request) with IncorrectLength set.
    UCHAR SenseKey : 4;
    UCHAR Reserved : 1;
    UCHAR IncorrectLength : 1;
    UCHAR EndOfMedia : 1;
    UCHAR FileMark : 1;
    // Big-endian, as SCSI sends it: 00 00 01 00 is 256. A byte array avoids the padding a ULONG
    // would need at offset 3.
    UCHAR Information[4];
    // A full 18-byte block has 10 here (18 - 8). The additional sense code and its qualifier, at
    // offsets 12 and 13, are both present only when this is at least 6.
    UCHAR AdditionalSenseLength; // bytes after byte 7
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;

static_assert(sizeof(SENSE_DATA) == 18, "fixed sense layout");

#define SENSE_BUFFER_SIZE sizeof(SENSE_DATA)

#define SCSI_SENSE_ERRORCODE_FIXED_CURRENT 0x70
// A deferred error belongs to an earlier command, not to the one that returned the sense data.
#define SCSI_SENSE_ERRORCODE_FIXED_DEFERRED 0x71
// Descriptor sense keeps the key in byte 1 and the additional code in byte 2, so SENSE_DATA fields
// other than ErrorCode do not apply to it.
#define SCSI_SENSE_ERRORCODE_DESCRIPTOR_CURRENT 0x72
#define SCSI_SENSE_ERRORCODE_DESCRIPTOR_DEFERRED 0x73

// Sense keys.
#define SCSI_SENSE_NO_SENSE 0x00
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_BLANK_CHECK 0x08
#define SCSI_SENSE_UNIQUE 0x09
#define SCSI_SENSE_COPY_ABORTED 0x0A
#define SCSI_SENSE_ABORTED_COMMAND 0x0B
#define SCSI_SENSE_EQUAL 0x0C
#define SCSI_SENSE_VOL_OVERFLOW 0x0D
#define SCSI_SENSE_MISCOMPARE 0x0E

// Additional sense codes the drivers test.
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_PARAMETERS_CHANGED 0x2A
#define SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED 0x3F
#define SCSI_ADSENSE_OPERATOR_REQUEST 0x5A

// ---------------------------------------------------------------------------
// Command operation codes

#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REQUEST_SENSE 0x03
// The top three bits of an operation code give the command length: 0x08 is group 0 (6 bytes), 0x28
// group 1 (10), 0x88 group 4 (16) and 0xA8 group 5 (12). In the 6-byte read and write, a block
// count of 0 means 256.
#define SCSIOP_READ6 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_RESERVE_UNIT 0x16
#define SCSIOP_RELEASE_UNIT 0x17
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
// The target returns the address of the last block, so the block count is one more. 0xFFFFFFFF
// means the size needs READ CAPACITY(16).
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_WRITE_BUFFER 0x3B
#define SCSIOP_READ_BUFFER 0x3C
#define SCSIOP_LOG_SELECT 0x4C
#define SCSIOP_LOG_SENSE 0x4D
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_MODE_SENSE10 0x5A
#define SCSIOP_PERSISTENT_RESERVE_IN 0x5E
#define SCSIOP_PERSISTENT_RESERVE_OUT 0x5F
// Variable-length commands: group 3 implies no fixed size, and a 32-byte command exceeds Cdb.
#define SCSIOP_OPERATION32 0x7F
#define SCSIOP_POPULATE_TOKEN 0x83 // with service action 0x11: WRITE USING TOKEN
#define SCSIOP_RECEIVE_ROD_TOKEN_INFORMATION 0x84
#define SCSIOP_READ16 0x88
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_SERVICE_ACTION_IN16 0x9E // with service action 0x10: READ CAPACITY(16)
#define SCSIOP_REPORT_LUNS 0xA0
#define SCSIOP_MAINTENANCE_IN 0xA3 // REPORT TARGET PORT GROUPS among others
#define SCSIOP_MAINTENANCE_OUT 0xA4
#define SCSIOP_READ12 0xA8
#define SCSIOP_WRITE12 0xAA

// A service action sits in the low five bits of CDB byte 1 and has meaning only together with its
// operation code.
#define SERVICE_ACTION_READ_CAPACITY16 0x10
#define SERVICE_ACTION_WRITE_USING_TOKEN 0x11

// ---------------------------------------------------------------------------
// SCSI pass-through through device control

#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER
#define IOCTL_SCSI_PASS_THROUGH                                                                              \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_ADDRESS CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Direct describes how the data is reached; the control code itself is still METHOD_BUFFERED.
#define IOCTL_SCSI_PASS_THROUGH_DIRECT                                                                       \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MPIO_PASS_THROUGH_PATH                                                                         \
    CTL_CODE(IOCTL_SCSI_BASE, 0x040f, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT                                                                  \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0410, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

// CTL_CODE packs device type << 16, access << 14, function << 2 and method: 0x40000 + 0xC000 +
// 0x1004 = 0x4D004. Callers pass these numbers, so changing any part breaks them.
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x4D004, "control code");
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014, "control code");
static_assert(IOCTL_MPIO_PASS_THROUGH_PATH == 0x4D03C, "control code");
static_assert(IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT == 0x4D040, "control code");
// FILE_ANY_ACCESS contributes 0, hence 0x41018 without the 0xC000 of the pass-through codes.
static_assert(IOCTL_SCSI_GET_ADDRESS == 0x41018, "control code");

#include "qv/scsi_pass_through.h"
