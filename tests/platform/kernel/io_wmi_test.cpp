// WMI: providers registered by the test children are read through the query
// service, their instances named after the PDOs.
#include "iomgr_test_support.h"

#include "nt/qvk_wmi.h"

namespace io_wmi_test
{

namespace
{

using namespace iotest;

// IoTest::SetUp calls PrepareRegistry before it initialises the kernel, so the bus's entries are
// already in the registry when SetUp here enumerates the root devices.
class WmiTest : public IoTest
{
protected:
    void PrepareRegistry() override { install_test_bus(); }
    void SetUp() override
    {
        IoTest::SetUp();
        ASSERT_EQ(QvkPnpEnumerateRoot(), STATUS_SUCCESS);
        // A test must not query before PnP has run out of work, or it could miss children that are
        // still being started.
        ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    }
};

ULONG value_of(const std::vector<UCHAR> &data)
{
    ULONG v = 0;
    EXPECT_EQ(data.size(), sizeof v);
    // EXPECT_EQ records a failure but lets the function go on, so the size is tested again to keep
    // memcpy inside the vector. Data of a wrong size yields 0.
    if (data.size() == sizeof v)
        std::memcpy(&v, data.data(), sizeof v);
    return v;
}

TEST_F(WmiTest, QueryAllDataReturnsEveryInstanceNamedAfterItsPdo)
{
    std::vector<QVK_WMI_INSTANCE> instances;
    ASSERT_EQ(QvkWmiQueryAllData(GUID_QVTEST_WMI_BLOCK, instances), STATUS_SUCCESS);
    ASSERT_EQ(instances.size(), 3u);
    std::vector<ULONG> values;
    for (auto &i : instances) {
        // The prefix is 13 characters long: 6 for QVTEST, 5 for Child and two backslashes.
        EXPECT_EQ(i.InstanceName.substr(0, 13), u"QVTEST\\Child\\");
        EXPECT_EQ(i.InstanceName.substr(i.InstanceName.size() - 2), u"_0");
        values.push_back(value_of(i.Data));
    }
    // The values are sorted because the test does not rely on the order in which the instances
    // come back.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<ULONG>{0, 10, 20}));

    // A name taken from the full query must work as the key of a single query and give the same
    // bytes.
    std::vector<UCHAR> one;
    ASSERT_EQ(QvkWmiQuerySingleInstance(GUID_QVTEST_WMI_BLOCK, instances[1].InstanceName, one),
              STATUS_SUCCESS);
    EXPECT_EQ(one, instances[1].Data);
    EXPECT_EQ(QvkWmiQuerySingleInstance(GUID_QVTEST_WMI_BLOCK, u"NoSuchInstance_0", one),
              STATUS_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(QvkWmiQueryAllData(GUID_QVTEST_CLASS, instances), STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(WmiTest, AMethodTakesItsInputAndAnswersItsOutputOrItsFailure)
{
    std::vector<QVK_WMI_INSTANCE> instances;
    ASSERT_EQ(QvkWmiQueryAllData(GUID_QVTEST_WMI_BLOCK, instances), STATUS_SUCCESS);
    ASSERT_FALSE(instances.empty());
    // This refers into the vector, so instances must not be changed while target is in use.
    const QVK_WMI_INSTANCE &target = instances.back();
    ULONG base = value_of(target.Data);
    std::vector<UCHAR> in(sizeof(ULONG)), out;
    ULONG five = 5;
    std::memcpy(in.data(), &five, sizeof five);
    // The room asked for is a minimum: the method's two words fit.
    ASSERT_EQ(QvkWmiExecuteMethod(GUID_QVTEST_WMI_BLOCK, target.InstanceName, 1, in, sizeof(ULONG), out),
              STATUS_SUCCESS);
    ASSERT_EQ(out.size(), 2 * sizeof(ULONG));
    ULONG words[2];
    std::memcpy(words, out.data(), sizeof words);
    // The first word is the instance's own value plus the input: an instance holding 10 answers
    // 15.
    EXPECT_EQ(words[0], base + 5);
    EXPECT_EQ(words[1], 7u);
    EXPECT_EQ(QvkWmiExecuteMethod(GUID_QVTEST_WMI_BLOCK, target.InstanceName, 2, in, 8, out),
              STATUS_INVALID_DEVICE_REQUEST);
    // out still held 8 bytes from the successful call, so this shows that a failing method empties
    // it.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(QvkWmiExecuteMethod(GUID_QVTEST_WMI_BLOCK, u"NoSuchInstance_0", 1, in, 8, out),
              STATUS_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(QvkWmiExecuteMethod(GUID_QVTEST_CLASS, target.InstanceName, 1, in, 8, out),
              STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(WmiTest, RemovedDevicesLeaveTheQueries)
{
    UNICODE_STRING name = ustr(u"\\Device\\QvTestBus");
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    ULONG index = 1; // the child no other child names in its removal relations
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_QVBUS_DROP_CHILD, device, &index, sizeof index, NULL, 0,
                                             FALSE, &event, &iosb);
    IoCallDriver(device, irp);
    ObDereferenceObject(file);
    // The child leaves through PnP, so the instances are counted only after it is idle again: 3
    // less the dropped one is 2.
    ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    std::vector<QVK_WMI_INSTANCE> instances;
    ASSERT_EQ(QvkWmiQueryAllData(GUID_QVTEST_WMI_BLOCK, instances), STATUS_SUCCESS);
    EXPECT_EQ(instances.size(), 2u);
}

} // namespace
} // namespace io_wmi_test
