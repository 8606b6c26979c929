// The Plug and Play manager with the test bus: enumeration, filters in
// Windows order, properties, surprise removal of a dropped child, orderly
// removal with relations and vetoes, stop and restart, device usage, failed
// devices, interface and target-device notifications.
#include "iomgr_test_support.h"

#include <algorithm>

namespace pnp_tree_test
{
namespace
{

using namespace iotest;

const char16_t *const kBus = u"Root\\QVTESTBUS\\0000";

class PnpTest : public IoTest
{
protected:
    // PnpNullDriverTest overrides this again and must repeat the install_test_bus() call, as the
    // override replaces this one.
    void PrepareRegistry() override { install_test_bus(); }
    // Builds the tree before the test body runs. Enumeration may go on after QvkPnpEnumerateRoot
    // returns, so the wait is what lets a test count children at once; a failed assertion here
    // skips the body.
    void SetUp() override
    {
        IoTest::SetUp();
        ASSERT_EQ(QvkPnpEnumerateRoot(), STATUS_SUCCESS);
        ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    }
    // Instance ids of the bus's children by address.
    std::vector<std::u16string> Children()
    {
        // Reads the ids out of the tree's text, where a line holds the id, two spaces and the
        // state in brackets, as in "Root\QVTESTBUS\0000  [started]". The id runs from
        // "QVTEST\Child\" up to those two spaces. Widening char by char is enough because the ids
        // are plain ASCII.
        std::vector<std::u16string> out;
        std::istringstream text(QvkPnpDeviceTreeText());
        std::string line;
        while (std::getline(text, line)) {
            size_t at = line.find("QVTEST\\Child\\");
            if (at != std::string::npos && line.find("  [") != std::string::npos)
                out.push_back(std::u16string(line.begin() + at, line.begin() + line.find("  [")));
        }
        return out;
    }
    // Finds a child by asking each PDO for its address, so nothing depends on how the bus forms
    // its instance ids. The tree is read anew on each call: once a child has been dropped the
    // answer is an empty string, and a test that still needs the id must fetch it before the drop.
    std::u16string Child(ULONG address)
    {
        for (auto &id : Children()) {
            PDEVICE_OBJECT pdo = QvkPnpFindDevice(id.c_str());
            // Starts at a value no test uses as an address, so a query that fails without writing
            // cannot be taken for child 0.
            ULONG a = ~0u, length;
            IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof a, &a, &length);
            ObDereferenceObject(pdo);
            if (a == address)
                return id;
        }
        return u"";
    }
    // A file open on the stack of the child at `address` (null on failure).
    PFILE_OBJECT OpenChild(ULONG address)
    {
        // Gets the PDO's device name and opens it by that name. The caller owns the returned file
        // reference and must drop it; until then the file counts as open on the stack, which holds
        // back removal in several tests.
        PDEVICE_OBJECT pdo = QvkPnpFindDevice(Child(address).c_str());
        if (pdo == nullptr)
            return nullptr;
        WCHAR name[64] = {};
        ULONG length;
        NTSTATUS status =
            IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof name, name, &length);
        // The name is already copied into the local buffer, so the PDO is not needed for the open
        // that follows.
        ObDereferenceObject(pdo);
        UNICODE_STRING path = ustr(reinterpret_cast<const char16_t *>(name));
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT top;
        if (!NT_SUCCESS(status) || !NT_SUCCESS(IoGetDeviceObjectPointer(&path, FILE_READ_DATA, &file, &top)))
            return nullptr;
        return file;
    }
    // Sends one control request to the bus, with the child's address as its input, and returns
    // when the Plug and Play manager is idle again. Callers can therefore check traces and node
    // states straight away. A failed ASSERT in here leaves this helper but not the calling test.
    void BusControl(ULONG code, ULONG index)
    {
        UNICODE_STRING name = ustr(u"\\Device\\QvTestBus");
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
        KEVENT event;
        IO_STATUS_BLOCK iosb;
        // The event and the status block live on this stack frame. That works because the call
        // below is expected to finish with STATUS_SUCCESS and not to stay pending, so nobody waits
        // on the event.
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp =
            IoBuildDeviceIoControlRequest(code, device, &index, sizeof index, NULL, 0, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        ObDereferenceObject(file);
        // The drop or failure that the request sets off is handled by the manager after the
        // request itself; without this wait the callers would check too early.
        ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    }
    // The stack's trace lines for one request and address, top down.
    static std::vector<std::string> Stack(const std::string &request, int address)
    {
        // The leading space keeps REMOVE_DEVICE from matching QUERY_REMOVE_DEVICE, where an
        // underscore comes before the word. For REMOVE_DEVICE and address 2, the line "qvtestupper
        // REMOVE_DEVICE addr=2" is cut down to "qvtestupper".
        std::string suffix = " " + request + " addr=" + std::to_string(address);
        std::vector<std::string> out;
        // trace() may find the text anywhere in a line, so the end is compared as well: "addr=1"
        // must not accept "addr=10". The size test comes first because the unsigned subtraction
        // would wrap on a shorter line.
        for (auto &line : trace(suffix))
            if (line.size() >= suffix.size() &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(line.substr(0, line.size() - suffix.size()));
        return out;
    }
    // The order in which a request travels, from the upper filter down to the bus driver.
    // Comparing a whole Stack() result with it also proves that each driver saw the request
    // exactly once.
    const std::vector<std::string> kFullStack = {"qvtestupper", "qvtestdrv", "qvtestlower", "qvtestbus"};
};

TEST_F(PnpTest, BusReportsThreeChildrenWhoseFiltersAttachInWindowsOrder)
{
    EXPECT_EQ(QvkPnpNodeState(kBus), QvkNodeStarted);
    ASSERT_EQ(Children().size(), 3u) << QvkPnpDeviceTreeText();
    for (int a = 0; a < 3; a++) {
        // AddDevice builds the stack from below, so the order is the reverse of the request order,
        // and qvtestbus is absent from it. The start request then goes down through all four
        // drivers.
        EXPECT_EQ(Stack("AddDevice", a),
                  (std::vector<std::string>{"qvtestlower", "qvtestdrv", "qvtestupper"}));
        EXPECT_EQ(Stack("START_DEVICE", a), kFullStack);
        EXPECT_EQ(QvkPnpNodeState(Child(a).c_str()), QvkNodeStarted);
    }
    std::string tree = QvkPnpDeviceTreeText();
    EXPECT_NE(tree.find("Root\\QVTESTBUS\\0000  [started]  service=qvtestbus"), std::string::npos) << tree;
    EXPECT_NE(tree.find("qvtestbus \\Device\\QvTestBus"), std::string::npos) << tree;
}

TEST_F(PnpTest, PropertiesComeFromTheIdentifiersAndTheRegistry)
{
    PDEVICE_OBJECT pdo = QvkPnpFindDevice(Child(1).c_str());
    ASSERT_NE(pdo, nullptr);
    // The length comes back in bytes, and halving it gives WCHARs. Terminators are kept in the
    // result, which is why the expected strings below carry explicit counts; a plain literal would
    // end at its first null.
    auto text = [&](DEVICE_REGISTRY_PROPERTY p) {
        WCHAR buffer[256] = {};
        ULONG length = 0;
        NTSTATUS status = IoGetDeviceProperty(pdo, p, sizeof buffer, buffer, &length);
        EXPECT_EQ(status, STATUS_SUCCESS) << p;
        return std::u16string(buffer, length / 2);
    };
    // 12 characters and a null, 15 characters and a null, then the null that ends the list: 13 +
    // 16 + 1 = 30.
    EXPECT_EQ(text(DevicePropertyHardwareID), std::u16string(u"QVTEST\\Child\0QVTEST\\AnyChild\0\0", 30));
    EXPECT_EQ(text(DevicePropertyCompatibleIDs), std::u16string(u"QVTEST\\Generic\0\0", 16));
    EXPECT_EQ(text(DevicePropertyClassGuid), std::u16string(u"{6F1C2A43-5D3E-4B8A-9E21-33107AC45B03}\0", 39));
    EXPECT_EQ(text(DevicePropertyClassName), std::u16string(u"QvTest\0", 7));
    // The 38 characters are the class GUID with its braces. What follows it in the driver key name
    // is not checked.
    EXPECT_EQ(text(DevicePropertyDriverKeyName).substr(0, 38), u"{6F1C2A43-5D3E-4B8A-9E21-33107AC45B03}");
    EXPECT_EQ(text(DevicePropertyEnumeratorName), std::u16string(u"QVTEST\0", 7));
    EXPECT_EQ(text(DevicePropertyDeviceDescription), std::u16string(u"Test child 1\0", 13));
    EXPECT_EQ(text(DevicePropertyLocationInformation), std::u16string(u"Slot 1\0", 7));
    EXPECT_EQ(text(DevicePropertyPhysicalDeviceObjectName).substr(0, 8), u"\\Device\\");
    ULONG value = 0, length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof value, &value, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyLegacyBusType, sizeof value, &value, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(value, (ULONG)PNPBus);
    GUID bus;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusTypeGuid, sizeof bus, &bus, &length), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(bus, GUID_QVTEST_CLASS));
    // Too small: the length needed comes back.
    WCHAR small[4];
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof small, small, &length),
              STATUS_BUFFER_TOO_SMALL);
    // The 30 WCHARs of the hardware id list at two bytes each, against a buffer of only 8 bytes.
    EXPECT_EQ(length, 60u);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBootConfiguration, sizeof small, small, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoGetDeviceProperty(pdo, (DEVICE_REGISTRY_PROPERTY)20, sizeof small, small, &length),
              STATUS_INVALID_PARAMETER_2);
    // Any device of the stack answers for its PDO.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(IoGetDeviceProperty(top, DevicePropertyAddress, sizeof value, &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    ObDereferenceObject(top);
    // The hardware key is created under the instance key.
    HANDLE key;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ZwClose(key);
    ObDereferenceObject(pdo);
    // Looks the key up again through the registry itself, to show that opening it by device left a
    // real key at this path and not just a usable handle.
    qv::reg::Key k;
    EXPECT_EQ(registry()->open_key(ccs("Enum\\" + utf8(Child(1)) + "\\Device Parameters"), k),
              qv::reg::Status::ok);
}

