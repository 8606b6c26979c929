// qvinstall on a bare booted machine with the base driver's package folder:
// the supported-device lists, the package installed on its root device with
// the co-installer's class filters, the device commands and the package's
// removal.
#include "../../platform/sim/machine_harness.h"

#include "qv/registry.h"
#include "qvinstall_child.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Runs the qvinstall program as a child against a prepared machine and checks three things: its
// exit code, its text and what it left in the registry and the file system. The package folders
// are laid out once per suite, before the machine starts, and the tests of a suite then share that
// machine, so what one test registers or installs is still there for the next. Inside a test the
// commands build on each other too: install comes before the device queries, and uninstall comes
// last. The second suite derives from the first only to get a machine of its own.
const std::string kCcs = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kInf = "C:\\pkg\\OxavBase.inf";

using Output = QvInstallOutput;

class QvInstallMachine : public e2e::SuiteMachine
{
protected:
    // Runs once for each suite, so the derived suite gets its own prepared machine. The `prepare`
    // callback fills the C: drive under dir/fs/C before any test runs a command.
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.create = {"--no-product"}, .prepare = [](const std::string &dir) {
                 std::error_code ec;
                 fs::create_directories(dir + "/fs/C/pkg", ec);
                 for (const char *f : {"OxavBase.inf", "OxavBase.sys", "OxavCoInst30.dll"})
                     fs::copy_file(std::string(OXAVBASE_PACKAGE) + "/" + f, dir + "/fs/C/pkg/" + f,
                                   fs::copy_options::overwrite_existing, ec);
                 fs::create_directories(dir + "/fs/C/empty", ec);
                 // The package with a pseudo bus that may not be disabled, and
                 // one whose hardware id no device has.
                 std::string inf = read_file(std::string(OXAVBASE_PACKAGE) + "/OxavBase.inf");
                 // Each variant is the same INF with the first occurrence of one text exchanged.
                 // `from` has to occur in the INF: otherwise find gives npos and replace throws
                 // std::out_of_range. When the base INF changes its wording, these tuples must
                 // follow.
                 for (const auto &[folder, from, to] :
                      {std::tuple{"strict", "DisableOnPseudoBusIsAllowed,0x00010001,1",
                                  "DisableOnPseudoBusIsAllowed,0x00010001,0"},
                       std::tuple{"lonely", "Root\\Quorvanel", "Root\\QvLonely"},
                       std::tuple{"two", "Root\\Quorvanel", "Root\\QvTwo"}}) {
                     std::string text = inf;
                     text.replace(text.find(from), std::string(from).size(), to);
                     fs::create_directories(dir + "/fs/C/" + folder, ec);
                     for (const char *f : {"OxavBase.sys", "OxavCoInst30.dll"})
                         fs::copy_file(std::string(OXAVBASE_PACKAGE) + "/" + f,
                                       dir + "/fs/C/" + folder + "/" + f,
                                       fs::copy_options::overwrite_existing, ec);
                     // The temporary stream is closed at the end of this statement, so the INF is
                     // complete on disk before the machine starts.
                     std::ofstream(dir + "/fs/C/" + folder + "/OxavBase.inf", std::ios::binary) << text;
                 }
                 return !ec;
             }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("drivers are installed by administrators");
        e2e::SuiteMachine::SetUp();
    }
    static Output qvinstall(const std::vector<std::string> &args) { return run_qvinstall(args, machine_); }
    static std::shared_ptr<qv::reg::Registry> registry()
    {
        // EXPECT is used below because ASSERT returns without a value and does not compile in a
        // function that has a result.
        std::shared_ptr<qv::reg::Registry> r;
        EXPECT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        return r;
    }
    static std::vector<std::string> multi(const std::string &key, const std::string &value)
    {
        std::vector<std::string> out;
        if (registry()->get_multi_string(key, value, out) != qv::reg::Status::ok)
            out = {"<none>"};
        return out;
    }
};

bool has(const Output &o, const std::string &text)
{
    return o.out.find(text) != std::string::npos;
}

