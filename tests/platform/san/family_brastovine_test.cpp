// What a host reads from a Brastovine array: the target device's NAA
// identifier and VPD 0x82 with "CID:", "VolName:" and "SysName:".
#include "families_fixture.h"

using namespace santest;

TEST_F(Families, BrastovineNamesItsControllerVolumeAndArrayInVpd82)
{
    auto p82 = page("bv1", 1, 1, 0x82);
    ASSERT_GE(p82.size(), 6u);
    EXPECT_EQ(p82[1], 0x82);
    EXPECT_EQ(p82.size(), 4u + p82[3]);
    EXPECT_EQ(p82.size(), p82[4] + 6u);
    EXPECT_EQ(p82.back(), 0);
    EXPECT_EQ(text(p82, 5, p82[4]), "CID:BVCTLB|VolName:bv1-vol0|SysName:bv1");
    auto a = designators(page("bv1", 0, 0, 0x83)), b = designators(page("bv1", 1, 1, 0x83));
    auto target = [](const std::vector<std::vector<uint8_t>> &d) {
        for (const auto &x : d)
            if (x[1] == 0x23 && x[3] == 8)
                return x;
        return std::vector<uint8_t>{};
    };
    ASSERT_FALSE(target(a).empty());
    EXPECT_EQ(target(a), target(b)); // one target device for the array
}
