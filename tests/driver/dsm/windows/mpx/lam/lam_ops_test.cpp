// What the array modules share: sense decoding from a status block, the
// port-name fields, the PERSISTENT RESERVE OUT adjustment and the
// operations of families without a rule.
#include <gtest/gtest.h>

#include <cstring>

#include "lam_ops.h"

namespace lam_ops_test
{
namespace
{

// Fixed format (0x70) keeps key, code and qualifier in bytes 2, 12 and 13, and descriptor format
// (0x72) in bytes 1, 2 and 3. The status block is reused, so each step changes just what its own
// check depends on.
TEST(LamOps, SenseIsDecodedOnlyFromACheckCondition)
{
    ZarvoSCSIStatus_t s{};
    s.scsiStatus = 2;
    s.nSenseBytesXfered = 18;
    s.arSenseData[0] = 0x70;
    s.arSenseData[2] = 0x62; // the key is the low nibble
    s.arSenseData[12] = 0x04;
    s.arSenseData[13] = 0x03;
    uint8_t key, asc, ascq;
    ASSERT_EQ(LamDecodeSense(&s, &key, &asc, &ascq), 1);
    EXPECT_EQ(key, 2);
    EXPECT_EQ(asc, 4);
    EXPECT_EQ(ascq, 3);
    s.arSenseData[0] = 0x72;
    s.arSenseData[1] = 0x05;
    s.arSenseData[2] = 0x26;
    s.arSenseData[3] = 0x02;
    ASSERT_EQ(LamDecodeSense(&s, &key, &asc, &ascq), 1);
    EXPECT_EQ(key, 5);
    EXPECT_EQ(asc, 0x26);
    // Byte 13 holds the qualifier, so 13 received bytes, 0 to 12, end just before it. The key is
    // then cleared, not left at the earlier 5.
    s.nSenseBytesXfered = 13;
    s.arSenseData[0] = 0x70;
    EXPECT_EQ(LamDecodeSense(&s, &key, &asc, &ascq), 0); // fixed format needs 14 bytes
    EXPECT_EQ(key, 0);
    s.nSenseBytesXfered = 18;
    s.scsiStatus = 0x18;
    EXPECT_EQ(LamDecodeSense(&s, &key, &asc, &ascq), 0);
    s.scsiStatus = 2;
    // Status and sense are valid again here, so the command status alone causes the refusal.
    s.cmdStatus = ZARVO_SCSI_CMD_RETRY;
    EXPECT_EQ(LamDecodeSense(&s, &key, &asc, &ascq), 0);
}

// The '#' filling shows which bytes are written. "SP B0" is cut to four characters with no
// terminator, while "1a" gets one and the byte after it stays untouched.
TEST(LamOps, PortNamesHoldUpToFourCharacters)
{
    char field[6];
    std::memset(field, '#', sizeof field);
    LamPutPortName(field, "SP B0");
    EXPECT_EQ(std::string(field, 6), "SP B##");
    std::memset(field, '#', sizeof field);
    LamPutPortName(field, "1a");
    EXPECT_EQ(std::string(field, 4), std::string("1a\0#", 4));
}

TEST(LamOps, PersistentReserveOutKindsSetByteOne)
{
    // Kind 0 does not keep the old 0x06, but kinds 1 and 2 end with it in the low bits.
    const uint8_t expected[3] = {0x20, 0x26, 0x46};
    for (int kind = 0; kind < 3; kind++) {
        uint8_t cdb[10] = {0x5F, 0x06};
        LamAdjustProCdb(kind, cdb, 10);
        EXPECT_EQ(cdb[1], expected[kind]);
    }
    // Nine bytes are too short for this command, and kind 3 is outside 0 to 2, so both calls must
    // leave the block as it was.
    uint8_t shorter[10] = {0x5F, 0x06};
    LamAdjustProCdb(0, shorter, 9);
    EXPECT_EQ(shorter[1], 0x06);
    LamAdjustProCdb(3, shorter, 10);
    EXPECT_EQ(shorter[1], 0x06);
}

TEST(LamOps, FamiliesWithoutARuleAnswerAtOnce)
{
    // The start values 7 and 3 differ from the expected answers, which proves that both outputs
    // are written even with null arguments.
    uint32_t result = 7;
    LamTrespassDone(nullptr, &result);
    EXPECT_EQ(result, 0u);
    int32_t policy = 3;
    EXPECT_EQ(LamPolicyNone(&policy, nullptr), 0);
    EXPECT_EQ(policy, -1);
    EXPECT_EQ(LamGoOn(nullptr, nullptr), 0);
    EXPECT_EQ(LamHostRegTypeOne(nullptr), 1u);
}

} // namespace
} // namespace lam_ops_test