TEST_F(QvInstallMachine, SupportedDeviceListsAreRegisteredOnceWithForeignEntriesFirst)
{
    const std::string control = kCcs + "\\Control\\OxaQuorvanel";
    auto r = registry();
    ASSERT_EQ(r->create_key_path(control), qv::reg::Status::ok);
    // An entry that is not built in is put there first, to show that registration appends to an
    // existing list and does not replace it.
    ASSERT_EQ(r->set_multi_string(control, "SupportedDeviceList", {"ACME\\Box\\\\4"}), qv::reg::Status::ok);
    Output first = qvinstall({"registersdl"});
    ASSERT_EQ(first.code, 0) << first.out;
    std::vector<std::string> classic = multi(control, "SupportedDeviceList");
    // The 35 built-in classic entries plus the foreign one, which keeps index 0.
    ASSERT_EQ(classic.size(), 36u);
    EXPECT_EQ(classic[0], "ACME\\Box\\\\4");
    EXPECT_EQ(multi(kCcs + "\\Control\\MPDEV", "MPIOSupportedDeviceList").size(), 34u);
    EXPECT_EQ(qvinstall({"registersdl"}).code, 0);
    // A second registration finds each entry present and leaves the list as it was, with the same
    // order and no duplicates.
    EXPECT_EQ(multi(control, "SupportedDeviceList"), classic);
    Output shown = qvinstall({"displaysdl", "-sdl", "classic"});
    EXPECT_EQ(shown.code, 0);
    EXPECT_TRUE(has(shown, "  Number of devices: 36\n")) << shown.out;
    // No base driver yet: the reload cannot be asked for.
    Output update = qvinstall({"updatesdl"});
    EXPECT_EQ(update.code, 2);
    EXPECT_TRUE(has(update, "Failed to update SDL (0x")) << update.out;
    // The value now becomes a single string instead of a multi-string. Registration has to fail
    // with 2 and leave the text untouched, not convert or overwrite it.
    ASSERT_EQ(r->set_string(control, "SupportedDeviceList", "OXA\\X\\\\5"), qv::reg::Status::ok);
    EXPECT_EQ(qvinstall({"registersdl", "-sdl", "classic"}).code, 2);
    std::string kept;
    EXPECT_EQ(r->get_string(control, "SupportedDeviceList", kept), qv::reg::Status::ok);
    EXPECT_EQ(kept, "OXA\\X\\\\5");
    // The machine outlives this test, so the single-string value must not stay behind for later
    // commands.
    ASSERT_EQ(r->delete_value(control, "SupportedDeviceList"), qv::reg::Status::ok);
}

