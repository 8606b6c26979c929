// The stamps of the writer and verifier: a block reads back clean only as it
// was written; a sector of an older write, of another place or volume, or
// with one byte changed is bad. The latency figures of its counts.
#include "qvflap/verifier.h"

#include <gtest/gtest.h>

namespace verifier_test
{
namespace
{

constexpr uint64_t kTag = 7, kOffset = 1 << 20, kSequence = 42;

TEST(Stamps, ABlockReadsBackCleanAsItWasWritten)
{
    std::vector<uint8_t> block(8 * qvflap::kSectorBytes);
    qvflap::fill_block(block, kTag, kOffset, kSequence);
    EXPECT_EQ(qvflap::bad_sectors(block, kTag, kOffset, kSequence), 0u);
}

TEST(Stamps, EverySectorThatIsNotWhatWasWrittenIsBad)
{
    struct Case {
        const char *what;
        uint64_t tag, offset, sequence;
        size_t flipByte; // SIZE_MAX: none
        size_t bad;
    };
    const size_t none = SIZE_MAX;
    const Case cases[] = {
        {"the write before (stale data)", kTag, kOffset, kSequence - 1, none, 8},
        {"another volume's block", kTag + 1, kOffset, kSequence, none, 8},
        {"the block of the next place", kTag, kOffset + 8 * qvflap::kSectorBytes, kSequence, none, 8},
        {"a sector moved by one", kTag, kOffset + qvflap::kSectorBytes, kSequence, none, 8},
        {"one byte of the pattern changed", kTag, kOffset, kSequence, 3 * qvflap::kSectorBytes + 200, 1},
        {"one byte of a stamp changed", kTag, kOffset, kSequence, 5 * qvflap::kSectorBytes + 17, 1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> block(8 * qvflap::kSectorBytes);
        qvflap::fill_block(block, c.tag, c.offset, c.sequence);
        if (c.flipByte != none)
            block[c.flipByte] ^= 0x10;
        EXPECT_EQ(qvflap::bad_sectors(block, kTag, kOffset, kSequence), c.bad) << c.what;
    }
}

TEST(Stamps, ABlockOfZerosIsBadInEverySector)
{
    std::vector<uint8_t> block(4 * qvflap::kSectorBytes, 0);
    EXPECT_EQ(qvflap::bad_sectors(block, kTag, kOffset, kSequence), 4u);
}

TEST(Counts, PercentilesAndTheWorstComeFromEveryRequest)
{
    qvflap::IoStats a, b;
    for (uint32_t us = 1; us <= 99; us++)
        a.latencyUs.push_back(us * 1000);
    a.ios = 99;
    b.latencyUs = {250000};
    b.ios = 1;
    b.errors = 1;
    a.add(b);
    EXPECT_EQ(a.ios, 100u);
    EXPECT_EQ(a.errors, 1u);
    EXPECT_DOUBLE_EQ(a.percentile_ms(0.5), 51.0);
    EXPECT_DOUBLE_EQ(a.percentile_ms(0.99), 250.0);
    EXPECT_DOUBLE_EQ(a.worst_ms(), 250.0);
    EXPECT_EQ(qvflap::IoStats{}.percentile_ms(0.99), 0.0);
}

} // namespace
} // namespace verifier_test
