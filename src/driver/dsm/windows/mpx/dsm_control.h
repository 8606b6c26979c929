// The commands that reach the multipath driver's control device: the router
// of named-module commands (names beginning "Mp" to the engine, exactly
// "mpio" to the Windows-level DSM commands) and the packet commands of
// module "mpio".
//
// Everything runs in the requester's thread at PASSIVE_LEVEL. Locks: a
// device-number lookup holds zarvoLock for the search only; configure and
// unconfigure hold the record's semaphore around the engine's callout; the
// swap of two volumes' device numbers holds "pMpxRWSema" exclusively and both
// records' semaphores, the one at the higher address first, so that two swaps
// cannot deadlock.
#pragma once

#include <cstdint>

#include "oxav_mpapi/iocmd.h"

// Router of a decoded named-module command (the handler the control device
// gives the command-block decoder); data is a kernel buffer of length bytes.
// Any other module name answers OXS_STATUS_INVALID_ARGUMENT.
OxsStatus ZxDsmWinIocmdHandler(IocmdRequest *block, uint32_t command, void *data, uint32_t length,
                               int32_t fromKernel);
// The commands of module "mpio" on a kernel buffer: 100 (identity of a
// device number), 110/111 (configure/unconfigure a path identity), 16401 and
// 17152 (drivers only: swap of two volumes' numbers, whether a volume has a
// record), 130/131 (log settings), anything else the platform's base
// commands.
OxsStatus ZxDsmMpioIocmd(uint32_t command, void *data, uint32_t length, int32_t fromKernel);
// 110/111: configure (nonzero) or unconfigure the path of a 64-byte path
// identity: 0 when it is (now) in that state, OXS_STATUS_BUSY when MPIO holds
// the device or the engine refused, OXS_STATUS_INVALID_ARGUMENT for an
// identity that is not an "mpio" path identity.
OxsStatus ZxDsmConfigure(const void *identity, uint32_t length, int32_t configure);

// The packet commands of module "mpio" on packets that describe kernel
// buffers: 1025 (wait for an event), 1026 (post one), 200 (a SCSI command to
// the volume or path a 64-byte identity names). Another module name answers
// OXS_STATUS_UNAVAILABLE, another command OXS_STATUS_UNKNOWN_COMMAND.
OxsStatus ZxDsmMpioPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);
// The control device's packet entry (the handler the packet-block decoder is
// given): a kernel requester's packets are used in place, a user program's
// are copied in and out (OxsUserPacketIocmd).
OxsStatus ZxDsmWinPacketIocmd(PacketIocmdRequest *block, uint32_t command, uint32_t count,
                              IocmdPacket *packets, int32_t fromKernel);