TEST_F(QvInstallMachine, ThePackageInstallsOnItsRootDeviceAndPlacesTheClassFilters)
{
    // A dry run reports the missing root device and still ends with 0, but must create nothing:
    // the SCSIADAPTER instance key is looked for afterwards and must not open.
    Output dry = qvinstall({"install", "-inf", kInf, "-rootdevice", "default", "-dryrun", "-verbose"});
    EXPECT_EQ(dry.code, 0) << dry.out;
    EXPECT_TRUE(has(dry, "Root device doesn't exist.\n"));
    qv::reg::Key k;
    EXPECT_NE(registry()->open_key(kCcs + "\\Enum\\Root\\SCSIADAPTER\\0000", k), qv::reg::Status::ok);
    // The folder exists but holds no INF, so the pattern matches nothing and the exit code is 9,
    // not a generic failure.
    Output none = qvinstall({"install", "-inf", "C:\\empty\\*.inf"});
    EXPECT_EQ(none.code, 9) << none.out;
    EXPECT_TRUE(has(none, "No matching drivers found.\n"));

    Output install = qvinstall({"install", "-inf", kInf, "-rootdevice", "QUORVANEL", "-verbose"});
    ASSERT_EQ(install.code, 0) << install.out;
    EXPECT_TRUE(has(install, "Creating root device...\n"));
    EXPECT_TRUE(has(install, "Root device has been created successfully.\n"));
    EXPECT_TRUE(has(install, "Command completed successfully.\n"));
    std::string service;
    // The name given with -rootdevice becomes the device's key under Enum\ROOT, and 0000 is its
    // first instance. The Service value shows that the driver was really bound to it.
    EXPECT_EQ(registry()->get_string(kCcs + "\\Enum\\ROOT\\QUORVANEL\\0000", "Service", service),
              qv::reg::Status::ok);
    EXPECT_EQ(service, "OxavBase");
    const std::string classes = kCcs + "\\Control\\Class\\";
    // These are the Windows setup classes for disk drives and, on the next line, SCSI adapters.
    // The driver has to be the first entry of each filter list, not merely present in it.
    EXPECT_EQ(multi(classes + "{4D36E967-E325-11CE-BFC1-08002BE10318}", "LowerFilters")[0], "OxavBase");
    EXPECT_EQ(multi(classes + "{4D36E97B-E325-11CE-BFC1-08002BE10318}", "UpperFilters")[0], "OxavBase");
    // Installing over an existing installation is allowed: the root device is found and reused,
    // and the exit code stays 0.
    Output again = qvinstall({"install", "-inf", kInf, "-rootdevice", "QUORVANEL", "-verbose"});
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_TRUE(has(again, "Root device already exists.\n"));

    Output info = qvinstall({"deviceinfo", "-hwid", "Root\\Quorvanel"});
    EXPECT_EQ(info.code, 0) << info.out;
    EXPECT_TRUE(has(info, "Querying device: Root\\QUORVANEL\\0000.\n")) << info.out;
    EXPECT_TRUE(has(info, "  Device service is \"OxavBase\".\n"));
    EXPECT_TRUE(has(info, "  Upper class filters:\n    \"OxavBase\"\n"));
    EXPECT_TRUE(has(info, "  Device installed driver is \"Oxs Device Bus\"\n"));
    Output driver = qvinstall({"driverinfo", "-inf", kInf});
    EXPECT_EQ(driver.code, 0) << driver.out;
    // Windows publishes third-party packages as oemN.inf. This is the first one on the bare
    // machine, hence number 0, and the same name is checked for removal after the uninstall.
    EXPECT_TRUE(has(driver, "Found OEM INF \"oem0.inf\".\n")) << driver.out;
    EXPECT_TRUE(has(driver, "Driver service \"OxavBase\" is in installed state.\n"));
    EXPECT_TRUE(has(driver, "Hardware Id: \"Root\\Quorvanel\".\n"));

    // Exit code 1 is a success that needs a reboot, so callers must not treat every nonzero code
    // as a failure.
    Output reinstall = qvinstall({"reinstall", "-hwid", "Root\\Quorvanel"});
    EXPECT_EQ(reinstall.code, 1) << reinstall.out;
    EXPECT_TRUE(has(reinstall, "Command completed successfully (Reboot required).\n"));
    EXPECT_EQ(qvinstall({"rescan"}).code, 0);
    // Flag names are compared with their case: DN_STARTED is accepted, while dn_started on the
    // next line is a bad parameter, 3.
    EXPECT_EQ(qvinstall({"rescan", "-devflag", "DN_STARTED"}).code, 0);
    EXPECT_EQ(qvinstall({"rescan", "-devflag", "dn_started"}).code, 3);
    Output wait = qvinstall({"waitnopendinginstall", "-timeout", "0"});
    EXPECT_EQ(wait.code, 0) << wait.out;
    // No matching device gives 9, the same code as no matching driver package.
    Output nomatch = qvinstall({"remove", "-hwid", "Root\\Nothing"});
    EXPECT_EQ(nomatch.code, 9) << nomatch.out;
    EXPECT_TRUE(has(nomatch, "No matching devices found.\n"));

    // This has to come after the device and driver queries, since it takes away the root device
    // and the stored package they look at.
    Output uninstall =
        qvinstall({"uninstall", "-inf", kInf, "-rootdevice", "QUORVANEL", "-clean", "-verbose"});
    // Both 0 and 1 pass, because removal may or may not ask for a reboot.
    EXPECT_LE(uninstall.code, 1) << uninstall.out;
    EXPECT_TRUE(has(uninstall, "Root device has been deleted successfully.\n")) << uninstall.out;
    // The text alone is not trusted: the device key must be gone from the registry, and below, the
    // published INF from the Windows folder.
    EXPECT_NE(registry()->open_key(kCcs + "\\Enum\\ROOT\\QUORVANEL\\0000", k), qv::reg::Status::ok);
    EXPECT_FALSE(fs::exists(machine_ + "/fs/C/Windows/INF/oem0.inf"));
    // Never installed now: limited mode passes over it, normal mode does not.
    EXPECT_EQ(qvinstall({"uninstall", "-inf", kInf, "-limited"}).code, 0);
    EXPECT_EQ(qvinstall({"uninstall", "-inf", kInf}).code, 2);
}