TEST_F(PnpTest, ReenumeratingTheTreeAsksEveryStartedBusBelowForItsChildren)
{
    // SetUp has already traced these queries while it built the tree; without clearing the log the
    // checks below would pass on those old lines.
    QvkDebugLogClear();
    QvkPnpReenumerateSubtree(NULL);
    ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    // The bus's own device traces as "qvtestbus bus", which sets it apart from the lines qvtestbus
    // writes as the lowest driver of a child's stack.
    EXPECT_FALSE(trace("qvtestbus bus QUERY_DEVICE_RELATIONS").empty());
    for (int address : {0, 1, 2})
        EXPECT_FALSE(Stack("QUERY_DEVICE_RELATIONS", address).empty()) << address;
    EXPECT_EQ(Children().size(), 3u);

    // From a device: that device and what lies below it only.
    PDEVICE_OBJECT child = QvkPnpFindDevice(Child(1).c_str());
    ASSERT_NE(child, nullptr);
    QvkDebugLogClear();
    QvkPnpReenumerateSubtree(child);
    ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    // The reference is held until the manager is idle, so the device pointer stays valid for the
    // whole enumeration that starts from it.
    ObDereferenceObject(child);
    EXPECT_TRUE(trace("qvtestbus bus QUERY_DEVICE_RELATIONS").empty());
    EXPECT_FALSE(Stack("QUERY_DEVICE_RELATIONS", 1).empty());
    EXPECT_TRUE(Stack("QUERY_DEVICE_RELATIONS", 0).empty());
}

