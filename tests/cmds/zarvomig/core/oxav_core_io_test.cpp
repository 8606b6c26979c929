// Device controls, storage queries, native disk access and the debugger
// trace without a machine's drivers: argument checks, and where the trace
// goes.
#include "oxav_core.h"

#include "oxav_mpapi/mpapi_status.h"
#include "qv/machine.h"
#include "qvwin/ntddvol.h"
#include "qvwin/windows.h"
#include "qv/storport/ioctl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace oxav_core_io_test
{

namespace
{

// Calls the wrappers with one thing missing at a time and expects a status plus an error code,
// then follows the trace into a file. The refusal test opens no connection, so the codes can come
// only from checks made up front. The trace test redirects the machine directory, and its steps
// depend on order because the first trace fixes the switch.
TEST(CoreIo, MissingArgumentsAreRefusedBeforeAnythingIsSent)
{
    OxsDevIdUnion id = {};
    STORAGE_PROPERTY_QUERY query = {};
    uint8_t out[8];
    struct Case {
        const OxsDevIdUnion *identity;
        const void *query;
        void *output;
        uint32_t size;
    } cases[] = {
        {nullptr, &query, out, sizeof out},
        {&id, nullptr, out, sizeof out},
        {&id, &query, nullptr, sizeof out},
        {&id, &query, out, 0},
    };
    for (const Case &c : cases) {
        // Starts from 0 for each row, so a code left by the row before can't satisfy the check.
        uint32_t error = 0;
        EXPECT_EQ(platf_OxavCoreStorageQuery(c.identity, c.query, c.output, c.size, &error), -2);
        EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
    }
    uint32_t error = 0;
    STORAGE_ADAPTER_DESCRIPTOR *descriptor = nullptr;
    EXPECT_EQ(platf_OxavCoreGetAdapterDescriptor(nullptr, &descriptor, &error), -2);
    EXPECT_EQ(platf_OxavCoreGetAdapterDescriptor(&id, nullptr, &error), -2);
    // 7 is a marker: a refused call must leave the caller's output as it was.
    uint32_t state = 7;
    EXPECT_EQ(platf_OxavCoreFunnelStatus(&id, &state, &error), -2); // no engine connection
    EXPECT_EQ(state, 7u);
    OVERLAPPED overlapped = {};
    EXPECT_EQ(DsmDeviceIoControlOverlapped(nullptr, 0, nullptr, 0, nullptr, 0, &overlapped, &error), -2);
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
    VOLUME_DISK_EXTENTS *extents = nullptr;
    EXPECT_EQ(OxavGetVolumeDiskExtents(nullptr, &extents), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(OxavNtScsiVendorCmdEE(nullptr, 1), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST(CoreIo, TheDebuggerTraceGoesToTheMachinesDebugLogWhenSwitchedOn)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-migcore-dbg-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on the pattern is the real directory name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    qv::set_machine_dir(pattern);
    // The switch is read once, at the first trace of the process.
    setenv("WinCoreDbgPrint", "", 1);
    WinCoreDebugPrint("Enter %s\n", "platf_OxavCoreIsDeviceInUse");
    // Longer than one trace can carry: 2047 of the 3000 characters arrive and no newline is added,
    // so the next message continues on the same line.
    std::string long_text(3000, 'x');
    WinCoreDebugPrint("%s", long_text.c_str());
    unsetenv("WinCoreDbgPrint");
    WinCoreDebugPrint("still on: %d\n", 1);
    std::ifstream in(pattern + "/debug.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Enter platf_OxavCoreIsDeviceInUse\n" + std::string(2047, 'x') + "still on: 1\n");
    // Reset before the directory is deleted, or later tests in this process would use a path that
    // is gone.
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
}

} // namespace

} // namespace oxav_core_io_test
