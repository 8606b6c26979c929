// Path selection policies, path eligibility and the path accounting of a
// request (see mpx_select.h for the rules and the locks).
#include "mpx_select.h"

#include <cstring>

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_pmi.h"
#include "mpx_request.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_events.h"

const char mpxPolicyNames[MPX_POLICY_COUNT][MPX_POLICY_NAME_BYTES] = {
    "ADaptive", "LeastIos",   "LeastBlocks",   "RoundRobin", "REquest",
    "STicky",   "NoRedirect", "BasicFailover", "StreamIo",   "ArrayOpt",
};

MpxAdaptiveWeights mpxAdaptiveWeights = {200, 25, 32, -1};
uint32_t mpxNotReadyGate = 1;
MpxSetVolPolicyFn mpxSetVolPolicyHandler = nullptr;

uint64_t mpxLatencyBounds[MPX_LATENCY_BUCKETS] = {
    0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, ~0ull,
};

void MpxPolicyText(uint32_t policy, int32_t family, char *text, size_t size)
{
    if (policy == MPX_POLICY_ADAPTIVE && family == 0)
        RtlStringCbPrintfA(text, size, "KaldOpt");
    else if (policy == MPX_POLICY_ADAPTIVE && family == 1)
        RtlStringCbPrintfA(text, size, "VORTOpt");
    else if (policy < MPX_POLICY_COUNT)
        RtlStringCbPrintfA(text, size, "%s", mpxPolicyNames[policy]);
    else
        RtlStringCbPrintfA(text, size, "%u", policy); // a stored number the table does not name
}

int32_t MpxIsRwOpcode(uint8_t opcode)
{
    switch (opcode) {
    case 0x08:
    case 0x0A:
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A:
    case 0xA8:
    case 0xAA:
    case 0x7F:
        return 1;
    default:
        return 0;
    }
}

// ---- costs ------------------------------------------------------------------------------------

// Costs are computed in 32 bits, as the counters are; wrapping is defined.
static int32_t Mul32(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a * (uint32_t)b);
}

static int32_t Add32(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a + (uint32_t)b);
}

static int32_t SlotDistance(int32_t slot, int32_t position, int32_t offset)
{
    return (int32_t)(((uint32_t)(slot - position + offset)) & 63u);
}

// The request's current path as eligibility and pinning see it: the
// volume's oldest path stands in for its pseudo record.
static MpxDevice *EffectiveCurrent(MpPirp *request)
{
    MpxVol *volume = request->volume;
    if (request->currentPath != nullptr && request->currentPath == volume->pseudo)
        return volume->oldestPath;
    return request->currentPath;
}

int64_t MpxCostAdaptive(MpxDevice *path, MpPirp *request)
{
    MpxBusPort *bus = path->bus;
    int32_t rot = SlotDistance(path->slot, request->volume->position, 64);
    int32_t cost = Mul32(bus->outstandingBlocks[1], mpxAdaptiveWeights.writeBlocks);
    cost = Add32(cost, Mul32(rot, mpxAdaptiveWeights.rotation));
    cost = Add32(cost, Mul32(bus->outstandingBlocks[0], mpxAdaptiveWeights.readBlocks));
    cost = Add32(cost, Mul32(bus->outstanding, mpxAdaptiveWeights.outstanding));
    return cost;
}

int64_t MpxCostLeastIos(MpxDevice *path, MpPirp *)
{
    return path->bus->outstanding;
}

int64_t MpxCostLeastBlocks(MpxDevice *path, MpPirp *)
{
    return Add32(path->bus->outstandingBlocks[0], path->bus->outstandingBlocks[1]);
}

int64_t MpxCostRoundRobin(MpxDevice *path, MpPirp *request)
{
    return SlotDistance(path->slot, request->volume->position, 63);
}

int64_t MpxCostAltRoundRobin(MpxDevice *path, MpPirp *request)
{
    return SlotDistance(path->slot, request->volume->altPosition, 63);
}