TEST_F(PnpTest, DroppedChildLosesExactlyItsStackSurpriseFirstThenRemove)
{
    QvkDebugLogClear();
    BusControl(IOCTL_QVBUS_DROP_CHILD, 1);
    EXPECT_EQ(Stack("SURPRISE_REMOVAL", 1), kFullStack);
    EXPECT_EQ(Stack("REMOVE_DEVICE", 1), kFullStack);
    std::vector<std::string> order;
    // The search for REMOVE_DEVICE has no leading space on purpose or not, but it does also match
    // the QUERY and CANCEL forms. The count of 8, four drivers times two requests, thus shows as
    // well that a dropped child is not asked first.
    for (auto &line : trace("addr=1"))
        if (line.find("SURPRISE_REMOVAL") != std::string::npos ||
            line.find("REMOVE_DEVICE") != std::string::npos)
            order.push_back(line);
    ASSERT_EQ(order.size(), 8u);
    // Entries 0 to 3 are the surprise removal on its way down the four drivers and 4 to 7 the
    // remove, so this pair marks the border: the whole stack hears of the surprise before any
    // driver is removed.
    EXPECT_NE(order[3].find("SURPRISE_REMOVAL"), std::string::npos);
    EXPECT_NE(order[4].find("REMOVE_DEVICE"), std::string::npos);
    EXPECT_TRUE(trace("addr=0").empty());
    EXPECT_TRUE(trace("addr=2").empty());
    EXPECT_EQ(Children().size(), 2u);
    EXPECT_EQ(Child(1), u"");
}

