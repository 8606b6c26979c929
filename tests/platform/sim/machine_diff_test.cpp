// simctl machine diff: keys, values and drive files of two machines, with the
// driver keys compared through the devices that name them.
#include "run_simctl.h"

#include "qv/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

namespace reg = qv::reg;

// Registry calls take this \REGISTRY\MACHINE form while the diff prints the root as HKLM, so the
// expected lines below spell their keys out.
const std::string kCcs = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kClass = kCcs + "\\Control\\Class\\{4D36E97D-E325-11CE-BFC1-08002BE10318}";

class MachineDiff : public testing::Test
{
protected:
    void SetUp() override
    {
        a = tmp.path + "/a";
        b = tmp.path + "/b";
        for (const std::string &dir : {a, b}) {
            // Both get identical arguments, host name included, so nothing differs until a test
            // makes it so; every expected exit code of 0 rests on that.
            SimctlRun run =
                run_simctl({"machine", "create", dir, "--no-fabric", "--no-product", "--host", "SAMEHOST"});
            ASSERT_EQ(run.exit_code, 0) << run.err;
        }
    }
    // Changes B's registry.
    void change(const std::function<void(reg::Registry &)> &edit)
    {
        std::shared_ptr<reg::Registry> r;
        ASSERT_EQ(reg::Registry::open(b, r), reg::Status::ok);
        edit(*r);
        ASSERT_EQ(r->flush(), reg::Status::ok);
    }
    // A goes first and B second, which fixes the signs: + is found only in B, - only in A, and ~
    // reads from A's value to B's.
    SimctlRun diff(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args{"machine", "diff", a, b};
        args.insert(args.end(), more.begin(), more.end());
        return run_simctl(args);
    }
    TempDir tmp;
    std::string a, b;
};

TEST_F(MachineDiff, TwoNewMachinesAreEqual)
{
    SimctlRun run = diff();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
}

TEST_F(MachineDiff, SaysWhatOnlyOneHasAndWhatDiffers)
{
    change([](reg::Registry &r) {
        r.create_key_path(kCcs + "\\Services\\New\\Parameters");
        r.set_dword(kCcs + "\\Services\\New", "Start", 3);
        r.set_string(kCcs + "\\Control\\Session Manager\\Environment", "OS", "Other");
        r.delete_value(kCcs + "\\Control\\Session Manager\\Environment", "TMP");
    });
    std::filesystem::create_directories(b + "/fs/C/Tools");
    {
        std::ofstream(b + "/fs/C/Tools/a.txt") << "text";
    }
    // A copy where the other has a link is a difference, even of the same bytes.
    std::string image = a + "/fs/C/Windows/INF/disk.inf";
    // create_symlink fails on a name that exists, so B's file has to go first. The link leads to
    // A's own file, hence equal bytes when followed.
    std::filesystem::remove(b + "/fs/C/Windows/INF/disk.inf");
    std::filesystem::create_symlink(image, b + "/fs/C/Windows/INF/disk.inf");
    SimctlRun run = diff();
    EXPECT_EQ(run.exit_code, 1);
    const std::string env = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
    // Each line is looked for by itself, so their order is free. A closing newline pins the end of
    // the line: Services\New followed by \Parameters would not match.
    for (const std::string &line : std::vector<std::string>{
             "+ HKLM\\SYSTEM\\CurrentControlSet\\Services\\New\n", "- " + env + ": TMP\n",
             "~ " + env + ": OS: REG_SZ \"Windows_NT\" -> REG_SZ \"Other\"\n", "+ C:\\Tools\n",
             "~ C:\\Windows\\INF\\disk.inf: copy, "})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "in:\n" << run.out;
    // What lies below a key or folder only one side has goes with it.
    EXPECT_EQ(run.out.find("Services\\New\\Parameters"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("a.txt"), std::string::npos) << run.out;

    // The stream is a temporary that closes with this statement, so the file is complete before
    // simctl reads it. The entries cover a # comment, a key, single values as key: name, a folder
    // in other letter case, and d*, which takes in disk.inf.
    std::ofstream(tmp.path + "/ignore") << "# what this test changed\n"
                                        << "HKLM\\SYSTEM\\CurrentControlSet\\Services\\New\n"
                                        << env << ": TMP\n"
                                        << env << ": OS\n"
                                        << "c:\\tools\n"
                                        << "C:\\Windows\\INF\\d*\n";
    SimctlRun ignored = diff({"--ignore", tmp.path + "/ignore"});
    EXPECT_EQ(ignored.exit_code, 0) << ignored.out;
    EXPECT_EQ(ignored.out, "");
}

TEST_F(MachineDiff, ADriverKeyIsComparedThroughItsDeviceWhateverItsNumber)
{
    // A: the device's driver key is 0000; B: an earlier install left 0000 to
    // another device, so the same device's key is 0001.
    auto device = [](reg::Registry &r, const std::string &instance, const std::string &number,
                     const std::string &desc) {
        r.create_key_path(kCcs + "\\Enum\\" + instance);
        // The device names its driver key by class and number; this value is the link between the
        // Enum key and the Class key made below.
        r.set_string(kCcs + "\\Enum\\" + instance, "Driver",
                     "{4D36E97D-E325-11CE-BFC1-08002BE10318}\\" + number);
        r.create_key_path(kClass + "\\" + number);
        r.set_string(kClass + "\\" + number, "DriverDesc", desc);
    };
    {
        std::shared_ptr<reg::Registry> r;
        ASSERT_EQ(reg::Registry::open(a, r), reg::Status::ok);
        device(*r, "Root\\QVTEST\\0000", "0000", "test device");
        ASSERT_EQ(r->flush(), reg::Status::ok);
    }
    // The Driver values now end in 0000 and 0001 and the Class subkeys differ in name, yet they
    // belong to the same device and hold the same description, so no difference may count.
    change([&](reg::Registry &r) { device(r, "Root\\QVTEST\\0000", "0001", "test device"); });
    SimctlRun run = diff();
    EXPECT_EQ(run.exit_code, 0) << run.out;

    change([&](reg::Registry &r) { r.set_string(kClass + "\\0001", "DriverDesc", "other"); });
    run = diff();
    EXPECT_EQ(run.exit_code, 1);
    // The key is shown as @ and the device instance in place of a number, since A has it at 0000
    // and B at 0001.
    EXPECT_NE(run.out.find("~ HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E97D-E325-11CE-BFC1-"
                           "08002BE10318}\\@Root\\QVTEST\\0000: DriverDesc: REG_SZ \"test device\" -> REG_SZ "
                           "\"other\""),
              std::string::npos)
        << run.out;
}

TEST_F(MachineDiff, LeavesOutVolatileKeysAndTheRunFolder)
{
    // An ordinary key present only in B would give a + line, as Services\New does above.
    change([](reg::Registry &r) {
        reg::Key key;
        reg::CreateOptions options;
        options.volatile_key = true;
        r.create_key(kCcs + "\\Control\\Transient", options, key);
    });
    {
        std::ofstream(b + "/run/simhost.log") << "booted\n";
    }
    EXPECT_EQ(diff().exit_code, 0);
}

TEST_F(MachineDiff, RefusesWhatIsNotAMachine)
{
    // This directory exists and holds both machines but is none itself. Differences also exit with
    // 1, so the error text tells the two apart; a missing argument gives 2.
    SimctlRun run = run_simctl({"machine", "diff", a, tmp.path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("is not a machine"), std::string::npos) << run.err;
    EXPECT_EQ(run_simctl({"machine", "diff", a}).exit_code, 2);
}

} // namespace
