// The generic extension in process: the base's core under the fake platform
// of its own tests (core_fixture.h), the Windows half initialised as an
// extension driver finds it, OxavGpx installed with its defaults (level 9
// only) and started, and test managers that record what OxavGpx calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../base/core_fixture.h"
#include "../../base/request_fixture.h"

#include "gpx.h"
#include "gpx_internal.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "qv/machine.h"
#include "win_driver.h"

namespace gpxfix
{

using namespace corefix;

// The in-process kernel of a temporary machine with the base's core on the
// fake platform; the stop leaves no pool behind.
class CoreKernel
{
public:
    void Start()
    {
        char tmpl[] = "/tmp/qv-gpx-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        qv::set_machine_dir(dir_);
        ASSERT_EQ(QvkIoInitialize(""), STATUS_SUCCESS);
        ZarvoWinInitBaseLibrary();
        // The extension's own call finds it done; the column is the fake
        // platform's, none of the Windows half's hooks stays.
        zarvoPlatformHooks = ZarvoPlatformHooks{};
        StartCore();
    }
    void Stop()
    {
        ZarvoWinFiniBaseLibrary();
        std::string report;
        EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

// Installs OxavGpx before the core starts configuring devices (registration
// closes then) and starts its levels; the event bits of module "GPX" are all
// on, as "GpxLogMask" would set them.
class GpxEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        kernel_.Start();
        ASSERT_EQ(GpxInstall(), 0);
        ZarvoInitExtensions();
        GpxTemplateLog()->logMask = ~0ull;
    }
    void TearDown() override
    {
        EXPECT_EQ(GpxUnload(), 0);
        kernel_.Stop();
    }

private:
    CoreKernel kernel_;
};

// A manager whose entries count their calls; every entry can be left out.
struct TestManager {
    GpxManagerNode node = {};
    std::vector<GpxDeviceContext *> recognized;
    int opens = 0, closes = 0, dispatches = 0, completions = 0;
    int releaseAnswer = 0;
    bool areaZeroed = false;
    uint32_t lastCommand = 0;

    // The node's room for the manager's settings leads back to the manager.
    static TestManager *Of(GpxManagerNode *node)
    {
        return reinterpret_cast<TestManager *>(node->settings[0]);
    }
    static TestManager *Of(GpxDeviceContext *context) { return Of(context->owner); }

    TestManager(const TestManager &) = delete;
    TestManager &operator=(const TestManager &) = delete;
    explicit TestManager(const char *name, int32_t level = 9, uint32_t pirpArea = 64)
    {
        node.settings[0] = reinterpret_cast<uintptr_t>(this);
        node.apiVersion = GPX_API_VERSION;
        memcpy(node.name, name, strnlen(name, sizeof node.name));
        node.level = level;
        node.deviceAreaSize = 32;
        node.pirpAreaSize = pirpArea;
        node.recognize = [](GpxDeviceContext *context) { current->recognized.push_back(context); };
        node.open = [](GpxDeviceContext *context) { Of(context)->opens++; };
        node.close = [](GpxDeviceContext *context) { Of(context)->closes++; };
        node.release = [](GpxDeviceContext *context) { return Of(context)->releaseAnswer; };
        node.dispatch = [](GpxDeviceContext *context, Pirp *pirp) {
            TestManager *self = Of(context);
            self->dispatches++;
            GpxPirpArea *area = GpxGetPirpArea(pirp);
            static const unsigned char zero[GPX_MANAGER_PIRP_MAX] = {};
            self->areaZeroed = area->context == context && area->completion == nullptr &&
                               memcmp(area->manager, zero, sizeof zero) == 0;
            area->completion = [](Pirp *done) {
                Of(GpxGetPirpArea(done)->context)->completions++;
                return 1;
            };
            GpxDispatchDown(context, pirp, nullptr, 0);
        };
        node.command = [](uint32_t command, void *, uint32_t) {
            current->lastCommand = command;
            return OxsStatus(0x1234);
        };
    }
    // An open and a close as a manager makes them outside a callout, under
    // the instance semaphore.
    bool Open(GpxDeviceContext *context)
    {
        GpxGetManagerSema(&node);
        void *area = GpxDeviceOpen(context, &node);
        GpxPutManagerSema(&node);
        return area != nullptr;
    }
    void Close(GpxDeviceContext *context)
    {
        GpxGetManagerSema(&node);
        GpxDeviceClose(context);
        GpxPutManagerSema(&node);
    }
    // The manager whose recognise and command entries run (they carry no
    // node of their own).
    static inline TestManager *current = nullptr;
};

// The device context of the column's GPX device at level 9.
inline GpxDeviceContext *ContextOf(Column &column)
{
    for (ZarvoDev *dev = column.id->bottom; dev; dev = dev->upper)
        if (dev->descriptor && dev->descriptor->level == 9 && strcmp(dev->descriptor->name, "GPX") == 0)
            return static_cast<GpxDeviceContext *>(dev->ownerContext);
    return nullptr;
}

} // namespace gpxfix
