// The SCSI command record and its outcome record: what a caller of the
// drivers' SCSI services describes a command with and gets back, and the
// wire records of the user-mode SCSI command (packet command 200 of module
// "oxav").
//
// ZarvoSCSICdb_t describes one command (CDB, data buffer, direction,
// time-out); a 32-bit process sends ZarvoSCSICdb32_t. ZarvoSCSIStatus_t
// holds a command status that says whether the SCSI fields mean anything,
// the target's status byte, the byte count, the sense data and the
// platform's own status. Little-endian; the sizes are checked below.
#pragma once

#include <stdint.h>

// Flags of ZarvoSCSICdb_t.
#define ZARVO_CDB_DATA_IN 0x1u       // device to memory
#define ZARVO_CDB_DATA_OUT 0x2u      // memory to device; neither bit: no data
#define ZARVO_CDB_CALLER_FLAG 0x4u   // passed through for the caller; not read by the request builders
#define ZARVO_CDB_USE_TIMEOUT 0x8u   // SRB form: the command's time-out when longer than the default
#define ZARVO_CDB_PASS_THROUGH 0x10u // send as a SCSI pass-through request instead of an SRB

#define ZARVO_CDB_MAX_BYTES 16

struct ZarvoSCSICdb_t {
    uint8_t arCommandBytes[ZARVO_CDB_MAX_BYTES]; // 0
    int32_t nCommandBytes;                       // 16: 1 to 16
    uint32_t reserved1;
    uint64_t pExtendedData; // 24: address of the data buffer, or 0
    int32_t nExtendedDataBytes;
    uint32_t flags;   // ZARVO_CDB_*
    uint32_t timeout; // seconds; 0 = the driver's default
    uint32_t reserved2;
};

// The same record as a 32-bit process sends it.
struct ZarvoSCSICdb32_t {
    uint8_t arCommandBytes[ZARVO_CDB_MAX_BYTES];
    int32_t nCommandBytes;
    uint32_t pExtendedData;
    int32_t nExtendedDataBytes;
    uint32_t flags;
    uint32_t timeout;
};

// cmdStatus values.
#define ZARVO_SCSI_CMD_DONE 0u    // look at scsiStatus
#define ZARVO_SCSI_CMD_RETRY 1u   // time-out or busy path
#define ZARVO_SCSI_CMD_INVALID 2u // not supported or invalid request
#define ZARVO_SCSI_CMD_ERROR 3u
#define ZARVO_SCSI_CMD_NOT_FILLED 0xFFFFFFFFu

#define ZARVO_SCSI_SENSE_BYTES 256

struct ZarvoSCSIStatus_t {
    uint32_t cmdStatus; // 0: ZARVO_SCSI_CMD_*
    uint8_t scsiStatus; // 4: 0xFF when cmdStatus is not 0
    uint8_t reserved[3];
    uint32_t nBytesXfered;                       // 8: 0 when cmdStatus is not 0
    uint8_t arSenseData[ZARVO_SCSI_SENSE_BYTES]; // 12
    uint32_t nSenseBytesXfered;                  // 268: sense bytes in arSenseData; 0 unless check condition
    // 272: the request's status word folded into 24 bits (bits 31..24:
    // status bits 31..24 or-ed with 23..16; bits 23..8: status bits 15..0),
    // plus the 6-bit SRB status in bits 7..0 for an SRB request.
    uint32_t platformDetail;
};

#ifdef __cplusplus
static_assert(sizeof(ZarvoSCSICdb_t) == 48, "ZarvoSCSICdb_t is 48 bytes");
static_assert(__builtin_offsetof(ZarvoSCSICdb_t, pExtendedData) == 24, "ZarvoSCSICdb_t layout");
static_assert(sizeof(ZarvoSCSICdb32_t) == 36, "ZarvoSCSICdb32_t is 36 bytes");
static_assert(sizeof(ZarvoSCSIStatus_t) == 276, "ZarvoSCSIStatus_t is 276 bytes");
static_assert(__builtin_offsetof(ZarvoSCSIStatus_t, nSenseBytesXfered) == 268, "ZarvoSCSIStatus_t layout");
#endif
