// What a host reads from a NetApp array: its name at INQUIRY 96, the T10
// designator first, the target port's NAA identifier fourth and the target
// device's name, on ALUA port groups.
#include "families_fixture.h"

using namespace santest;

TEST_F(Families, NetappDesignatorsInTheirPlaces)
{
    auto standard = page("netapp1", 1, 1);
    EXPECT_EQ(standard[5] & 0x30, 0x30);
    EXPECT_EQ(text(standard, 96, 7), "netapp1");
    auto d = designators(page("netapp1", 1, 1, 0x83));
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[0][0], 0x02);
    EXPECT_EQ(d[0][1], 0x01);
    EXPECT_EQ(d[0][3], 32);
    EXPECT_EQ(text(d[0], 4, 12), "NETAPP  LUN ");
    EXPECT_EQ(d[3][1], 0x93);
    EXPECT_EQ(d[3][3], 16);
    EXPECT_EQ(d[3][4 + 7], 1);
    EXPECT_EQ(d[3][4 + 11], 1); // controller
    EXPECT_EQ(d[3][4 + 12], 2); // port
    EXPECT_EQ(d[5][1], 0x21);
    EXPECT_EQ(text(d[5], 4, d[5][3]), "NETAPP  ARRAY  na-frame-01");
}
