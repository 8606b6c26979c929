/*
 * Checks the SAN topology layer mainly through its text form. Most tests write a default topology
 * to JSON, sometimes edit that JSON, and hand it to parse_topology, which returns success and
 * fills a topology and an error string. A good document must come back unchanged and with its
 * defaults filled in, and a broken one must fail with an error that begins with the path of the
 * wrong value. The last test calls the size and WWPN helpers directly.
 */
#include "qv/san/fabric.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace san = qv::san;

TEST(Fabric, DefaultTopologyRoundTripsAndGivesEveryLunFourPaths)
{
    san::Topology t = san::default_topology("H1");
    san::Topology back;
    std::string error;
    ASSERT_TRUE(san::parse_topology(san::topology_to_json(t), back, error)) << error;
    // Comparing the written texts covers each field that topology_to_json writes. A field it left
    // out would not be noticed here.
    EXPECT_EQ(san::topology_to_json(back), san::topology_to_json(t));
    ASSERT_EQ(back.arrays.size(), 2u);
    for (const auto &a : back.arrays) {
        EXPECT_EQ(back.masked_luns(a, "H1"), (std::vector<uint32_t>{0, 1, 2}));
        int paths = 0;
        // Pairs each initiator port of the host with each target port of this array and counts the
        // zoned pairs, so a path is one such pair and not one cable or controller.
        for (const auto &hba : back.hosts[0].hbas)
            for (const auto &ip : hba.ports)
                for (const auto &c : a.controllers)
                    for (const auto &tp : c.ports)
                        paths += back.zoned(ip.wwpn, tp.wwpn);
        EXPECT_EQ(paths, 4) << a.name;
    }
    EXPECT_EQ(back.arrays[1].luns[2].sizeBytes, uint64_t(3) << 40);
}

// An HBA's maker and firmware are kept as given; absent, the simulator's own.
TEST(Fabric, HbaMakerAndFirmwareDefaultWhenAbsent)
{
    nlohmann::json j = nlohmann::json::parse(san::topology_to_json(san::default_topology("H1")));
    auto &hbas = j["hosts"][0]["hbas"];
    hbas[0]["manufacturer"] = "Zelvar Fibre Works";
    hbas[0]["firmware"] = "2.10.4";
    hbas[1].erase("manufacturer");
    hbas[1].erase("firmware");
    san::Topology t;
    std::string error;
    ASSERT_TRUE(san::parse_topology(j.dump(), t, error)) << error;
    ASSERT_EQ(t.hosts[0].hbas.size(), 2u);
    EXPECT_EQ(t.hosts[0].hbas[0].manufacturer, "Zelvar Fibre Works");
    EXPECT_EQ(t.hosts[0].hbas[0].firmware, "2.10.4");
    EXPECT_EQ(t.hosts[0].hbas[1].manufacturer, "QV Simulated Systems");
    EXPECT_EQ(t.hosts[0].hbas[1].firmware, "1.00");
    // Defaults are written out like given values: hbas[1] had no firmware key in the input, yet
    // its written form has "1.00".
    nlohmann::json written = nlohmann::json::parse(san::topology_to_json(t));
    EXPECT_EQ(written["hosts"][0]["hbas"][0]["manufacturer"], "Zelvar Fibre Works");
    EXPECT_EQ(written["hosts"][0]["hbas"][1]["firmware"], "1.00");
}

TEST(Fabric, RejectsBadTopologiesNamingThePlace)
{
    // Each edit makes one fault, and place is where the error must point. Appended items show the
    // index rule: the masking list already holds LUNs 0, 1 and 2, so the added 9 is luns[3].
    struct Case {
        const char *what;
        std::function<void(nlohmann::json &)> edit;
        const char *place;
    } cases[] = {
        {"duplicate WWPN",
         [](auto &j) {
             // Both ports now share a WWPN, and the error has to name the later one, not the first
             // use.
             j["hosts"][0]["hbas"][1]["ports"][0]["wwpn"] = j["hosts"][0]["hbas"][0]["ports"][0]["wwpn"];
         },
         "hosts[0].hbas[1].ports[0]"},
        {"bad size", [](auto &j) { j["arrays"][0]["luns"][0]["size"] = "12XB"; }, "arrays[0].luns[0].size"},
        {"size not a block multiple", [](auto &j) { j["arrays"][0]["luns"][0]["size"] = 1000; },
         "arrays[0].luns[0].size"},
        {"LUN twice", [](auto &j) { j["arrays"][0]["luns"][1]["lun"] = 0; }, "arrays[0].luns[1].lun"},
        {"unknown family", [](auto &j) { j["arrays"][0]["family"] = "other"; }, "arrays[0].family"},
        {"kalderion serial", [](auto &j) { j["arrays"][0]["serial"] = "XYZ"; }, "arrays[0].serial"},
        {"masking of a missing LUN", [](auto &j) { j["arrays"][1]["masking"][0]["luns"].push_back(9); },
         "arrays[1].masking[0].luns[3]"},
        {"masking of a missing host", [](auto &j) { j["arrays"][1]["masking"][0]["host"] = "NOPE"; },
         "arrays[1].masking[0].host"},
        {"zone member unknown", [](auto &j) { j["zones"][0]["members"].push_back("nowhere"); },
         "zones[0].members[5]"},
        {"owner unknown", [](auto &j) { j["arrays"][1]["luns"][0]["owner"] = "SPC"; },
         "arrays[1].luns[0].owner"},
        {"QRT with one SP", [](auto &j) { j["arrays"][1]["controllers"].erase(1); }, "arrays[1].controllers"},
        {"empty HBA maker", [](auto &j) { j["hosts"][0]["hbas"][0]["manufacturer"] = ""; },
         "hosts[0].hbas[0].manufacturer"},
        {"HBA firmware not text", [](auto &j) { j["hosts"][0]["hbas"][1]["firmware"] = 2; },
         "hosts[0].hbas[1].firmware"},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so that one edit cannot cause the failure expected of the
        // next.
        nlohmann::json j = nlohmann::json::parse(san::topology_to_json(san::default_topology("H1")));
        c.edit(j);
        san::Topology t;
        std::string error;
        EXPECT_FALSE(san::parse_topology(j.dump(), t, error)) << c.what;
        // rfind with position 0 can match only at the start, so 0 means that the error begins with
        // the path; the wording after it is free.
        EXPECT_EQ(error.rfind(c.place, 0), 0u) << c.what << ": " << error;
    }
}

TEST(Fabric, SizesAndWwpnsParseInTheirForms)
{
    uint64_t b = 0;
    EXPECT_TRUE(san::parse_size("256MiB", b));
    EXPECT_EQ(b, 256ull << 20);
    EXPECT_TRUE(san::parse_size("3T", b));
    EXPECT_EQ(b, 3ull << 40);
    // A unit without a number is refused, not read as zero or one.
    EXPECT_FALSE(san::parse_size("MiB", b));
    EXPECT_EQ(san::format_size(3ull << 40), "3TiB");
    san::Wwpn w = 0;
    EXPECT_TRUE(san::parse_wwpn("50:0A:51:C0:00:00:00:10", w));
    EXPECT_EQ(w, 0x500a51c000000010ull);
    EXPECT_TRUE(san::parse_wwpn("500a51c000000010", w));
    // Seven bytes instead of eight: a short name is refused, not padded.
    EXPECT_FALSE(san::parse_wwpn("50:0a:51:c0:00:00:00", w));
    EXPECT_EQ(san::format_wwpn(0x500a51c000000010ull), "50:0a:51:c0:00:00:00:10");
}
