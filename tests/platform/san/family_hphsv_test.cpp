// What a host reads from an HP HSV array: controller names, the owner and
// transition bits, the array identity and the port byte; START STOP UNIT
// moves the LUN to its controller, in transition for the array's count of
// answers.
#include "families_fixture.h"

using namespace santest;

TEST(Hphsv, StartStopUnitMovesTheOwnerThroughATransition)
{
    san::Topology t = san::families_topology("H1");
    for (san::ArrayConfig &a : t.arrays)
        if (a.name == "hsv1")
            a.transitionReads = 2;
    TempFabric f(&t);
    auto s = open_san(f.dir());
    const san::ArrayConfig *hsv = t.find_array("hsv1");
    san::Wwpn a = hsv->controllers[0].ports[0].wwpn, b = hsv->controllers[1].ports[1].wwpn;
    drain_ua(*s, kHba0, a, 0);
    drain_ua(*s, kHba1, b, 0);
    auto inq = [&](san::Wwpn i, san::Wwpn target) {
        return run(*s, {i, target, 0, inquiry(), {}, 255}).data;
    };
    auto onB = inq(kHba1, b);
    EXPECT_EQ(std::string(onB.begin() + 8, onB.begin() + 22), "COMPAQ  HSV110");
    EXPECT_EQ(std::string(onB.begin() + 36, onB.begin() + 41), "HSV-B");
    EXPECT_EQ(std::string(onB.begin() + 46, onB.begin() + 51), "HSV-A");
    EXPECT_EQ(onB[145], 0x05);
    EXPECT_EQ(onB[96], 0x00);
    EXPECT_EQ(inq(kHba0, a)[96], 0x40);
    auto r = run(*s, {kHba1, b, 0, {0x1B, 0, 0, 0, 1, 0}});
    EXPECT_EQ(r.status, simsan::kStatusGood);
    EXPECT_EQ(inq(kHba1, b)[96], 0x41);
    EXPECT_EQ(inq(kHba1, b)[96], 0x41);
    EXPECT_EQ(inq(kHba1, b)[96], 0x40);
    EXPECT_EQ(inq(kHba0, a)[96], 0x00);
}
