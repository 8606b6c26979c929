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

static int32_t AdaptiveCost(const MpxBusPort *bus, int32_t rot, const MpxAdaptiveWeights *weights)
{
    int32_t cost = Mul32(bus->outstandingBlocks[1], weights->writeBlocks);
    cost = Add32(cost, Mul32(rot, weights->rotation));
    cost = Add32(cost, Mul32(bus->outstandingBlocks[0], weights->readBlocks));
    cost = Add32(cost, Mul32(bus->outstanding, weights->outstanding));
    return cost;
}

int64_t MpxCostAdaptive(MpxDevice *path, MpPirp *request)
{
    int32_t rot = SlotDistance(path->slot, request->volume->position, 64);
    return AdaptiveCost(path->bus, rot, &mpxAdaptiveWeights);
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

// The stream counter counts a request once, at its first costing.
static void CountStream(MpPirp *request)
{
    MpxVol *volume = request->volume;
    if (request->streamCounted)
        return;
    request->streamCounted = 1;
    volume->streamCounter++;
    if (volume->streamThreshold == 0 || volume->streamCounter % volume->streamThreshold == 0)
        volume->streamCounter = 0;
}

static int64_t StreamHeldCost(const MpxDevice *path, int32_t position)
{
    return path->slot == position ? 0 : MPX_PENALTY_STANDBY;
}

int64_t MpxCostStreamIo(MpxDevice *path, MpPirp *request)
{
    CountStream(request);
    if (request->volume->streamCounter == 0)
        return MpxCostAdaptive(path, request);
    return StreamHeldCost(path, request->volume->position);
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

// The walks over a volume's paths keep the common case on the straight line.
#define MPX_RARE(x) __builtin_expect(!!(x), 0)

// ---- eligibility ------------------------------------------------------------------------------

static int32_t IsReadWrite(const MpPirp *request)
{
    return request->rwMark || request->rwOpcode;
}

// What the rules of eligibility ask of the request and its volume, read
// once: a selection then reads only the paths while it walks them. Nothing
// a rule reads of the request or the volume changes during a walk (the
// stream cost changes only the stream counter, which no rule reads).
struct Eligibility {
    uint64_t done;     // slots where the request finished: refused, nothing marked
    uint64_t excluded; // done, tried, and every slot when no path may pass
    MpxDevice *only;   // with `restricted`: the one path the request may take (null: none)
    uint32_t owner;    // with `ownerOnly`: the controller the paths must lead to
    uint32_t deadMask; // all ones when dead paths are refused
    uint8_t markSkipped;
    // The rules that most requests do not meet, tested only when one holds.
    uint8_t rareRules;
    uint8_t refuseMarked;      // alive marked paths refused
    uint8_t refuseUnavailable; // ALUA read or write: access state 3 refused
    uint8_t ownerOnly;
    uint8_t restricted;
    uint8_t designatedOnly;
    int32_t (*platformCheck)(MpxDevice *path, MpPirp *request);
};

static void ReadEligibility(MpPirp *request, int32_t flag, Eligibility *e)
{
    MpxVol *volume = request->volume;
    e->done = request->donePaths;
    e->excluded = request->donePaths | request->triedPaths;
    e->owner = volume->owner;
    e->refuseUnavailable = volume->failoverMode == MPX_FAILOVER_ALUA && IsReadWrite(request);
    e->ownerOnly =
        (volume->failoverMode == MPX_FAILOVER_UNKNOWN || volume->failoverMode == MPX_FAILOVER_AP) &&
        !request->secondPass && !request->nonOwnerAllowed;
    if (e->ownerOnly && !volume->ownerKnown)
        e->excluded = ~0ull;
    e->deadMask = flag == 0 && !request->deadPathAllowed ? ~0u : 0u;
    e->refuseMarked = flag == 0 && request->avoidMarked;
    // A path-affinity record in use and the current-path rules each allow
    // one path; both together allow it only when it is the same one.
    e->restricted = 0;
    e->only = nullptr;
    if (request->affinity != nullptr && !request->establishingAffinity) {
        e->restricted = 1;
        e->only = request->affinity->path;
    }
    if (request->mustUseCurrent || (volume->policy == MPX_POLICY_NO_REDIRECT && !request->exemptNoRedirect)) {
        MpxDevice *current = EffectiveCurrent(request);
        if (e->restricted && e->only != current)
            e->excluded = ~0ull;
        e->restricted = 1;
        e->only = current;
    }
    e->designatedOnly = volume->policy == MPX_POLICY_BASIC_FAILOVER && IsReadWrite(request);
    e->rareRules = e->refuseMarked | e->refuseUnavailable | e->ownerOnly | e->restricted | e->designatedOnly;
    e->markSkipped = request->markSkipped != 0;
    e->platformCheck = mpxPlatformHooks.considerPathForIo;
}

// The rules that hold for few requests (marked paths avoided, unavailable
// ALUA paths, the owner's controller only, one allowed path, designated
// paths only): 0 when one of them refuses the path.
static int32_t PassesRareRules(const Eligibility *e, const MpxDevice *path)
{
    if (e->refuseMarked && !path->dead && path->marked)
        return 0;
    if (e->refuseUnavailable && path->accessState == 3)
        return 0;
    if (e->ownerOnly && path->controller != e->owner)
        return 0;
    if (e->restricted && path != e->only)
        return 0;
    if (e->designatedOnly && !path->designated)
        return 0;
    return 1;
}

static void Refused(const Eligibility *e, MpxDevice *path)
{
    uint32_t slot = (uint32_t)path->slot;
    if (slot < MPX_MAX_PATHS_PER_VOL && (e->done & (1ull << slot)))
        return; // the request already finished on this path: nothing to mark
    path->marked = 1;
}

static inline int32_t Consider(const Eligibility *e, MpxDevice *path, MpPirp *request)
{
    uint32_t slot = (uint32_t)path->slot;
    int32_t refused = slot >= MPX_MAX_PATHS_PER_VOL || (e->excluded & (1ull << slot)) ||
                      path->lower == nullptr || (path->gone | (path->dead & e->deadMask)) != 0 ||
                      (MPX_RARE(e->rareRules) && !PassesRareRules(e, path));
    if (refused) {
        if (MPX_RARE(e->markSkipped))
            Refused(e, path);
        return 0;
    }
    if (e->platformCheck != nullptr)
        return e->platformCheck(path, request) ? 1 : 0;
    return 1;
}

int32_t MpxConsiderPathForIo(MpxDevice *path, MpPirp *request, int32_t flag)
{
    Eligibility e;
    ReadEligibility(request, flag, &e);
    return Consider(&e, path, request);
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

// How a walk prices its paths. The adaptive, round-robin and held-stream
// costs read the volume's position and the weights once, before the walk,
// and are computed in place; the others go through their function.
enum PriceKind {
    PRICE_FUNCTION,
    PRICE_ARRAY,
    PRICE_ADAPTIVE,
    PRICE_ROUND_ROBIN,
    PRICE_STREAM_HELD,
};

// One selection's walk over the paths of a volume.
struct SelectWalk {
    MpPirp *request;
    Eligibility eligibility;
    MpxCostFn cost;
    int64_t (*arrayCost)(MpxDevice *path, void *request);
    int32_t position;
    MpxAdaptiveWeights weights;
    uint32_t accessMask; // 0xFF in the ALUA mode, where a non-zero access state is a penalty
    uint32_t pinned;     // a first attempt pinned to its current path
    MpxDevice *current;
};

static int64_t Penalise(const SelectWalk *w, const MpxDevice *path, int64_t c)
{
    if (path->standby)
        c = AddPenalty(c, MPX_PENALTY_STANDBY);
    if (path->accessState & w->accessMask)
        c = AddPenalty(c, MPX_PENALTY_NON_OPTIMIZED);
    if (path->deferred)
        c = AddPenalty(c, MPX_PENALTY_DEFERRED);
    if (w->pinned && path != w->current)
        c = AddPenalty(c, MPX_PENALTY_PINNED);
    return c;
}

// The cost of an eligible path with its penalties. `kind` is a constant
// in every call, so each walk below is compiled for its own cost.
__attribute__((always_inline)) static inline int64_t PathCost(const SelectWalk *w, MpxDevice *path,
                                                              PriceKind kind)
{
    int64_t c;
    switch (kind) {
    case PRICE_ADAPTIVE:
        c = AdaptiveCost(path->bus, SlotDistance(path->slot, w->position, 64), &w->weights);
        break;
    case PRICE_ROUND_ROBIN:
        c = SlotDistance(path->slot, w->position, 63);
        break;
    case PRICE_STREAM_HELD:
        c = StreamHeldCost(path, w->position);
        break;
    case PRICE_ARRAY:
        c = w->arrayCost(path, w->request);
        break;
    default:
        c = w->cost(path, w->request);
        break;
    }
    // Most paths carry no penalty: one test for the four.
    if (MPX_RARE(path->standby | path->deferred | (path->accessState & w->accessMask) | w->pinned))
        c = Penalise(w, path, c);
    return c;
}

// The cheapest path from `first` (eligible) on: the first of equal cost
// wins.
__attribute__((always_inline)) static inline MpxDevice *WalkFrom(SelectWalk *w, MpxDevice *first,
                                                                 PriceKind kind)
{
    MpxDevice *best = first;
    int64_t bestCost = PathCost(w, first, kind);
    for (MpxDevice *path = first->nextInVol; path != nullptr; path = path->nextInVol) {
        if (!Consider(&w->eligibility, path, w->request))
            continue;
        int64_t c = PathCost(w, path, kind);
        if (c < bestCost) {
            best = path;
            bestCost = c;
        }
    }
    return best;
}

static MpxDevice *Walk(SelectWalk *w, MpxDevice *first, PriceKind kind)
{
    switch (kind) {
    case PRICE_ADAPTIVE:
        return WalkFrom(w, first, PRICE_ADAPTIVE);
    case PRICE_ROUND_ROBIN:
        return WalkFrom(w, first, PRICE_ROUND_ROBIN);
    case PRICE_STREAM_HELD:
        return WalkFrom(w, first, PRICE_STREAM_HELD);
    case PRICE_ARRAY:
        return WalkFrom(w, first, PRICE_ARRAY);
    case PRICE_FUNCTION:
        break;
    }
    return WalkFrom(w, first, PRICE_FUNCTION);
}

MpxDevice *MpxSelectPath(MpPirp *request)
{
    MpxVol *volume = request->volume;
    request->selectedPath = nullptr;
    if (request->rwMark && ((mpxNotReadyGate && volume->ready == 1) || volume->holdIo))
        return nullptr;

    SelectWalk w;
    w.request = request;
    ReadEligibility(request, 0, &w.eligibility);
    w.cost = ChooseCost(request);
    w.arrayCost = w.cost == nullptr && volume->lam != nullptr ? volume->lam->arrayPathCost : nullptr;
    if (w.cost == nullptr && w.arrayCost == nullptr)
        w.cost = MpxCostDefault;
    w.accessMask = volume->failoverMode == MPX_FAILOVER_ALUA ? 0xFF : 0;
    w.pinned = request->pinCurrent && request->attempts == 0;
    w.current = EffectiveCurrent(request);

    MpxDevice *first = volume->paths;
    while (first != nullptr && !Consider(&w.eligibility, first, request))
        first = first->nextInVol;
    MpxDevice *best = nullptr;
    if (first != nullptr) {
        PriceKind kind = PRICE_FUNCTION;
        if (w.arrayCost != nullptr) {
            kind = PRICE_ARRAY;
        } else if (w.cost == MpxCostStreamIo) {
            // The stream cost counts the request at its first costing, which
            // is now; the counter then holds for the rest of the walk.
            CountStream(request);
            kind = volume->streamCounter == 0 ? PRICE_ADAPTIVE : PRICE_STREAM_HELD;
        } else if (w.cost == MpxCostAdaptive) {
            kind = PRICE_ADAPTIVE;
        } else if (w.cost == MpxCostRoundRobin) {
            kind = PRICE_ROUND_ROBIN;
        }
        w.position = volume->position;
        w.weights = mpxAdaptiveWeights;
        best = Walk(&w, first, kind);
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
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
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
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return matched > 0 ? 0 : OXS_STATUS_NO_SUCH_VOLUME;
}
