// The control device "\Device\Quorv" ("\\.\Zarvo2"): its requests (the
// command blocks and the device property query go to the shared decoders of
// iocmd_block.h and device_property.h), the removal veto of a pseudo disk,
// and forwarding of commands to the multipath driver's control device
// "\??\OxavDsm".
//
// Blocks are decoded and served in the requester's thread at PASSIVE_LEVEL;
// nothing of a block is kept in the driver. Only a veto request stays
// pending, in the one slot of its pseudo disk, which is read and written
// under the pseudo disk's Windows device record lock.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "device_property.h"
#include "iocmd_block.h"

#include "oxav_mpapi/iocmd.h"

struct ZarvoWinPsdExtension;

// Where the control device hands its decoded blocks: the command layer's
// named-module handler and its packet entry. An empty slot answers
// OXS_STATUS_UNAVAILABLE.
struct ZarvoWinControlCommands {
    ZarvoWinIocmdFn iocmd;
    ZarvoWinPacketIocmdFn packet;
};
extern ZarvoWinControlCommands zarvoWinControlCommands;

// Every device control of the control device: the five control codes, any
// other code STATUS_INVALID_DEVICE_REQUEST. Completes the request (or pends a
// veto). PASSIVE_LEVEL.
NTSTATUS ZarvoWinInternalIoctl(DEVICE_OBJECT *device, IRP *request);

// ---- removal veto of pseudo disks ------------------------------------------------------------

// Cancel routine of a pended veto request.
void ZarvoWinCancelVetoIrp(DEVICE_OBJECT *device, IRP *request);

// Takes the pended veto request of a pseudo disk away and completes it with
// `status` (dropping the record reference it held); 1 when there was one
// and this caller took it, 0 when the slot was empty or the request is being
// cancelled by someone else. A query-remove or query-stop of the pseudo
// disk uses STATUS_SUCCESS (and then fails the query); the pseudo disk's
// removal uses STATUS_CANCELLED so that no request outlives its slot.
// PASSIVE_LEVEL; no spin lock held.
int32_t ZarvoWinCompletePendedVeto(ZarvoWinPsdExtension *pseudoDisk, NTSTATUS status);
// Whether the pseudo disk holds a pended veto request now.
int32_t ZarvoWinVetoPended(ZarvoWinPsdExtension *pseudoDisk);

// Cleanup of a handle of the control device: cancels the vetoes pended
// through that file object (STATUS_CANCELLED); others stay. PASSIVE_LEVEL.
void ZarvoWinCancelFileVetoes(FILE_OBJECT *file);

// ---- the multipath driver's control device -------------------------------------------------

// "\??\OxavDsm" with a reference the caller drops (ObDereferenceObject), or
// null while the multipath driver is not there. PASSIVE_LEVEL.
DEVICE_OBJECT *ZarvoWinGetDsmDevice(void);

// Forwards a named-module command of this driver's own (data: a kernel
// buffer of length bytes) to the multipath control device and returns the
// status word it answered: OXS_STATUS_UNAVAILABLE while there is no such
// device, OXS_STATUS_FAILED when the request cannot be built or fails.
// PASSIVE_LEVEL.
OxsStatus OxsMPIOIocmd(const char *module, uint32_t command, void *data, int32_t length);
// The same on behalf of a requester: with fromKernel 0 the block is marked
// IOCMD_FOR_USER_REQUESTER, so that the multipath driver serves it as the
// user program's it is.
OxsStatus OxsMPIOIocmdFrom(const char *module, uint32_t command, void *data, int32_t length,
                           int32_t fromKernel);
// The same for a packet command whose count packets (1 to 32) describe
// kernel buffers; OXS_STATUS_INVALID_ARGUMENT for another count.
OxsStatus OxsMPIOPacketIocmd(const char *module, uint32_t command, uint32_t count,
                             const IocmdPacket *packets);