// A machine of its own: the driver reads at its load whether the pseudo bus
// may be disabled, and stays loaded once it was.
class QvInstallStrictBus : public QvInstallMachine
{
};

TEST_F(QvInstallStrictBus, APseudoBusThatMayNotBeDisabledIsPreparedForRemovalFirst)
{
    // No root device is asked for and no device has this hardware id, so there is nothing to
    // install on and the command ends with 8.
    Output lonely = qvinstall({"install", "-inf", "C:\\lonely\\OxavBase.inf"});
    EXPECT_EQ(lonely.code, 8) << lonely.out;
    EXPECT_TRUE(has(lonely, "Command failed: error 8 (Already exist).\n"));
    Output stored = qvinstall({"driverinfo", "-inf", "C:\\lonely\\OxavBase.inf"});
    EXPECT_TRUE(has(stored, "Found OEM INF \"oem")) << stored.out; // the package stays in the store

    ASSERT_EQ(qvinstall({"install", "-inf", "C:\\strict\\OxavBase.inf", "-rootdevice", "QUORVANEL"}).code, 0);
    // The strict INF sets DisableOnPseudoBusIsAllowed to 0, so a direct disable must be refused
    // with exit code 2.
    Output refused = qvinstall({"disable", "-hwid", "Root\\Quorvanel"});
    EXPECT_EQ(refused.code, 2) << refused.out;
    EXPECT_TRUE(has(refused, "OxavWinInstallDisableDevice failed (0xe0000231).\n"));
    // The same disable command succeeds once this one has run, so the order of refusal,
    // preparation and disable is what the test proves.
    Output prepared = qvinstall({"prepareoxsbusremoval"});
    EXPECT_EQ(prepared.code, 0) << prepared.out;
    Output disabled = qvinstall({"disable", "-hwid", "Root\\Quorvanel"});
    EXPECT_EQ(disabled.code, 0) << disabled.out;
    EXPECT_TRUE(has(disabled, "Disabling device: Root\\QUORVANEL\\0000.\n"));
    // Leaves the device enabled again on the machine that the suite's tests share.
    EXPECT_EQ(qvinstall({"enable", "-hwid", "Root\\Quorvanel"}).code, 0);
}

TEST_F(QvInstallStrictBus, OneFailingPackageFailsTheCommandAndTheOthersAreStillInstalled)
{
    // A second package of the folder whose service is marked for deletion.
    std::string inf = read_file(machine_ + "/fs/C/two/OxavBase.inf");
    inf.replace(inf.find("Root\\QvTwo"), 11, "Root\\QvMarked");
    inf.replace(inf.find("AddService=OxavBase"), 19, "AddService=QvMarked");
    std::ofstream(machine_ + "/fs/C/two/Marked.inf", std::ios::binary) << inf;
    auto r = registry();
    // The service key is made by hand before the install, with the DeleteFlag that Windows uses
    // for a service awaiting deletion, so the package that adds QvMarked has to fail.
    ASSERT_EQ(r->set_dword(kCcs + "\\Services\\QvMarked", "Type", 1), qv::reg::Status::ok);
    ASSERT_EQ(r->set_dword(kCcs + "\\Services\\QvMarked", "DeleteFlag", 1), qv::reg::Status::ok);
    // The pattern matches both INFs of the folder, the failing one and the good one, in a single
    // command.
    Output both = qvinstall({"install", "-inf", "C:\\two\\*.inf", "-rootdevice", "TWO"});
    EXPECT_EQ(both.code, 2) << both.out;
    EXPECT_TRUE(has(both, "Service \"QvMarked\" is marked for deletion.\n")) << both.out;
    EXPECT_TRUE(has(both, "Command failed: error 2 (Generic failure).\n"));
    std::string service;
    // The failure decides the exit code but must not end the loop over the packages, so the good
    // one's service is expected on the new root device.
    EXPECT_EQ(r->get_string(kCcs + "\\Enum\\ROOT\\TWO\\0000", "Service", service), qv::reg::Status::ok);
    EXPECT_EQ(service, "OxavBase"); // the other package was installed on its root device
}

} // namespace
