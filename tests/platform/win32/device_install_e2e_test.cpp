// A driver package on a booted machine: the root test driver with a logging
// co-installer installed on a device, given from the store to a later device
// that arrives without a driver, disabled and enabled, restarted while a
// child holds on, removed and uninstalled to leave the machine as it was;
// refusals change nothing.
#include "../sim/machine_harness.h"

#include "qvwin/cfgmgr32.h"
#include "qvwin/difxapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/setupapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <filesystem>

namespace
{

namespace fs = std::filesystem;

// The test bus's control (its FDO, "\\.\QvTestBus"): the child of the index
// given vetoes its removal from then on.
const DWORD kVetoRemove = (0x8000u << 16) | (0x811u << 2);

// The tests read the registry through qv::reg straight from the machine's directory, so paths are
// given in the native \REGISTRY\MACHINE form and not as HKLM.
const std::string kCcs = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
// The same class as ClassGuid in kInf. The device sets and the devices made in them use it, so it
// must change together with the INF.
const GUID kSystem = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The text decides what the first test looks up: directory 12 puts the .sys in System32\drivers,
// Parameters\Level is a DWORD of 3, and %Desc% becomes the "QV test bus" read back from the driver
// list. The co-installer has its own file list, because it goes to directory 11, System32.
const char *const kInf =
    "[Version]\r\nSignature=\"$Windows "
    "NT$\"\r\nClass=System\r\nClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}\r\n"
    "Provider=%Prov%\r\nDriverVer=01/02/2026,1.0.0.1\r\n"
    "[Manufacturer]\r\n%Prov%=Models,NTamd64\r\n"
    "[Models.NTamd64]\r\n%Desc%=QvBus_Install,Root\\QVTESTBUS\r\n"
    "[QvBus_Install.NTamd64]\r\nCopyFiles=QvBus_Files\r\n"
    "[QvBus_Install.NTamd64.Services]\r\nAddService=qvtestbus,0x00000002,QvBus_Service\r\n"
    "[QvBus_Service]\r\nServiceType=1\r\nStartType=3\r\nErrorControl=1\r\nServiceBinary=%12%\\qvtestbus."
    "sys\r\n"
    "LoadOrderGroup=Extended Base\r\nAddReg=QvBus_Parameters\r\n"
    "[QvBus_Parameters]\r\nHKR,Parameters,Level,0x00010001,3\r\n"
    "[QvBus_Install.NTamd64.CoInstallers]\r\nCopyFiles=QvCo_Files\r\nAddReg=QvCo_Reg\r\n"
    "[QvCo_Reg]\r\nHKR,,CoInstallers32,0x00010000,\"qvtestco.dll,QvTestCoInstaller\"\r\n"
    "[QvBus_Files]\r\nqvtestbus.sys\r\n[QvCo_Files]\r\nqvtestco.dll\r\n"
    "[DestinationDirs]\r\nDefaultDestDir=12\r\nQvCo_Files=11\r\n"
    "[SourceDisksNames]\r\n1=disk\r\n[SourceDisksFiles]\r\nqvtestbus.sys=1\r\nqvtestco.dll=1\r\n"
    "[Strings]\r\nProv=\"QV Test\"\r\nDesc=\"QV test bus\"\r\n";

// The package in C:\pkg; the bus's children start raw, so that one can
// hold on to its removal.
bool package(const std::string &dir)
{
    std::error_code ec;
    fs::create_directories(dir + "/fs/C/pkg", ec);
    std::ofstream(dir + "/fs/C/pkg/qvtestpkg.inf", std::ios::binary) << kInf;
    // An entry stands here before any section has been opened, which is what RefusalsChangeNothing
    // expects to fail with ERROR_EXPECTED_SECTION_NAME.
    std::ofstream(dir + "/fs/C/pkg/bad.inf", std::ios::binary) << "Signature=x\r\n[Version]\r\n";
    fs::copy_file(QVTESTBUS_PATH, dir + "/fs/C/pkg/qvtestbus.sys", ec);
    fs::copy_file(QVTESTCO_PATH, dir + "/fs/C/pkg/qvtestco.dll", ec);
    return !ec;
}

bool raw_children(qv::reg::Registry &r)
{
    // The migration tool's boot and shutdown transitions open its database,
    // which a comparison across a restart would see: this machine runs none.
    for (const char *commands : {"StartupCommands", "ShutdownCommands"})
        r.delete_value(kCcs + "\\Control\\Simulator", commands);
    // A backslash separates registry keys, so the hardware id QVTEST\Child is spelled with '#' as
    // a key name. The first test looks up Root\QVTESTBUS the same way.
    return r.set_string(kCcs + "\\Control\\CriticalDeviceDatabase\\QVTEST#Child", "Service", "") ==
           qv::reg::Status::ok;
}

// The machine is started once for the suite and shared by its tests. Each test therefore has to
// take away the devices, the package and the co-installer's log it caused, since the others count
// on oem0.inf being free and on a log that starts empty.
class DriverPackage : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.prepare = package, .registry = raw_children}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("driver packages are installed by administrators");
        e2e::SuiteMachine::SetUp();
    }
    // A copy of the machine's registry and drive, to compare with later.
    static std::string snapshot(const std::string &name)
    {
        // Helpers that return a value cannot use the ASSERT_ macros, which need a void function.
        // They record a failure with EXPECT_ and still return.
        std::string to = harness_->tmp.path + "/" + name;
        EXPECT_TRUE(copy_machine(machine_, to));
        return to;
    }
    // Compares two copies, the earlier one and one taken now, so the live machine is not read
    // during the comparison. Callers take exit code 0 to mean that nothing differs.
    static SimctlRun diff(const std::string &before)
    {
        return run_simctl({"machine", "diff", before, snapshot("now")});
    }
    // A new root device of the bus's hardware id, registered; its DEVINST.
    static std::string new_device(HDEVINFO set, SP_DEVINFO_DATA &data)
    {
        // cbSize has to be filled in before setupapi sees the structure, and the rest starts at
        // zero.
        data = SP_DEVINFO_DATA{sizeof data, {}, 0, 0};
        // With DICD_GENERATE_ID the name is only the middle of the instance id. The system adds
        // the root enumerator and a free number, so the first device is ROOT\QVTESTBUS\0000.
        EXPECT_TRUE(SetupDiCreateDeviceInfoA(set, "QvTestBus", &kSystem, "QV test bus", nullptr,
                                             DICD_GENERATE_ID, &data))
            << std::hex << GetLastError();
        // The property is a list of strings that ends with an empty one. The written \0 ends the
        // id and the literal's own terminator ends the list: 14 characters and 2 nulls, 16 bytes
        // by sizeof.
        const char ids[] = "Root\\QVTESTBUS\0";
        EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID,
                                                      reinterpret_cast<const BYTE *>(ids), sizeof ids));
        // Registering makes the set's element a device the machine knows. The hardware id is set
        // before that, so that it is there to be matched against packages once the device appears.
        EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &data)) << std::hex << GetLastError();
        char id[64] = {};
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr));
        return id;
    }
    // Gives the DN_ status flags first and the CM_PROB_ problem code second. Locating with flags 0
    // finds only a device present in the tree, so a removed one fails here.
    static std::pair<ULONG, ULONG> status(const std::string &id)
    {
        DEVINST d = 0;
        ULONG s = 0, p = 0;
        EXPECT_EQ(CM_Locate_DevNodeA(&d, const_cast<char *>(id.c_str()), 0),
                  static_cast<CONFIGRET>(CR_SUCCESS))
            << id;
        EXPECT_EQ(CM_Get_DevNode_Status(&s, &p, d, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        return {s, p};
    }
    // A property change takes two calls: the parameters are attached to the device, then the class
    // installer is run and reads them. If the first fails the second is not made, and GetLastError
    // still tells of the first.
    static bool change(HDEVINFO set, SP_DEVINFO_DATA &data, DWORD what)
    {
        SP_PROPCHANGE_PARAMS p{};
        // The header carries its own size and the function it is meant for, which must be the one
        // passed to SetupDiCallClassInstaller. The size of the whole structure goes to
        // SetupDiSetClassInstallParamsA instead.
        p.ClassInstallHeader = {sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE};
        p.StateChange = what;
        p.Scope = DICS_FLAG_GLOBAL;
        return SetupDiSetClassInstallParamsA(set, &data, &p.ClassInstallHeader, sizeof p) &&
               SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data);
    }
};

