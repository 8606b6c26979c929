// SCSI pass-through headers (64-bit and 32-bit layouts) and SCSI_ADDRESS,
// shared by the kernel side (nt/srb.h) and Win32 programs
// (qv/storport/ioctl.h). Needs UCHAR, USHORT, ULONG, ULONG_PTR and PVOID from
// nt/ntdef.h or qvwin/wintypes.h.
#pragma once

#include <cstddef>
#include <cstdint>

// DataIn values of a pass-through header.
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

// Pass-through header with the data inside the system buffer, at
// DataBufferOffset; sense data at SenseInfoOffset (offsets from the header).
typedef struct _SCSI_PASS_THROUGH {
    USHORT Length; // sizeof the header as the caller built it
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn; // SCSI_IOCTL_DATA_*
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG_PTR DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH, *PSCSI_PASS_THROUGH;

// The same with the data at a caller's address.
typedef struct _SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT, *PSCSI_PASS_THROUGH_DIRECT;

// The headers as a 32-bit process builds them: the address field is 32 bits
// wide and nothing is padded to 8 bytes.
typedef struct _SCSI_PASS_THROUGH32 {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    uint32_t DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH32, *PSCSI_PASS_THROUGH32;

typedef struct _SCSI_PASS_THROUGH_DIRECT32 {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    uint32_t DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT32, *PSCSI_PASS_THROUGH_DIRECT32;

static_assert(sizeof(SCSI_PASS_THROUGH) == 56 && sizeof(SCSI_PASS_THROUGH_DIRECT) == 56,
              "pass-through layout");
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32 && offsetof(SCSI_PASS_THROUGH, Cdb) == 36,
              "pass-through layout");
static_assert(sizeof(SCSI_PASS_THROUGH32) == 44 && sizeof(SCSI_PASS_THROUGH_DIRECT32) == 44,
              "32-bit pass-through layout");
static_assert(offsetof(SCSI_PASS_THROUGH32, SenseInfoOffset) == 24 &&
                  offsetof(SCSI_PASS_THROUGH32, Cdb) == 28,
              "32-bit pass-through layout");

// Answer of IOCTL_SCSI_GET_ADDRESS, also the address a driver names a LUN by.
typedef struct _SCSI_ADDRESS {
    ULONG Length; // sizeof(SCSI_ADDRESS)
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
} SCSI_ADDRESS, *PSCSI_ADDRESS;
