// SCSI command services of the base driver: single commands sent through the
// extension chain of a base device, reads and writes by CDB with retries, the
// capacity of a device, and the notices a unit attention may carry.
//
// Every service describes its command with a ZarvoSCSICdb_t, has the platform
// build a request for it, dispatches it synchronously from level 0 and judges
// the outcome by ZarvoScsiPirpSucceeded. All of them wait for their command
// and run at PASSIVE_LEVEL in the caller's thread.
#pragma once

#include <cstdint>

#include "oxs_status.h"
#include "scsi_status.h"

struct ZarvoDev;
struct Pirp;
struct IocmdPacket;

// Opcodes the services build or look at.
#define ZARVO_SCSI_OP_TEST_UNIT_READY 0x00u
#define ZARVO_SCSI_OP_INQUIRY 0x12u
#define ZARVO_SCSI_OP_READ_CAPACITY10 0x25u
#define ZARVO_SCSI_OP_READ10 0x28u
#define ZARVO_SCSI_OP_WRITE10 0x2Au
#define ZARVO_SCSI_OP_READ16 0x88u
#define ZARVO_SCSI_OP_WRITE16 0x8Au
#define ZARVO_SCSI_OP_SERVICE_ACTION_IN16 0x9Eu
#define ZARVO_SCSI_SA_READ_CAPACITY16 0x10u

#define ZARVO_SCSI_SENSE_KEY_ILLEGAL_REQUEST 0x5u
#define ZARVO_SCSI_SENSE_KEY_UNIT_ATTENTION 0x6u
#define ZARVO_SCSI_STATUS_CHECK_CONDITION 0x02u

// Byte offset from which reads and writes need the 16-byte CDB (2 TiB).
#define ZARVO_RW_CDB16_OFFSET 0x20000000000ull

// Read and write opcodes of the 6, 10, 12, 16-byte and variable forms.
int32_t ZxScsiIsRwOpcode(uint8_t opcode);

// The first n bytes read as a big-endian number.
uint64_t ZxScsiBytesToU64(const uint8_t *bytes, uint32_t n);

// Sense key, ASC and ASCQ of sense data by its response code (the valid bit
// ignored): fixed format 0x70/0x71 needs `minFixed` bytes, descriptor format
// 0x72/0x73 `minDescriptor`. 1 when read, 0 for other or too short sense.
int32_t ZxScsiSenseFields(const uint8_t *sense, uint32_t length, uint32_t minFixed, uint32_t minDescriptor,
                          uint8_t *key, uint8_t *asc, uint8_t *ascq);

// The success rule for a finished synchronous SCSI, read or write pirp:
// nonzero when the command counts as done. A request-less pirp succeeds when
// its failed flag is clear; otherwise the request's status must not be an
// error, an EXECUTE_SCSI SRB whose status is not success still counts when
// its valid sense is the vendor's informational unit attention (additional
// length 10, byte 12 0xFE) or when a non-read/write command overran its
// buffer, and a pass-through device control needs SCSI status 0 in its header.
int32_t ZarvoScsiPirpSucceeded(Pirp *pirp);

// One command through the extension chain of `device` from level 0. Only the
// data-direction flags are accepted. OXS_STATUS_INVALID_ARGUMENT for a null
// argument, another flag or a request that cannot be built; otherwise 0 or
// OXS_STATUS_FAILED, with the outcome in *status.
OxsStatus ZxSendScsiCmd(ZarvoDev *device, const ZarvoSCSICdb_t *cdb, ZarvoSCSIStatus_t *status);

// Capacity in bytes by READ CAPACITY (10), and (16) when (10) reports the
// last block 0xFFFFFFFF; the block length in *blockSize. -1 when (10) fails
// or the capacity does not fit a signed 64-bit value.
int64_t ZxReadCap(ZarvoDev *device, uint32_t *blockSize);

// Reads (isRead nonzero) or writes `length` bytes at byteOffset through the
// device's chain. Unit attentions are retried, a transfer that runs past the
// end of the device is cut at the capacity, at most 20 retries per command.
// The transfer is sent in as many commands as the CDB and record fields
// need: the 16-byte CDB carries what the 10-byte one cannot (offsets from
// 2 TiB, or more than 0xFFFF blocks), and no command carries more than the
// record's 31-bit byte count. `flag` nonzero sets ZARVO_CDB_CALLER_FLAG;
// extraFlags are or-ed into the record's flags. byteOffset and length must
// be multiples of the block size. 0 with *done = the bytes transferred, or
// 0xFFFFFFFF with *done = 0.
uint32_t ZxCdbRwX(ZarvoDev *device, uint64_t byteOffset, void *buffer, int32_t flag, uint32_t extraFlags,
                  uint64_t length, int32_t isRead, uint64_t *done);

// Logs the thin-provisioning notices of a finished command that ended in a
// unit attention: soft threshold reached (38/07) and provisioning type
// changed (3F/03), naming the disk mapped at top of the device's id.
void ZxLogUaMaybe(const ZarvoSCSIStatus_t *status, ZarvoDev *device);

// The longest time-out a SCSI command from user mode gets (the upper limit
// of PassThruTimeout): whatever its record asks, it waits no longer, and it
// ends sooner when its caller goes.
#define ZX_SCSI_CMD_TIMEOUT_MAX_SECONDS 100u

// Packet command 200 of module "oxav": a SCSI command from user mode.
// Packets: 0 the 64-byte identity of the device (input), 1 the command record
// (48 bytes, or 36 from a 32-bit process; input), 2 the outcome record
// (ZarvoSCSIStatus_t, output) and, when the command moves data, 3 the data
// (output for data in, input for data out, in-out for both). The packets'
// buffers are in kernel memory. The command enters the identity's top device,
// or for an exported group member its alternate top, as the member's I/O does. OXS_STATUS_INVALID_ARGUMENT
// for packets that do not fit the command or an unknown identity, OXS_STATUS_CONFIG_FAILED when the identity
// has no exported top device, OXS_STATUS_NO_TOP_DEVICE when that device is not started, else 0 or
// OXS_STATUS_FAILED with the outcome in packet 2. The command is its
// caller's (Pirp::forCaller): behind a suspension of its device, or below
// it, it ends when the caller goes (the request is cancelled, the SRB
// aborted). PASSIVE_LEVEL.
OxsStatus ZxIocmdScsiCmd(uint32_t count, IocmdPacket *packets);
#define ZX_SCSI_CMD_PACKET_ID 0
#define ZX_SCSI_CMD_PACKET_CDB 1
#define ZX_SCSI_CMD_PACKET_STATUS 2
#define ZX_SCSI_CMD_PACKET_DATA 3
// The packets of command 200 read and checked: packet 1 into *cdb (the
// 32-bit form widened), its data address that of packet 3; 1 when they fit
// the command, 0 when not. A multipath driver serves the same packets.
int32_t ZxReadScsiCmdPackets(uint32_t count, const IocmdPacket *packets, ZarvoSCSICdb_t *cdb);
