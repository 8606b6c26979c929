// Host registration with the arrays: the host information user mode stores
// (commands 274, 275), the registration of every bus port with the array
// behind it (from the periodic pass and command 278), by LOG SELECT 0x3D
// for Kalderion arrays (array type 0) and by AAQ and AAS for the QRT
// families (types 1, 12, 16), and the rewrite of a caller's own AAS command
// (directed I/O) with this driver's tags.
//
// Locks: "mpxHostRegInfoSema" (mpxEngine.hostRegInfoSema) guards the stored
// block and is taken before a bus port's busLock. Command 278 registers
// under "pMpxRWSema" held shared, so the registrations take the host lock
// under it; command 274 therefore gives the host lock up before it takes
// "pMpxRWSema" (a writer waiting between them would otherwise stop both).
// A bus port's registration state and start time change only under its
// busLock. The SCSI commands go out with none of the spin locks or the host
// lock held.
//
// Bus-port states (MpxBusPort.registered): 0 to be registered, 1 in
// progress, 2 registered; MpxBusPort.lastRegTime is the last start
// (nanoseconds since 1970, 0 never).
#pragma once

#include <cstdint>

#include "oxav_mpapi/qvmp_records.h"

struct MpxDevice;

// The record of commands 274 and 275.
typedef qvmp_pvtHostRegInfo_t MpxHostRegInfo;

// The stored block (mpxEngine.hostRegInfo): the time of the last store
// (u64), room for a device string, then the record's fields.
#define MPX_HOSTREG_BLOCK_BYTES 8600u
#define MPX_HOSTREG_BLOCK_TIME 0u
#define MPX_HOSTREG_BLOCK_RECORD 72u // the record's offset 0

// Registration data (MpxHostRegData): the block from its offset 8 with the
// device string in its first 64 bytes.
#define MPX_HOSTREG_DATA_BYTES 8586u
#define MPX_HOSTREG_DEVICE 0u
#define MPX_HOSTREG_DEVICE_BYTES 64u
#define MPX_HOSTREG_HOSTNAME 64u
#define MPX_HOSTREG_CANON 321u
#define MPX_HOSTREG_NAME_BYTES 257u
#define MPX_HOSTREG_SLOTS 578u
#define MPX_HOSTREG_SLOT_BYTES 64u
#define MPX_HOSTREG_VM 1282u
#define MPX_HOSTREG_VM_BYTES 7176u
#define MPX_HOSTREG_CLUSTER 8458u
#define MPX_HOSTREG_CLUSTER_BYTES 128u
// Text slots.
#define MPX_HOSTREG_SLOT_IP 0u
#define MPX_HOSTREG_SLOT_VENDOR 1u
#define MPX_HOSTREG_SLOT_HOST_ID 2u
#define MPX_HOSTREG_SLOT_DRIVER_VERSION 3u
#define MPX_HOSTREG_SLOT_PRODUCT_VERSION 4u
#define MPX_HOSTREG_SLOT_PATCH_LEVEL 5u
#define MPX_HOSTREG_SLOT_UUID 6u
#define MPX_HOSTREG_SLOT_OS_VERSION 7u
#define MPX_HOSTREG_SLOT_OS_REVISION 8u
#define MPX_HOSTREG_SLOT_HW_VENDOR 10u

inline const uint8_t *MpxHostRegSlot(const uint8_t *data, uint32_t slot)
{
    return data + MPX_HOSTREG_SLOTS + MPX_HOSTREG_SLOT_BYTES * slot;
}

// The LOG SELECT payload of a Kalderion array.
#define MPX_HOSTREG_PAYLOAD_BYTES 7792u
#define MPX_HOSTREG_PAYLOAD_CRC 7780u
#define MPX_HOSTREG_PAYLOAD_TIME 296u
#define MPX_HOSTREG_PAYLOAD_OVERFLOW 3u
// The AAQ reply and AAS command buffers.
#define MPX_HOSTREG_CMD_BYTES 2048u

#define MPX_BUSPORT_UNREGISTERED 0u
#define MPX_BUSPORT_REGISTERING 1u
#define MPX_BUSPORT_REGISTERED 2u

