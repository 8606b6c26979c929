// The pseudo bus under the PnP manager, with the driver image on a fake
// storage stack: a LUN managed at LUN level starts raw (its rewritten id is
// installed with the null driver), its volume becomes a pseudo disk of the
// pseudo bus (started raw too: the fake stack has no disk class for it), a
// paging file on it refuses its removal, and a removal that goes through
// takes the pseudo disk away.
#include "entry_fixture.h"

#include <cstring>

#include "devid_state.h"

using namespace entryfix;

namespace
{

const std::string kKalderion = "OXA_____KALDERION_______";
const std::string kPseudoPrefix = "SCSI\\Disk&Ven_Oxa&Prod_Zarvo&\\";

class PseudoBusTest : public EntryTest
{
protected:
    void SetUp() override
    {
        EntryTest::SetUp();
        base_driver(reg);
        fake_storage(reg, {{"SCSI\\Disk" + kKalderion + "0001", "SCSI\\Disk" + kKalderion, "GenDisk"}});
        supported_list(reg, {"OXA\\KALDERION\\\\4"});
        reg.string(ccs("Control\\CriticalDeviceDatabase\\QVDisk"), "Service", "");
        reg.string(ccs("Control\\CriticalDeviceDatabase\\GenDisk"), "Service", "");
        reg.dword(parameters_key(), "PlatformLogMask", 0x8); // PnP events
        reg.dword(parameters_key(), "MaximumLogLevel", 4);
        Boot();
    }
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

} // namespace

TEST_F(PseudoBusTest, TheVolumeOfAStartedPathIsAStartedPseudoDisk)
{
    std::string node = PseudoDisk();
    ASSERT_FALSE(node.empty()) << QvkPnpDeviceTreeText() << QvkDebugLogText();
    EXPECT_EQ(QvkPnpNodeState(u16(node).c_str()), QvkNodeStarted);
    DEVICE_OBJECT *pdo = QvkPnpFindDevice(u16(node).c_str());
    ASSERT_NE(pdo, nullptr);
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
    ASSERT_EQ(IoCallDriver(control, veto), STATUS_PENDING);

    std::u16string instance = u16(node);
    EXPECT_EQ(QvkPnpQueryRemoveDevice(instance.c_str()), STATUS_UNSUCCESSFUL);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10LL * 1000 * 1000 * 10; // 10 s
    ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(QvkPnpNodeState(instance.c_str()), QvkNodeStarted);
    // Without a veto the removal goes through.
    EXPECT_EQ(QvkPnpQueryRemoveDevice(instance.c_str()), STATUS_SUCCESS);
    ObDereferenceObject(file);
}