TEST_F(PnpTest, RemoveOfASurpriseRemovedDeviceWaitsForItsLastFile)
{
    PFILE_OBJECT file = OpenChild(1);
    ASSERT_NE(file, nullptr);
    QvkDebugLogClear();
    // Taken before the drop, because the node state is checked by id after the child has gone from
    // its bus.
    std::u16string id = Child(1);
    BusControl(IOCTL_QVBUS_DROP_CHILD, 1);
    EXPECT_EQ(Stack("SURPRISE_REMOVAL", 1), kFullStack);
    // The surprise removal is delivered although a file is open; just the final remove waits.
    // Until then the node rests in the surprise-removed state.
    EXPECT_TRUE(Stack("REMOVE_DEVICE", 1).empty());
    EXPECT_EQ(QvkPnpNodeState(id.c_str()), QvkNodeSurpriseRemoved);
    ObDereferenceObject(file); // CLOSE: the last file of the stack
    ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    EXPECT_EQ(Stack("REMOVE_DEVICE", 1), kFullStack);
    EXPECT_EQ(Child(1), u"");
}

TEST_F(PnpTest, VetoedQueryRemoveKeepsTheDeviceAndCancelsTheQuery)
{
    // Sent before the log is cleared, so that setting up the veto leaves no lines among those
    // checked below.
    BusControl(IOCTL_QVBUS_VETO_REMOVE, 2);
    QvkDebugLogClear();
    std::u16string id = Child(2);
    EXPECT_EQ(QvkPnpQueryRemoveDevice(id.c_str()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Stack("QUERY_REMOVE_DEVICE", 2), kFullStack);
    // The query got as far as qvtestbus at the bottom, so all four drivers may have prepared for
    // removal. The cancel has to reach the same four to undo that.
    EXPECT_EQ(Stack("CANCEL_REMOVE_DEVICE", 2), kFullStack);
    EXPECT_TRUE(Stack("REMOVE_DEVICE", 2).empty());
    EXPECT_EQ(QvkPnpNodeState(id.c_str()), QvkNodeStarted);

    QvkDebugLogClear();
    // The veto was set for child 2 alone. Its sibling on the same bus goes through query and
    // remove as usual.
    id = Child(1);
    EXPECT_EQ(QvkPnpQueryRemoveDevice(id.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(Stack("QUERY_REMOVE_DEVICE", 1), kFullStack);
    EXPECT_EQ(Stack("REMOVE_DEVICE", 1), kFullStack);
    // Still reported by its bus: the node stays, removed, with only its PDO.
    EXPECT_EQ(QvkPnpNodeState(id.c_str()), QvkNodeRemoved);
}

TEST_F(PnpTest, AVetoTellsWhoRefusedAndAnOpenDeviceIsNotAsked)
{
    BusControl(IOCTL_QVBUS_VETO_REMOVE, 2);
    QVK_PNP_VETO veto{0, {}};
    std::u16string id = Child(2);
    EXPECT_EQ(QvkPnpQueryRemoveDeviceVeto(id.c_str(), &veto), STATUS_UNSUCCESSFUL);
    // The refusal came from the device's own stack, so the veto names the very device that was to
    // be removed.
    EXPECT_EQ(veto.Type, ULONG(QvkPnpVetoDevice));
    EXPECT_EQ(veto.Name, id);

    PFILE_OBJECT file = OpenChild(1);
    ASSERT_NE(file, nullptr);
    QvkDebugLogClear();
    id = Child(1);
    // Wipes the first answer, so that the checks below cannot pass on values left over from child
    // 2.
    veto = {0, {}};
    EXPECT_EQ(QvkPnpQueryRemoveDeviceVeto(id.c_str(), &veto), STATUS_DEVICE_BUSY);
    EXPECT_EQ(veto.Type, ULONG(QvkPnpVetoOutstandingOpen));
    EXPECT_EQ(veto.Name, id);
    // An open file settles the matter before any driver is asked. No query was sent, so there is
    // nothing to cancel and the node simply stays started.
    EXPECT_TRUE(Stack("QUERY_REMOVE_DEVICE", 1).empty());
    EXPECT_EQ(QvkPnpNodeState(id.c_str()), QvkNodeStarted);
    ObDereferenceObject(file);
    EXPECT_EQ(QvkPnpQueryRemoveDeviceVeto(id.c_str(), &veto), STATUS_SUCCESS);

    std::vector<std::u16string> ids = QvkPnpInstanceIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), std::u16string(kBus)), ids.end());
    // QvkPnpInstanceIds leaves out a removed device.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()); // removed
    std::u16string parent;
    ASSERT_TRUE(QvkPnpParentInstanceId(Child(2).c_str(), &parent));
    EXPECT_EQ(parent, kBus);
    // The bus device sits at the top: the call succeeds with an empty parent id. An unknown id
    // makes it return false instead, so callers must check the result and not just the string.
    ASSERT_TRUE(QvkPnpParentInstanceId(kBus, &parent));
    EXPECT_EQ(parent, u"");
    EXPECT_FALSE(QvkPnpParentInstanceId(u"QVTEST\\None\\0", &parent));
}