TEST_F(DriverPackage, InstallsOnADeviceAndLeavesNothingOnceRemovedAndUninstalled)
{
    // Taken before the device exists, so the comparison at the end covers the device's own keys as
    // well as the package's.
    std::string before = snapshot("before");
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystem, nullptr);
    SP_DEVINFO_DATA data;
    std::string id = new_device(set, data);
    ASSERT_EQ(id, "ROOT\\QVTESTBUS\\0000");
    // Registered but with no package in the store to serve it, the device reports a failed install
    // until the package arrives.
    EXPECT_EQ(status(id).second, static_cast<ULONG>(CM_PROB_FAILED_INSTALL));

    // Starts as TRUE so that the EXPECT_FALSE below shows the call wrote to it.
    BOOL reboot = TRUE;
    // The DriverPackage functions return the error code itself, so 0 is success and GetLastError
    // is not asked.
    ASSERT_EQ(DriverPackageInstallA("C:\\pkg\\qvtestpkg.inf", 0, nullptr, &reboot), 0u);
    EXPECT_FALSE(reboot);
    EXPECT_TRUE(fs::exists(machine_ + "/fs/C/Windows/INF/oem0.inf"));
    EXPECT_TRUE(fs::exists(machine_ + "/fs/C/Windows/System32/drivers/qvtestbus.sys"));
    char stored[260];
    DWORD count = sizeof stored;
    ASSERT_EQ(DriverPackageGetPathA("C:\\pkg\\qvtestpkg.inf", stored, &count), 0u);
    // Only the start of the folder name is compared; what follows the architecture is left open.
    EXPECT_NE(std::string(stored).find("\\DriverStore\\FileRepository\\qvtestpkg.inf_amd64_"),
              std::string::npos);
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    std::string text, driver;
    uint32_t level = 0;
    EXPECT_EQ(r->get_string(kCcs + "\\Services\\qvtestbus", "ImagePath", text), qv::reg::Status::ok);
    EXPECT_EQ(text, "System32\\drivers\\qvtestbus.sys");
    EXPECT_EQ(r->get_dword(kCcs + "\\Services\\qvtestbus\\Parameters", "Level", level), qv::reg::Status::ok);
    EXPECT_EQ(level, 3u);
    EXPECT_EQ(r->get_string(kCcs + "\\Control\\CriticalDeviceDatabase\\Root#QVTESTBUS", "Service", text),
              qv::reg::Status::ok);
    EXPECT_EQ(text, "qvtestbus");
    // The device's Driver value holds the class GUID and a number, the path of its driver key
    // below Control\Class. That is why it is appended to that key to reach InfPath and
    // MatchingDeviceId.
    EXPECT_EQ(r->get_string(kCcs + "\\Enum\\" + id, "Driver", driver), qv::reg::Status::ok);
    EXPECT_EQ(r->get_string(kCcs + "\\Control\\Class\\" + driver, "InfPath", text), qv::reg::Status::ok);
    EXPECT_EQ(text, "oem0.inf");
    EXPECT_EQ(r->get_string(kCcs + "\\Control\\Class\\" + driver, "MatchingDeviceId", text),
              qv::reg::Status::ok);
    EXPECT_EQ(text, "Root\\QVTESTBUS");
    EXPECT_EQ(status(id).first & DN_STARTED, static_cast<ULONG>(DN_STARTED));
    // The whole log is compared, so a further logged call of the co-installer during the install
    // would fail here too.
    EXPECT_EQ(read_file(machine_ + "/fs/C/Windows/Temp/qvtestco.log"), "pre 2\npost 2 0\n");
    // Again: the store keeps its number.
    ASSERT_EQ(DriverPackageInstallA("C:\\pkg\\qvtestpkg.inf", 0, nullptr, &reboot), 0u);
    EXPECT_FALSE(fs::exists(machine_ + "/fs/C/Windows/INF/oem1.inf"));

    // Disabled and enabled; a restart a child holds on to waits for the reboot.
    ASSERT_TRUE(change(set, data, DICS_DISABLE)) << std::hex << GetLastError();
    EXPECT_EQ(status(id).second, static_cast<ULONG>(CM_PROB_DISABLED));
    ASSERT_TRUE(change(set, data, DICS_ENABLE)) << std::hex << GetLastError();
    // The flags are compared with a second reading of themselves; the fixed part is the problem
    // code, which has to be back at 0 from CM_PROB_DISABLED.
    EXPECT_EQ(status(id), (std::pair<ULONG, ULONG>{status(id).first, 0}));
    HANDLE bus =
        CreateFileA("\\\\.\\QvTestBus", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(bus, INVALID_HANDLE_VALUE) << GetLastError();
    // The index of the child that is to veto, here the first.
    ULONG child = 0;
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(bus, kVetoRemove, &child, sizeof child, nullptr, 0, &got, nullptr));
    // Closed before the restart, so that the child's veto and not this handle is what stands in
    // the way.
    CloseHandle(bus);
    // The call succeeds although the device could not be restarted. That it waits for a reboot is
    // told only by DI_NEEDREBOOT in the device's install parameters, which are read back for it.
    ASSERT_TRUE(change(set, data, DICS_PROPCHANGE));
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set, &data, &params));
    EXPECT_EQ(params.Flags & DI_NEEDREBOOT, static_cast<DWORD>(DI_NEEDREBOOT));
    // A refused removal leaves the device running, not half stopped.
    EXPECT_EQ(status(id).first & DN_STARTED, static_cast<ULONG>(DN_STARTED));

    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &data)) << std::hex << GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    // The driver stays loaded until the restart, and its image with it.
    EXPECT_EQ(DriverPackageUninstallA("C:\\pkg\\qvtestpkg.inf", 0, nullptr, &reboot), 0u);
    EXPECT_TRUE(reboot);
    // The second call shows that the package left the store at once, even though the first still
    // asked for a reboot.
    EXPECT_EQ(DriverPackageUninstallA("C:\\pkg\\qvtestpkg.inf", 0, nullptr, &reboot),
              static_cast<DWORD>(ERROR_DRIVER_PACKAGE_NOT_IN_STORE));
    // The co-installer wrote this log itself and no INF section names it, so uninstalling leaves
    // it behind and the comparison would report it.
    fs::remove(machine_ + "/fs/C/Windows/Temp/qvtestco.log");
    // The comparison has to wait for this restart, since the loaded driver's image is still on the
    // drive until then.
    SimctlRun restart =
        run_simctl({"reboot", machine_}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
    ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
    // The restart gives the machine a new host process, so the fixture's pid is read again from
    // the machine's pid file; the old one belongs to the run before.
    std::ifstream(machine_ + "/" + qv::ksock::kPidPath) >> simhost_;
    SimctlRun d = diff(before);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
}