int64_t MpxCostSticky(MpxDevice *path, MpPirp *request)
{
    if (path->slot == request->volume->position)
        return 0;
    if (path == request->currentPath)
        return 1;
    return (int64_t)path->slot + 2;
}

int64_t MpxCostDefault(MpxDevice *path, MpPirp *request)
{
    if (path == request->currentPath)
        return 0;
    return (int64_t)path->slot + 1;
}

int64_t MpxCostStreamIo(MpxDevice *path, MpPirp *request)
{
    MpxVol *volume = request->volume;
    if (!request->streamCounted) {
        request->streamCounted = 1;
        volume->streamCounter++;
        if (volume->streamThreshold == 0 || volume->streamCounter % volume->streamThreshold == 0)
            volume->streamCounter = 0;
    }
    if (volume->streamCounter == 0)
        return MpxCostAdaptive(path, request);
    return path->slot == volume->position ? 0 : MPX_PENALTY_STANDBY;
}

static int32_t NonOptimized(const MpxVol *volume, const MpxDevice *path)
{
    return volume->failoverMode == MPX_FAILOVER_ALUA && path->accessState != 0;
}

int64_t MpxCostAwayFromFailed(MpxDevice *path, MpPirp *request)
{
    MpxDevice *failed = request->failedPath;
    MpxVol *volume = request->volume;
    int64_t sum = 0;
    if (path->port != nullptr && failed->port != nullptr) {
        const uint8_t *mine = reinterpret_cast<const uint8_t *>(path->port->key.identity);
        const uint8_t *theirs = reinterpret_cast<const uint8_t *>(failed->port->key.identity);
        for (int i = 0; i < 16; i++)
            if (mine[i] == theirs[i])
                sum += (int64_t)1 << (i + 1);
    }
    if (path->stsys != nullptr && failed->stsys != nullptr &&
        memcmp(path->stsys->serial, failed->stsys->serial, sizeof path->stsys->serial) == 0)
        sum += 0x10000;
    if (path->bus != nullptr && failed->bus != nullptr &&
        path->bus->hbaPortNumber == failed->bus->hbaPortNumber)
        sum += 1;

    if (request->sameRetry) {
        if (path != failed)
            return sum + MPX_PENALTY_DEFERRED;
        // The failed path wins: its own penalties are cancelled.
        int64_t cost = failed->standby ? (int64_t)0xF000000000000000ull : 0;
        if (NonOptimized(volume, failed))
            cost -= MPX_PENALTY_NON_OPTIMIZED;
        return cost;
    }
    if (request->attempts == 1) {
        if (path->standby)
            sum -= MPX_PENALTY_STANDBY;
        if (NonOptimized(volume, path))
            sum -= MPX_PENALTY_NON_OPTIMIZED;
    }
    return sum;
}

static const MpxCostFn policyCosts[MPX_POLICY_COUNT] = {
    MpxCostAdaptive, MpxCostLeastIos, MpxCostLeastBlocks, MpxCostRoundRobin, MpxCostDefault,
    MpxCostSticky,   MpxCostDefault,  MpxCostDefault,     MpxCostStreamIo,   nullptr,
};

// ---- eligibility ------------------------------------------------------------------------------

static int32_t IsReadWrite(const MpPirp *request)
{
    return request->rwMark || request->rwOpcode;
}

