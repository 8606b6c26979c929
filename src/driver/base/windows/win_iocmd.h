// The Windows layer of the command interface: the control device's
// named-module handler with its Windows-level commands of module "oxav", its
// packet entry, the multipath and platform callouts of the command routing,
// the device-control packet command and the path-in-use answer (the base
// command callout with the kernel/user lock commands is platform_iocmd.h).
//
// Everything here runs in the requester's thread at PASSIVE_LEVEL.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "devid_state.h"
#include "iocmd.h"
#include "platform_iocmd.h"

// The only device-control codes packet command 0x4800 passes to a disk
// stack: what the product's own programs send through it.
#define ZARVO_WIN_IOCTL_STORAGE_QUERY_PROPERTY 0x2D1400u

// The control device's named-module handler: the Windows-level commands of
// "oxav", everything else through OxavIocmd. data is a kernel buffer.
OxsStatus ZarvoWinIocmdHandler(IocmdRequest *block, uint32_t command, void *data, uint32_t length,
                               int32_t fromKernel);
// The control device's packet entry: kernel requesters' packets are used in
// place (OxsPacketIocmd), user requesters' are copied (OxsUserPacketIocmd).
OxsStatus ZarvoWinPacketIocmd(PacketIocmdRequest *block, uint32_t command, uint32_t count,
                              IocmdPacket *packets, int32_t fromKernel);

// Platform hook 22: "Mp..." and "mpio" go to the multipath driver's control
// device on behalf of the requester, other names answer
// OXS_STATUS_UNAVAILABLE; a user program's command that only drivers may
// send answers OXS_STATUS_NOT_ALLOWED.
OxsStatus ZarvoWinMultipathIocmd(const char *module, uint32_t command, void *data, int32_t length,
                                 int32_t fromKernel);
// Platform hook 23: "oxav" command 0x4800 (the device control packet
// command), else OXS_STATUS_UNKNOWN_COMMAND; "Mp..." and "mpio" forwarded;
// other names OXS_STATUS_UNAVAILABLE.
OxsStatus OxsPlaformPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);
// Platform hook 24: hook 23 under the name "oxav".
OxsStatus ZarvoWinOxavPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);
// Packet command 0x4800: a device control sent to the top of a disk's stack.
OxsStatus ZarvoWinDeviceControlPacket(uint32_t count, IocmdPacket *packets);

// Platform hook 21: 1 when the Windows device of the user device mapped at
// top of the id (else at bottom) carries paging, dump or hibernation files.
// The caller holds the state's semaphore.
int32_t ZxDeviceIdIsInUse(OxsDeviceIdState *state);

// Installs the routing's platform hooks (21 to 24) and the control device's
// command entries; the base command callout is installed by the pre-init.
void ZarvoWinInstallIocmdHooks(void);