// Removing child 0 takes child 2 with it, and child 2 goes first, both in the queries and in the
// removes. Child 1 is not involved, as the counts show: two devices times four drivers make 8
// lines.
TEST_F(PnpTest, RemovalRelationsAreRemovedFirst)
{
    QvkDebugLogClear();
    EXPECT_EQ(QvkPnpQueryRemoveDevice(Child(0).c_str()), STATUS_SUCCESS);
    std::vector<std::string> removes;
    for (auto &line : trace(" REMOVE_DEVICE"))
        removes.push_back(line);
    ASSERT_EQ(removes.size(), 8u);
    EXPECT_EQ(removes[0], "qvtestupper REMOVE_DEVICE addr=2");
    EXPECT_EQ(removes[4], "qvtestupper REMOVE_DEVICE addr=0");
    std::vector<std::string> queries = trace(" QUERY_REMOVE_DEVICE");
    ASSERT_EQ(queries.size(), 8u);
    EXPECT_EQ(queries[0], "qvtestupper QUERY_REMOVE_DEVICE addr=2");
}

TEST_F(PnpTest, DroppedChildTakesItsRemovalRelationsFirst)
{
    QvkDebugLogClear();
    // Child 2 is removed along the way, so its id is fetched while the device is still started.
    std::u16string related = Child(2);
    BusControl(IOCTL_QVBUS_DROP_CHILD, 0);
    std::vector<std::string> order;
    // Following just the top driver gives one line per request and device, which makes the order
    // between the two devices easy to read.
    for (auto &line : trace("qvtestupper "))
        if (line.find("SURPRISE_REMOVAL") != std::string::npos ||
            line.find(" REMOVE_DEVICE") != std::string::npos)
            order.push_back(line);
    ASSERT_EQ(order.size(), 4u);
    // The related device goes through both its requests before child 0 hears of its own surprise
    // removal.
    EXPECT_EQ(order[0], "qvtestupper SURPRISE_REMOVAL addr=2");
    EXPECT_EQ(order[1], "qvtestupper REMOVE_DEVICE addr=2");
    EXPECT_EQ(order[2], "qvtestupper SURPRISE_REMOVAL addr=0");
    // Still reported by its bus: the related device stays, removed.
    EXPECT_EQ(QvkPnpNodeState(related.c_str()), QvkNodeRemoved);
    EXPECT_EQ(Child(0), u"");
}

