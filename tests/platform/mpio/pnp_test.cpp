// The MPIO disk as a PDO: the identifiers the PnP manager reads from it, and
// its capabilities.
#include "mpio_fixture.h"

namespace
{

using namespace mpiotest;

using PnpTest = MpioTest;

// Sends IRP_MN_QUERY_ID to the disk; the answer as UTF-8 strings.
std::vector<std::string> QueryIds(PDEVICE_OBJECT disk, BUS_QUERY_ID_TYPE type)
{
    PIRP irp = IoAllocateIrp(disk->StackSize, FALSE);
    // PnP requests start as not supported, so a query that no driver answers keeps this status and
    // yields an empty list.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_ID;
    next->Parameters.QueryId.IdType = type;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID e) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
            // Stops completion here, so the IRP and its status stay valid for the waiting caller,
            // which frees the IRP itself.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    IoCallDriver(disk, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    std::vector<std::string> out;
    auto *text = reinterpret_cast<const WCHAR *>(irp->IoStatus.Information);
    if (NT_SUCCESS(irp->IoStatus.Status) && text != nullptr) {
        // An ID list ends with an empty string: for "A\0B\0\0" the step past each terminator lands
        // on B, then on the final null, which ends the loop.
        for (const WCHAR *p = text; *p != 0;) {
            std::string s;
            for (; *p != 0; p++)
                s.push_back(static_cast<char>(*p));
            out.push_back(s);
            p++;
            // These two types return a single string with one terminator, so reading on would run
            // past its end.
            if (type == BusQueryDeviceID || type == BusQueryInstanceID)
                break;
        }
        // The answer is a pool buffer that the sender of the query must free.
        ExFreePool(const_cast<WCHAR *>(text));
    }
    IoFreeIrp(irp);
    return out;
}

TEST_F(PnpTest, DiskReportsMpioIdentifiers)
{
    RegisterDsm();
    FakeVolume volume{"VOL-A"};
    AddVolume(volume, 2);
    PDEVICE_OBJECT disk = Disk();
    ASSERT_NE(disk, nullptr);
    // Hardware IDs pad with underscores, the vendor to 8 characters (OXA plus 5) and the product
    // to 16 (KALDERION plus 7); the device ID drops the padding. Order within a list counts in the
    // comparison.
    struct Case {
        BUS_QUERY_ID_TYPE type;
        std::vector<std::string> expected;
    } cases[] = {
        {BusQueryDeviceID, {"MPIO\\Disk&Ven_OXA&Prod_KALDERION&Rev_0001"}},
        {BusQueryHardwareIDs,
         {"MPIO\\DiskOXA_____KALDERION_______0001", "MPIO\\DiskOXA_____KALDERION_______",
          "MPIO\\DiskOXA_____", "MPIO\\OXA_____KALDERION_______0", "GenDisk"}},
        {BusQueryCompatibleIDs, {"SCSI\\Disk", "SCSI\\RAW"}},
        {BusQueryInstanceID, {"0000"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QueryIds(disk, c.type), c.expected) << c.type;
}

} // namespace
