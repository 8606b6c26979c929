// The fabric with an array of every family: it parses back as written, and
// every LUN has four paths.
#include "san_fixture.h"

using namespace santest;

TEST(FamiliesFabric, EveryFamilyOnFourPaths)
{
    san::Topology t = san::families_topology("H1");
    san::Topology back;
    std::string error;
    ASSERT_TRUE(san::parse_topology(san::topology_to_json(t), back, error)) << error;
    EXPECT_EQ(back.arrays.size(), 17u);
    for (const san::ArrayConfig &a : back.arrays) {
        ASSERT_FALSE(a.luns.empty()) << a.name;
        size_t paths = 0;
        for (san::Wwpn hba : {santest::kHba0, santest::kHba1})
            for (san::Wwpn target : back.zoned_targets(hba))
                if (auto ref = back.find_target(target); ref && back.arrays[ref->array].name == a.name)
                    paths++;
        EXPECT_EQ(paths, 4u) << a.name;
    }
    EXPECT_EQ(back.find_array("hsv1")->vendor, "COMPAQ");
    EXPECT_EQ(back.find_array("netapp1")->ownership, san::Ownership::Alua);
}
