// Per-device extension operations (base commands 160 to 162): a suspension of
// one device of a column that outlives the command that made it.
//
// Command 160 suspends the device (with an automatic resume after its limit,
// or none), 161 reports or waits for its drain, 162 ends it. A suspension
// also ends when its requester goes away (the handle it came through is
// closed, which a process's exit does too), when the device is destroyed,
// and when the system shuts down: I/O held by it, and every command that
// waits for that I/O (an unconfigure holding the id's semaphore, say), is
// never left to a 162 that may not come.
//
// State, under the id state's spin lock of the device:
//   extOpRunning    1 from a successful 160 until the suspension ended; the
//                   device stays in its column while it is set.
//   extOp.busy      one caller works on the suspension outside the lock (a
//                   161 or 162, or one of the ends below); the commands then
//                   refuse, the device's destruction waits for it.
//   extOpRequester  the requester of the 160 (requester.h), or
//                   OXS_EXT_OP_ORPHANED once its requester went away while
//                   the suspension was busy: the busy holder ends it on its
//                   way out.
// Commands 161 and 162 take no semaphore, only that spin lock. 160 takes the
// id's semaphore, as every column change does.
//
// Nothing waits behind such a suspension while it holds the id's semaphore:
// only the suspension's requester ends it, and that requester may need the
// semaphore for its own next command, and cannot go away (its exit waits for
// its commands to return) while one is blocked. So a command that would
// drain the I/O of the id's user device under a semaphore (a swap of tops,
// a configuration or unconfiguration, an unmap at top, a suspension at top
// by key) asks OxsExtOpHoldsColumn first, under the id's semaphore, and
// answers OXS_STATUS_BUSY instead of waiting.
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"
#include "zarvo_dev.h"

// The requester of a suspension whose requester went away while it was busy.
extern char oxsExtOpOrphaned;
#define OXS_EXT_OP_ORPHANED (static_cast<void *>(&oxsExtOpOrphaned))

// The three commands on the device of the extension named `extension` in the
// id's column ("oxav": the platform's own device). Answers as the commands
// answer them: OXS_STATUS_NOT_FOUND without such a device; 160
// OXS_STATUS_BUSY while one runs, OXS_STATUS_NO_TIMER; 161 and 162
// OXS_STATUS_WRONG_STATE when none runs, OXS_STATUS_IN_PROGRESS while
// another 161 or 162 works on it; 161 the answers of OxsSuspendDeviceStatus;
// 162 0 or OXS_STATUS_WAITED. PASSIVE_LEVEL.
OxsStatus OxsExtOpStart(OxsDeviceIdState *state, const char *extension, uint32_t milliseconds);
OxsStatus OxsExtOpControl(OxsDeviceIdState *state, const char *extension, uint32_t wait,
                          uint32_t milliseconds);
OxsStatus OxsExtOpStop(OxsDeviceIdState *state, const char *extension);

// Whether a suspension by command 160 runs on a device of the id's column.
// Asked under the id's semaphore, which keeps a new one from starting; one
// may end meanwhile. PASSIVE_LEVEL or DISPATCH_LEVEL; the id state's spin
// lock is not held.
int32_t OxsExtOpHoldsColumn(OxsDeviceIdState *state);

// Ends the suspension running on a device about to be destroyed, after a
// busy holder has finished with it. PASSIVE_LEVEL; the id state's spin lock
// is not held.
void OxsExtOpEndForDestroy(ZarvoDev *dev);
// Ends every suspension started by `requester` (not null); one that is busy
// is left to its holder to end. PASSIVE_LEVEL; takes the device-tree
// semaphore.
void OxsEndExtOpsOf(void *requester);
// Ends every running suspension, logging each device that was still
// suspended; for shutdown. PASSIVE_LEVEL.
void OxsEndAllExtOps(void);