// Steps 3 to 9 of eligibility: 0 when a rule refuses the path.
static int32_t PassesRules(MpxDevice *path, MpPirp *request, int32_t flag)
{
    MpxVol *volume = request->volume;
    uint64_t bit = 1ull << path->slot;
    if (request->triedPaths & bit)
        return 0;
    if (volume->failoverMode == MPX_FAILOVER_ALUA && path->accessState == 3 && IsReadWrite(request))
        return 0;
    if ((volume->failoverMode == MPX_FAILOVER_UNKNOWN || volume->failoverMode == MPX_FAILOVER_AP) &&
        !request->secondPass && !request->nonOwnerAllowed &&
        !(volume->ownerKnown && path->controller == volume->owner))
        return 0;
    if (flag == 0) {
        if (path->dead && !request->deadPathAllowed)
            return 0;
        if (!path->dead && request->avoidMarked && path->marked)
            return 0;
    }
    if (request->affinity != nullptr && !request->establishingAffinity && request->affinity->path != path)
        return 0;
    if (path != EffectiveCurrent(request) &&
        (request->mustUseCurrent || (volume->policy == MPX_POLICY_NO_REDIRECT && !request->exemptNoRedirect)))
        return 0;
    if (volume->policy == MPX_POLICY_BASIC_FAILOVER && !path->designated && IsReadWrite(request))
        return 0;
    return 1;
}

int32_t MpxConsiderPathForIo(MpxDevice *path, MpPirp *request, int32_t flag)
{
    if (path->slot >= 0 && path->slot < MPX_MAX_PATHS_PER_VOL && (request->donePaths & (1ull << path->slot)))
        return 0; // the request already finished on this path: nothing to mark
    int32_t eligible = path->lower != nullptr && !path->gone && path->slot >= 0 &&
                       path->slot < MPX_MAX_PATHS_PER_VOL && PassesRules(path, request, flag);
    if (!eligible) {
        if (request->markSkipped)
            path->marked = 1;
        return 0;
    }
    if (mpxPlatformHooks.considerPathForIo != nullptr)
        return mpxPlatformHooks.considerPathForIo(path, request) ? 1 : 0;
    return 1;
}

// ---- selection --------------------------------------------------------------------------------

// Adds a penalty; a sum that passes 2^63 is held at the maximum.
static int64_t AddPenalty(int64_t cost, int64_t penalty)
{
    int64_t sum = (int64_t)((uint64_t)cost + (uint64_t)penalty);
    if (cost >= 0 && sum < 0)
        return MPX_COST_MAX;
    return sum;
}

static MpxCostFn ChooseCost(MpPirp *request)
{
    MpxVol *volume = request->volume;
    uint32_t policy = volume->policy;
    uint8_t opcode = request->cdb != nullptr ? request->cdb[0] : 0;
    int32_t balanced = (request->rwMark && request->failedPath == nullptr) ||
                       (request->cdb != nullptr && MpxIsRwOpcode(opcode)) || request->rwOpcode ||
                       request->affinity != nullptr;
    if (balanced) {
        if (policy >= MPX_POLICY_COUNT)
            return MpxCostDefault;
        if (policy == MPX_POLICY_ARRAY_OPT) {
            // The module's own cost takes the request's record as its opaque context.
            return nullptr;
        }
        return policyCosts[policy];
    }
    if (request->rwMark && request->failedPath != nullptr)
        return MpxCostAwayFromFailed;
    if (request->sameRetryMark && volume->lam != nullptr && volume->lam->keepAltPosition)
        return MpxCostAltRoundRobin;
    return MpxCostDefault;
}