TEST_F(PnpTest, StopAndRestartGoThroughTheWholeStack)
{
    QvkDebugLogClear();
    std::u16string id = Child(1);
    EXPECT_EQ(QvkPnpStopAndRestartDevice(id.c_str()), STATUS_SUCCESS);
    // Each request is matched on its own: "STOP_DEVICE" with its leading space does not pick up
    // the QUERY_STOP_DEVICE lines. The start counted here is the restart, since the log was
    // cleared after SetUp.
    EXPECT_EQ(Stack("QUERY_STOP_DEVICE", 1), kFullStack);
    EXPECT_EQ(Stack("STOP_DEVICE", 1), kFullStack);
    EXPECT_EQ(Stack("START_DEVICE", 1), kFullStack);
    EXPECT_EQ(QvkPnpNodeState(id.c_str()), QvkNodeStarted);
    QvkDebugLogClear();
    EXPECT_EQ(QvkPnpDeviceUsageNotification(id.c_str(), DeviceUsageTypePaging, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Stack("DEVICE_USAGE_NOTIFICATION", 1), kFullStack);
}

TEST_F(PnpTest, DeviceReportingFailureIsTornDownButStaysInTheTree)
{
    QvkDebugLogClear();
    std::u16string id = Child(2);
    BusControl(IOCTL_QVBUS_FAIL_CHILD, 2);
    // The chain begins with the state query, through which the manager learns of the failure. It
    // then sends the same two requests as for a dropped child, but the node ends as failed and can
    // still be found by its id.
    EXPECT_EQ(Stack("QUERY_PNP_DEVICE_STATE", 2), kFullStack);
    EXPECT_EQ(Stack("SURPRISE_REMOVAL", 2), kFullStack);
    EXPECT_EQ(Stack("REMOVE_DEVICE", 2), kFullStack);
    EXPECT_EQ(QvkPnpNodeState(id.c_str()), QvkNodeFailed);
}

// What the two notification callbacks record. A pointer to it is registered as their context, so
// it must outlive both registrations.
struct Seen {
    std::vector<std::pair<bool, std::u16string>> Interfaces; // arrival?, link
    int QueryRemoves = 0;
    bool Veto = true;
};

NTSTATUS interface_callback(PVOID record, PVOID context)
{
    auto *n = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(record);
    auto *seen = static_cast<Seen *>(context);
    EXPECT_TRUE(IsEqualGUID(n->InterfaceClassGuid, GUID_QVTEST_INTERFACE));
    // Copies the link into a string of its own, so the test can use it after the callback has
    // returned. Length counts bytes, hence the halving.
    seen->Interfaces.push_back(
        {IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_ARRIVAL),
         std::u16string(n->SymbolicLinkName->Buffer, n->SymbolicLinkName->Length / 2)});
    return STATUS_SUCCESS;
}

