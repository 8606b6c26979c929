// The machine's msiexec on a test package (files from the package's cabinet,
// registry values, a service; custom actions of each kind: libraries from
// the Binary table and installed by the package, programs, an error, a
// property; an immediate action that schedules a rollback and a deferred
// one): an installation logs the actions in order with their data and writes
// the product's records, a failing deferred action rolls everything back, a
// cancel, a failure and a restart have their exit codes, a removal leaves the
// machine as it was, and a missing package, a corrupt cabinet or a caller who
// is no administrator changes nothing. On a booted machine a package's
// service is started at its install and stopped and deleted at its removal.
#include "../sim/machine_harness.h"
#include "package_fixture.h"

#include "qv/registry.h"
#include "qvtest/require.h"
#include "qvwin/winsvc.h"

#include <grp.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

// Installs, fails and removes test packages on a simulated machine and judges each run by exit
// code, log, registry and a comparison of the whole machine before and after. The two write
// functions lay out table sources and files, which msibuild turns into a package inside the
// machine's C drive. The tests of a fixture share one machine, so each has to leave it as it found
// it. The usual course is to copy the machine, run msiexec through simctl, check the results and
// then compare with the copy.
const std::string kProduct = "{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}";
// S-1-5-18 is the local system account, under which the records of a per-machine installation are
// kept.
const std::string kUserData =
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18";

