// A two-path volume (path a on SP A, path b on SP B) whose paths have
// devices, probe records and a control record, with the test module
// answering path tests, trespasses and nice-name commands as the test
// scripts them, and a test daemon the jobs run on.
#pragma once

#include <map>

#include "objects_fixture.h"
#include "scripted_path.h"

#include "daemon.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_interpret.h"
#include "mpx_periodic.h"
#include "mpx_request.h"
#include "mpx_services.h"
#include "mpx_trespass.h"

namespace perfix
{

using namespace objfix;

struct ModuleScript {
    std::map<MpxDevice *, MpxPathState> states; // getPathState answers; absent: not usable
    std::map<DsmZarvoDev *, std::vector<uint8_t>> inquiry;
    std::map<DsmZarvoDev *, bool> inquiryFails;
    uint32_t trespassResult = MPX_TRESPASS_DONE;
    std::vector<MpxDevice *> trespassedThrough;
    uint32_t assignResult = MPX_TRESPASS_DONE;
    std::vector<MpxDevice *> assignedThrough;
    MpxNiceNameList niceNames{};
    std::vector<MpxNiceNameEntry> niceEntries;
    std::vector<uint32_t> commands;
};
inline ModuleScript module;

inline int32_t ScriptedPathState(MpxDevice *path, void *record)
{
    auto it = module.states.find(path);
    if (it == module.states.end())
        return 1;
    auto *state = static_cast<MpxPathState *>(record);
    // The module writes its answer words; the core's INQUIRY data stay.
    MpxPathState answer = it->second;
    std::memcpy(answer.inquiry, state->inquiry, sizeof answer.inquiry);
    std::memcpy(answer.standard, state->standard, sizeof answer.standard);
    *state = answer;
    return 0;
}

inline void ScriptedTrespass(MpxDevice *path, uint32_t *result)
{
    module.trespassedThrough.push_back(path);
    *result = module.trespassResult;
}

inline void ScriptedAssign(MpxDevice *path, uint32_t *result)
{
    module.assignedThrough.push_back(path);
    *result = module.assignResult;
}

inline uint32_t ScriptedIocmd(uint32_t command, void *block, uint32_t size)
{
    module.commands.push_back(command);
    if (size != sizeof(MpxNiceNameRequest))
        return 0x8120;
    auto *request = static_cast<MpxNiceNameRequest *>(block);
    *request->answer = module.niceNames;
    request->answer->count = (uint32_t)module.niceEntries.size();
    if (!module.niceEntries.empty()) {
        size_t bytes = module.niceEntries.size() * sizeof(MpxNiceNameEntry);
        request->answer->entries =
            static_cast<MpxNiceNameEntry *>(ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_ZERO, 0));
        std::memcpy(request->answer->entries, module.niceEntries.data(), bytes);
    }
    return 0;
}

// Standard INQUIRY data of a disk without port-group support.
inline std::vector<uint8_t> PlainInquiry()
{
    std::vector<uint8_t> data = DiskInquiry("TST", "ARRAY");
    data[5] = data[6] = data[7] = 0;
    return data;
}

inline int32_t ScriptedInquiry(DsmZarvoDev *device, uint8_t *inquiry, ZarvoSCSIStatus_t *)
{
    if (module.inquiryFails[device])
        return 1;
    auto it = module.inquiry.find(device);
    std::vector<uint8_t> data = it != module.inquiry.end() ? it->second : PlainInquiry();
    std::memcpy(inquiry, data.data(), std::min<size_t>(data.size(), 255));
    return 0;
}

// A good answer of the module: the LUN state with the owner bytes.
inline MpxPathState Answer(uint32_t lunState, uint8_t ctlr = 0, uint8_t def = 0, uint32_t ifopt = 3)
{
    MpxPathState s{};
    s.info.lunState = lunState;
    s.info.controller = ctlr;
    s.info.defaultOwner = def;
    s.ready = 1;
    s.ifopt = ifopt;
    return s;
}

class PeriodicTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        module = ModuleScript{};
        lam->getPathState = ScriptedPathState;
        lam->trespassPath = ScriptedTrespass;
        lam->lamIocmd = ScriptedIocmd;
        // What a module registered after driver entry holds: a dead path is
        // tested by its own rule every 120 s, not on every pass.
        lam->pathTestInterval = 120;
        mpxPlatformHooks.inquiry = ScriptedInquiry;
        savedTunables = mpxTunables;
        a = Add(1, 0, Inq("FRAME1", 1, 0), 1);
        b = Add(2, 1, Inq("FRAME1", 2, 1), 1);
        ASSERT_NE(b, nullptr);
        volume = a->vol;
        std::strcpy(volume->deviceName, "MPIO-DISK-1");
        volume->logMask = 7;
        MpxVolControlOpen(volume);
        Equip(a);
        Equip(b);
        winDaemon = ZarvoCreateThreadedDaemon("MpxWinDaemon", 1);
        swapAll = static_cast<ZarvoRWSema *>(ZarvoPlatformMalloc(sizeof(ZarvoRWSema), ZARVO_MALLOC_ZERO, 0));
        ZarvoRWSemaInit(swapAll, "pRWSemaForSwapAll");
        MpxPeriodicBind(nullptr, winDaemon, swapAll);
    }
    void TearDown() override
    {
        EXPECT_TRUE(Idle());
        MpxPeriodicStop();
        ZarvoDestroyDaemon(winDaemon);
        mpxDispatchHooks.extraPeriodicPass = nullptr;
        ZarvoFreeRWSema(swapAll);
        ZarvoPlatformFree(swapAll);
        mpxTunables = savedTunables;
        for (Equipment &e : equipment) {
            e.path->lower = nullptr;
            ZarvoPlatformFree(e.path->probeRecord);
            e.path->probeRecord = nullptr;
            DsmZarvoDevClearTargets(e.record);
            DsmZarvoDevRelease(e.record);
            IoDeleteDevice(e.device);
        }
        MpxVolControlClose(volume);
        module = ModuleScript{};
        ObjectsTest::TearDown();
    }
    // Gives a path a device record with a device, and a probe record.
    void Equip(MpxDevice *path)
    {
        Equipment e;
        e.path = path;
        e.device = NewPathDevice();
        e.record = DsmZarvoDevOpen(&path->devId);
        DsmZarvoDevSetTargets(e.record, e.device, nullptr);
        path->lower = e.record;
        path->probeRecord = ZarvoPlatformMalloc(sizeof(MpxProbeRecord), ZARVO_MALLOC_ZERO, 0);
        equipment.push_back(e);
    }
    MpxProbeRecord *Probe(MpxDevice *path) { return static_cast<MpxProbeRecord *>(path->probeRecord); }
    // Every queued job of the paths and the volume has finished.
    bool Idle()
    {
        return Eventually([&] {
            return a->busyCount == 0 && b->busyCount == 0 && volume->ownershipWork == 0 &&
                   !Probe(a)->testInProgress && !Probe(b)->testInProgress;
        });
    }
    void Alive(MpxDevice *path)
    {
        ZarvoPlatformLock(&volume->volLock);
        MpxSetPathDead(path, 0);
        ZarvoPlatformUnlock(&volume->volLock);
    }
    struct Equipment {
        MpxDevice *path;
        DEVICE_OBJECT *device;
        DsmZarvoDev *record;
    };
    std::vector<Equipment> equipment;
    MpxDevice *a = nullptr, *b = nullptr;
    MpxVol *volume = nullptr;
    ZarvoDaemon *winDaemon = nullptr;
    ZarvoRWSema *swapAll = nullptr;
    MpxPeriodicTunables savedTunables{};
};

} // namespace perfix
