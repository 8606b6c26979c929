// The provider over samples: one instance per volume and path with the
// sample's values, a sample without cooked data, volumes that go and come
// back, two volumes of one key, a volume without paths, and the cleanup.
#include "pmi_sample.h"

namespace pmi_provider_test
{

namespace
{

using pmisample::Sample;

// Each test builds a Sample, passes it to UpdateWindowsPerfCounters and reads the instances back
// through the counter files, not from the provider's memory. The provider carries its instances
// from one update to the next, so the order of updates within a test matters. The inherited
// teardown cleans the provider up, which lets the next test start without instances.
class Provider : public pmisample::ProviderTest
{
};

TEST_F(Provider, EachVolumeAndPathHasAnInstanceWithTheSamplesValues)
{
    Sample sample(2, 2);
    // 0xFFFFFFFF marks a bin without samples and must show as 0, while the value one below it is a
    // real block count and is multiplied by 512. That product needs 64 bits.
    sample.vol(0).BlksSec[0] = 0xFFFFFFFFu;
    sample.vol(0).BlksSec[1] = 0xFFFFFFFEu;
    UpdateWindowsPerfCounters(sample.get());
    std::vector<qv::perf::InstanceView> volumes = Instances(PmiVolumeSetGuid);
    std::vector<qv::perf::InstanceView> paths = Instances(PmiPathSetGuid);
    ASSERT_EQ(volumes.size(), 2u);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(volumes[0].name, "harddisk0");
    EXPECT_EQ(volumes[0].values.size(), 36u);
    EXPECT_EQ(Value(volumes[0], 1), 0u) << "no samples";
    EXPECT_EQ(Value(volumes[0], 2), 0xFFFFFFFEull * 512);
    EXPECT_EQ(Value(volumes[0], 36), 1234567u);
    // A path instance is named by its volume, a colon and its native device name. The fixture
    // builds that as c1t, path index, d, volume index, so the second path of volume 0 is c1t1d0.
    EXPECT_EQ(paths[0].name, "harddisk0:c1t0d0");
    EXPECT_EQ(paths[1].name, "harddisk0:c1t1d0");
    EXPECT_EQ(paths[0].values.size(), 14u);
    EXPECT_EQ(Value(paths[0], 3), 42u) << "write high";
    EXPECT_EQ(Value(paths[0], 4), 44u) << "write low";
}

TEST_F(Provider, ASampleWithoutCookedDataChangesNothing)
{
    Sample sample(2, 1);
    UpdateWindowsPerfCounters(sample.get());
    std::vector<qv::perf::InstanceView> before = Instances(PmiVolumeSetGuid);
    // An ordinary sample with no volumes would remove every instance. With bGotCookedData at 0 the
    // volume count must be ignored, and so must the new time stamp, which would otherwise show as
    // 99 in counter 36.
    sample.keep(0);
    sample.get()->bGotCookedData = 0;
    sample.get()->timeStamp = 99;
    UpdateWindowsPerfCounters(sample.get());
    std::vector<qv::perf::InstanceView> after = Instances(PmiVolumeSetGuid);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].values, before[i].values);
    }
}

TEST_F(Provider, AVolumeThatGoesLosesItsInstancesAndComesBackWithNewOnes)
{
    Sample sample(2, 1);
    UpdateWindowsPerfCounters(sample.get());
    std::vector<qv::perf::InstanceView> first = Instances(PmiVolumeSetGuid);
    ASSERT_EQ(first.size(), 2u);
    // Only the volume count shrinks. The second volume's data stays in the fixture, so raising the
    // count again later presents the very same volume.
    sample.keep(1);
    UpdateWindowsPerfCounters(sample.get());
    std::vector<qv::perf::InstanceView> one = Instances(PmiVolumeSetGuid);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "harddisk0");
    EXPECT_EQ(one[0].id, first[0].id);
    EXPECT_EQ(Instances(PmiPathSetGuid).size(), 1u);
    sample.keep(2);
    UpdateWindowsPerfCounters(sample.get());
    std::vector<qv::perf::InstanceView> back = Instances(PmiVolumeSetGuid);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].name, "harddisk1");
    EXPECT_GT(back[1].id, first[1].id) << "a new instance number";

    sample.keep(0);
    UpdateWindowsPerfCounters(sample.get());
    EXPECT_TRUE(Instances(PmiVolumeSetGuid).empty()) << "a sample without volumes removes every instance";
    EXPECT_TRUE(Instances(PmiPathSetGuid).empty());
}

TEST_F(Provider, TwoVolumesOfOneKeyShareAnInstanceAndAVolumeWithoutPathsHasOne)
{
    Sample sample(3, 1);
    // The key is made of the logical device id and the frame id of a path, so both are set to
    // volume 0's values. The device names still differ, and the shared instance keeps the name of
    // the first volume, harddisk0.
    snprintf(sample.vol(1).logicalDeviceId, sizeof sample.vol(1).logicalDeviceId, "LDEV0000");
    snprintf(sample.vol(1).paths[0].frameId, sizeof sample.vol(1).paths[0].frameId, "FRAME0");
    // No path means no frame id to take for the key, yet the volume must still get its own
    // instance.
    sample.vol(2).nPaths = 0;
    UpdateWindowsPerfCounters(sample.get());
    std::vector<qv::perf::InstanceView> volumes = Instances(PmiVolumeSetGuid);
    ASSERT_EQ(volumes.size(), 2u) << "harddisk1 shares harddisk0's key";
    EXPECT_EQ(volumes[0].name, "harddisk0");
    EXPECT_EQ(volumes[1].name, "harddisk2");
}

TEST_F(Provider, CleanupDeletesEverythingAndAnUpdateStartsAgain)
{
    Sample sample(1, 1);
    UpdateWindowsPerfCounters(sample.get());
    // The number is copied out before the cleanup, because the instance it belongs to is gone
    // afterwards.
    uint32_t firstId = Instances(PmiVolumeSetGuid).at(0).id;
    CleanupWindowsPerfCounters();
    EXPECT_TRUE(qv::perf::read_all().empty()) << "the provider is stopped";
    UpdateWindowsPerfCounters(sample.get());
    std::vector<qv::perf::InstanceView> again = Instances(PmiVolumeSetGuid);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_GT(again[0].id, firstId) << "instance numbers are never reset";
}

} // namespace

} // namespace pmi_provider_test
