// The control-device wrapper's own checks, made before anything is sent: a
// set-up object, refused arguments, and a close that leaves foreign objects
// alone.
#include "pn/base_ctl.h"

#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace base_ctl_test
{

namespace
{

// Open leaves the marker to its caller, and BaseCtlClose acts only on an object that carries it.
// The object is returned by value, so the test that receives it must close it.
BaseCtlHandle Prepared()
{
    BaseCtlHandle handle;
    memset(&handle, 0, sizeof handle);
    // Starting at 1 shows that Open itself writes the 0.
    uint32_t status = 1;
    EXPECT_EQ(BaseCtlOpen(&handle, &status), 0);
    EXPECT_EQ(status, 0u);
    handle.marker = BASE_CTL_MARKER;
    return handle;
}

TEST(BaseCtl, OpenNamesTheBaseControlDeviceWithoutOpeningIt)
{
    BaseCtlHandle handle = Prepared();
    EXPECT_STREQ(handle.path, "\\\\.\\Zarvo2");
    EXPECT_EQ(handle.device, INVALID_HANDLE_VALUE);
    BaseCtlClose(&handle);
    EXPECT_EQ(handle.path, nullptr);
    EXPECT_EQ(handle.marker, 0u);
}

TEST(BaseCtl, RefusedArgumentsSendNothing)
{
    BaseCtlHandle handle = Prepared();
    const std::string longest(31, 'm');
    const std::string tooLong(32, 'm');
    struct Case {
        const char *what;
        BaseCtlHandle *handle;
        const char *module;
        int result;
    };
    // Each case must be refused before the device is opened, with or without a status pointer.
    const Case cases[] = {
        {"no handle object", nullptr, "oxav", 1},
        {"no module name", &handle, nullptr, 1},
        {"a name of 32 characters", &handle, tooLong.c_str(), 1},
    };
    for (const Case &c : cases) {
        uint32_t status = 0;
        EXPECT_EQ(BaseCtlIocmd(c.handle, c.module, 1, nullptr, 0, &status), c.result) << c.what;
        EXPECT_EQ(status, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG)) << c.what;
        EXPECT_EQ(BaseCtlIocmd(c.handle, c.module, 1, nullptr, 0, nullptr), c.result) << c.what;
        EXPECT_EQ(handle.device, INVALID_HANDLE_VALUE) << c.what << ": the device was opened";
    }
    // Ties the literal lengths to the module field: 31 characters plus the null fill it, so the
    // 32-character name above is the shortest that must be refused.
    EXPECT_EQ(longest.size(), IOCMD_MODULE_NAME_BYTES - 1u);
    BaseCtlClose(&handle);
}

TEST(BaseCtl, CloseLeavesAnObjectWithoutTheMarkerAlone)
{
    BaseCtlHandle handle = Prepared();
    handle.marker = 0;
    BaseCtlClose(&handle);
    EXPECT_NE(handle.path, nullptr);
    // With the marker restored, the same object closes normally, so the earlier refusal left it
    // intact and its path is released.
    handle.marker = BASE_CTL_MARKER;
    BaseCtlClose(&handle);
    EXPECT_EQ(handle.path, nullptr);
}

} // namespace

} // namespace base_ctl_test
