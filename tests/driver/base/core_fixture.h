// The core with a fake platform and a test extension per level, for the
// in-process tests of devices, extensions and the dispatch chain.
//
// The fake platform: device records are FakeWinDev (a tree key and a user
// device number); exported devices are accepted; the bottom hook succeeds
// every request and completes an asynchronous one inline, from a completer
// thread at DISPATCH_LEVEL, or holds it until the test releases it; top
// completions are counted. The test extension of level L claims an offered
// device when bit L of Fake::claimMask is set, by creating its own device on
// top and exporting it; its dispatch entry stamps its private area and passes
// the pirp down, its completion routine checks the stamp and lets the
// completion continue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "nt/qvk.h"

#include "daemon.h"
#include "devid_state.h"
#include "dispatch.h"
#include "extension.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "suspend.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

namespace corefix
{

// A device state's counter summed over its thread slots, under its lock.
inline int32_t StateCount(ZarvoDevState *ds, int32_t ZarvoDevStateSlot::*counter)
{
    ZarvoPlatformLock(&ds->lock);
    int32_t sum = ZarvoDevStateCount(ds, counter);
    ZarvoPlatformUnlock(&ds->lock);
    return sum;
}

// A base device's counter summed over its shares, under its id state's lock.
inline int32_t DevCount(ZarvoDev *dev, int32_t ZarvoDevShare::*counter)
{
    ZarvoPlatformLock(&dev->idState->lock);
    int32_t sum = ZarvoDevCount(dev, counter);
    ZarvoPlatformUnlock(&dev->idState->lock);
    return sum;
}

struct FakeWinDev {
    uint32_t key;
    uint32_t userDev;
};

// Inline: completes in the bottom call; Completer: queued for the completer
// thread; Mixed: every other request inline; Hold: kept until ReleaseHeld.
enum class BottomMode { Inline, Completer, Mixed, Hold };

struct Trace {
    std::mutex lock;
    std::vector<std::string> events;
    bool enabled = false;
    void Add(const std::string &event)
    {
        if (!enabled)
            return;
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
};

// Nesting of the test extension's routines on the current thread.
inline thread_local int tlDispatchDepth = 0;
inline thread_local int tlCompletionDepth = 0;
// Set by a test around a synchronous request that travels without a pirp.
inline thread_local bool tlSyncRequest = false;

struct Fake {
    uint32_t claimMask = 0;
    int32_t exportAccept = 1;
    std::atomic<int> exports{0};
    std::atomic<int> unexports{0};
    // A nonzero level makes that level's unrecognize entry refuse.
    int refuseUnrecognizeLevel = -1;
    // Level whose completion routine keeps the pirp (returns 0) once.
    int keepLevel = -1;
    std::atomic<Pirp *> kept{nullptr};

    BottomMode mode = BottomMode::Inline;
    std::atomic<int> bottomCalls{0};
    std::atomic<int> completions{0};
    std::atomic<int> maxDepthAtBottom{0};
    std::atomic<int> maxDepthAtCompletion{0};
    std::atomic<int> maxDepthInCompletion{0};
    std::atomic<int> maxCached{0};
    std::atomic<uint32_t> lastFailStatus{0};
    std::function<void(IRP *)> onComplete;

    // Held (Hold mode) and queued (Completer mode) bottom requests.
    std::mutex heldLock;
    std::condition_variable heldCv;
    std::deque<std::pair<ZarvoDevState *, IRP *>> held;
    bool completerStop = false;
    std::thread completer;