MpxDevice *MpxSelectPath(MpPirp *request)
{
    MpxVol *volume = request->volume;
    request->selectedPath = nullptr;
    if (request->rwMark && ((mpxNotReadyGate && volume->ready == 1) || volume->holdIo))
        return nullptr;

    MpxCostFn cost = ChooseCost(request);
    LamDescriptor *lam = volume->lam;
    int64_t (*arrayCost)(MpxDevice *, void *) =
        cost == nullptr && lam != nullptr ? lam->arrayPathCost : nullptr;
    if (cost == nullptr && arrayCost == nullptr)
        cost = MpxCostDefault;
    MpxDevice *current = EffectiveCurrent(request);

    MpxDevice *best = nullptr;
    int64_t bestCost = 0;
    for (MpxDevice *path = volume->paths; path != nullptr; path = path->nextInVol) {
        if (!MpxConsiderPathForIo(path, request, 0))
            continue;
        int64_t c = arrayCost != nullptr ? arrayCost(path, request) : cost(path, request);
        if (path->standby)
            c = AddPenalty(c, MPX_PENALTY_STANDBY);
        if (NonOptimized(volume, path))
            c = AddPenalty(c, MPX_PENALTY_NON_OPTIMIZED);
        if (path->deferred)
            c = AddPenalty(c, MPX_PENALTY_DEFERRED);
        if (request->pinCurrent && path != current && request->attempts == 0)
            c = AddPenalty(c, MPX_PENALTY_PINNED);
        if (best == nullptr || c < bestCost) {
            best = path;
            bestCost = c;
        }
    }

    MpxDevice *failed = request->failedPath;
    if (best != nullptr && failed != nullptr && best->controller != failed->controller &&
        (failed->vol == nullptr || failed->vol->failoverMode != MPX_FAILOVER_ALUA) && !request->secondPass)
        request->triedPaths &= request->donePaths; // paths of the failed controller may be tried again
    request->selectedPath = best;
    return best;
}

// ---- accounting -------------------------------------------------------------------------------

static int32_t Blocks(const MpPirp *request)
{
    return (int32_t)request->transferLength >> 9;
}

int64_t MpxIoStart(MpPirp *request, MpxDevice *path, MpxVol *volume)
{
    LARGE_INTEGER tick;
    KeQueryTickCount(&tick);
    request->startTick = tick.QuadPart;
    request->accounting = 1;
    volume->outstanding++;
    path->outstanding++;
    volume->position = path->slot;
    if (request->sameRetryMark && volume->lam != nullptr && volume->lam->keepAltPosition)
        volume->altPosition = path->slot;

    MpxBusPort *bus = path->bus;
    request->bus = bus;
    if (bus != nullptr) {
        ZarvoPlatformLock(&bus->busLock);
        bus->outstanding++;
        bus->outstandingBlocks[request->readMark ? 0 : 1] += Blocks(request);
        ZarvoPlatformUnlock(&bus->busLock);
    }
    request->pathStartTime = 0;
    if (request->startTime != 0 || mpxGlobals.latencyMonitoring)
        request->pathStartTime = KeQueryPerformanceCounter(nullptr).QuadPart;
    return request->pathStartTime;
}

// 0 read, 1 write, 2 standard INQUIRY, 3 anything else.
static uint32_t IoClass(MpPirp *request)
{
    return request->ioClass == MPX_IO_CLASS_UNSET ? MpxPmiIoClass(request) : request->ioClass;
}

uint32_t MpxLatencyBucket(uint64_t latency)
{
    uint32_t bucket = 0;
    for (uint32_t b = 0; b < MPX_LATENCY_BUCKETS - 1; b++)
        if (mpxLatencyBounds[b] < latency)
            bucket++;
    return bucket;
}

static void AccountLatency(MpPirp *request, MpxDevice *path, int32_t success)
{
    uint32_t ioClass = IoClass(request);
    MpxPathPerfBlock *perf = &path->perf;
    if (!success) {
        if (ioClass <= MPX_IO_CLASS_WRITE)
            perf->failed[ioClass]++;
        return;
    }
    int64_t now = KeQueryPerformanceCounter(nullptr).QuadPart;
    uint64_t latency = now > request->pathStartTime ? (uint64_t)(now - request->pathStartTime) : 0;
    if (latency > perf->maxLatency[ioClass])
        perf->maxLatency[ioClass] = latency;
    if (ioClass > MPX_IO_CLASS_WRITE)
        return;
    uint32_t bucket = MpxLatencyBucket(latency);
    perf->count[ioClass][bucket]++;
    perf->latencySum[ioClass][bucket] += latency;
    perf->blocks[ioClass] += request->transferLength / 512;
    if (perf->minLatency[ioClass] < 0 || (uint64_t)perf->minLatency[ioClass] > latency)
        perf->minLatency[ioClass] = (int64_t)latency;
}

