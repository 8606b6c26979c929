// The multipath engine's command interface: every named-module command whose
// module name begins with "Mp" arrives at MpxIocmd with its record in system
// memory, and is answered with an OxsStatus (or an MP_STATUS_* code) while
// the record carries the command's output back.
//
// Locks: the reading commands hold "pMpxRWSema" shared while they look up
// and fill; the commands that change objects hold it exclusively. A command
// never keeps a lock when it returns.
#pragma once

#include <cstdint>

struct OxsDevIdUnion;
struct OxsDiskIdUnion;
struct MpxVol;
struct MpxDevice;

// Runs one command. PASSIVE_LEVEL, on the caller's thread.
uint32_t MpxIocmd(uint32_t command, void *record, uint32_t length);

// The platform's answer to numbers the engine does not serve (suspend and
// resume of a volume's I/O, and the numbers the platform refuses); empty, or
// OXS_STATUS_UNKNOWN_COMMAND from it, makes the number unrecognised.
typedef uint32_t (*MpxIocmdCalloutFn)(uint32_t command, void *record, uint32_t length);
extern MpxIocmdCalloutFn mpxIocmdCallout;

// The driver's private option word (command 301); nothing else reads it.
extern uint32_t mpxPrivateOption;

// Lookups shared by the commands; each caller holds "pMpxRWSema".
//
// Whether an identity names a volume (owner set, version 1, kind 2 or 5 to
// 9); its 40 bytes from offset 24 are then the volume id.
int32_t MpxIsVolIdentity(const OxsDevIdUnion *identity);
void MpxVolIdOfIdentity(const OxsDevIdUnion *identity, OxsDiskIdUnion *volId);
// The open volume of a volume identity, or null.
MpxVol *MpxIocmdFindOpenVol(const OxsDevIdUnion *identity);
// The path of a user device number: 0 and the path, or the status
// (OXS_STATUS_INVALID_ARGUMENT no device, OXS_STATUS_NOT_FOUND no path,
// MP_STATUS_PATH_DETACHED no volume).
uint32_t MpxIocmdPathOfDevice(uint32_t userDevice, MpxDevice **path);
// The path with an identity on the global path list, or null.
MpxDevice *MpxIocmdPathOfIdentity(const OxsDevIdUnion *identity);
// Whether a reserved area is all zero.
int32_t MpxReservedIsZero(const void *area, uint32_t bytes);
