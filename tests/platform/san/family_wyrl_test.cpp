// What a host reads from Malvine and DORVA arrays: byte 1 0x62, the
// revisions, VPD 0xC0 with its state code, port, cluster, identity and
// serial, and the volume name in VPD 0x83.
#include "families_fixture.h"

using namespace santest;

TEST_F(Families, MalvineAndDorvaAnswerTheirRevisionsAndVpdC0)
{
    auto m = page("malvine1", 0, 0);
    EXPECT_EQ(m[1], 0x62);
    EXPECT_EQ(text(m, 8, 28), "OXA     Malvine         3100");
    auto d = page("dorva1", 1, 1);
    EXPECT_EQ(d[1], 0x62);
    EXPECT_EQ(text(d, 32, 2), "52");
    auto c0 = page("dorva1", 1, 1, 0xC0);
    ASSERT_EQ(c0.size(), 66u);
    EXPECT_EQ(c0[1], 0xC0);
    EXPECT_EQ(c0[3], 62);
    EXPECT_EQ(c0[4], 2);    // the array's state code
    EXPECT_EQ(c0[7], 0x0B); // the second port
    EXPECT_EQ(c0[8], 2);    // the second cluster
    EXPECT_EQ(text(c0, 50, 16), "DRV0000000004712");
    auto p83 = designators(page("malvine1", 0, 0, 0x83));
    ASSERT_GE(p83.size(), 2u);
    EXPECT_EQ(p83[1][0], 0x02);
    EXPECT_EQ(p83[1][1], 0x00);
    EXPECT_EQ(text(p83[1], 4, p83[1][3]), "malvine1-vol0");
}

TEST(Wyrl, TheStateCodeIsTheArrays)
{
    san::Topology t = san::families_topology("H1");
    for (san::ArrayConfig &a : t.arrays)
        if (a.family == "malvine")
            a.lunStateCode = 5;
    TempFabric f(&t);
    auto s = open_san(f.dir());
    san::Wwpn target = t.find_array("malvine1")->controllers[0].ports[0].wwpn;
    auto r = run(*s, {kHba0, target, 0, inquiry(0xC0, true), {}, 255});
    ASSERT_EQ(r.status, simsan::kStatusGood);
    EXPECT_EQ(r.data[4], 5);
    // And the fabric keeps it.
    san::Topology back;
    std::string error;
    ASSERT_TRUE(san::load_topology(f.dir(), back, error)) << error;
    EXPECT_EQ(back.find_array("malvine1")->lunStateCode, 5);
}