    Trace trace;
};
inline Fake fake;

inline void Max(std::atomic<int> &value, int seen)
{
    int current = value.load();
    while (seen > current && !value.compare_exchange_weak(current, seen)) {
    }
}

// ---- fake platform hooks -------------------------------------------------------------

inline uint32_t FakeTreeKey(ZarvoWinZarvoDev *winDev)
{
    return reinterpret_cast<FakeWinDev *>(winDev)->key;
}
inline uint32_t FakeUserDev(ZarvoWinZarvoDev *winDev)
{
    return reinterpret_cast<FakeWinDev *>(winDev)->userDev;
}

inline int32_t FakeExport(ZarvoDev *)
{
    fake.exports++;
    return fake.exportAccept;
}

inline ZarvoDev *FakeUnexport(ZarvoDev *)
{
    fake.unexports++;
    return nullptr;
}

inline NTSTATUS FakeFailRequest(IRP *request, OxsStatus status)
{
    fake.lastFailStatus = status;
    request->IoStatus.Status = STATUS_DEVICE_NOT_READY;
    request->IoStatus.Information = 0;
    return STATUS_DEVICE_NOT_READY;
}

inline void FinishBottom(ZarvoDevState *ds, IRP *request)
{
    ZarvoBottomIodone(ZarvoPlatformRequestPirp(request), request, ds);
}

inline void FakeBottom(ZarvoDevState *ds, IRP *request)
{
    fake.bottomCalls++;
    fake.trace.Add("bottom");
    Max(fake.maxDepthAtBottom, tlDispatchDepth + tlCompletionDepth);
    if (NT_SUCCESS(request->IoStatus.Status) || request->IoStatus.Status == STATUS_PENDING)
        request->IoStatus.Status = STATUS_SUCCESS;
    Pirp *pirp = ZarvoPlatformRequestPirp(request);
    // A synchronous request has finished when the bottom returns.
    if (pirp ? pirp->syncSema != nullptr : tlSyncRequest)
        return;
    BottomMode mode = fake.mode;
    if (mode == BottomMode::Mixed)
        mode = (fake.bottomCalls & 1) ? BottomMode::Inline : BottomMode::Completer;
    switch (mode) {
    case BottomMode::Mixed:
    case BottomMode::Inline:
        FinishBottom(ds, request);
        break;
    case BottomMode::Completer:
    case BottomMode::Hold: {
        std::lock_guard<std::mutex> guard(fake.heldLock);
        fake.held.emplace_back(ds, request);
        fake.heldCv.notify_one();
        break;
    }
    }
}

inline void FakeCompleteTop(ZarvoDevState *ds, IRP *request)
{
    fake.trace.Add("top");
    Max(fake.maxDepthAtCompletion, tlDispatchDepth + tlCompletionDepth);
    Max(fake.maxCached, ZarvoIoStateCached(ds));
    fake.completions++;
    if (fake.onComplete)
        fake.onComplete(request);
}

// Completes the held requests in arrival order; returns how many.
inline int ReleaseHeld()
{
    std::deque<std::pair<ZarvoDevState *, IRP *>> work;
    {
        std::lock_guard<std::mutex> guard(fake.heldLock);
        work.swap(fake.held);
    }
    for (auto &[ds, request] : work)
        FinishBottom(ds, request);
    return (int)work.size();
}

// Completes queued requests from another thread at DISPATCH_LEVEL, as a
// lower driver's completion would.
inline void StartCompleter()
{
    fake.completerStop = false;
    fake.completer = std::thread([] {
        for (;;) {
            std::pair<ZarvoDevState *, IRP *> item;
            {
                std::unique_lock<std::mutex> guard(fake.heldLock);
                fake.heldCv.wait(guard, [] { return fake.completerStop || !fake.held.empty(); });
                if (fake.held.empty())
                    return;
                item = fake.held.front();
                fake.held.pop_front();
            }
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            FinishBottom(item.first, item.second);
            KeLowerIrql(old);
        }
    });
}

inline void StopCompleter()
{
    {
        std::lock_guard<std::mutex> guard(fake.heldLock);
        fake.completerStop = true;
        fake.heldCv.notify_all();
    }
    if (fake.completer.joinable())
        fake.completer.join();
}

inline void InstallFakePlatform()
{
    ZarvoPlatformHooks &h = zarvoPlatformHooks;
    h.winDevTreeKey = FakeTreeKey;
    h.winDevUserDev = FakeUserDev;
    h.exportDevice = FakeExport;
    h.unexportDevice = FakeUnexport;
    h.failRequest = FakeFailRequest;
    h.bottomDispatch = FakeBottom;
    h.completeTopRequest = FakeCompleteTop;
    zxPlatformLogHooks.textArgs = ZxLogLineWriter;
}

// ---- the test extensions ---------------------------------------------------------------

inline ExtensionDescriptor descriptors[ZARVO_EXTENSION_LEVELS];

constexpr uint32_t kStamp = 0x5EA10000u;

inline int32_t PrivateSizeOf(int level)
{
    return 8 + 4 * level;
}

inline int32_t TestCompletion(Pirp *pirp)
{
    tlCompletionDepth++;
    Max(fake.maxDepthInCompletion, tlDispatchDepth + tlCompletionDepth);
    uint32_t stamp = *static_cast<uint32_t *>(pirp->top->callerPrivate);
    int level = (int)(stamp & 0xFFFF);
    fake.trace.Add((stamp & 0xFFFF0000u) == kStamp ? "C" + std::to_string(level) : "C?");
    int32_t more = 1;
    if (level == fake.keepLevel) {
        fake.keepLevel = -1;
        fake.kept = pirp;
        more = 0;
    }
    tlCompletionDepth--;
    return more;
}

inline void TestDispatch(ZarvoDev *dev, Pirp *pirp)
{
    tlDispatchDepth++;
    int level = dev->descriptor->level;
    fake.trace.Add("D" + std::to_string(level));
    *static_cast<uint32_t *>(pirp->top->callerPrivate) = kStamp | (uint32_t)level;
    pirp->top->completion = TestCompletion;
    ZarvoDispatchX(dev->lower, pirp, 0);
    tlDispatchDepth--;
}

inline ZarvoDev *TestRecognize(ZarvoDev *lower, int level)
{
    if (!(fake.claimMask & (1u << level)))
        return nullptr;
    ZarvoDev *mine = ZarvoCreateDevice(lower->idState, &descriptors[level]);
    return ZarvoExportDevice(mine);
}

inline ZarvoDev *TestUnrecognize(ZarvoDev *lower, int level)
{
    ZarvoDev *mine = lower->upper;
    if (level == fake.refuseUnrecognizeLevel)
        return mine;
    ZarvoDev *refused = ZarvoUnexportDevice(mine);
    if (refused)
        return refused;
    ZarvoDestroyDevice(mine);
    return nullptr;
}

template <int L> ZarvoDev *RecognizeAt(ZarvoDev *lower)
{
    return TestRecognize(lower, L);
}
template <int L> ZarvoDev *UnrecognizeAt(ZarvoDev *lower)
{
    return TestUnrecognize(lower, L);
}

template <int... L> void FillDescriptors(std::integer_sequence<int, L...>)
{
    ((descriptors[L].recognize = RecognizeAt<L>, descriptors[L].unrecognize = UnrecognizeAt<L>), ...);
}

// Prepares (does not register) the eleven test descriptors "TEXT0" ... "TEXT10".
inline void PrepareDescriptors()
{
    for (int level = 0; level < ZARVO_EXTENSION_LEVELS; level++) {
        ExtensionDescriptor &d = descriptors[level];
        d = ExtensionDescriptor{};
        snprintf(d.name, sizeof d.name, "TEXT%d", level);
        snprintf(d.label, sizeof d.label, "test extension %d", level);
        d.level = level;
        d.dispatch = TestDispatch;
        d.privateSize = PrivateSizeOf(level);
    }
    FillDescriptors(std::make_integer_sequence<int, ZARVO_EXTENSION_LEVELS>());
}

// Installs the fake platform, starts the core with a "ddDeamon", and the
// debug log at level 4 so that Debug lines can be read back.
inline void StartCore()
{
    InstallFakePlatform();
    ZarvoInit();
    zarvoBaseLogSettings.level = ZX_LOG_DEBUG;
    if (!zarvoDispatchDaemon)
        zarvoDispatchDaemon = ZarvoCreateThreadedDaemon("ddDeamon", 1);
}

// The environment of tests that use the eleven test descriptors: the core
// started with all of them registered and the extensions initialised.
class DescriptorsEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        StartCore();
        PrepareDescriptors();
        for (ExtensionDescriptor &d : descriptors)
            ASSERT_EQ(ZarvoRegisterExtension(&d), 0);
        ZarvoInitExtensions();
    }
};

