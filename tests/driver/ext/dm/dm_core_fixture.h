// DM in process: the base's core under its fake platform, OxavGpx at level
// 9 and DM attached as its driver entry attaches it; columns of identities
// the device tree knows, and DM's commands sent as OxavGpx hands them over.
#pragma once

#include "../gpx/gpx_fixture.h"
#include "dm_ids.h"

#include "devid.h"
#include "dm.h"
#include "zarvo_log.h"

namespace dmcore
{

using namespace gpxfix;

inline LogSettings everything = {DM_LOG_DEBUG, 0, ~0ull, 0, 0, 0};

// DM attached to OxavGpx as its driver entry attaches it.
class DmEnv : public GpxEnv
{
public:
    void SetUp() override
    {
        GpxEnv::SetUp();
        ZarvoInitializeLock(&dmDriver.throttleLock, "DmHostThrottleLock", ZARVO_LOCK_CLASS_OBJECT);
        ZxRegisterModuleForLog(
            DM_MODULE_NAME, [](const char *) { return &everything; }, nullptr);
        ASSERT_EQ(GpxAttach(&DmManagerNode, 0), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(GpxDetach(&DmManagerNode, 0), 0);
        ZxUnregisterModuleForLog(DM_MODULE_NAME);
        ZarvoFreeLock(&dmDriver.throttleLock);
        GpxEnv::TearDown();
    }
};

// Once for every test file that includes this header.
inline const auto *dmEnv = ::testing::AddGlobalTestEnvironment(new DmEnv);

// A column of an identity the device tree knows (so that DM finds it by
// id), exported to the claiming levels when made.
struct IdColumn {
    FakeWinDev win;
    ZarvoDevState *ds = nullptr;
    OxsDeviceIdState *id = nullptr;
    ZarvoDev *bottom = nullptr;
    IdColumn(uint32_t key, const OxsDevIdUnion &identity) : win{key, key}
    {
        id = OxsDeviceIdOpen(&identity);
        ds = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&win));
        id->mappedTop = ds;
        id->mappedBottom = ds;
        ds->topIdState = id;
        ds->bottomIdState = id;
        bottom = ZarvoCreateDeviceX(id, nullptr, nullptr, 0);
        fake.claimMask = 0;
        ZarvoExportDevice(bottom);
    }
    ~IdColumn()
    {
        ZarvoUnexportDevice(bottom);
        ZarvoDestroyDevice(bottom);
        id->mappedTop = id->mappedBottom = nullptr;
        ds->topIdState = ds->bottomIdState = nullptr;
        ZarvoDevStateClose(ds);
        ZarvoDevStateClose(ds);
        OxsDeviceIdClose(id);
    }
    IdColumn(const IdColumn &) = delete;
    IdColumn &operator=(const IdColumn &) = delete;
};

// A command as OxavGpx hands it to DM: under the instance semaphore.
template <typename T> inline OxsStatus Command(uint32_t command, T &block)
{
    GpxGetManagerSema(&DmManagerNode);
    OxsStatus status = DmIocmd(command, &block, sizeof block);
    GpxPutManagerSema(&DmManagerNode);
    return status;
}

inline int32_t Held()
{
    GpxGetManagerSema(&DmManagerNode);
    int32_t count = dmDriver.deviceCount;
    GpxPutManagerSema(&DmManagerNode);
    return count;
}

} // namespace dmcore
