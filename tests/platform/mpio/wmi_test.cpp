// The DSM's WMI part, read through the I/O manager's WMI query service.
#include "mpio_fixture.h"

namespace
{

using namespace mpiotest;

using WmiTest = MpioTest;

TEST_F(WmiTest, DsmBlockOfEachDiskIsAnsweredWithItsIdentifiers)
{
    RegisterDsm();
    FakeVolume a{"VOL-A"}, b{"VOL-B"};
    AddVolume(a, 4, 0);
    AddVolume(b, 2, 1);
    std::vector<QVK_WMI_INSTANCE> instances;
    ASSERT_EQ(QvkWmiQueryAllData(kRrWmiGuid, instances), STATUS_SUCCESS);
    ASSERT_EQ(instances.size(), 2u);
    std::vector<ULONG> counts;
    for (auto &i : instances) {
        ASSERT_EQ(i.Data.size(), sizeof(ULONG));
        ULONG n;
        std::memcpy(&n, i.Data.data(), sizeof n);
        counts.push_back(n);
    }
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<ULONG>{2, 4}));
    // Each disk's instance has a name of its own, and a query by it reaches that disk.
    EXPECT_NE(instances[0].InstanceName, instances[1].InstanceName);
    for (auto &i : instances) {
        std::vector<UCHAR> single;
        ASSERT_EQ(QvkWmiQuerySingleInstance(kRrWmiGuid, i.InstanceName, single), STATUS_SUCCESS);
        EXPECT_EQ(single, i.Data);
    }
}

TEST_F(WmiTest, RemovedDiskNoLongerAnswers)
{
    RegisterDsm();
    MpioSetPdoRemovePeriod(100);
    FakeVolume a{"VOL-A"};
    auto paths = AddVolume(a, 1);
    ASSERT_EQ(MpioRemovePathDevice(paths[0]->device), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([] { return MpioDiskCount() == 0; }));
    // Deregistration follows the removal of the disk.
    EXPECT_TRUE(eventually([] {
        std::vector<QVK_WMI_INSTANCE> instances;
        NTSTATUS status = QvkWmiQueryAllData(kRrWmiGuid, instances);
        return (status == STATUS_WMI_GUID_NOT_FOUND || NT_SUCCESS(status)) && instances.empty();
    }));
}

} // namespace
