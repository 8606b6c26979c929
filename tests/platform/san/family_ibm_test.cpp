// What a host reads from the IBM models: each model's first designator,
// serial and port bytes.
#include "families_fixture.h"

using namespace santest;

TEST_F(Families, IbmModelsAnswerByModel)
{
    auto f20 = page("ess2105", 1, 1);
    EXPECT_EQ(text(f20, 16, 7), "2105F20");
    EXPECT_EQ(text(f20, 39, 5), "12345");
    EXPECT_EQ(f20[97], 0x11);
    auto d = designators(page("ess2105", 0, 0, 0x83));
    EXPECT_EQ(d[0][0], 0x02);
    // The low four bits are the designator type; 1 is the T10 vendor ID form.
    EXPECT_EQ(d[0][1] & 0x0F, 1);
    EXPECT_EQ(d[0][3], 32);

    auto ds8 = page("ess2107", 1, 1);
    EXPECT_EQ(text(ds8, 36, 7), "7512345");
    EXPECT_EQ(ds8[96], 0x11);
    EXPECT_EQ(designators(page("ess2107", 0, 0, 0x83))[0][3], 16);

    auto xiv = page("xiv1", 1, 1);
    EXPECT_EQ(text(xiv, 36, 4), "1A2B");
    auto x = designators(page("xiv1", 1, 1, 0x83));
    ASSERT_GE(x.size(), 4u);
    EXPECT_EQ(x[0][1] & 0x0F, 2);
    EXPECT_EQ(x[0][3], 8);
    EXPECT_EQ(x[1][1], 0x94);
    EXPECT_EQ(x[1][6], 1); // controller
    EXPECT_EQ(x[1][7], 1); // port
    // The text starts after the 4-byte header and 4 more bytes, which the length counts: 13 - 4
    // leaves the 9 characters of "xiv1-vol0". The host name below has 5 such bytes, so its length
    // is 7.
    EXPECT_EQ(text(x[2], 8, x[2][3] - 4), "xiv1-vol0");
    EXPECT_EQ(text(x[3], 9, x[3][3] - 5), "H1");
}
