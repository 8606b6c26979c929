// What a host reads from a Fenquil array: relative ports numbered over
// bricks and controllers, the 8-byte NAA identifier, the volume and host
// group names.
#include "families_fixture.h"

using namespace santest;

TEST_F(Families, FenquilNumbersPortsOverBricksAndControllers)
{
    struct Case {
        size_t controller, index;
        uint16_t relative;
    } cases[] = {{0, 0, 1}, {1, 0, 11}, {0, 2, 5}, {1, 2, 15}};
    for (const Case &c : cases) {
        auto d = designators(page("fenquil1", c.controller, c.index, 0x83));
        ASSERT_EQ(d.size(), 5u);
        EXPECT_EQ(d[0][1], 0x03);
        EXPECT_EQ(d[0][3], 8);
        EXPECT_EQ(d[0][4] >> 4, 5);
        EXPECT_EQ(text(d[1], 4, d[1][3]), "fenquil1-vol0");
        EXPECT_EQ(d[2][1], 0x94);
        EXPECT_EQ(simsan::get16(&d[2][6]), c.relative) << c.controller << "/" << c.index;
        EXPECT_EQ(d[4][0], 0x02);
        EXPECT_EQ(d[4][1], 0x20);
        EXPECT_EQ(text(d[4], 4, d[4][3]), "H1");
    }
    EXPECT_EQ(text(page("fenquil1", 0, 0), 8, 28), "Fenquil Garvonix        2210");
}
