// The driver loader: service keys to driver objects, load order by group,
// reinitialisation, load failures, unload, and the leak report at shutdown.
#include "iomgr_test_support.h"

namespace loader_test
{

namespace
{

using namespace iotest;

// Picks the driver names out of the debug log, in load order. rfind with position 0 matches only
// at the start of a line, and substr(15) drops the 15 characters of the prefix. IoTest::SetUp
// clears the log, so a test sees just its own loads.
std::vector<std::string> loaded()
{
    std::vector<std::string> out;
    std::istringstream text(QvkDebugLogText());
    std::string line;
    while (std::getline(text, line))
        if (line.rfind("loader: loaded ", 0) == 0)
            out.push_back(line.substr(15));
    return out;
}

NTSTATUS load(const char16_t *service)
{
    UNICODE_STRING name = ustr(service);
    return ZwLoadDriver(&name);
}

// PrepareRegistry is not overridden, so the kernel starts without the test drivers' entries and
// each test installs the services it needs.
class LoaderTest : public IoTest
{
};

TEST_F(LoaderTest, DriversLoadInGroupOrderThenReinitialise)
{
    set_multi(ccs("Control\\ServiceGroupOrder"), "List", {"Early", "Late"});
    // The Late driver is installed before the Early one, so the expected order can only come from
    // the group list, not from the order of installation.
    install_service("qvtestupper", SERVICE_SYSTEM_START, "Late");
    install_service("qvtestlower", SERVICE_SYSTEM_START, "Early");
    install_service("qvtestdrv", SERVICE_BOOT_START);
    // Being in the Early group does not get a demand-start driver loaded: neither phase below
    // picks it up.
    install_service("qvtestbus", SERVICE_DEMAND_START, "Early");
    ASSERT_EQ(QvkLoadDrivers(SERVICE_BOOT_START), STATUS_SUCCESS);
    EXPECT_EQ(loaded(), (std::vector<std::string>{"qvtestdrv"}));
    // The boot phase runs only the boot reinitialisation; the driver reinitialisation, call number
    // 2, follows in the system phase.
    EXPECT_EQ(trace("reinit"), (std::vector<std::string>{"qvtestdrv boot reinit 1"}));
    ASSERT_EQ(QvkLoadDrivers(SERVICE_SYSTEM_START), STATUS_SUCCESS);
    EXPECT_EQ(loaded(), (std::vector<std::string>{"qvtestdrv", "qvtestlower", "qvtestupper"}));
    EXPECT_EQ(trace("reinit"),
              (std::vector<std::string>{"qvtestdrv boot reinit 1", "qvtestdrv driver reinit 2"}));
    // Demand-start drivers wait for someone to need them.
    PDRIVER_OBJECT bus = QvkFindDriver(u"qvtestbus");
    EXPECT_EQ(bus, nullptr);
    // The lookup ignores case, and the driver it returns carries a reference that the test drops
    // at the end.
    PDRIVER_OBJECT drv = QvkFindDriver(u"QVTESTDRV");
    ASSERT_NE(drv, nullptr);
    // Length counts bytes, so half of it is the number of UTF-16 units.
    EXPECT_EQ(std::u16string(drv->DriverName.Buffer, drv->DriverName.Length / 2), u"\\Driver\\qvtestdrv");
    EXPECT_EQ(drv->DriverExtension->Count, 2u);
    ObDereferenceObject(drv);
}

TEST_F(LoaderTest, DriverLoadedAfterBootReinitialisesAtOnceAndUnloadDropsPendingCalls)
{
    install_service("qvtestdrv", SERVICE_DEMAND_START);
    // No start phase has been run here, yet both reinitialisation calls arrive with the load
    // itself.
    ASSERT_EQ(load(u"qvtestdrv"), STATUS_SUCCESS);
    EXPECT_EQ(trace("reinit"),
              (std::vector<std::string>{"qvtestdrv boot reinit 1", "qvtestdrv driver reinit 2"}));
    UNICODE_STRING name = ustr(u"qvtestdrv");
    ASSERT_EQ(ZwUnloadDriver(&name), STATUS_SUCCESS);

    // Loaded at boot, its driver reinitialisation waits for the system
    // start; unloaded before that, the call must never come.
    QvkDebugLogClear();
    // The service was installed as demand start, which QvkLoadDrivers would pass over.
    set_dword(ccs("Services\\qvtestdrv"), "Start", SERVICE_BOOT_START);
    ASSERT_EQ(QvkLoadDrivers(SERVICE_BOOT_START), STATUS_SUCCESS);
    EXPECT_EQ(trace("reinit"), (std::vector<std::string>{"qvtestdrv boot reinit 1"}));
    ASSERT_EQ(ZwUnloadDriver(&name), STATUS_SUCCESS);
    ASSERT_EQ(QvkLoadDrivers(SERVICE_SYSTEM_START), STATUS_SUCCESS);
    // The log was not cleared in between, so the single line is the one from the boot phase and
    // the system phase added nothing.
    EXPECT_EQ(trace("reinit"), (std::vector<std::string>{"qvtestdrv boot reinit 1"}));
}

TEST_F(LoaderTest, LoadFailuresNameTheirCause)
{
    install_service("qvtestdrv", SERVICE_DEMAND_START);
    install_service("missing", SERVICE_DEMAND_START);
    install_service("disabled", SERVICE_DISABLED);
    // The image named here is one that loads, so the failure comes from the disabled start type
    // and not from a missing file.
    set_string(ccs("Services\\disabled"), "ImagePath", "System32\\drivers\\qvtestdrv.sys");
    install_service("noentry", SERVICE_DEMAND_START);
    // A shared library that exists but is no driver, so the load gets as far as looking for the
    // entry point.
    set_string(ccs("Services\\noentry"), "ImagePath",
               exe_dir() + "/../../../platform/kernel/libplatform_kernel.so");
    set_dword(ccs("Services\\badtype"), "Type", 0x10); // a Win32 service, not a driver
    struct Case {
        const char16_t *Service;
        NTSTATUS Status;
    } cases[] = {
        {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvtestdrv", STATUS_SUCCESS},
        {u"qvtestdrv", STATUS_IMAGE_ALREADY_LOADED},
        {u"nosuchservice", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"missing", STATUS_DRIVER_UNABLE_TO_LOAD},
        {u"disabled", STATUS_DRIVER_UNABLE_TO_LOAD},
        {u"noentry", STATUS_DRIVER_ENTRYPOINT_NOT_FOUND},
        {u"badtype", STATUS_ILL_FORMED_SERVICE_ENTRY},
    };
    // The rows depend on their order: the first loads qvtestdrv by its full registry path, and the
    // second, by its short name, must find it already loaded.
    for (auto &c : cases)
        EXPECT_EQ(load(c.Service), c.Status) << utf8(c.Service);
}

TEST_F(LoaderTest, UnloadRunsTheDriversUnloadRoutine)
{
    install_service("qvtestdrv", SERVICE_DEMAND_START);
    ASSERT_EQ(load(u"qvtestdrv"), STATUS_SUCCESS);
    UNICODE_STRING link = ustr(u"\\DosDevices\\QvTest");
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    // The open was only to prove that the link and its device exist; its reference is given back
    // before the driver is unloaded.
    ObDereferenceObject(file);
    UNICODE_STRING name = ustr(u"qvtestdrv");
    EXPECT_EQ(ZwUnloadDriver(&name), STATUS_SUCCESS);
    EXPECT_EQ(trace("unloaded"), (std::vector<std::string>{"qvtestdrv unloaded"}));
    EXPECT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_DATA, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwUnloadDriver(&name), STATUS_OBJECT_NAME_NOT_FOUND);
    // It can be loaded again.
    EXPECT_EQ(load(u"qvtestdrv"), STATUS_SUCCESS);
}

TEST_F(LoaderTest, DriverWithDevicesInAPnpStackCannotBeUnloaded)
{
    install_test_bus();
    ASSERT_EQ(QvkPnpEnumerateRoot(), STATUS_SUCCESS);
    UNICODE_STRING name = ustr(u"qvtestdrv");
    // qvtestdrv serves the bus's children, so its devices sit in their stacks once the root has
    // been enumerated.
    EXPECT_EQ(ZwUnloadDriver(&name), STATUS_DEVICE_BUSY);
}

TEST_F(LoaderTest, ShutdownReportsTheTagOfAPlantedLeak)
{
    // In this style the child process runs the test binary afresh, so the leak stays in the child
    // and the shutdown in this process's TearDown still succeeds.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    install_service("qvtestdrv", SERVICE_SYSTEM_START);
    set_dword(ccs("Services\\qvtestdrv\\Parameters"), "PlantLeak", 1);
    // The child exits with 0 only if the shutdown fails and its report names the block. The report
    // goes to stderr for the pattern to match, and _Exit ends the child before TearDown could shut
    // the kernel down a second time.
    EXPECT_EXIT(
        {
            QvkLoadDrivers(SERVICE_SYSTEM_START);
            std::string report;
            NTSTATUS status = QvkIoShutdown(&report);
            bool named = report.find("Pool leak: tag 'Leak' 1 block 64 bytes") != std::string::npos;
            std::fprintf(stderr, "%s", report.c_str());
            std::_Exit(status == STATUS_UNSUCCESSFUL && named ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Pool leak: tag 'Leak'");
}

} // namespace
} // namespace loader_test
