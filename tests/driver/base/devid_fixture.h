// Device-id states on the fake platform of core_fixture.h: identities,
// platform records by user device number, a platform that builds and removes
// the bottom device of "oxav" identities, and map hooks that log their calls.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "devid.h"

namespace devidfix
{

using namespace corefix;

inline OxsDevIdUnion MakeId(const char *owner, uint32_t kind, uint64_t value)
{
    OxsDevIdUnion id{};
    strncpy(id.owner, owner, sizeof id.owner - 1);
    id.version = 1;
    id.kind = kind;
    memcpy(id.value, &value, sizeof value);
    return id;
}

struct Platform {
    // Records by user device number (the fake record's key is its number).
    std::map<uint32_t, FakeWinDev *> records;
    std::vector<std::string> calls;
    OxsStatus failTop = 0, failBottom = 0;
    int refuseRemove = 0;
    int creations = 0, removals = 0;
    // Checked by the hooks: the user device's I/O is held on that side.
    bool sawTopSuspended = true, sawBottomHeld = true;
};
inline Platform platform;

inline int32_t UserDevOpen(uint32_t userDev)
{
    return platform.records.count(userDev) ? 0 : 1;
}
inline void UserDevClose(uint32_t) {}
inline ZarvoWinZarvoDev *UserDevToWinDev(uint32_t userDev)
{
    auto it = platform.records.find(userDev);
    return it == platform.records.end() ? nullptr : reinterpret_cast<ZarvoWinZarvoDev *>(it->second);
}

inline std::string Call(const char *what, ZarvoDevState *ds)
{
    return std::string(what) + ":" + std::to_string(ds->userDev);
}
inline OxsStatus MapTop(OxsDeviceIdState *, ZarvoDevState *ds)
{
    platform.sawTopSuspended = platform.sawTopSuspended && ds->suspendedAtTop;
    platform.calls.push_back(Call("mapTop", ds));
    return platform.failTop;
}
inline OxsStatus UnmapTop(OxsDeviceIdState *, ZarvoDevState *ds)
{
    platform.sawTopSuspended = platform.sawTopSuspended && ds->suspendedAtTop;
    platform.calls.push_back(Call("unmapTop", ds));
    return 0;
}
inline OxsStatus MapBottom(OxsDeviceIdState *, ZarvoDevState *ds)
{
    platform.sawBottomHeld = platform.sawBottomHeld && ds->holdBottom;
    platform.calls.push_back(Call("mapBottom", ds));
    return platform.failBottom;
}
inline OxsStatus UnmapBottom(OxsDeviceIdState *, ZarvoDevState *ds)
{
    platform.sawBottomHeld = platform.sawBottomHeld && ds->holdBottom;
    platform.calls.push_back(Call("unmapBottom", ds));
    return 0;
}

inline ZarvoDev *CreatePlatformDevice(OxsDeviceIdState *state)
{
    platform.creations++;
    ZarvoDev *dev = ZarvoCreateDeviceX(state, nullptr, nullptr, 0);
    return ZarvoExportDevice(dev);
}
inline int32_t RemovePlatformDevice(OxsDeviceIdState *state)
{
    if (platform.refuseRemove)
        return 1;
    platform.removals++;
    ZarvoDev *bottom = state->bottom;
    if (ZarvoUnexportDevice(bottom))
        return 1;
    ZarvoDestroyDevice(bottom);
    return 0;
}

// Installs the hooks above on the fake platform.
inline void InstallDevIdPlatform()
{
    ZarvoPlatformHooks &h = zarvoPlatformHooks;
    h.userDevOpen = UserDevOpen;
    h.userDevClose = UserDevClose;
    h.userDevToWinDev = UserDevToWinDev;
    h.mapAtTop = MapTop;
    h.unmapAtTop = UnmapTop;
    h.mapAtBottom = MapBottom;
    h.unmapAtBottom = UnmapBottom;
    h.createPlatformDevice = CreatePlatformDevice;
    h.removePlatformDevice = RemovePlatformDevice;
}

inline void ResetPlatform()
{
    platform.calls.clear();
    platform.failTop = platform.failBottom = 0;
    platform.refuseRemove = 0;
    platform.creations = platform.removals = 0;
    platform.sawTopSuspended = platform.sawBottomHeld = true;
}

// Device-id tests on the fake platform: every test starts with the platform
// reset and must leave no device-id state and no pool block behind.
class DevIdPlatformTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        StartCore();
        InstallDevIdPlatform();
    }
    void SetUp() override
    {
        ResetPlatform();
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        EXPECT_EQ(oxsDeviceIdList, nullptr);
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

// A platform record of one user device number, with its device state open.
struct UserDevice {
    FakeWinDev win;
    ZarvoDevState *ds;
    explicit UserDevice(uint32_t number) : win{number, number}
    {
        platform.records[number] = &win;
        ds = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&win));
    }
    ~UserDevice()
    {
        ZarvoDevStateClose(ds);
        platform.records.erase(win.userDev);
        ZarvoDevStateClose(ds); // the tree's reference: the state goes
    }
    UserDevice(const UserDevice &) = delete;
    UserDevice &operator=(const UserDevice &) = delete;
};

// Polls cond until it holds or five seconds have passed.
template <typename Cond> bool Eventually(Cond cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

inline int32_t RefCount(OxsDeviceIdState *state)
{
    ZarvoGetSema(&zarvoDevTreeSema);
    int32_t count = state->refCount;
    ZarvoPutSema(&zarvoDevTreeSema);
    return count;
}

} // namespace devidfix
