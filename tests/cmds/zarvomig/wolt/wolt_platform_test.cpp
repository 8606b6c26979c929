// The platform checks that need no machine: the partition types a scrub and
// a setup accept, and the largest-transfer comparison.
#include "wolt_platform.h"

#include <gtest/gtest.h>

#include <string.h>

namespace wolt_platform_test
{

namespace
{

// The two tests feed the platform functions values built in memory: a 512-byte sector for the
// partition check, then page counts, adapter lengths and transfer sizes for the limits. No device
// is opened, and no state passes from one case to the next.
TEST(WoltPlatform, OnlySupportedPartitionTablesAreAccepted)
{
    struct Case {
        uint32_t signature;
        uint8_t type;
        bool mark;
        bool supported;
    } cases[] = {
        {0x12345678, 0x07, true, true}, {0x12345678, 0x83, true, false},  {0, 0xEE, true, true},
        {0, 0x07, true, false},         {0x12345678, 0x07, false, false}, {0x1, 0x42, true, true},
        {0x1, 0x0B, true, true},        {0x1, 0x02, true, false},         {0x1, 0xDE, true, true},
    };
    for (const Case &c : cases) {
        uint8_t sector[512] = {};
        // In a master boot record the disk signature lies at offset 440 and the first entry's type
        // at 450. The signature matters too: type 0x07 passes with a nonzero one and fails with
        // zero, while 0xEE passes with zero.
        memcpy(sector + 440, &c.signature, 4);
        sector[450] = c.type;
        if (c.mark) {
            sector[510] = 0x55;
            sector[511] = 0xAA;
        }
        EXPECT_EQ(wolt_win_SupportedSector(sector) != 0, c.supported) << std::hex << int(c.type);
    }
}

TEST(WoltPlatform, TheLargestTransferIsBoundByPagesAndTheAdapterLength)
{
    // The page limit counts one page fewer than given: 129 pages allow 128 * 4096 = 512 KiB. Zero
    // pages, or an adapter length of 100 bytes, still yield one page of 4096.
    struct Case {
        uint32_t pages;
        uint32_t length;
        uint32_t largest;
    } cases[] = {
        {257, 1u << 20, 1u << 20},
        {129, 1u << 20, 512u << 10},
        {0, 1u << 20, 4096},
        {1000, 100, 4096},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wolt_win_MaxTransfer(4096, c.pages, c.length), c.largest);
    struct Check {
        uint32_t source;
        uint32_t target;
        int result;
        uint32_t error;
    } checks[] = {{1u << 20, 512u << 10, 100, 66}, {1u << 20, 1u << 20, 0, 0}, {512u << 10, 1u << 20, 0, 0}};
    for (const Check &c : checks) {
        // Starts nonzero so that the accepted pairs prove the call writes 0 on success.
        uint32_t error = 9;
        EXPECT_EQ(wolt_win_CheckMaxTransfer(c.source, c.target, &error), c.result);
        EXPECT_EQ(error, c.error);
    }
}

} // namespace

} // namespace wolt_platform_test
