// Small services: the hexadecimal conversions, the multipath-volume test of
// an identity and the timed sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "nt/kernel.h"

#include "extension.h"
#include "zx_services.h"

namespace zx_services_test
{

namespace
{

TEST(ZxServices, HexConversionsReadBothCasesAndDoNotValidate)
{
    // These functions check nothing about their input, so a caller that needs valid digits has to
    // test them first.
    EXPECT_EQ(ZxHtoU64("ff"), 255u);
    EXPECT_EQ(ZxHtoU64("7FFF"), 0x7FFFu);
    EXPECT_EQ(ZxHtoU64(""), 0u);
    EXPECT_EQ(ZxHtoU64("10000000000000001"), 1u); // wraps modulo 2^64
    unsigned char out[2] = {};
    // The last argument counts output bytes, not digits: 2 consumes four digits, high nibble
    // first, so "0a" gives 0x0A and "FF" gives 0xFF.
    ZxHexStringToBinChar("0aFF", out, 2);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
}

TEST(ZxServices, MultipathVolumeKinds)
{
    // With owner "Mpx" and version 1, kinds 2, 5 and 9 answer 1, while kinds 1 and 3, or version
    // 2, turn the answer to 0.
    struct Case {
        const char *owner;
        uint32_t version;
        uint32_t kind;
        int32_t expected;
    } cases[] = {
        {"Mpx", 1, 2, 1}, {"Mpx", 1, 5, 1}, {"Mpx", 1, 9, 1}, {"Mpx", 1, 3, 0},
        {"Mpx", 1, 1, 0}, {"Mpx", 2, 2, 0}, {"", 1, 2, 0},
    };
    for (const Case &c : cases) {
        OxsDevIdUnion id = {};
        // The copy stops one byte short of the zeroed field, which keeps the owner terminated.
        strncpy(id.owner, c.owner, sizeof id.owner - 1);
        id.version = c.version;
        id.kind = c.kind;
        EXPECT_EQ(ZxDeviceIdIsMpVol(&id), c.expected) << c.owner << " " << c.version << " " << c.kind;
    }
    EXPECT_EQ(ZxDeviceIdIsMpVol(nullptr), 0);
}

TEST(ZxServices, SnoozeSleepsAtLeastTheTicks)
{
    ZarvoPrimInit();
    LARGE_INTEGER before, after;
    KeQueryTickCount(&before);
    ZxSnooze(2);
    KeQueryTickCount(&after);
    EXPECT_GE(after.QuadPart - before.QuadPart, 2);
    // Zero and negative counts only have to return.
    ZxSnooze(0);
    ZxSnooze(-5);
}

} // namespace
} // namespace zx_services_test