// The test package's tables in `dir`/tables, its files in `dir`/files.
void write_package_sources(const std::string &dir)
{
    const std::string t = dir + "/tables";
    using msitest::write_table;
    write_table(t, "Property", "Property\tValue", "s72\tl0", "Property\tProperty",
                {"ProductCode\t" + kProduct, "ProductName\tQV msi test", "ProductVersion\t1.2.3",
                 "Manufacturer\tQV Test", "ProductLanguage\t1033",
                 "UpgradeCode\t{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}"});
    // INSTALLDIR hangs below ProgramFiles64Folder, whose "." adds no folder of its own, so the
    // files land in C:\Program Files\QvMsiTest.
    write_table(t, "Directory", "Directory\tDirectory_Parent\tDefaultDir", "s72\tS72\tl255",
                "Directory\tDirectory",
                {"TARGETDIR\t\tSourceDir", "ProgramFiles64Folder\tTARGETDIR\t.",
                 "INSTALLDIR\tProgramFiles64Folder\tQvMsiTest"});
    write_table(
        t, "Feature", "Feature\tFeature_Parent\tTitle\tDescription\tDisplay\tLevel\tDirectory_\tAttributes",
        "s38\tS38\tL64\tL255\tI2\ti2\tS72\ti2", "Feature\tFeature", {"Main\t\tMain\t\t1\t1\tINSTALLDIR\t0"});
    // The key path names qvsvc.exe, the file that the service's ImagePath is later expected to
    // point at.
    write_table(t, "Component", "Component\tComponentId\tDirectory_\tAttributes\tCondition\tKeyPath",
                "s72\tS38\ts72\ti2\tS255\tS72", "Component\tComponent",
                {"Main\t{9E8D7C6B-5A49-4837-A625-1403F2E1D0C9}\tINSTALLDIR\t0\t\tqvsvc.exe"});
    write_table(t, "FeatureComponents", "Feature_\tComponent_", "s38\ts72",
                "FeatureComponents\tFeature_\tComponent_", {"Main\tMain"});
    write_table(t, "File", "File\tComponent_\tFileName\tFileSize\tVersion\tLanguage\tAttributes\tSequence",
                "s72\ts72\tl255\ti4\tS72\tS20\tI2\ti2", "File\tFile",
                {"qvsvc.exe\tMain\tqvsvc.exe\t6\t\t\t0\t1", "qvca.dll\tMain\tqvca.dll\t6\t\t\t0\t2"});
    // The # means that the cabinet is a stream inside the package, not a file beside it.
    // LastSequence 2 covers both rows of the File table, numbered 1 and 2.
    write_table(t, "Media", "DiskId\tLastSequence\tDiskPrompt\tCabinet\tVolumeLabel\tSource",
                "i2\ti2\tL64\tS255\tS32\tS72", "Media\tDiskId", {"1\t2\t\t#qvtest.cab\t\t"});
    // Root 2 is the local machine. #3 is written as a DWORD of 3, and the bracketed names in the
    // other value are expanded when it is installed.
    write_table(t, "Registry", "Registry\tRoot\tKey\tName\tValue\tComponent_", "s72\ti2\tl255\tL255\tL0\ts72",
                "Registry\tRegistry",
                {"Level\t2\tSOFTWARE\\QvMsiTest\\Settings\tLevel\t#3\tMain",
                 "Name\t2\tSOFTWARE\\QvMsiTest\\Settings\tName\t[ProductName] in [INSTALLDIR]\tMain"});
    write_table(t, "ServiceInstall",
                "ServiceInstall\tName\tDisplayName\tServiceType\tStartType\tErrorControl\tLoadOrderGroup\t"
                "Dependencies\tStartName\tPassword\tArguments\tComponent_\tDescription",
                "s72\ts255\tL255\ti4\ti4\ti4\tS255\tS255\tS255\tS255\tS255\ts72\tL255",
                "ServiceInstall\tServiceInstall",
                {"Svc\tQvMsiSvc\tQV msi test service\t16\t3\t1\t\t\t\t\t\tMain\t"});
    // Event 128 asks for deletion at removal and nothing else. The service is not started here, so
    // an ordinary program can stand as its file.
    write_table(t, "ServiceControl", "ServiceControl\tName\tEvent\tArguments\tWait\tComponent_",
                "s72\tl255\ti2\tL255\tI2\ts72", "ServiceControl\tServiceControl",
                {"SvcCtl\tQvMsiSvc\t128\t\t1\tMain"});
    write_table(t, "Binary", "Name\tData", "s72\tv0", "Binary\tName",
                {"QvCa\tqvtestca.dll", "Exit\texit.exe"});
    // The low bits of Type choose the source and kind: 1 is a library and 2 a program from Binary,
    // 17 and 18 the same from an installed file, 34 a command line in a folder, 50 a program named
    // by a property, 51 sets a property and 19 stops with an error. Added to these, 64 ignores the
    // exit code, 1024 defers the action into the script and 256 makes it a rollback action. So
    // 1281 is 1 + 1024 + 256, 1042 is 18 + 1024 and 66 is 2 + 64.
    write_table(t, "CustomAction", "Action\tType\tSource\tTarget", "s72\ti2\tS72\tS255",
                "CustomAction\tAction",
                {"QvImmediate\t1\tQvCa\tQvImmediate", "QvDeferred\t1025\tQvCa\tQvDeferred",
                 "QvRollback\t1281\tQvCa\tQvRollback", "QvCancel\t1\tQvCa\tQvCancel",
                 "SetExe\t51\tQvExe\t[ROOTDRIVE]pkg\\exit.exe", "RunBinary\t2\tExit\t0",
                 "RunIgnored\t66\tExit\t5", "RunBad\t2\tExit\t7", "RunInDir\t34\tTARGETDIR\t\"[QvExe]\" 0",
                 "RunProperty\t50\tQvExe\t0", "RunInstalled\t1042\tqvsvc.exe\t0",
                 "InstalledLibrary\t1041\tqvca.dll\tQvInstalled", "Stop\t19\t\tStopped by [ProductName]"});
    // The Sequence number sets the order, not the place in this list. SetExe (1410) must come
    // before RunInDir and RunProperty, which use QvExe. The actions that make a run fail on
    // request stay below InstallInitialize (1500), so they stop it before the machine is changed.
    // RunInstalled and InstalledLibrary come after InstallFiles, whose files they need, and before
    // InstallFinalize, which runs the script. QvDeferred and QvRollback have no row because
    // QvImmediate schedules them.
    write_table(t, "InstallExecuteSequence", "Action\tCondition\tSequence", "s72\tS255\tI2",
                "InstallExecuteSequence\tAction",
                {"CostInitialize\t\t800",
                 "FileCost\t\t900",
                 "CostFinalize\t\t1000",
                 "InstallValidate\t\t1400",
                 "SetExe\t\t1410",
                 "RunBinary\tNOT REMOVE\t1420",
                 "RunIgnored\tNOT REMOVE\t1425",
                 "RunBad\tBAD=1\t1430",
                 "RunInDir\tNOT REMOVE\t1435",
                 "RunProperty\tNOT REMOVE\t1440",
                 "Stop\tSTOP=1\t1445",
                 "QvCancel\tCANCEL=1\t1450",
                 "RunInstalled\tNOT REMOVE\t5950",
                 "InstalledLibrary\tNOT REMOVE\t5960",
                 "ScheduleReboot\tREBOOT=1\t6500",
                 "InstallInitialize\t\t1500",
                 "ProcessComponents\t\t1600",
                 "UnpublishFeatures\t\t1800",
                 "DeleteServices\t\t2000",
                 "RemoveRegistryValues\t\t2600",
                 "RemoveFiles\t\t3500",
                 "InstallFiles\t\t4000",
                 "WriteRegistryValues\t\t5000",
                 "InstallServices\t\t5800",
                 "QvImmediate\tNOT REMOVE\t5900",
                 "RegisterProduct\t\t6100",
                 "PublishFeatures\t\t6300",
                 "PublishProduct\t\t6400",
                 "InstallFinalize\t\t6600"});
    write_table(
        t, "_SummaryInformation", "PropertyId\tValue", "i2\tl255", "_SummaryInformation\tPropertyId",
        {"2\tInstallation Database", "7\tx64;1033", "9\t{13579BDF-0246-4813-9753-ACE02468BDF1}", "14\t200"});
    // The Data fields of the Binary table name these files, so the names here and there must
    // agree.
    fs::create_directories(t + "/Binary");
    fs::copy_file(QVTESTCA_PATH, t + "/Binary/qvtestca.dll", fs::copy_options::overwrite_existing);
    fs::copy_file(QVEXITWITH_PATH, t + "/Binary/exit.exe", fs::copy_options::overwrite_existing);
    fs::create_directories(dir + "/files");
    // The service file is the same exit program, which lets RunInstalled start it with 0 and get
    // that exit code back.
    fs::copy_file(QVEXITWITH_PATH, dir + "/files/qvsvc.exe", fs::copy_options::overwrite_existing);
    fs::copy_file(QVTESTCA_PATH, dir + "/files/qvca.dll", fs::copy_options::overwrite_existing);
}

