// The built-in supported-device lists, entry by entry.
#include "qvinstall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Pins the sizes, entry counts and forms of the two built-in device lists. `entries` steps from
// string to string until it meets an empty one, which ends a list, and the test then checks chosen
// positions by index.
std::vector<std::string> entries(const char *list)
{
    std::vector<std::string> out;
    for (const char *e = list; *e; e += out.back().size() + 1)
        out.emplace_back(e);
    return out;
}

TEST(BuiltinSdl, TheListsHaveTheirCountsSizesAndForms)
{
    EXPECT_EQ(BuiltinClassicSdlSize, 562u);
    EXPECT_EQ(BuiltinMpdevSdlSize, 709u);
    std::vector<std::string> classic = entries(BuiltinClassicSdl), mpdev = entries(BuiltinMpdevSdl);
    ASSERT_EQ(classic.size(), 35u);
    ASSERT_EQ(mpdev.size(), 34u);
    EXPECT_EQ(classic[0], "OXA\\Tobrask iSCSI\\\\5");
    EXPECT_EQ(classic[7], "HP\\HSV210\\\\5");
    EXPECT_EQ(classic[24], "QRT\\RAID 0\\LUNZ\\5");
    EXPECT_EQ(classic[34], "BRASTOVN\\Brastovine Vol\\\\5");
    for (const std::string &e : classic)
        EXPECT_EQ(e.substr(e.size() - 2), "\\5") << e;
    // Indexes 0 to 14 and 29 to 33 hold 24 characters, a vendor padded to 8 and a product to 16;
    // 15 to 28 differ, as "HITACHI OPEN-" with 13.
    for (size_t i = 0; i < mpdev.size(); ++i)
        EXPECT_EQ(mpdev[i].size() == 24, i < 15 || i > 28) << mpdev[i];
    EXPECT_EQ(mpdev[0], "OXA     KALDERION       ");
    EXPECT_EQ(mpdev[15], "HITACHI OPEN-");
    EXPECT_EQ(mpdev[33], "BRASTOVNBrastovine Vol  ");
}

} // namespace
