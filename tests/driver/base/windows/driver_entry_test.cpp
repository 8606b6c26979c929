// Loading and unloading the base driver image: the load event, the control
// device and its access rule, the kernel/user lock name, the log level from
// the Parameters, the stay-loaded failure mode, and unload that leaves nothing.
#include "entry_fixture.h"
#include "qvtest/regex.h"

namespace driver_entry_test
{
namespace
{

using namespace entryfix;

const char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavBase";

// A user process of the tests, with no memory the driver needs to reach.
struct UserProcess {
    explicit UserProcess(ULONG pid, ULONG uid)
    {
        QVK_USER_PROCESS_INFO info{};
        info.ProcessId = pid;
        info.ParentProcessId = 1;
        info.UserId = uid;
        info.Memory.Read = [](PVOID, ULONG_PTR, PVOID, SIZE_T) -> NTSTATUS {
            return STATUS_ACCESS_VIOLATION;
        };
        info.Memory.Write = [](PVOID, ULONG_PTR, const VOID *, SIZE_T) -> NTSTATUS {
            return STATUS_ACCESS_VIOLATION;
        };
        EXPECT_EQ(QvkUserProcessAttach(&info, &process), STATUS_SUCCESS);
    }
    ~UserProcess() { QvkUserProcessExit(process); }
    NTSTATUS open(const char16_t *name)
    {
        QVK_USER_HANDLE handle;
        NTSTATUS status =
            QvkUserCreateFile(process, name, GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN, 0, &handle);
        if (NT_SUCCESS(status))
            QvkUserCloseHandle(process, handle);
        return status;
    }
    PEPROCESS process = nullptr;
};

bool DeviceExists(const char16_t *name)
{
    UNICODE_STRING u = ustr(name);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&u, FILE_READ_DATA, &file, &device)))
        return false;
    ObDereferenceObject(file);
    return true;
}

TEST_F(EntryTest, LoadWritesTheFrameworkEventAndCreatesTheControlDevice)
{
    base_driver(reg, false);
    reg.dword(parameters_key(), "MaximumLogLevel", 4);
    Boot();

    auto records = events("OxavBase");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event_id, 0x40080002u);
    EXPECT_EQ(qv::eventlog::render_record(records[0]).rfind("Quorvanel Framework driver loaded.", 0), 0u)
        << qv::eventlog::render_record(records[0]);
    EXPECT_TRUE(DebugLogHas("Quorvanel driver is loaded successfully."));

    EXPECT_TRUE(DeviceExists(u"\\Device\\Quorv"));
    UserProcess root(4100, 0), user(4101, 1000);
    EXPECT_EQ(root.open(u"\\\\.\\Zarvo2"), STATUS_SUCCESS);
    EXPECT_EQ(user.open(u"\\\\.\\Zarvo2"), STATUS_ACCESS_DENIED);

    std::string lock = reg.read_string(ccs("Control\\OxaQuorvanel"), "KmdLock");
    EXPECT_TRUE(qvtest::regex_match(lock, "KULock[0-9a-f]{4}")) << lock;
}

// The base module's level: MaximumLogLevel up to 4 is taken, a larger value
// leaves 3. The load logs a Warning line (level 2) and a Debug line (level 4).
TEST_F(EntryTest, MaximumLogLevelAboveFourLeavesThree)
{
    struct Case {
        int level; // -1: absent
        bool warning;
        bool debug;
    };
    const Case cases[] = {{-1, true, false}, {7, true, false}, {4, true, true}, {1, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        TearDown();
        SetUp();
        base_driver(reg, false);
        if (c.level >= 0)
            reg.dword(parameters_key(), "MaximumLogLevel", (uint32_t)c.level);
        Boot();
        EXPECT_EQ(DebugLogHas("bResetBusResendEnabled is turned on for this w2k3 host."), c.warning);
        EXPECT_EQ(DebugLogHas("Quorvanel driver is loaded successfully."), c.debug);
    }
}

DEVICE_OBJECT *squatter;

NTSTATUS SquatterEntry(DRIVER_OBJECT *driver, UNICODE_STRING *)
{
    UNICODE_STRING name = ustr(u"\\Device\\Quorv");
    driver->DriverUnload = [](DRIVER_OBJECT *) {
        IoDeleteDevice(squatter);
        squatter = nullptr;
    };
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter);
}

// Another driver holds "\Device\Quorv": the base driver still loads (and the
// system boots), says why, and attaches to no device.
TEST_F(EntryTest, ControlDeviceNameTakenLeavesTheDriverLoadedManagingNothing)
{
    base_driver(reg);
    fake_storage(reg, {{"SCSI\\DiskOXA_____KALDERION_______", "GenDisk"}});
    supported_list(reg, {"OXA\\KALDERION\\\\4"});
    std::string drivers = std::filesystem::path(OXAVBASE_PATH).parent_path().string();
    ASSERT_EQ(QvkIoInitialize(drivers.c_str()), STATUS_SUCCESS);
    UNICODE_STRING squatterName = ustr(u"\\Driver\\QuorvSquatter");
    ASSERT_EQ(IoCreateDriver(&squatterName, SquatterEntry), STATUS_SUCCESS);
    ASSERT_EQ(QvkLoadDrivers(SERVICE_BOOT_START), STATUS_SUCCESS);
    ASSERT_EQ(QvkPnpEnumerateRoot(), STATUS_SUCCESS);
    ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);

    EXPECT_TRUE(DebugLogHas("ZarvoWinCreateIoctlPDO(): Cannot create a Ioctl communication device"));
    EXPECT_TRUE(DebugLogHas("DriverEntry: Cannot create Ioctl device"));
    EXPECT_TRUE(DebugLogHas("ZarvoWinAddDevice: Don't manage any device since the driver init failed with "
                            "status(0xc0000035)"));
    DEVICE_OBJECT *lun = Lun(0);
    ASSERT_NE(lun, nullptr);
    EXPECT_TRUE(base_kinds(lun).empty());
    ObDereferenceObject(lun);
    EXPECT_TRUE(events("OxavBase").empty());
}

// Unload deletes the control device, its link and the device directory, so
// the driver loads again in the same system.
TEST_F(EntryTest, UnloadRemovesTheControlDeviceSoTheDriverLoadsAgain)
{
    base_driver(reg, false);
    Boot();
    UNICODE_STRING service = ustr(kServiceKey);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(DeviceExists(u"\\Device\\Quorv"));
        ASSERT_EQ(ZwUnloadDriver(&service), STATUS_SUCCESS);
        EXPECT_FALSE(DeviceExists(u"\\Device\\Quorv"));
        EXPECT_FALSE(DeviceExists(u"\\??\\Zarvo2"));
        ASSERT_EQ(ZwLoadDriver(&service), STATUS_SUCCESS);
    }
    EXPECT_TRUE(DeviceExists(u"\\??\\Zarvo2"));
    EXPECT_EQ(events("OxavBase").size(), 3u);
}

} // namespace
} // namespace driver_entry_test
