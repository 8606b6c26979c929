// The engine's commands that change volumes, paths and array ports: volume
// mode (5), manual standby of a path (6, 110), restore of a path (8, 111),
// the volume's dead mark (11), one SCSI command down one path (15), array
// port modes (50, 51, 55), the latency reset (80), the nice-name refresh
// (107, 261) and the proximity auto-standby controls (114).
//
// Every handler checks its record's length first and its reserved words
// before it changes anything. Locks: 5, 6, 55, 107, 110, 114 and 261 hold
// "pMpxRWSema" exclusively, 11, 50 and 80 shared; 8, 15 and 111 send SCSI
// commands without it, the path pinned by its busyCount (raised and lowered
// under the volume's volLock), which path removal waits for.
#pragma once

#include <cstdint>

struct MpxVol;

// The longest time-out a SCSI command of this driver gets (the upper limit
// of PassThruTimeout). A command a user program sends waits no longer,
// whatever time-out it asks for, and ends sooner when its caller goes.
#define MPX_SCSI_TIMEOUT_MAX_SECONDS 100u

uint32_t MpxIocmdSetVolMode(void *record, uint32_t length);
// Command 5 for one volume with its current mode words and a new policy,
// run with "pMpxRWSema" held exclusively by the caller: the policy-by-name
// command's way to each volume of a module (mpxSetVolPolicyHandler).
uint32_t MpxIocmdSetVolPolicy(MpxVol *volume, uint32_t policy);
uint32_t MpxIocmdSetPathMode(void *record, uint32_t length);
uint32_t MpxIocmdSetPathModeFromDeviceId(void *record, uint32_t length);
uint32_t MpxIocmdRestorePath(void *record, uint32_t length);
uint32_t MpxIocmdRestorePathFromDeviceId(void *record, uint32_t length);
uint32_t MpxIocmdResurrectVol(void *record, uint32_t length);
uint32_t MpIocmdDirectedIo(void *record, uint32_t length);
uint32_t MpxIocmdGetPortMode(void *record, uint32_t length);
uint32_t MpxIocmdSetPortMode(void *record, uint32_t length);
uint32_t MpxIocmdSetPortModeStandby(void *record, uint32_t length);
uint32_t MpxIocmdResetPathLatency(void *record, uint32_t length);
uint32_t MpxIocmdUpdateLunNames(void *record, uint32_t length);
uint32_t MpxIocmdSetProxAutoStandby(void *record, uint32_t length);

// The platform's converter of a 32-bit caller's directed-I/O block (any
// length other than the native block's goes to it); empty answers
// OXS_STATUS_BAD_SIZE.
typedef uint32_t (*MpxDirectedIo32Fn)(void *record, uint32_t length);
extern MpxDirectedIo32Fn mpxDirectedIo32Hook;

// Largest data buffer of a directed command.
#define MPX_DIRECTED_IO_MAX_DATA (1u << 20)
