// Path selection: every request to a volume goes down the cheapest path
// that is eligible for it. MpxConsiderPathForIo decides eligibility, the
// cost function of the volume's load-balancing policy gives each eligible
// path a signed 64-bit cost, and penalty bits push standby (bit 60),
// non-optimized (bit 61), deferred (bit 62) and foreign-pinned paths (bits
// 60 to 62) behind the others; the lowest cost wins, the earlier path in
// list order on a tie. MpxIoStart and MpxIoDone keep the counters the costs
// read.
//
// Locks: selection, eligibility and the costs run under the volume's
// volLock, held by the caller, and take no lock of their own; the bus
// counters change only under the bus lock. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxav_mpapi/mpx_records.h"

struct MpPirp;
struct MpxDevice;
struct MpxVol;

#define MPX_POLICY_ADAPTIVE 0u
#define MPX_POLICY_LEAST_IOS 1u
#define MPX_POLICY_LEAST_BLOCKS 2u
#define MPX_POLICY_ROUND_ROBIN 3u
#define MPX_POLICY_REQUEST 4u
#define MPX_POLICY_STICKY 5u
#define MPX_POLICY_NO_REDIRECT 6u
#define MPX_POLICY_BASIC_FAILOVER 7u
#define MPX_POLICY_STREAM_IO 8u
#define MPX_POLICY_ARRAY_OPT 9u
#define MPX_POLICY_COUNT 10u
#define MPX_POLICY_NAME_BYTES 16u

#define MPX_PENALTY_STANDBY 0x1000000000000000ll
#define MPX_PENALTY_NON_OPTIMIZED 0x2000000000000000ll
#define MPX_PENALTY_DEFERRED 0x4000000000000000ll
#define MPX_PENALTY_PINNED 0x7000000000000000ll
#define MPX_COST_MAX 0x7FFFFFFFFFFFFFFFll

#define MPX_FAILOVER_UNKNOWN 0u
#define MPX_FAILOVER_AA 1u
#define MPX_FAILOVER_AP 2u
#define MPX_FAILOVER_ALUA 3u

// The policy names, indexed by policy number.
extern const char mpxPolicyNames[MPX_POLICY_COUNT][MPX_POLICY_NAME_BYTES];
// The text of a policy for messages: its name (policy 0 named "KaldOpt" for
// family 0, "VORTOpt" for family 1, "ADaptive" otherwise), or its number
// when it has none.
void MpxPolicyText(uint32_t policy, int32_t family, char *text, size_t size);

// Weights of the adaptive cost. The rotation weight is settable (-1 until
// set); the others are fixed.
struct MpxAdaptiveWeights {
    int32_t outstanding; // 200 x the bus's outstanding requests
    int32_t readBlocks;  // 25 x its outstanding read blocks
    int32_t writeBlocks; // 32 x its outstanding write blocks
    int32_t rotation;    // x the slot distance from the volume's position
};
extern MpxAdaptiveWeights mpxAdaptiveWeights;

// While on, a volume that is not ready gets no path for reads and writes.
// On in the portable engine; the Windows start turns it off.
extern uint32_t mpxNotReadyGate;

// The cost functions: (path, request) -> signed 64-bit cost.
typedef int64_t (*MpxCostFn)(MpxDevice *path, MpPirp *request);
int64_t MpxCostAdaptive(MpxDevice *path, MpPirp *request);
int64_t MpxCostLeastIos(MpxDevice *path, MpPirp *request);
int64_t MpxCostLeastBlocks(MpxDevice *path, MpPirp *request);
int64_t MpxCostRoundRobin(MpxDevice *path, MpPirp *request);
int64_t MpxCostAltRoundRobin(MpxDevice *path, MpPirp *request);
int64_t MpxCostSticky(MpxDevice *path, MpPirp *request);
int64_t MpxCostDefault(MpxDevice *path, MpPirp *request);
int64_t MpxCostStreamIo(MpxDevice *path, MpPirp *request);
int64_t MpxCostAwayFromFailed(MpxDevice *path, MpPirp *request);

// Whether the CDB opcode is one of the READ/WRITE opcodes (the 6, 10, 12,
// 16-byte forms and the variable-length 0x7F).
int32_t MpxIsRwOpcode(uint8_t opcode);

// The cheapest eligible path of the request's volume, or null; also stored
// as the request's selected path. volLock held.
MpxDevice *MpxSelectPath(MpPirp *request);
// 1 when the path may carry the request. Flag 0 also refuses dead paths
// (unless the request allows them) and marked ones (when it avoids them).
// volLock held.
int32_t MpxConsiderPathForIo(MpxDevice *path, MpPirp *request, int32_t flag);

// The path accounting of one attempt: start before it is sent (volLock
// held; returns the performance counter taken, or 0), done when it came
// back from the path.
int64_t MpxIoStart(MpPirp *request, MpxDevice *path, MpxVol *volume);
void MpxIoDone(MpPirp *request, MpxDevice *path, MpxVol *volume, int32_t success);
// The latency bucket of a latency: how many of the bounds B0..B14 lie below it.
uint32_t MpxLatencyBucket(uint64_t latency);

// Sets the policy of one volume as the volume-mode command does: 0, or a
// failure status. Installed by the engine's start (the volume-mode
// command's own work); empty: the policy alone is stored (numbers above 9
// refused with 0x8150). Called with "pMpxRWSema" held exclusively.
typedef uint32_t (*MpxSetVolPolicyFn)(MpxVol *volume, uint32_t policy);
extern MpxSetVolPolicyFn mpxSetVolPolicyHandler;
uint32_t MpxSetVolPolicy(MpxVol *volume, uint32_t policy);

// The policy-by-name command (MpxLamPolicyBlock): every volume of the named
// module gets the policy; 0x8140 for a block of another size, 0x8190 when no
// volume matched. Holds "pMpxRWSema" exclusively, as the volume-mode
// command does for each volume.
uint32_t MpxSetLamPolicy(void *block, uint32_t size);
