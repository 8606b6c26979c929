// The log settings a flapped machine boots with.
#include "qvflap/machine_setup.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace machine_setup_test
{
namespace
{

// Sets the driver's log values in an empty machine directory, then checks them both through
// logs_path_events() and by reading the registry directly.
TEST(MachineSetup, TheDriverLogsItsPathEventsAtDebugLevel)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qvflap-setup-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        // The mask has not been written yet, and a value that cannot be read counts as not
        // logging.
        EXPECT_FALSE(qvflap::logs_path_events(*r));
        ASSERT_TRUE(qvflap::log_path_events(*r));
        EXPECT_TRUE(qvflap::logs_path_events(*r));
        const std::string key =
            "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavMpx\\Parameters";
        uint32_t level = 0, mask = 0;
        EXPECT_EQ(r->get_dword(key, "MaximumLogLevel", level), qv::reg::Status::ok);
        EXPECT_EQ(level, 4u);
        EXPECT_EQ(r->get_dword(key, "SbLogMaskLow", mask), qv::reg::Status::ok);
        // Bit 0x1 is the one logs_path_events() tests; the other bits of the mask are not checked
        // here.
        EXPECT_EQ(mask & 0x1, 0x1u) << "path and volume state events";
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace machine_setup_test
