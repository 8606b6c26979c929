// An INF's DefaultUninstall run by the machine's rundll32 (setupapi's
// InstallHinfSection): its DelFiles, DelReg and DelService.
#include "../sim/run_simctl.h"

#include "qv/registry.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

namespace fs = std::filesystem;

const std::string kCcs = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

// The machine is created but driven only through simctl: its drive and registry are seeded from
// the host, rundll32 runs inside it, and the results are read from the host again.
TEST(InstallHinfSection, DefaultUninstallDeletesFilesValuesAndTheService)
{
    QV_REQUIRE_ROOT("rundll32 runs as the machine's administrator");
    TempDir tmp;
    std::string dir = tmp.path + "/m";
    SimctlRun created = run_simctl({"machine", "create", dir, "--no-fabric", "--no-product"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    fs::create_directories(dir + "/fs/C/pkg");
    // A DelReg line without a value name takes the whole key, subkeys included, while one with a
    // name takes only that value. QvOld and QvKept stand for the two cases. Directory 12 makes
    // old.sys mean the file in System32\drivers written below.
    std::ofstream(dir + "/fs/C/pkg/old.inf", std::ios::binary)
        << "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=System\r\n"
           "[DefaultUninstall]\r\nDelFiles=Old_Files\r\nDelReg=Old_Reg\r\n"
           "[DefaultUninstall.Services]\r\nDelService=QvOld,0x200\r\n"
           "[Old_Files]\r\nold.sys\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n"
           "[Old_Reg]\r\nHKLM,SOFTWARE\\QvOld\r\nHKLM,SOFTWARE\\QvKept,Gone\r\n";
    std::ofstream(dir + "/fs/C/Windows/System32/drivers/old.sys") << "image";
    {
        // The block ends the handle's life before the run. Another process is about to use this
        // registry, so the values are flushed to the machine's directory first.
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword("\\REGISTRY\\MACHINE\\SOFTWARE\\QvOld\\Sub", "x", 1), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword("\\REGISTRY\\MACHINE\\SOFTWARE\\QvKept", "Gone", 1), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword("\\REGISTRY\\MACHINE\\SOFTWARE\\QvKept", "Stays", 1), qv::reg::Status::ok);
        // Writing a value below the service creates its key, which is all DelService needs to find
        // here. The subkey also shows that the deletion goes all the way down.
        ASSERT_EQ(r->set_dword(kCcs + "\\Services\\QvOld\\Parameters", "x", 1), qv::reg::Status::ok);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }
    // After the entry point come the section to run, the mode number and the INF's path, as
    // InstallHinfSection takes them in its command line.
    SimctlRun run = run_simctl({"run", dir, "--", "rundll32.exe", "setupapi,InstallHinfSection",
                                "DefaultUninstall", "128", "C:\\pkg\\old.inf"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // simctl's own exit code is checked above; this looks for the code it reports for the program
    // it ran.
    EXPECT_NE(run.err.find("exit code 0"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir + "/fs/C/Windows/System32/drivers/old.sys"));
    std::shared_ptr<qv::reg::Registry> r;
    // Opened anew after the run, so that the checks see what rundll32 left and not the state
    // seeded before.
    ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
    qv::reg::Key k;
    uint32_t n = 0;
    EXPECT_EQ(r->open_key("\\REGISTRY\\MACHINE\\SOFTWARE\\QvOld", k), qv::reg::Status::not_found);
    EXPECT_EQ(r->get_dword("\\REGISTRY\\MACHINE\\SOFTWARE\\QvKept", "Gone", n), qv::reg::Status::not_found);
    // The neighbour of the deleted value, which shows that the key was not taken as a whole.
    EXPECT_EQ(r->get_dword("\\REGISTRY\\MACHINE\\SOFTWARE\\QvKept", "Stays", n), qv::reg::Status::ok);
    EXPECT_EQ(r->open_key(kCcs + "\\Services\\QvOld", k), qv::reg::Status::not_found);

    // A section the INF does not have fails and changes nothing.
    SimctlRun missing = run_simctl({"run", dir, "--", "rundll32.exe", "setupapi,InstallHinfSection",
                                    "Nowhere", "128", "C:\\pkg\\old.inf"});
    EXPECT_NE(missing.exit_code, 0);
}

} // namespace