TEST_F(DriverPackage, ServesALaterDevice)
{
    // With this flag a package that no present device matches is refused outright, and no oemN.inf
    // appears.
    ASSERT_EQ(DriverPackagePreinstallA("C:\\pkg\\qvtestpkg.inf", DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT),
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_FALSE(fs::exists(machine_ + "/fs/C/Windows/INF/oem0.inf"));
    BOOL reboot = FALSE;
    // The same error as above but another outcome: without the flag the package is stored although
    // there was no device to install it on. The rest of the test builds on that.
    EXPECT_EQ(DriverPackageInstallA("C:\\pkg\\qvtestpkg.inf", 0, nullptr, &reboot),
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(fs::exists(machine_ + "/fs/C/Windows/INF/oem0.inf"));
    // The device arrives without a driver; the machine gives it the stored
    // package's.
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystem, nullptr);
    SP_DEVINFO_DATA data;
    std::string id = new_device(set, data);
    // The driver is given in the background after new_device returns. Reading the status without
    // this wait, of at most 30 seconds, would race with the install.
    ASSERT_EQ(CMP_WaitNoPendingInstallEvents(30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(status(id).first & DN_STARTED, static_cast<ULONG>(DN_STARTED));
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    std::string driver, inf;
    EXPECT_EQ(r->get_string(kCcs + "\\Enum\\" + id, "Driver", driver), qv::reg::Status::ok);
    EXPECT_EQ(r->get_string(kCcs + "\\Control\\Class\\" + driver, "InfPath", inf), qv::reg::Status::ok);
    EXPECT_EQ(inf, "oem0.inf");
    // The same log as after an explicit install: the co-installer takes part when the machine
    // installs from the store as well.
    EXPECT_EQ(read_file(machine_ + "/fs/C/Windows/Temp/qvtestco.log"), "pre 2\npost 2 0\n");
    // The list has to be built before it can be enumerated. Entry 0 carries the description with
    // %Desc% already replaced from the INF's [Strings].
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &data, SPDIT_COMPATDRIVER));
    SP_DRVINFO_DATA_A drv{};
    drv.cbSize = sizeof drv;
    ASSERT_TRUE(SetupDiEnumDriverInfoA(set, &data, SPDIT_COMPATDRIVER, 0, &drv));
    EXPECT_STREQ(drv.Description, "QV test bus");
    // The device goes first, then the package it used, then the log, so that the shared machine is
    // left without them.
    ASSERT_TRUE(SetupDiRemoveDevice(set, &data));
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(DriverPackageUninstallA("C:\\pkg\\qvtestpkg.inf", 0, nullptr, &reboot), 0u);
    fs::remove(machine_ + "/fs/C/Windows/Temp/qvtestco.log");
}

TEST_F(DriverPackage, RefusalsChangeNothing)
{
    std::string before = snapshot("before");
    BOOL reboot = FALSE;
    EXPECT_EQ(DriverPackageInstallA("C:\\pkg\\bad.inf", 0, nullptr, &reboot),
              static_cast<DWORD>(ERROR_EXPECTED_SECTION_NAME));
    // The rights are dropped in a child because giving up all three user ids cannot be undone, and
    // this process still needs root.
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        BOOL r = FALSE;
        // _exit ends the child without running the test framework's or the parent's exit handlers.
        // 0 means refused as expected, 1 any other result, 2 that the rights could not be dropped.
        _exit(DriverPackageInstallA("C:\\pkg\\qvtestpkg.inf", 0, nullptr, &r) == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // A child ended by a signal fails here too. The number printed is the raw wait status, so exit
    // code 1 shows as 256 and 2 as 512.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // One comparison covers both refusals, the malformed INF and the caller without rights.
    SimctlRun d = diff(before);
    EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
}

} // namespace
