// WMI requests on the base driver's devices: pseudo disks through the WMI
// library, LUN filters leaving the pseudo disks' blocks to them, the remove
// lock, and the registration answer.
#include "win_fixture.h"

#include "nt/wmi.h"
#include "win_wmi.h"

namespace win_wmi_test
{

using namespace winfix;

namespace
{

// Feeds system-control requests straight into ZarvoWinSystemControl and checks who answers them. A
// test makes a device whose kind picks the path, then Send builds one IRP with a WNODE buffer,
// runs the dispatch routine and returns its status, while Catch records the completion in
// `caught`. Registration data comes back in `buffer`. The suite setup must come first, because the
// registration answer reports the registry path it stores in the driver object's extension.
// Requests that are passed down show up in the fixture's `lower`, which also supplies their
// status.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

struct Caught {
    int calls = 0;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
};

NTSTATUS Catch(DEVICE_OBJECT *, IRP *irp, PVOID context)
{
    auto *caught = static_cast<Caught *>(context);
    caught->calls++;
    caught->status = irp->IoStatus.Status;
    caught->information = irp->IoStatus.Information;
    // Stops completion processing here, so the IRP still belongs to Send, which frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class WinWmiTest : public WinTest
{
protected:
    static void SetUpTestSuite()
    {
        // The driver object and its extension, as the entry point leaves them.
        zarvoWinDriverObject = fakeDriver;
        ZarvoWinDriverExtension *extension = nullptr;
        ASSERT_EQ(IoAllocateDriverObjectExtension(fakeDriver, fakeDriver, sizeof(ZarvoWinDriverExtension),
                                                  reinterpret_cast<PVOID *>(&extension)),
                  STATUS_SUCCESS);
        // This only points the string at the literal, so there is no buffer to free later.
        RtlInitUnicodeString(&extension->registryPath,
                             u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavBase");
        ZarvoWinInitWmiLibContext();
    }
    static void TearDownTestSuite() { zarvoWinDriverObject = nullptr; }
    void SetUp() override
    {
        WinTest::SetUp();
        // Stands under the LUN filters as their lower device. It is made after the base setup and
        // deleted before the base teardown.
        below = NewDevice(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    }
    void TearDown() override
    {
        DeleteDevice(below);
        WinTest::TearDown();
    }
    // A system-control request with a WNODE of `guid` for the device.
    NTSTATUS Send(DEVICE_OBJECT *device, UCHAR minor, const GUID &guid, ULONG_PTR provider)
    {
        // Some tests send several requests, so the count must start at zero for each one.
        caught = Caught{};
        buffer.assign(512, 0);
        auto *wnode = reinterpret_cast<WNODE_HEADER *>(buffer.data());
        wnode->BufferSize = (ULONG)buffer.size();
        wnode->Guid = guid;
        // One stack location is for the device under test, the second for a device it may pass the
        // request to.
        irp = IoAllocateIrp(2, FALSE);
        // A request that is completed without an answer keeps this status, which is how the tests
        // recognise one that nobody handled.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The routine is stored in the next stack location, so it must be set before that location
        // becomes the current one below.
        IoSetCompletionRoutine(irp, Catch, &caught, TRUE, TRUE, TRUE);
        IO_STACK_LOCATION *next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
        next->MinorFunction = minor;
        next->Parameters.WMI.ProviderId = provider;
        // A registration request carries the register action in DataPath, while the queries carry
        // a pointer to the block's GUID.
        next->Parameters.WMI.DataPath = minor == IRP_MN_REGINFO_EX ? (PVOID)WMIREGISTER : (PVOID)&guid;
        next->Parameters.WMI.BufferSize = (ULONG)buffer.size();
        next->Parameters.WMI.Buffer = buffer.data();
        next->DeviceObject = device;
        // IoCallDriver would normally advance the location. The dispatch routine is called
        // directly here, so it has to be done by hand.
        IoSetNextIrpStackLocation(irp);
        NTSTATUS status = ZarvoWinSystemControl(device, irp);
        IoFreeIrp(irp);
        return status;
    }
    DEVICE_OBJECT *below = nullptr;
    IRP *irp = nullptr;
    Caught caught;
    std::vector<UCHAR> buffer;
};

const GUID otherGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

TEST_F(WinWmiTest, APseudoDiskWithoutRegistrationDoesNotAnswer)
{
    DEVICE_OBJECT *psd = NewDevice(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
    // The block and the provider are both the disk's own, so the missing registration is what
    // keeps it from answering.
    EXPECT_EQ(Send(psd, IRP_MN_QUERY_ALL_DATA, zarvoWinPsdWmiGuids[0], (ULONG_PTR)psd), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(caught.calls, 1);
    EXPECT_EQ(caught.information, 0u);
    DeleteDevice(psd);
}

TEST_F(WinWmiTest, ARegisteredPseudoDiskAnswersItsRegistrationThroughTheLibrary)
{
    DEVICE_OBJECT *psd = NewDevice(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
    static_cast<ZarvoWinPsdExtension *>(psd->DeviceExtension)->wmiRegistered = 1;
    PlatformLogMask = PLATFORM_LOG_WMI;
    // The GUID is a foreign one on purpose: a registration request is answered whatever the WNODE
    // names.
    EXPECT_EQ(Send(psd, IRP_MN_REGINFO_EX, otherGuid, (ULONG_PTR)psd), STATUS_SUCCESS);
    EXPECT_EQ(caught.status, STATUS_SUCCESS);
    auto *info = reinterpret_cast<WMIREGINFOW *>(buffer.data());
    ASSERT_EQ(info->GuidCount, (ULONG)ZARVO_WIN_PSD_WMI_GUIDS);
    for (int i = 0; i < ZARVO_WIN_PSD_WMI_GUIDS; i++) {
        EXPECT_EQ(memcmp(&info->WmiRegGuid[i].Guid, &zarvoWinPsdWmiGuids[i], sizeof(GUID)), 0);
        EXPECT_EQ(info->WmiRegGuid[i].InstanceCount, 1u);
        EXPECT_TRUE(info->WmiRegGuid[i].Flags & WMIREG_FLAG_INSTANCE_PDO);
        EXPECT_EQ(info->WmiRegGuid[i].Pdo, (ULONG_PTR)psd);
    }
    // Reads a counted string at an offset from the buffer's start: a USHORT byte length, then
    // UTF-16 characters. "ZarvoWMI" has length 16, so eight low bytes are taken, from offset + 2
    // up to offset + 16.
    auto counted = [&](ULONG offset) {
        USHORT bytes;
        memcpy(&bytes, buffer.data() + offset, sizeof bytes);
        std::string text;
        for (USHORT i = 0; i < bytes / 2; i++)
            text += (char)buffer[offset + 2 + 2 * i];
        return text;
    };
    EXPECT_EQ(counted(info->MofResourceName), "ZarvoWMI");
    EXPECT_EQ(counted(info->RegistryPath),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavBase");
    EXPECT_TRUE(LogHas("ZarvoWmiQueryRegInfo: Query Registrion Info on device("));
    EXPECT_TRUE(LogHas("ZarvoWinPsDPDOSystemControl: Wmi request on device("));
    // A request for another provider has nothing below a pseudo disk.
    EXPECT_EQ(Send(psd, IRP_MN_QUERY_ALL_DATA, zarvoWinPsdWmiGuids[1], (ULONG_PTR)below),
              STATUS_NOT_SUPPORTED);
    DeleteDevice(psd);
}

TEST_F(WinWmiTest, ALunFilterLeavesThePseudoDiskBlocksToThePseudoDiskAndPassesTheRestDown)
{
    DEVICE_OBJECT *lun = NewDevice(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    auto *extension = static_cast<ZarvoWinDiskFilterExtension *>(lun->DeviceExtension);
    extension->wmiCapable = 1;
    extension->wmiRegistered = 1;
    // Differs from the preset STATUS_NOT_SUPPORTED, so the returned status tells a passed request
    // from one held back.
    lower.status = STATUS_SUCCESS;
    struct Case {
        UCHAR minor;
        const GUID *guid;
        bool passed;
    };
    // Queries for a pseudo disk block stop at the filter. A foreign block goes down, and so does a
    // registration request even with a pseudo disk GUID, since the minor code decides first.
    const Case cases[] = {
        {IRP_MN_QUERY_ALL_DATA, &zarvoWinPsdWmiGuids[6], false},
        {IRP_MN_QUERY_SINGLE_INSTANCE, &zarvoWinPsdWmiGuids[3], false},
        {IRP_MN_QUERY_ALL_DATA, &otherGuid, true},
        {IRP_MN_REGINFO_EX, &zarvoWinPsdWmiGuids[0], true},
    };
    for (const Case &c : cases) {
        lower.majors.clear();
        NTSTATUS status = Send(lun, c.minor, *c.guid, (ULONG_PTR)lun);
        EXPECT_EQ(status, c.passed ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED) << (int)c.minor;
        EXPECT_EQ(lower.majors.size(), c.passed ? 1u : 0u);
        EXPECT_EQ(caught.calls, 1);
    }
    // Without WMI on the path every request goes down.
    extension->wmiCapable = 0;
    lower.majors.clear();
    // The same block was held back in the first case above.
    EXPECT_EQ(Send(lun, IRP_MN_QUERY_ALL_DATA, zarvoWinPsdWmiGuids[6], (ULONG_PTR)lun), STATUS_SUCCESS);
    EXPECT_EQ(lower.majors.size(), 1u);
    DeleteDevice(lun);
}

TEST_F(WinWmiTest, ARemovedDeviceCompletesWithTheRemoveLocksStatus)
{
    DEVICE_OBJECT *lun = NewDevice(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    ZarvoWinRemoveLock *lock = &ZarvoWinHeader(lun)->removeLock;
    ASSERT_EQ(ZarvoWinAcquireRemoveLock(lock), STATUS_SUCCESS);
    // Gives back the reference just acquired and leaves the lock in its removed state, so the next
    // acquire inside the dispatch routine fails.
    ZarvoWinReleaseRemoveLockAndWait(lock);
    PlatformLogMask = PLATFORM_LOG_ENTRYPOINTS;
    EXPECT_EQ(Send(lun, IRP_MN_QUERY_ALL_DATA, otherGuid, (ULONG_PTR)lun), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(caught.status, STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(lower.majors.empty());
    // Minor 0 is IRP_MN_QUERY_ALL_DATA.
    EXPECT_TRUE(LogHas("ZarvoWinSystemControl: WMI minor(0) is called for 0x"));
    DeleteDevice(lun);
}

} // namespace
} // namespace win_wmi_test