// Codes of the AAQ and AAS exchange (0: success).
#define MPX_HOSTREG_INVALID_FIELD 0xAA01u // key 5, ASC 0x24, ASCQ 0
#define MPX_HOSTREG_BAD_REPLY 0xAA02u     // bad reply, or the register command could not be built
#define MPX_HOSTREG_NO_COMMAND 0xAA04u    // AAS without path, buffer or length
#define MPX_HOSTREG_FAILED 0xAA06u
#define MPX_HOSTREG_UNSUPPORTED 0xAA08u // key 5, ASC 0x20, ASCQ 0

// Installs the periodic pass's registration step.
void MpxHostRegInstall(void);

// Commands 274 (exactly 8522 bytes), 275 (8522) and 278 (any length).
uint32_t MpxIocmdSetHostRegInfo(void *record, uint32_t length);
uint32_t MpxIocmdGetHostRegInfo(void *record, uint32_t length);
uint32_t MpxIocmdUpdateHostRegistration(void *record, uint32_t length);

// The periodic pass's step for one path: registers its bus port when due.
void MpxPeriodicHostRegistration(MpxDevice *path);
// Registers the path's bus port with the path's array and stores the new
// state.
void MpxTryHostRegistration(MpxDevice *path);
// The MPX_HOSTREG_DATA_BYTES snapshot for the path; 0 when nothing is stored.
int32_t MpxGetHostRegData(MpxDevice *path, uint8_t *data);
// The two methods: the new bus-port state (2 registered, 0 not).
uint32_t MpxHostRegisterLogSelect(MpxDevice *path, const uint8_t *data);
uint32_t MpxHostRegisterAasAaq(MpxDevice *path, const uint8_t *data);
// Fills the MPX_HOSTREG_PAYLOAD_BYTES payload; *overflowSent gets the
// overflow byte it carries (0, 1 or 0xFF).
void MpxBuildHostRegPayload(MpxDevice *path, uint8_t *payload, const uint8_t *data, uint8_t *overflowSent);
// CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement).
uint32_t MpxHostRegCrc32(const uint8_t *buffer, uint32_t length);

// AAQ with an allocation of *length bytes: 0 and the reply in a new
// *buffer (the caller frees it) of *length bytes, or a code (no buffer).
uint32_t MpxSendAaqCommand(MpxDevice *path, uint8_t **buffer, uint32_t *length, uint8_t cdb2, uint8_t cdb3);
// AAS of `length` bytes: 0 or a code.
uint32_t MpxSendAasCommand(MpxDevice *path, const uint8_t *buffer, uint32_t length, uint8_t cdb2,
                           uint8_t cdb3);

// The rewrite of a caller's AAS parameter data of `length` bytes into
// `newBuffer` (MPX_HOSTREG_CMD_BYTES, zeroed): *newLength 0 leaves the
// command as the caller sent it. 0 or MPX_HOSTREG_BAD_REPLY.
uint32_t MpxDecodeAASPayload(MpxDevice *path, const uint8_t *buffer, uint32_t length, uint8_t *newBuffer,
                             uint32_t *newLength);
// Each writes into at most `size` bytes: the bytes written, or -1 when the
// result does not fit or the caller's data are malformed.
int32_t MpxCreateNewCmdBuffFromAASOrAAQBuff(MpxDevice *path, const uint8_t *in, uint32_t inLength,
                                            uint8_t *out, uint32_t size);
int32_t MpxAddNestedRegisterCmdToNewCmdBuff(MpxDevice *path, const uint8_t *in, uint32_t inLength,
                                            uint8_t *out, uint32_t size);
int32_t MpxAddNestedInitiatorInfoToNewCmdBuff(MpxDevice *path, const uint8_t *in, uint32_t inLength,
                                              uint8_t *out, uint32_t size);
int32_t MpxAddQVTagsToNewCmdBuff(MpxDevice *path, uint8_t *out, uint32_t size);
// Directed I/O: when the path's module and storage system register, host
// information is stored and the CDB is an AAS with data, the rewritten
// parameter data in a new buffer (*newBuffer, the caller frees it): its
// length, else 0.
uint32_t MpxHostRegRewriteAas(MpxDevice *path, const uint8_t *cdb, const uint8_t *data, uint32_t length,
                              uint8_t **newBuffer);
