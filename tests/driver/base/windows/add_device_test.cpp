// Which device object the base driver puts where, on a fake storage stack: the
// port filter on the adapter, LUN filters on the LUNs the product manages at
// LUN level (with "QVDisk" in place of "GenDisk"), native-disk filters under
// the disk class, nothing on excluded disks or disks MPIO multipaths, nothing
// before the pseudo bus exists; and I/O through a filtered disk.
#include "entry_fixture.h"

namespace add_device_test
{
namespace
{

using namespace entryfix;

// Hardware ids as a SCSI port reports them for a disk: the full and the
// vendor-product forms, the vendor form, and the generic disk id.
std::vector<std::string> DiskIds(const std::string &vendorProduct)
{
    return {"SCSI\\Disk" + vendorProduct + "0001", "SCSI\\Disk" + vendorProduct, "GenDisk"};
}

const std::string kKalderion = "OXA_____KALDERION_______";
const std::string kNative = "OXA_____NATIVE__________";
const std::string kExcluded = "OXA_____EXCLUDED________";
const std::string kRaid5 = "QRT_____RAID_5__________";

const std::vector<std::string> kList = {"OXA\\KALDERION\\\\4", "OXA\\NATIVE\\\\0",
                                        "OXA\\EXCLUDED\\\\80000000", "QRT\\RAID 5\\LUNZ\\0"};

class AddDeviceTest : public EntryTest
{
protected:
    void Install(bool withBus = true)
    {
        base_driver(reg, withBus);
        fake_storage(reg,
                     {
                         DiskIds(kKalderion),                                             // 0: LUN filter
                         DiskIds(kNative),                                                // 1: native
                         DiskIds(kExcluded),                                              // 2: excluded
                         DiskIds(kRaid5),                                                 // 3: MPIO's
                         {"MPIODisk0", "SCSI\\Disk" + kRaid5, "GenDisk"},                 // 4: MPIO disk
                         {"SCSI\\Disk" + kKalderion + "0001", "SCSI\\Disk" + kKalderion}, // 5: no GenDisk
                     });
        reg.multi(ccs("Control\\MPDEV"), "MPIOSupportedDeviceList", {"QRT     RAID 5          "});
    }
    std::vector<int32_t> KindsOnLun(int n)
    {
        DEVICE_OBJECT *pdo = Lun(n);
        EXPECT_NE(pdo, nullptr) << n;
        if (!pdo)
            return {-1};
        auto kinds = base_kinds(pdo);
        ObDereferenceObject(pdo);
        return kinds;
    }
};

TEST_F(AddDeviceTest, EachDiskGetsTheFilterItsListEntryAndMpioGiveIt)
{
    Install();
    supported_list(reg, kList);
    Boot();

    DEVICE_OBJECT *adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(base_kinds(adapter), std::vector<int32_t>{ZARVO_WIN_KIND_PORTFIDO});
    ObDereferenceObject(adapter);

    const std::vector<int32_t> none, lun{ZARVO_WIN_KIND_LUNFIDO}, native{ZARVO_WIN_KIND_NDFIDO};
    EXPECT_EQ(KindsOnLun(0), lun);
    EXPECT_EQ(KindsOnLun(1), native);
    EXPECT_EQ(KindsOnLun(2), none);
    EXPECT_EQ(KindsOnLun(3), none);
    EXPECT_EQ(KindsOnLun(4), native);
    EXPECT_EQ(KindsOnLun(5), none);
    EXPECT_TRUE(events("OxavBase").size() == 1u); // the load event only
}

// A claimed LUN's hardware ids carry "QVDisk" for "GenDisk", so the disk
// class does not bind to the path; compatible ids gain "GenDisk" only when
// the driver is marked unsigned-off (DriverNotSigned 0).
TEST_F(AddDeviceTest, ClaimedLunShowsQvDiskInPlaceOfGenDisk)
{
    for (uint32_t notSigned : {1u, 0u}) {
        SCOPED_TRACE(notSigned);
        TearDown();
        SetUp();
        Install();
        supported_list(reg, kList);
        reg.dword(parameters_key(), "DriverNotSigned", notSigned);
        Boot();
        DEVICE_OBJECT *pdo = Lun(0);
        ASSERT_NE(pdo, nullptr);
        EXPECT_EQ(property_list(pdo, DevicePropertyHardwareID),
                  (std::vector<std::string>{"SCSI\\Disk" + kKalderion + "0001", "SCSI\\Disk" + kKalderion,
                                            "QVDisk"}));
        std::vector<std::string> compatible{"SCSI\\Disk"};
        if (notSigned == 0)
            compatible.push_back("GenDisk");
        EXPECT_EQ(property_list(pdo, DevicePropertyCompatibleIDs), compatible);
        ObDereferenceObject(pdo);
        // An unclaimed LUN keeps its ids.
        pdo = Lun(1);
        ASSERT_NE(pdo, nullptr);
        EXPECT_EQ(property_list(pdo, DevicePropertyHardwareID), DiskIds(kNative));
        ObDereferenceObject(pdo);
    }
}

// Disks that arrive while the pseudo bus does not exist get no filter, and
// the event log says so once per load.
TEST_F(AddDeviceTest, DisksBeforeThePseudoBusGetNothingAndOneEvent)
{
    Install(false);
    supported_list(reg, kList);
    Boot();
    EXPECT_EQ(KindsOnLun(1), std::vector<int32_t>{});
    EXPECT_EQ(KindsOnLun(4), std::vector<int32_t>{});
    // LUN filters do not depend on the pseudo bus.
    EXPECT_EQ(KindsOnLun(0), std::vector<int32_t>{ZARVO_WIN_KIND_LUNFIDO});
    size_t noBus = 0;
    for (auto &record : events("OxavBase")) {
        if (record.event_id == 0xC0080005u) {
            noBus++;
            EXPECT_EQ(
                qv::eventlog::render_record(record).rfind(
                    "Quorvanel psuedo bus cannot be configured. Uninstall then reinstall Quorvanel.", 0),
                0u);
        }
    }
    EXPECT_EQ(noBus, 1u);
}

// A list with one malformed entry is refused as a whole: with no earlier
// list, nothing is managed.
TEST_F(AddDeviceTest, ListWithANineCharacterVendorManagesNothing)
{
    Install();
    supported_list(reg, {"OXA\\KALDERION\\\\4", "OXAVENDOR\\NATIVE\\\\0"});
    Boot();
    EXPECT_EQ(KindsOnLun(0), std::vector<int32_t>{});
    EXPECT_EQ(KindsOnLun(1), std::vector<int32_t>{});
    DEVICE_OBJECT *adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(base_kinds(adapter), std::vector<int32_t>{ZARVO_WIN_KIND_PORTFIDO});
    ObDereferenceObject(adapter);
}

NTSTATUS DiskTransfer(ULONG major, PDEVICE_OBJECT disk, void *buffer, ULONG length, LONGLONG offset)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    PIRP irp = IoBuildSynchronousFsdRequest(major, disk, buffer, length, &at, &event, &io);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(disk, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

// Reads and writes of a native disk pass the native-disk filter unchanged.
TEST_F(AddDeviceTest, DataWrittenThroughAFilteredDiskReadsBack)
{
    Install();
    supported_list(reg, kList);
    Boot();
    ASSERT_EQ(KindsOnLun(1), std::vector<int32_t>{ZARVO_WIN_KIND_NDFIDO});

    UNICODE_STRING name = ustr(u"\\Device\\QvFakeDisk1");
    PFILE_OBJECT file;
    PDEVICE_OBJECT disk;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, &file, &disk),
              STATUS_SUCCESS);
    std::vector<UCHAR> written(4096), read(4096, 0);
    for (size_t i = 0; i < written.size(); i++)
        written[i] = (UCHAR)(i * 7 + 3);
    EXPECT_EQ(DiskTransfer(IRP_MJ_WRITE, disk, written.data(), 4096, 8192), STATUS_SUCCESS);
    EXPECT_EQ(DiskTransfer(IRP_MJ_READ, disk, read.data(), 4096, 8192), STATUS_SUCCESS);
    EXPECT_EQ(read, written);
    ObDereferenceObject(file);
}

} // namespace
} // namespace add_device_test
