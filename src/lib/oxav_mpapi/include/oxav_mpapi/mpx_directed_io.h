// The data buffer of the multipath driver's directed-I/O command (command 15
// of module "Mpx"): one SCSI command sent down one path, and its outcome.
// Little-endian with the offsets noted; the size is checked below.
#pragma once

#include <stdint.h>

#ifndef MP_IOCMD_DIRECTED_IO
#define MP_IOCMD_DIRECTED_IO 15u
#endif

#define MPX_DIRECTED_IO_SENSE_BYTES 324

#define MPX_DIRECTED_IO_FROM_DEVICE 1u // direction: data flows from the device
#define MPX_DIRECTED_IO_TO_DEVICE 0u

// Result flags: 2 always; 4 and 8 when the command completed; a check
// condition; sense data returned.
#define MPX_DIRECTED_IO_RESULT_ANSWERED 0x2u
#define MPX_DIRECTED_IO_RESULT_COMPLETED 0xCu
#define MPX_DIRECTED_IO_RESULT_CHECK_CONDITION 0x10u
#define MPX_DIRECTED_IO_RESULT_SENSE 0x20u

struct DirectedIoRequest {
    uint32_t pathId;                            // 0
    uint32_t cdbLength;                         // 4
    uint8_t cdb[16];                            // 8
    uint32_t dataLength;                        // 24
    uint32_t reserved1;                         // 28
    uint64_t data;                              // 32: address of the data buffer
    uint32_t direction;                         // 40: MPX_DIRECTED_IO_*
    uint32_t timeoutMs;                         // 44
    uint32_t resultFlags;                       // 48: out, MPX_DIRECTED_IO_RESULT_*
    uint32_t commandStatus;                     // 52: out, 0 completed, else the error class
    uint8_t scsiStatus;                         // 56: out
    uint8_t reserved3[3];                       // 57
    uint32_t transferred;                       // 60: out
    uint32_t senseLength;                       // 64: out
    uint8_t sense[MPX_DIRECTED_IO_SENSE_BYTES]; // 68: out
};

// The multipath driver's name of the same block.
typedef struct DirectedIoRequest MpxDirectedIoBlock;

#ifdef __cplusplus
static_assert(sizeof(DirectedIoRequest) == 392, "DirectedIoRequest is 392 bytes");
static_assert(__builtin_offsetof(DirectedIoRequest, data) == 32 &&
                  __builtin_offsetof(DirectedIoRequest, commandStatus) == 52 &&
                  __builtin_offsetof(DirectedIoRequest, sense) == 68,
              "DirectedIoRequest layout");
#endif
