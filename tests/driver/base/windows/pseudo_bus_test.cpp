// The pseudo bus under the PnP manager, with the driver image on a fake
// storage stack: a LUN managed at LUN level starts raw (its rewritten id is
// installed with the null driver), its volume becomes a pseudo disk of the
// pseudo bus (started raw too: the fake stack has no disk class for it), a
// paging file on it refuses its removal, and a removal that goes through
// takes the pseudo disk away.
#include "entry_fixture.h"

#include <cstring>

#include "devid_state.h"
#include "oxav_mpapi/iocmd.h"

namespace pseudo_bus_test
{
namespace
{

using namespace entryfix;

// SCSI hardware ids pad the vendor to 8 characters and the product to 16 with underscores: OXA
// plus five, KALDERION plus seven. SetUp appends the four-character revision 0001 for the full id.
const std::string kKalderion = "OXA_____KALDERION_______";
const std::string kPseudoPrefix = "SCSI\\Disk&Ven_Oxa&Prod_Zarvo&\\";

class PseudoBusTest : public EntryTest
{
protected:
    // Everything the drivers read at start is put in the registry first, because Boot comes last
    // and the settings must be there by then.
    void SetUp() override
    {
        EntryTest::SetUp();
        base_driver(reg);
        fake_storage(reg, {{"SCSI\\Disk" + kKalderion + "0001", "SCSI\\Disk" + kKalderion, "GenDisk"}});
        // With the escapes resolved the entry is OXA\KALDERION\\4: vendor, product, an empty third
        // field and the flags.
        supported_list(reg, {"OXA\\KALDERION\\\\4"});
        reg.string(ccs("Control\\CriticalDeviceDatabase\\QVDisk"), "Service", "");
        // GenDisk is also the hardware id the pseudo disk reports, so this entry serves the pseudo
        // disk's node as well as the LUN's generic id.
        reg.string(ccs("Control\\CriticalDeviceDatabase\\GenDisk"), "Service", "");
        // The first test searches the debug log for the pseudo disk's start message, a PnP event,
        // so both the mask and the level are set.
        reg.dword(parameters_key(), "PlatformLogMask", 0x8); // PnP events
        reg.dword(parameters_key(), "MaximumLogLevel", 4);
        Boot();
    }
    // The pseudo disk may show up some time after Boot returns, so this polls for its node. It
    // returns an empty string if none appears in time, which callers must check before using the
    // name.
    std::string PseudoDisk()
    {
        std::string node;
        eventually([&] {
            node = node_with_prefix(kPseudoPrefix);
            return !node.empty();
        });
        return node;
    }
};

// Completion routine for DeviceState. Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O
// manager's completion, so the IRP still belongs to the sender, who reads its result and frees it
// after the event is set.
NTSTATUS Signal(DEVICE_OBJECT *, IRP *, PVOID context)
{
    KeSetEvent(static_cast<KEVENT *>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// What the device's stack answers to QUERY_PNP_DEVICE_STATE.
ULONG_PTR DeviceState(DEVICE_OBJECT *pdo)
{
    // The query enters at the top of the stack so that attached drivers see it too. The reference
    // taken here is dropped at the end.
    DEVICE_OBJECT *top = IoGetAttachedDeviceReference(pdo);
    IRP *irp = IoAllocateIrp(top->StackSize, FALSE);
    // A PnP IRP must start as STATUS_NOT_SUPPORTED. A stack that ignores the query leaves that
    // value, so the check for success below shows that a driver really answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION *s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ULONG_PTR state = irp->IoStatus.Information;
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return state;
}

// A base command without data through the control device; its status word.
uint32_t BaseCommand(uint32_t command)
{
    UNICODE_STRING name = ustr(u"\\Device\\Quorv");
    PFILE_OBJECT file;
    PDEVICE_OBJECT control;
    // The reference returned is on the file object, and it keeps the control device usable until
    // it is released below.
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &control), STATUS_SUCCESS);
    IocmdRequest block{};
    strcpy(block.module, "oxav");
    block.command = command;
    // A nonzero start value keeps a command that never writes its status from passing for one that
    // answered 0.
    block.status = 0xFFFF;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    // The I/O manager frees this IRP on completion, so unlike DeviceState there is no IoFreeIrp
    // here. The outcome is read from io, and the command's own status from block, which is both
    // input and output buffer.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_OXAV_IOCMD, control, &block, sizeof block, &block,
                                             sizeof block, FALSE, &done, &io);
    if (IoCallDriver(control, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    ObDereferenceObject(file);
    return block.status;
}

TEST_F(PseudoBusTest, TheVolumeOfAStartedPathIsAStartedPseudoDisk)
{
    std::string node = PseudoDisk();
    ASSERT_FALSE(node.empty()) << QvkPnpDeviceTreeText() << QvkDebugLogText();
    EXPECT_EQ(QvkPnpNodeState(u16(node).c_str()), QvkNodeStarted);
    DEVICE_OBJECT *pdo = QvkPnpFindDevice(u16(node).c_str());
    ASSERT_NE(pdo, nullptr);
    // The base driver alone in the stack means no disk class driver sits above the PDO, which is
    // what a raw start looks like.
    EXPECT_EQ(stack_drivers(pdo), std::vector<std::string>{"\\Driver\\OxavBase"});
    EXPECT_EQ(property_list(pdo, DevicePropertyHardwareID), std::vector<std::string>{"GenDisk"});
    ObDereferenceObject(pdo);
    EXPECT_TRUE(DebugLogHas("ZarvoWinPsDPDOPnpHandler: Start Pseudo PDO"));
}

TEST_F(PseudoBusTest, APagingFileRefusesTheRemovalUntilItLeaves)
{
    std::string node = PseudoDisk();
    ASSERT_FALSE(node.empty()) << QvkPnpDeviceTreeText();
    std::u16string id = u16(node);
    ASSERT_EQ(QvkPnpDeviceUsageNotification(id.c_str(), DeviceUsageTypePaging, TRUE), STATUS_SUCCESS)
        << QvkDebugLogText();
    // The refusal comes at the query stage, so the node must still be started afterwards rather
    // than half removed.
    EXPECT_EQ(QvkPnpQueryRemoveDevice(id.c_str()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QvkPnpNodeState(id.c_str()), QvkNodeStarted);

    ASSERT_EQ(QvkPnpDeviceUsageNotification(id.c_str(), DeviceUsageTypePaging, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(QvkPnpQueryRemoveDevice(id.c_str()), STATUS_SUCCESS);
    // Removed while reported: the next bus relations drop it.
    EXPECT_TRUE(eventually([&] { return node_with_prefix(kPseudoPrefix).empty(); }))
        << QvkPnpDeviceTreeText();
}

TEST_F(PseudoBusTest, APendedRemovalVetoFailsTheQueryRemoveAndCompletesWithSuccess)
{
    std::string node = PseudoDisk();
    ASSERT_FALSE(node.empty()) << QvkPnpDeviceTreeText();
    // The volume's identity: from the LUN's address (port 0, path 0, target
    // 0, LUN 0), as a path's identity.
    OxsDevIdUnion id{};
    memcpy(id.owner, "oxav", 4);
    id.version = 1;
    id.kind = 1;
    uint64_t last = 7;
    memcpy(id.value + 24, &last, sizeof last);

    UNICODE_STRING name = ustr(u"\\Device\\Quorv");
    PFILE_OBJECT file;
    PDEVICE_OBJECT control;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &control), STATUS_SUCCESS);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP veto =
        IoBuildDeviceIoControlRequest(0x22E580, control, &id, sizeof id, &id, sizeof id, FALSE, &done, &io);
    ASSERT_NE(veto, nullptr);
    // The request has to be pending before the removal is queried: it is held by the driver as the
    // veto and completes when a removal meets it.
    ASSERT_EQ(IoCallDriver(control, veto), STATUS_PENDING);

    std::u16string instance = u16(node);
    EXPECT_EQ(QvkPnpQueryRemoveDevice(instance.c_str()), STATUS_UNSUCCESSFUL);
    LARGE_INTEGER timeout;
    // Negative times are relative and count units of 100 ns, so -100,000,000 is 10 s from now.
    timeout.QuadPart = -10LL * 1000 * 1000 * 10; // 10 s
    ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    // The veto's own request succeeds even though the removal it blocked failed. It is used up by
    // that one query, which is why the second query below passes.
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(QvkPnpNodeState(instance.c_str()), QvkNodeStarted);
    // Without a veto the removal goes through.
    EXPECT_EQ(QvkPnpQueryRemoveDevice(instance.c_str()), STATUS_SUCCESS);
    ObDereferenceObject(file);
}

TEST_F(PseudoBusTest, APagingFileKeepsThePseudoDevicesFromBeingDisabledUntilTheBaseCommandForcesIt)
{
    std::string node = PseudoDisk();
    ASSERT_FALSE(node.empty()) << QvkPnpDeviceTreeText();
    std::u16string id = u16(node);
    DEVICE_OBJECT *pdo = QvkPnpFindDevice(id.c_str());
    ASSERT_NE(pdo, nullptr);
    std::string busNode = node_with_prefix("Root\\QUORVANEL\\");
    ASSERT_FALSE(busNode.empty()) << QvkPnpDeviceTreeText();
    DEVICE_OBJECT *busPdo = QvkPnpFindDevice(u16(busNode).c_str());
    ASSERT_NE(busPdo, nullptr);
    // Both flags are clear beforehand, so their appearance after the notification can be put down
    // to the paging file.
    for (DEVICE_OBJECT *device : {pdo, busPdo})
        EXPECT_FALSE(DeviceState(device) & PNP_DEVICE_NOT_DISABLEABLE);
    ASSERT_EQ(QvkPnpDeviceUsageNotification(id.c_str(), DeviceUsageTypePaging, TRUE), STATUS_SUCCESS);
    // The paging file is on the disk, yet the bus above it must carry the flag too, since
    // disabling the bus would take the disk with it.
    for (DEVICE_OBJECT *device : {pdo, busPdo})
        EXPECT_TRUE(DeviceState(device) & PNP_DEVICE_NOT_DISABLEABLE);
    EXPECT_TRUE(DeviceState(pdo) & PNP_DEVICE_DONT_DISPLAY_IN_UI);

    // The command clears the flag on the disk and the bus while the paging file stays counted, so
    // disabling is allowed again but the query-remove below is still refused.
    EXPECT_EQ(BaseCommand(16672), 0u);
    for (DEVICE_OBJECT *device : {pdo, busPdo})
        EXPECT_FALSE(DeviceState(device) & PNP_DEVICE_NOT_DISABLEABLE);
    EXPECT_EQ(QvkPnpQueryRemoveDevice(id.c_str()), STATUS_UNSUCCESSFUL); // the file is still there
    ASSERT_EQ(QvkPnpDeviceUsageNotification(id.c_str(), DeviceUsageTypePaging, FALSE), STATUS_SUCCESS);
    ObDereferenceObject(busPdo);
    ObDereferenceObject(pdo);
}

} // namespace
} // namespace pseudo_bus_test