NTSTATUS target_callback(PVOID record, PVOID context)
{
    auto *n = static_cast<PTARGET_DEVICE_REMOVAL_NOTIFICATION>(record);
    auto *seen = static_cast<Seen *>(context);
    // Counts and answers the query alone; other events are accepted without a trace in Seen. With
    // Veto left at true the answer is a refusal.
    if (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_QUERY_REMOVE)) {
        seen->QueryRemoves++;
        return seen->Veto ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}

// The least a driver needs to be: the registrations below want a driver object as their owner, and
// nothing else is asked of it.
NTSTATUS notify_entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

TEST_F(PnpTest, InterfaceAndTargetDeviceNotificationsFollowTheDevices)
{
    UNICODE_STRING name = ustr(u"\\Driver\\NotifyTest");
    ASSERT_EQ(IoCreateDriver(&name, notify_entry), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = QvkFindDriver(u"NotifyTest");
    Seen seen;
    PVOID entry;
    ASSERT_EQ(IoRegisterPlugPlayNotification(
                  EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                  const_cast<GUID *>(&GUID_QVTEST_INTERFACE), driver, interface_callback, &seen, &entry),
              STATUS_SUCCESS);
    // The callback has already run three times inside the registration, once per started child,
    // because existing interfaces were asked for.
    ASSERT_EQ(seen.Interfaces.size(), 3u); // the existing ones
    std::u16string link = seen.Interfaces[1].second;
    EXPECT_EQ(link.substr(0, 4), u"\\??\\");
    EXPECT_NE(link.find(u"#{6f1c2a41-5d3e-4b8a-9e21-33107ac45b01}"), std::u16string::npos);

    // The interface opens the device; watch it for removal.
    UNICODE_STRING path = {static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2),
                           link.data()};
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoGetDeviceObjectPointer(&path, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    PVOID target;
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, file, driver,
                                             target_callback, &seen, &target),
              STATUS_SUCCESS);
    // Which child the second link belongs to is not assumed. The base of the opened stack is its
    // PDO, whose address leads back to the instance id.
    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(device);
    ULONG address, length;
    IoGetDeviceProperty(base, DevicePropertyAddress, sizeof address, &address, &length);
    ObDereferenceObject(base);
    std::u16string id = Child(address);
    // The file is open too, which by itself would give STATUS_DEVICE_BUSY. The callback's own
    // status comes back instead, so the watcher is asked before open files are counted.
    EXPECT_EQ(QvkPnpQueryRemoveDevice(id.c_str()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(seen.QueryRemoves, 1);
    EXPECT_EQ(QvkPnpNodeState(id.c_str()), QvkNodeStarted);
    // The watch and the file both end before the drop, so that neither has a part in the removal
    // checked below.
    EXPECT_EQ(IoUnregisterPlugPlayNotification(target), STATUS_SUCCESS);
    ObDereferenceObject(file);

    // Leaves out the three arrivals, so the one entry expected after the drop must be the
    // departure of the same link.
    seen.Interfaces.clear();
    BusControl(IOCTL_QVBUS_DROP_CHILD, address);
    ASSERT_EQ(seen.Interfaces.size(), 1u);
    EXPECT_FALSE(seen.Interfaces[0].first);
    EXPECT_EQ(seen.Interfaces[0].second, link);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_INVALID_PARAMETER);
    ObDereferenceObject(driver);
}

// A watcher that lets go of its file when told the device is gone.
struct Watcher {
    PFILE_OBJECT file = nullptr;
    // Kept here because the callback ends its own registration and gets nothing but this struct to
    // find it by.
    PVOID entry = nullptr;
    int removeCompletes = 0;
};

