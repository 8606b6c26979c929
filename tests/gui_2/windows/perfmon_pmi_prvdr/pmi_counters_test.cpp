// The value rules of the counters: blocks as bytes, "no samples" as 0 where
// the table says so, write bins after the read bins, the write latency pair
// as its help texts have it, and bins a sample does not have.
#include "pmi_sample.h"

namespace pmi_counters_test
{

namespace
{

const PmiCounter &Volume(uint32_t id)
{
    return PmiVolumeCounters[id - 1];
}

const PmiCounter &Path(uint32_t id)
{
    return PmiPathCounters[id - 1];
}

TEST(PmiCounters, TheTablesAreInIdOrderWithTheirTypes)
{
    for (uint32_t i = 0; i < PMI_VOLUME_COUNTERS; i++)
        EXPECT_EQ(PmiVolumeCounters[i].id, i + 1);
    for (uint32_t i = 0; i < PMI_PATH_COUNTERS; i++) {
        EXPECT_EQ(PmiPathCounters[i].id, i + 1);
        EXPECT_EQ(PmiPathCounters[i].size, 4u);
    }
    for (uint32_t id : {1u, 5u, 9u, 10u, 11u, 36u})
        EXPECT_EQ(Volume(id).size, 8u) << id;
    for (uint32_t id : {12u, 22u, 33u, 34u, 35u})
        EXPECT_EQ(Volume(id).size, 4u) << id;
    EXPECT_EQ(std::u16string(Volume(1).name), u"Read bytes/s for bin size  1");
    EXPECT_EQ(std::u16string(Path(6).name), u"# of write ios in latency  bin 2");
}

TEST(PmiCounters, ValueRules)
{
    pmisample::Sample sample(1, 1);
    VolCookedData &v = sample.vol(0);
    PathCookedData &p = v.paths[0];
    v.BlksSec[0] = 0xFFFFFFFFu;
    v.BlksSec[1] = 0xFFFFFFFEu;
    v.AveRT[0] = 0xFFFFFFFFu;
    v.AveRT[1] = 0xFFFFFFFEu;
    p.Lat[0] = 0xFFFFFFFFu;
    struct Case {
        const PmiCounter &counter;
        uint64_t value;
    };
    const Case cases[] = {
        {Volume(1), 0},                   // no samples
        {Volume(2), 0xFFFFFFFEull * 512}, // a block count as bytes
        {Volume(6), 104ull * 512},        // the first write bin
        {Volume(9), 107ull * 512},
        {Volume(5), 11ull * 512},
        {Volume(12), 0},
        {Volume(13), 0xFFFFFFFEu},
        {Volume(17), 204},
        {Volume(27), 31},
        {Volume(31), 307},
        {Volume(34), 0xFFFFFFFFu}, // unchanged
        {Volume(35), 1},
        {Volume(36), 1234567},
        {Path(3), 42}, // write high: the highest write latency
        {Path(4), 44}, // write low: the lowest
        {Path(9), 41},
        {Path(10), 43},
        {Path(11), 0xFFFFFFFFu}, // latency bins unchanged
        {Path(5), 504},
        {Path(14), 503},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PmiCounterValue(&c.counter, sample.get(), &v, &p), c.value) << c.counter.id;

    // Only the bins a sample has are read: with two per direction the third
    // read bin is 0 and the first write bin is at 2.
    sample.get()->nRWBucks = 2;
    EXPECT_EQ(PmiCounterValue(&Volume(3), sample.get(), &v, &p), 0u);
    EXPECT_EQ(PmiCounterValue(&Volume(6), sample.get(), &v, &p), 102ull * 512);
}

} // namespace

} // namespace pmi_counters_test
