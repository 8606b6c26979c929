// The driver handle and the two command ioctls over a scripted control
// device.
#include "fake_dsm.h"

#include "oxav_mpapi/dsm_access.h"

#include "qvwin/windows.h"

#include <cstring>

namespace dsm_handle_test
{

namespace
{

TEST(DsmHandle, OpensOnFirstUseAndRefusesABadMarker)
{
    // DsmOpen fills in the path and the marker but opens nothing, so opened() is still empty after
    // it. The first command opens the device and the second reuses that handle, which leaves one
    // open for two commands.
    fakedsm::FakeDsm dsm;
    dsm.iocmd = [](const std::string &, uint32_t, void *, int32_t) -> uint32_t { return 0; };
    DsmHandle h;
    uint32_t status = 1;
    ASSERT_EQ(DsmOpen(&h, &status), 0);
    EXPECT_STREQ(h.devicePath, "\\\\.\\OxavDsm");
    EXPECT_EQ(strlen(h.devicePath) + 1, 12u);
    EXPECT_EQ(h.fileHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(h.marker, 0x4F4B0004u);
    EXPECT_TRUE(dsm.opened().empty());
    EXPECT_EQ(DsmExtensionCommand(&h, "Mpx", 1, nullptr, 0, &status), 0);
    EXPECT_EQ(DsmExtensionCommand(&h, "Mpx", 2, nullptr, 0, &status), 0);
    EXPECT_EQ(dsm.opened().size(), 1u);
    EXPECT_EQ(DsmClose(&h, nullptr, &status), 0);
    EXPECT_EQ(h.fileHandle, INVALID_HANDLE_VALUE);

    // The copy differs from a good handle in its marker alone, so both refusals come from the
    // marker check. Neither reaches the driver: sent() still holds just the two earlier commands.
    DsmHandle bad = h;
    bad.marker = 0x4F4B0005u;
    EXPECT_EQ(DsmClose(&bad, nullptr, &status), -2);
    EXPECT_EQ(status, 0x0EBAD007u);
    EXPECT_EQ(MpapiDriverTransport(&bad, "Mpx", 1, nullptr, 0, &status), -2);
    EXPECT_EQ(status, 0x0EBAD007u);
    EXPECT_EQ(MpapiDriverTransport(nullptr, "Mpx", 1, nullptr, 0, &status), -2);
    EXPECT_EQ(status, 0x0EBAD001u);
    EXPECT_EQ(dsm.sent().size(), 2u);
}

TEST(DsmHandle, ADriverStatusIsMinusThreeAndAnAbsentDeviceMinusOne)
{
    fakedsm::FakeDsm dsm;
    dsm.iocmd = [](const std::string &, uint32_t command, void *, int32_t) -> uint32_t {
        return command == 7 ? OXS_STATUS_NO_SUCH_VOLUME : 0;
    };
    DsmHandle h;
    uint32_t status = 0;
    DsmOpen(&h, &status);
    EXPECT_EQ(DsmExtensionCommand(&h, "Mpx", 7, nullptr, 0, &status), -3);
    EXPECT_EQ(status, OXS_STATUS_NO_SUCH_VOLUME);
    DsmClose(&h, nullptr, &status);

    // The fake now refuses the open. DsmOpen does not notice, because the device is first touched
    // by the command, and that is where -1 and the Win32 error appear.
    dsm.present = false;
    DsmOpen(&h, &status);
    EXPECT_EQ(DsmExtensionCommand(&h, "Mpx", 1, nullptr, 0, &status), -1);
    EXPECT_EQ(status, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    // The handle stays usable: the next command opens the device again.
    dsm.present = true;
    EXPECT_EQ(DsmExtensionCommand(&h, "Mpx", 1, nullptr, 0, &status), 0);
    DsmClose(&h, nullptr, &status);
}

TEST(DsmHandle, AModuleNameOfThirtyTwoCharactersIsRefusedUnsent)
{
    fakedsm::FakeDsm dsm;
    DsmHandle h;
    uint32_t status = 0;
    DsmOpen(&h, &status);
    std::string longName(32, 'M');
    EXPECT_EQ(DsmExtensionCommand(&h, longName.c_str(), 1, nullptr, 0, &status), -2);
    EXPECT_EQ(status, 0x0EBAD001u);
    // A null handle or module name returns 1 here, while MpapiDriverTransport answers a null
    // handle with -2. Callers that test for negative results must not miss the 1.
    EXPECT_EQ(DsmExtensionCommand(nullptr, "Mpx", 1, nullptr, 0, &status), 1);
    EXPECT_EQ(DsmExtensionCommand(&h, nullptr, 1, nullptr, 0, &status), 1);
    // The fake records a command before it answers, so an empty list proves that all three calls
    // stopped inside the library.
    EXPECT_TRUE(dsm.sent().empty());
    DsmClose(&h, nullptr, &status);
}

} // namespace
} // namespace dsm_handle_test