// One machine and one package serve the whole suite, since making them is the costly part. A test
// that left anything installed would upset the tests after it, which is why they end with a
// comparison against their own copy.
class Msiexec : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Without root nothing is made and tmp_ stays null; SetUp states the same need for each
        // test.
        if (geteuid() != 0)
            return;
        tmp_ = new TempDir;
        machine_ = tmp_->path + "/m";
        SimctlRun created = run_simctl({"machine", "create", machine_, "--no-fabric", "--no-product"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        write_package_sources(tmp_->path + "/src");
        fs::create_directories(machine_ + "/fs/C/pkg");
        fs::create_directories(machine_ + "/fs/C/Logs");
        fs::copy_file(QVEXITWITH_PATH, machine_ + "/fs/C/pkg/exit.exe");
        ASSERT_EQ(msitest::msibuild({machine_ + "/fs/C/pkg/qvtest.msi", tmp_->path + "/src/tables",
                                     tmp_->path + "/src/files"}),
                  0);
    }
    static void TearDownTestSuite()
    {
        // With no root this deletes a null pointer, which does nothing.
        delete tmp_;
        tmp_ = nullptr;
    }
    void SetUp() override { QV_REQUIRE_ROOT("packages are installed by the machine's administrator"); }

    // Copies the machine to a folder of the given name and returns its path. Names are used again,
    // "now" by each diff and "before" by each test, so callers count on a new copy taking the
    // place of the old one.
    static std::string snapshot(const std::string &name)
    {
        std::string to = tmp_->path + "/" + name;
        EXPECT_TRUE(copy_machine(machine_, to));
        return to;
    }
    // The machine against `before`, leaving out the package and the log.
    static SimctlRun diff(const std::string &before)
    {
        std::string ignore = tmp_->path + "/ignore";
        // The pattern covers the logs alone. The package drops out of the comparison by being in
        // both copies, so a file put in C:\pkg after the first copy would show as a difference.
        // The temporary stream closes at the end of this statement, so the file is complete before
        // simctl reads it.
        std::ofstream(ignore) << "C:\\Logs*\n";
        return run_simctl({"machine", "diff", before, snapshot("now"), "--ignore", ignore});
    }
    static SimctlRun msiexec(std::vector<std::string> args)
    {
        std::vector<std::string> all = {"run", machine_, "--", "msiexec.exe"};
        all.insert(all.end(), args.begin(), args.end());
        return run_simctl(all);
    }
    // Opens the machine's registry from the host, with no program run inside the machine. The
    // caller holds it open for as long as it keeps the pointer.
    static std::shared_ptr<qv::reg::Registry> registry()
    {
        std::shared_ptr<qv::reg::Registry> r;
        EXPECT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        return r;
    }
    static inline TempDir *tmp_ = nullptr;
    static inline std::string machine_;
};

