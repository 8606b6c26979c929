// What a host reads from the Hitachi and HP XP groups: the revision and
// serial bytes, the first designator and the controller and port
// designator, the DF600F and HSV fields.
#include "families_fixture.h"

using namespace santest;

TEST_F(Families, HitachiAndHpxpGroupsAnswerTheirBytes)
{
    auto a = page("hitachiA", 1, 2);
    EXPECT_EQ(text(a, 37, 3), "450");
    EXPECT_EQ(text(a, 40, 4), "1A2B");
    auto ad = designators(page("hitachiA", 1, 2, 0x83));
    EXPECT_EQ(ad[0][0], 0x02);
    EXPECT_EQ(ad[0][1], 0x01);
    EXPECT_EQ(ad[0][3], 20);
    EXPECT_EQ(ad[1][3], 2);
    EXPECT_EQ(ad[1][4], 5); // the controller byte
    EXPECT_EQ(ad[1][5], 2); // the port

    auto b = page("hitachiB", 0, 0);
    EXPECT_EQ(text(b, 36, 8), "50X0001F");
    auto d = page("ams1", 1, 1);
    EXPECT_EQ(text(d, 16, 6), "DF600F");
    EXPECT_EQ(text(d, 38, 6), "DF6001");
    EXPECT_EQ(d[49], 2);
    EXPECT_EQ(d[50], '1');
    EXPECT_EQ(text(d, 128, 4), "DF00");

    auto xd = designators(page("xpA", 1, 1, 0x83));
    EXPECT_EQ(xd[0][1], 0x00);
    EXPECT_EQ(xd[1][4], '2');
    EXPECT_EQ(xd[1][5], 'B');
    auto h = page("eva1", 1, 2);
    EXPECT_EQ(h[1], 0);
    EXPECT_EQ(text(h, 154, 16), "SGA1234567890ABC");
    EXPECT_EQ(h[185], '6');
    EXPECT_EQ(designators(page("eva1", 1, 2, 0x83))[0][3], 16);
}