NTSTATUS closing_callback(PVOID record, PVOID context)
{
    auto *n = static_cast<PTARGET_DEVICE_REMOVAL_NOTIFICATION>(record);
    auto *w = static_cast<Watcher *>(context);
    // Runs while the removal is under way. It gives up the registration first and then the file
    // reference, which is the one that would hold back REMOVE_DEVICE. The test must not release
    // either of them again.
    if (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
        w->removeCompletes++;
        IoUnregisterPlugPlayNotification(w->entry);
        ObDereferenceObject(w->file);
    }
    return STATUS_SUCCESS;
}

TEST_F(PnpTest, SurpriseRemovalTellsTheWatchersSoThatTheirFilesDoNotHoldTheRemove)
{
    UNICODE_STRING name = ustr(u"\\Driver\\WatchTest");
    ASSERT_EQ(IoCreateDriver(&name, notify_entry), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = QvkFindDriver(u"WatchTest");
    PDEVICE_OBJECT pdo = QvkPnpFindDevice(Child(1).c_str());
    WCHAR device[64] = {};
    ULONG length;
    ASSERT_EQ(
        IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof device, device, &length),
        STATUS_SUCCESS);
    ObDereferenceObject(pdo);
    UNICODE_STRING path = ustr(reinterpret_cast<const char16_t *>(device));
    Watcher watcher;
    PDEVICE_OBJECT top;
    // The file goes straight into the watcher, before the registration, so the callback finds it
    // there whenever it is called.
    ASSERT_EQ(IoGetDeviceObjectPointer(&path, FILE_READ_DATA, &watcher.file, &top), STATUS_SUCCESS);
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, watcher.file, driver,
                                             closing_callback, &watcher, &watcher.entry),
              STATUS_SUCCESS);
    QvkDebugLogClear();
    BusControl(IOCTL_QVBUS_DROP_CHILD, 1);
    ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    EXPECT_EQ(watcher.removeCompletes, 1);
    // The file was open at the time of the drop and the test never closed it. That the remove
    // still reached all four drivers shows that the callback's release was enough.
    EXPECT_EQ(Stack("REMOVE_DEVICE", 1), kFullStack);
    EXPECT_EQ(Child(1), u"");
    ObDereferenceObject(driver);
}

TEST_F(PnpTest, ShutdownPowersDownAndRemovesEveryDeviceCleanly)
{
    QvkDebugLogClear();
    std::string report;
    EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
    EXPECT_EQ(trace("qvtestdrv POWER").size(), 3u);
    // Three children times four drivers. The bus's own remove line is not among them and is
    // counted separately below.
    EXPECT_EQ(trace(" REMOVE_DEVICE addr=").size(), 12u);
    EXPECT_EQ(trace("qvtestbus bus REMOVE_DEVICE").size(), 1u);
}

// The children's id installed with the null driver: their stacks start raw.
class PnpNullDriverTest : public PnpTest
{
protected:
    void PrepareRegistry() override
    {
        install_test_bus();
        // The key is named after the hardware id QVTEST\Child, with # for the backslash, since a
        // backslash would separate keys in a registry path.
        set_string(ccs("Control\\CriticalDeviceDatabase\\QVTEST#Child"), "Service", "");
    }
};

TEST_F(PnpNullDriverTest, ChildrenStartWithTheirBusDriverOnly)
{
    ASSERT_EQ(Children().size(), 3u);
    // One name in place of the usual four: neither the filters nor qvtestdrv were attached, yet
    // the node counts as started.
    EXPECT_EQ(Stack("START_DEVICE", 0), std::vector<std::string>{"qvtestbus"});
    EXPECT_EQ(QvkPnpNodeState(Child(0).c_str()), QvkNodeStarted);
}

} // namespace
} // namespace pnp_tree_test