// A package of one service that is started once installed and stopped and
// deleted when the package is removed.
void write_service_package(const std::string &dir)
{
    const std::string t = dir + "/tables";
    using msitest::write_table;
    write_table(t, "Property", "Property\tValue", "s72\tl0", "Property\tProperty",
                {"ProductCode\t{7A6B5C4D-3E2F-4011-8223-344556677889}", "ProductName\tQV msi service test",
                 "ProductVersion\t1.0.0", "Manufacturer\tQV Test"});
    write_table(t, "Directory", "Directory\tDirectory_Parent\tDefaultDir", "s72\tS72\tl255",
                "Directory\tDirectory",
                {"TARGETDIR\t\tSourceDir", "ProgramFiles64Folder\tTARGETDIR\t.",
                 "INSTALLDIR\tProgramFiles64Folder\tQvMsiSvc"});
    // Some tables here have fewer columns than in the first package, such as Feature without Title
    // and Display, so the installer also meets tables in a shorter form.
    write_table(t, "Feature", "Feature\tFeature_Parent\tLevel", "s38\tS38\ti2", "Feature\tFeature",
                {"Main\t\t1"});
    write_table(t, "Component", "Component\tComponentId\tDirectory_\tAttributes\tCondition\tKeyPath",
                "s72\tS38\ts72\ti2\tS255\tS72", "Component\tComponent",
                {"Svc\t{8B7C6D5E-4F30-4122-9334-455667788990}\tINSTALLDIR\t0\t\tqvmsisvc.exe"});
    write_table(t, "FeatureComponents", "Feature_\tComponent_", "s38\ts72",
                "FeatureComponents\tFeature_\tComponent_", {"Main\tSvc"});
    write_table(t, "File", "File\tComponent_\tFileName\tSequence", "s72\ts72\tl255\ti2", "File\tFile",
                {"qvmsisvc.exe\tSvc\tqvmsisvc.exe\t1"});
    write_table(t, "Media", "DiskId\tLastSequence\tCabinet", "i2\ti2\tS255", "Media\tDiskId",
                {"1\t1\t#svc.cab"});
    write_table(t, "ServiceInstall",
                "ServiceInstall\tName\tDisplayName\tServiceType\tStartType\tErrorControl\tLoadOrderGroup\t"
                "Dependencies\tStartName\tPassword\tArguments\tComponent_\tDescription",
                "s72\ts255\tL255\ti4\ti4\ti4\tS255\tS255\tS255\tS255\tS255\ts72\tL255",
                "ServiceInstall\tServiceInstall",
                {"Svc\tQvMsiTestSvc\tQV msi test service\t16\t3\t1\t\t\t\t\t\tSvc\t"});
    // Started at the install; stopped and deleted at the removal.
    write_table(t, "ServiceControl", "ServiceControl\tName\tEvent\tWait\tComponent_",
                "s72\tl255\ti2\tI2\ts72", "ServiceControl\tServiceControl",
                {"SvcCtl\tQvMsiTestSvc\t161\t1\tSvc"});
    // At the install the service is created (5800) after its file is there (4000) and started next
    // (5900). At the removal it is stopped (1900) before it is deleted (2000), and its program
    // goes last (3500), when it no longer runs.
    write_table(t, "InstallExecuteSequence", "Action\tCondition\tSequence", "s72\tS255\tI2",
                "InstallExecuteSequence\tAction",
                {"CostInitialize\t\t800", "CostFinalize\t\t1000", "InstallInitialize\t\t1500",
                 "StopServices\t\t1900", "DeleteServices\t\t2000", "RemoveFiles\t\t3500",
                 "InstallFiles\t\t4000", "InstallServices\t\t5800", "StartServices\t\t5900",
                 "RegisterProduct\t\t6100", "PublishFeatures\t\t6300", "PublishProduct\t\t6400",
                 "InstallFinalize\t\t6600"});
    fs::create_directories(dir + "/files");
    // The service control manager really starts this one, so the file has to be a service program
    // and not the exit program of the first package.
    fs::copy_file(QVTESTSVC_PATH, dir + "/files/qvmsisvc.exe", fs::copy_options::overwrite_existing);
}