// ---- columns -----------------------------------------------------------------------------

inline OxsDeviceIdState *NewIdState(const char *owner)
{
    auto *id = static_cast<OxsDeviceIdState *>(
        ZarvoPlatformMalloc(sizeof(OxsDeviceIdState), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    strncpy(id->deviceId.owner, owner, sizeof id->deviceId.owner - 1);
    id->deviceId.version = 1;
    OxsInitializeDeviceIdStateLock(id);
    ZarvoInitializeSema(&id->sema, "OxsDeviceIdStateSema", 1);
    ZarvoInitializeSema(&id->disableSema, "OxsDeviceIdStateSemaForDisable", 1);
    ZarvoInitializeCondVar(&id->channel);
    return id;
}

inline void FreeIdState(OxsDeviceIdState *id)
{
    ZarvoPlatformFree(id);
}

// One device identity mapped at top and at bottom of one user device, its
// platform bottom device exported (and so offered to the claiming levels).
struct Column {
    FakeWinDev win;
    ZarvoDevState *ds = nullptr;
    OxsDeviceIdState *id = nullptr;
    ZarvoDev *bottom = nullptr;

    Column(uint32_t key, uint32_t claimMask, bool exportNow = true) : win{key, key}
    {
        id = NewIdState("oxav");
        ds = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&win));
        id->mappedTop = ds;
        id->mappedBottom = ds;
        ds->topIdState = id;
        ds->bottomIdState = id;
        bottom = ZarvoCreateDeviceX(id, nullptr, nullptr, 0);
        fake.claimMask = claimMask;
        if (exportNow)
            ZarvoExportDevice(bottom);
    }
    ~Column()
    {
        if (bottom) {
            ZarvoUnexportDevice(bottom);
            ZarvoDestroyDevice(bottom);
        }
        ds->topIdState = nullptr;
        ds->bottomIdState = nullptr;
        ZarvoDevStateClose(ds); // the open's reference
        ZarvoDevStateClose(ds); // the tree's: the state goes
        FreeIdState(id);
    }
    Column(const Column &) = delete;
    Column &operator=(const Column &) = delete;

    // Levels of the column's devices, bottom first (-1 for the platform's).
    std::vector<int> Levels() const
    {
        std::vector<int> levels;
        for (ZarvoDev *dev = id->bottom; dev; dev = dev->upper)
            levels.push_back(dev->descriptor ? dev->descriptor->level : -1);
        return levels;
    }
};

// Live pool blocks of tag "OxaA".
inline long long LiveOxaA()
{
    for (const QVK_POOL_TAG_USAGE &usage : QvkPoolSnapshot())
        if (usage.Tag == QvkTag("OxaA"))
            return (long long)usage.LiveCount;
    return 0;
}

// Whether the debug log holds `text` since the last clear.
inline bool LogHas(const std::string &text)
{
    return QvkDebugLogText().find(text) != std::string::npos;
}

} // namespace corefix
