// The control device "\Device\Quorv" ("\\.\Zarvo2"): decoding of the command
// blocks (both forms), the removal veto of a pseudo disk, the device
// property query, and forwarding of commands to the multipath driver's
// control device "\??\OxavDsm".
//
// Blocks are decoded and served in the requester's thread at PASSIVE_LEVEL;
// nothing of a block is kept in the driver. Only a veto request stays
// pending, in the one slot of its pseudo disk, which is read and written
// under the pseudo disk's Windows device record lock.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "oxav_mpapi/iocmd.h"

struct ZarvoWinPsdExtension;

// Answers a decoded named-module command: data is a kernel buffer of length
// bytes (null when length is 0); fromKernel is 1 for kernel requesters.
typedef OxsStatus (*ZarvoWinIocmdFn)(IocmdRequest *block, uint32_t command, void *data, uint32_t length,
                                     int32_t fromKernel);
// Answers a decoded packet command: the count packets hold the caller's
// addresses (kernel addresses when fromKernel is 1, user addresses else).
typedef OxsStatus (*ZarvoWinPacketIocmdFn)(PacketIocmdRequest *block, uint32_t command, uint32_t count,
                                           IocmdPacket *packets, int32_t fromKernel);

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

// A named-module command block: validates the block and the data
// address/length pair, copies the data into a kernel buffer and, when the
// handler answers 0, back; stores the answer in the status word. Completes
// the request: STATUS_SUCCESS with information 56 (48 for a 32-bit process)
// once the handler ran, else a failure with information 0.
NTSTATUS ZarvoWinIoctlIocmd(IRP *request, ZarvoWinIocmdFn handler);
// A packet command block (count 1 to 32): STATUS_INVALID_PARAMETER for a
// bad count, STATUS_INFO_LENGTH_MISMATCH for a block shorter than 816 (428
// from a 32-bit process), else the handler's answer in the status word with
// information 816 (428). The packet buffers are the handler's business.
NTSTATUS ZarvoWinIoctlPacketIocmd(IRP *request, ZarvoWinPacketIocmdFn handler);
// A DevicePropertyRequest: the property of the bottom device of the stack
// the name opens. Completes the request.
NTSTATUS ZarvoWinIoctlGetDeviceProperty(IRP *request);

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

// Forwards a named-module command (data: a kernel buffer of length bytes)
// to the multipath control device and returns the status word it answered:
// OXS_STATUS_UNAVAILABLE while there is no such device, OXS_STATUS_FAILED
// when the request cannot be built or fails. PASSIVE_LEVEL.
OxsStatus OxsMPIOIocmd(const char *module, uint32_t command, void *data, int32_t length);
// The same for a packet command whose count packets (1 to 32) describe
// kernel buffers; OXS_STATUS_INVALID_ARGUMENT for another count.
OxsStatus OxsMPIOPacketIocmd(const char *module, uint32_t command, uint32_t count,
                             const IocmdPacket *packets);

// ---- command buffers -------------------------------------------------------------------------

// Non-paged buffer for a command block or a command's data: up to 6
// attempts one second apart, then null (the command fails with a status).
// Freed with ZarvoWinFree.
void *ZarvoWinAllocateCommandBuffer(SIZE_T bytes);
#define ZARVO_WIN_COMMAND_ALLOC_ATTEMPTS 6

// Largest data buffer of a named-module command from a user-mode requester.
#define ZARVO_WIN_IOCMD_MAX_USER_DATA (1u << 20)