// The installer's whole exit code, as simctl run reports it.
int code(const SimctlRun &run)
{
    // The host sees only the low byte of an exit status, so 1603 would arrive as 67; the full
    // number is taken from simctl's message instead. The last match is used, and 10 is the length
    // of "exit code ". With no such text the result is -1, which none of the expected codes
    // equals.
    size_t at = run.err.rfind("exit code ");
    return at == std::string::npos ? -1 : std::atoi(run.err.c_str() + at + 10);
}

// The lines of the log that the test actions wrote, in order.
std::vector<std::string> action_lines(const std::string &log)
{
    std::vector<std::string> out;
    for (const std::string &l : lines_of(log))
        if (l.rfind("qvtest: ", 0) == 0)
            out.push_back(l.substr(8));
    return out;
}

TEST_F(Msiexec, InstallsRecordsAndRemovesAPackage)
{
    std::string before = snapshot("before");
    // /qn runs without any user interface and /l*v writes a full log, placed in the folder that
    // diff leaves out.
    SimctlRun run = msiexec({"/i", "C:\\pkg\\qvtest.msi", "/qn", "/l*v", "C:\\Logs\\install.log"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("exit code 0"), std::string::npos) << run.err;
    std::string log = read_file(machine_ + "/fs/C/Logs/install.log");
    // QvImmediate writes its line while the sequence runs; the other two come later, when the
    // script is carried out. A rollback line is absent because the installation succeeded.
    EXPECT_EQ(action_lines(log),
              (std::vector<std::string>{"immediate QV msi test", "deferred do-data scheduled",
                                        "installed library"}))
        << log;
    // The bytes are compared with the source, so packing into the cabinet and unpacking are both
    // checked.
    EXPECT_EQ(read_file(machine_ + "/fs/C/Program Files/QvMsiTest/qvsvc.exe"), read_file(QVEXITWITH_PATH));
    // The programs of the package's custom actions: from its Binary table,
    // one whose exit code is ignored, one in a folder, one a property names
    // and, in the script, the one it installed (as the library it installed
    // ran in the script).
    for (const char *action : {"RunBinary", "RunIgnored", "RunInDir", "RunProperty"})
        EXPECT_NE(log.find(std::string(": ") + action + ". Return value 1."), std::string::npos) << action;
    EXPECT_NE(log.find("Action RunProperty runs: \"C:\\pkg\\exit.exe\" 0"), std::string::npos) << log;
    EXPECT_NE(log.find("CustomActionSchedule(Action=RunInstalled)"), std::string::npos);
    auto r = registry();
    std::string text;
    uint32_t n = 0;
    EXPECT_EQ(r->get_dword("\\REGISTRY\\MACHINE\\SOFTWARE\\QvMsiTest\\Settings", "Level", n),
              qv::reg::Status::ok);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(r->get_string("\\REGISTRY\\MACHINE\\SOFTWARE\\QvMsiTest\\Settings", "Name", text),
              qv::reg::Status::ok);
    // Both names were expanded before the value was written, and the folder property ends in a
    // backslash.
    EXPECT_EQ(text, "QV msi test in C:\\Program Files\\QvMsiTest\\");
    EXPECT_EQ(r->get_string("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QvMsiSvc", "ImagePath",
                            text),
              qv::reg::Status::ok);
    // The path has a space in it, so it is stored in quotes.
    EXPECT_EQ(text, "\"C:\\Program Files\\QvMsiTest\\qvsvc.exe\"");
    // The product code as the installer writes it in key names: the first three groups are each
    // reversed, and in the rest the two digits of each byte change places. So 6F1E2D3C becomes
    // C3D2E1F6, 4B5A becomes A5B4 and 8776 becomes 7867. It must be changed together with
    // kProduct.
    const std::string packed = "C3D2E1F6A5B4869478675A4B3C2D1E0F";
    EXPECT_EQ(
        r->get_string(kUserData + "\\Products\\" + packed + "\\InstallProperties", "LocalPackage", text),
        qv::reg::Status::ok);
    // The installer keeps its own copy of the package under a name of its choosing, so only the
    // folder is checked. The removal below gives just the product code and needs such a copy.
    EXPECT_EQ(text.rfind("C:\\Windows\\Installer\\", 0), 0u) << text;
    EXPECT_EQ(r->get_string("\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\Installer\\Products\\" + packed,
                            "ProductName", text),
              qv::reg::Status::ok);
    EXPECT_EQ(text, "QV msi test");
    // This key uses the product code in its usual form, braces included, not the packed one.
    EXPECT_EQ(r->get_string("\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                                kProduct,
                            "DisplayVersion", text),
              qv::reg::Status::ok);
    EXPECT_EQ(text, "1.2.3");
    // Lets go of the registry before msiexec changes it again.
    r.reset();

    SimctlRun removed = msiexec({"/x", kProduct, "/qn", "/l*v", "C:\\Logs\\remove.log"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err << read_file(machine_ + "/fs/C/Logs/remove.log");
    // An exit code of 0 means no differences: files, services and the installer's own records must
    // all be gone.
    SimctlRun d = diff(before);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
    // Not installed any more.
    EXPECT_EQ(code(msiexec({"/x", kProduct, "/qn"})), 1605);
}

TEST_F(Msiexec, AFailingDeferredActionRollsEverythingBack)
{
    std::string before = snapshot("before");
    // FAIL=1 goes in as a property and shows up in the data of the deferred action, which then
    // fails.
    SimctlRun run = msiexec({"/i", "C:\\pkg\\qvtest.msi", "/qn", "FAIL=1", "/l*v", "C:\\Logs\\fail.log"});
    EXPECT_EQ(code(run), 1603) << run.err;
    std::string log = read_file(machine_ + "/fs/C/Logs/fail.log");
    // The "installed library" line is missing because the script stopped at the failed action. The
    // rollback action runs with data of its own; it could only do so because it was scheduled
    // ahead of the action that failed.
    EXPECT_EQ(action_lines(log),
              (std::vector<std::string>{"immediate QV msi test", "deferred do-data fail scheduled",
                                        "rollback undo-data rolling-back"}))
        << log;
    SimctlRun d = diff(before);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
}

TEST_F(Msiexec, ExitCodesTellACancelAFailureAndARestart)
{
    std::string before = snapshot("before");
    // The three properties switch on QvCancel (1450), Stop (1445) and RunBad (1430), one for each
    // case. A cancel gives 1602, while an error action and a program's bad exit code both give
    // 1603, so the log text is what tells those two apart.
    const struct {
        const char *property;
        int code;
        const char *logged;
    } cases[] = {
        {"CANCEL=1", 1602, ": QvCancel. Return value 2."},
        {"STOP=1", 1603, "Error: Stopped by QV msi test"},
        {"BAD=1", 1603, "exit code 7"},
    };
    for (const auto &c : cases) {
        SimctlRun run =
            msiexec({"/i", "C:\\pkg\\qvtest.msi", "/qn", c.property, "/l*v", "C:\\Logs\\codes.log"});
        EXPECT_EQ(code(run), c.code) << c.property << run.err;
        EXPECT_NE(read_file(machine_ + "/fs/C/Logs/codes.log").find(c.logged), std::string::npos)
            << c.property;
        // The cases share one log name; with the old file gone, a case cannot pass on text from
        // the run before.
        fs::remove(machine_ + "/fs/C/Logs/codes.log");
    }
    // One comparison is enough for all three cases, since each should leave the machine untouched.
    SimctlRun d = diff(before);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
    // Installed, with a restart to finish it; then removed.
    EXPECT_EQ(code(msiexec({"/i", "C:\\pkg\\qvtest.msi", "/qn", "REBOOT=1"})), 3010);
    // The removal names the package file this time, not the product code. REBOOT is not set, so
    // the answer is 0 and not 3010.
    EXPECT_EQ(code(msiexec({"/x", "C:\\pkg\\qvtest.msi", "/qn"})), 0);
    d = diff(before);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
}

TEST_F(Msiexec, AMissingPackageOrACorruptCabinetChangesNothing)
{
    std::string before = snapshot("before");
    EXPECT_EQ(code(msiexec({"/i", "C:\\pkg\\none.msi", "/qn"})), 1619);
    // The same package with its cabinet's bytes spoilt.
    fs::copy_file(machine_ + "/fs/C/pkg/qvtest.msi", machine_ + "/fs/C/pkg/corrupt.msi",
                  fs::copy_options::overwrite_existing);
    {
        // The package is an SQLite file and the cabinet a row in it, named without the # of the
        // Media table. The row stays and its content becomes 64 zero bytes, so the package opens
        // and the fault is met only in the cabinet.
        std::string sql = "UPDATE `_Streams` SET `Data`=zeroblob(64) WHERE `Name`='qvtest.cab'";
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((machine_ + "/fs/C/pkg/corrupt.msi").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // An UPDATE that matches no row also succeeds, so the count proves that the cabinet was
        // really replaced.
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_close(db);
    }
    // Copied again because corrupt.msi is now in C:\pkg and would otherwise count as a difference.
    before = snapshot("before");
    SimctlRun bad = msiexec({"/i", "C:\\pkg\\corrupt.msi", "/qn", "/l*v", "C:\\Logs\\cab.log"});
    EXPECT_EQ(code(bad), 1603) << bad.err;
    EXPECT_NE(read_file(machine_ + "/fs/C/Logs/cab.log").find("Error 1335."), std::string::npos);
    SimctlRun d = diff(before);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
    // /i without a package is an error in the command line, with a code apart from that of a
    // missing file.
    EXPECT_EQ(code(msiexec({"/i"})), 1639);
    // A caller who is no administrator changes nothing either (the host sees
    // the low byte of 1603).
    // (The test's folder is opened to it, so that it reads the package.)
    fs::permissions(tmp_->path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    pid_t child = fork();
    if (child == 0) {
        setenv("QV_MACHINE", machine_.c_str(), 1);
        // The order matters: groups and group ids are given up while the process is still root,
        // because after setresuid it may no longer change them. 65534 is by custom the
        // unprivileged nobody user. _exit leaves the child without running the test program's exit
        // handlers.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        // The installer is started directly, not through simctl, and finds the machine by
        // QV_MACHINE. On success execl does not return, so 127 means that it could not be started.
        execl(QVMSIEXEC_PATH, QVMSIEXEC_PATH, "/i", "C:\\pkg\\qvtest.msi", "/qn",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(tmp_->path, fs::perms::others_all, fs::perm_options::remove);
    // 1603 & 0xFF is 67, which differs from the child's own 2 and 127, so a failed setup cannot
    // pass for a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (1603 & 0xFF)) << status;
    d = diff(before);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
}

// A booted machine, whose service control manager starts and stops the
// package's service.
class MsiexecServices : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        options.create = {"--no-product"};
        // Gets the machine's folder, puts the package sources in its src and the package on its C
        // drive, and reports success only when msibuild returns 0.
        options.prepare = [](const std::string &dir) {
            std::error_code ec;
            write_service_package(dir + "/src");
            fs::create_directories(dir + "/fs/C/pkg", ec);
            fs::create_directories(dir + "/fs/C/Logs", ec);
            return msitest::msibuild({dir + "/fs/C/pkg/svc.msi", dir + "/src/tables", dir + "/src/files"}) ==
                   0;
        };
        StartAsAdministrator(std::move(options));
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("packages are installed by the machine's administrator");
        e2e::SuiteMachine::SetUp();
    }
    // Asks the service control manager for the service's current state. 0 stands for any step that
    // failed, a missing service among them; real states start at 1, so the two cannot be confused.
    // Handles are closed only if they were opened.
    static DWORD state()
    {
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = m ? OpenServiceA(m, "QvMsiTestSvc", SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS st{};
        DWORD result = s && QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
        if (s)
            CloseServiceHandle(s);
        if (m)
            CloseServiceHandle(m);
        return result;
    }
};

TEST_F(MsiexecServices, StartsItsServiceAndStopsAndDeletesItOnRemoval)
{
    std::string before = harness_->tmp.path + "/before";
    // Copied before the install, with the package already in place, so the package is no
    // difference later.
    ASSERT_TRUE(copy_machine(machine_, before));
    SimctlRun run = run_simctl(
        {"run", machine_, "--", "msiexec.exe", "/i", "C:\\pkg\\svc.msi", "/qn", "/l*v", "C:\\Logs\\svc.log"});
    ASSERT_EQ(code(run), 0) << run.err << read_file(machine_ + "/fs/C/Logs/svc.log");
    // Read straight after msiexec returns, without polling: Wait is 1 in the ServiceControl row,
    // so the installer waits for the service to start.
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
    SimctlRun removed = run_simctl({"run", machine_, "--", "msiexec.exe", "/x", "C:\\pkg\\svc.msi", "/qn"});
    ASSERT_EQ(code(removed), 0) << removed.err;
    EXPECT_EQ(state(), 0u); // no such service
    std::string ignore = harness_->tmp.path + "/ignore";
    // The same comparison as in the other fixture, with the files kept in the harness's folder.
    std::ofstream(ignore) << "C:\\Logs*\n";
    std::string now = harness_->tmp.path + "/now";
    ASSERT_TRUE(copy_machine(machine_, now));
    SimctlRun d = run_simctl({"machine", "diff", before, now, "--ignore", ignore});
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
}

} // namespace
