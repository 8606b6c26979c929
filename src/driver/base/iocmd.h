// Routing of named-module and packet commands, and the commands of the base
// module "oxav".
//
// Every command that reaches the base driver is routed by its module name:
// "oxav" (five bytes, the NUL included) to the base's own commands, the name
// of a registered extension to that extension's entries, and anything else to
// the platform's multipath callouts (which forward "Mp..." and "mpio" to the
// multipath driver and answer OXS_STATUS_UNAVAILABLE otherwise).
//
// Commands run in the caller's thread at PASSIVE_LEVEL, any number at once.
// zarvoLock guards only the shutting-down flag, the count of commands in
// progress (ZxBaseDriver.commandCalls), the extension lists and the
// per-extension counts; no command entry runs with it held.
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"
#include "zarvo_log.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/iocmd.h"

struct ExtensionRegistration;

// ---- routing ------------------------------------------------------------------------------

// A named-module command; data is a kernel buffer of length bytes (or null).
// The command is a kernel requester's.
OxsStatus OxavIocmd(const char *module, uint32_t command, void *data, uint32_t length);
// The same on behalf of a requester: fromKernel 0 for a user program, whose
// mode goes along wherever the command is forwarded (batches included), so
// that a user program reaches no command that only drivers may send.
OxsStatus OxavIocmdFrom(const char *module, uint32_t command, void *data, uint32_t length,
                        int32_t fromKernel);
// A packet command whose packets describe kernel buffers.
OxsStatus OxsPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);
// The same for packets describing buffers of the calling user process: they
// are checked (types 1 to 3, at most 65536 bytes each, at most 32 packets),
// copied into kernel buffers, the command is run on those, and the output
// packets are copied back whatever it answered. OXS_STATUS_COPY_IN_FAILED when
// a buffer cannot be read or no kernel buffer can be had (6 attempts one
// second apart), OXS_STATUS_COPY_OUT_FAILED when the answer cannot be
// written back.
OxsStatus OxsUserPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets);

// The commands and packet commands of module "oxav" (ZarvoIocmd for a kernel
// requester).
OxsStatus ZarvoIocmd(uint32_t command, void *data, uint32_t length);
OxsStatus ZarvoIocmdFrom(uint32_t command, void *data, uint32_t length, int32_t fromKernel);

// Suspensions that commands leave behind them end at shutdown: those at top
// by command 121 (resumed, the device state's extra open dropped) and those
// of one device by command 160 (ext_op.h). Each device still suspended is
// logged. PASSIVE_LEVEL; no lock held.
void OxsEndTopSuspensionsByKey(void);
void OxsEndCommandSuspensions(void);
OxsStatus OxsPacketIocmdHandler(uint32_t command, uint32_t count, IocmdPacket *packets);

// The platform's answer to the "oxav" commands the core does not know (the
// kernel/user lock commands on Windows); empty answers
// OXS_STATUS_UNKNOWN_COMMAND. Installed by the platform's pre-init.
typedef OxsStatus (*ZarvoPlatformIocmdFn)(uint32_t command, void *data, uint32_t length);
extern ZarvoPlatformIocmdFn zarvoPlatformIocmdHook;

// The platform's user device number for an identity (base command 102): the
// number of its record, else its persistent number, else a free one, with
// the record opened (created when needed, keeping whether the number was
// persistent) and closed again, so that a number nobody keeps goes back.
// ZARVO_USER_DEV_NONE when no number can be had. Empty: the core asks hooks
// 13, 12 and 14.
typedef uint32_t (*ZarvoAssignUserDevFn)(const OxsDevIdUnion *identity);
extern ZarvoAssignUserDevFn zarvoAssignUserDevHook;

// Stops and unregisters an extension: OXS_STATUS_UNAVAILABLE when it is
// stopping already, OXS_STATUS_BUSY while it holds devices; else waits for its
// commands to finish, calls its uninstall entry (with zarvoLock released) and
// frees the registration. Called and returns with zarvoLock held.
OxsStatus ZxUnregisterExtension(ExtensionRegistration *registration);

// Whether a name is exactly the base module "oxav".
int32_t OxsIsBaseModule(const char *module);