void MpxIoDone(MpPirp *request, MpxDevice *path, MpxVol *volume, int32_t success)
{
    // Each attempt is closed once, whichever of the completion and a new
    // selection sees it first.
    if (!request->accounting)
        return;
    request->accounting = 0;
    if (request->pathStartTime != 0)
        AccountLatency(request, path, success);
    volume->outstanding--;
    path->outstanding--;
    if (success) {
        path->completed++;
        path->blocksCompleted += Blocks(request);
        if (mpxGlobals.latencyMonitoring && request->pathStartTime != 0 && IsReadWrite(request) &&
            mpxPlatformHooks.latencySample != nullptr) {
            int64_t now = KeQueryPerformanceCounter(nullptr).QuadPart;
            mpxPlatformHooks.latencySample(path, volume, now - request->pathStartTime);
        }
    }
    if (path->outstanding == 0 && volume->waiters > 0)
        ZarvoWakeup(volume->control != nullptr ? &volume->control->condition : &volume->waitChannel);

    MpxBusPort *bus = request->bus;
    if (bus != nullptr) {
        ZarvoPlatformLock(&bus->busLock);
        bus->outstanding--;
        bus->outstandingBlocks[request->readMark ? 0 : 1] -= Blocks(request);
        ZarvoPlatformUnlock(&bus->busLock);
        request->bus = nullptr;
    }
}

// ---- policy by name ---------------------------------------------------------------------------

uint32_t MpxSetVolPolicy(MpxVol *volume, uint32_t policy)
{
    if (mpxSetVolPolicyHandler != nullptr)
        return mpxSetVolPolicyHandler(volume, policy);
    if (policy >= MPX_POLICY_COUNT)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
    ZarvoPlatformLock(&volume->volLock);
    uint32_t old = volume->policy;
    volume->policy = policy;
    if (old != policy) {
        char name[MPX_POLICY_NAME_BYTES];
        MpxPolicyText(policy, (int32_t)volume->extensionClass, name, sizeof name);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_SETTING_CHANGE, nullptr,
                     "Volume %s set to Policy %s", volume->idName, name);
    }
    if (mpxPlatformHooks.pathListChanged != nullptr)
        mpxPlatformHooks.pathListChanged(volume);
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    return 0;
}

uint32_t MpxSetLamPolicy(void *block, uint32_t size)
{
    if (block == nullptr || size != sizeof(MpxLamPolicyBlock))
        return OXS_STATUS_BAD_SIZE;
    const auto *request = static_cast<const MpxLamPolicyBlock *>(block);
    char name[MPX_LAM_NAME_LEN + 1] = {};
    memcpy(name, request->lamName, MPX_LAM_NAME_LEN);
    uint32_t matched = 0;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    for (MpxVol *volume = mpxGlobals.volumes; volume != nullptr; volume = volume->next) {
        LamDescriptor *lam = volume->lam;
        if (lam == nullptr || strncmp(lam->lamName, name, MPX_LAM_NAME_LEN) != 0)
            continue;
        matched++;
        if (lam->defaultPolicy != (int32_t)request->policy)
            lam->defaultPolicy = (int32_t)request->policy;
        if (MpxSetVolPolicy(volume, request->policy) != 0) {
            char text[MPX_POLICY_NAME_BYTES];
            MpxPolicyText(request->policy, volume->arrayType, text, sizeof text);
            OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_SETTING_CHANGE, nullptr,
                         "Failed to set Volume %s Policy to %s", volume->idName, text);
        } else if (mpxPlatformHooks.policyChanged != nullptr) {
            mpxPlatformHooks.policyChanged(volume);
        }
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return matched > 0 ? 0 : OXS_STATUS_NO_SUCH_VOLUME;
}
