// The volumes of a machine from `zarvomt display dev=all`, its device tree
// and the fabric: a Kalderion volume and a QRT volume of the default
// fabric, as the display shows them, resolved to their LUNs and links.
#include "qvflap/volumes.h"

#include <gtest/gtest.h>

namespace volumes_test
{
namespace
{

// Renders one fixed display listing, fills its two identifier slots from the default fabric, and
// checks each stage that turns such text into volumes tied to LUNs and links. Display() supplies
// the text, Fabric() the topology and kHbas the names of the HBAs behind SCSI ports 0 and 1. The
// Display tests cover the parsers on their own; the Volumes tests pass the parsed rows on to
// resolve_volumes. The two %s marks must stay in this order, Kalderion volume first, because
// Display() fills them by position. The tests also count on the row order and on the one dead
// path.
const char kDisplay[] = R"(Pseudo name=harddisk0
Kalderion ID=000197600123
Logical device ID=00100
Device WWN=%s
state=alive; policy=KaldOpt; queued-IOs=0
==============================================================================
--------------- Host ---------------   - Stor -  -- I/O Path --   -- Stats ---
###  HW Path               I/O Paths    Interf.  Mode     State   Q-IOs Errors
==============================================================================
   1 port1\path0\tgt1\lun0  c1t1d0     FA  2a:01 active   alive      0      0
   1 port1\path0\tgt0\lun0  c1t0d0     FA  1a:01 active   dead       3      1
   0 port0\path0\tgt1\lun0  c0t1d0     FA  2a:00 active   alive      0      0
   0 port0\path0\tgt0\lun0  c0t0d0     FA  1a:00 active   alive      0      0

Pseudo name=harddisk3
Vortagen ID=QRT00071200345 []
Logical device ID=%s [qrt-vol0]
state=alive; policy=VORTOpt; queued-IOs=0
Owner: default=SP A, current=SP B	Array failover mode: 1
==============================================================================
--------------- Host ---------------   - Stor -  -- I/O Path --   -- Stats ---
###  HW Path               I/O Paths    Interf.  Mode     State   Q-IOs Errors
==============================================================================
   1 port1\path0\tgt3\lun0  c1t3d0     SP B1     active   alive      0      0
   1 port1\path0\tgt2\lun0  c1t2d0     SP A1     standby  alive      0      0
   0 port0\path0\tgt3\lun0  c0t3d0     SP B0     active   alive      0      0
   0 port0\path0\tgt2\lun0  c0t2d0     SP A0     active   alive      0      0

)";

// The static is built on the first call and shared by the tests, so identifiers put into the
// display and those looked up later come from the same object.
const qv::san::Topology &Fabric()
{
    static const qv::san::Topology t = qv::san::default_topology("FLAPHOST");
    return t;
}

// Each byte gives two upper-case digits, high half first, so 0x6A becomes "6A" and a zero byte
// still takes two places. `lun` is an index into the array's luns and must be in range.
std::string Naa(const qv::san::ArrayConfig &a, uint32_t lun)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : a.luns[lun].naa) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The display above with the identifiers of the default fabric's kald-vol0
// and qrt-vol0 (or `qrtId` in place of the second).
std::string Display(std::string qrtId = "")
{
    std::string text = kDisplay;
    // Each find takes the first %s still left. Once this one is replaced, the next search reaches
    // the second volume's mark, so swapping the two lines would swap the identifiers.
    text.replace(text.find("%s"), 2, Naa(Fabric().arrays[0], 0));
    text.replace(text.find("%s"), 2, qrtId.empty() ? Naa(Fabric().arrays[1], 0) : qrtId);
    return text;
}

// Keyed by SCSI port number. The expected links below show the names reaching the fabric as
// initiator ports: 1 gives "hba1", whose link end is "hba1-p0".
const std::map<uint32_t, std::string> kHbas = {{0, "hba0"}, {1, "hba1"}};

TEST(Display, ReadsEachVolumeWithItsIdentifierOwnersAndPathRows)
{
    // Rows keep the display's order, so paths[1] is the second row printed. For the first volume
    // that is the dead path through target 0.
    std::vector<qvflap::DisplayVolume> v = qvflap::parse_display(Display());
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].pseudoName, "harddisk0");
    EXPECT_EQ(v[0].family, "Kalderion");
    EXPECT_EQ(v[0].serial, "000197600123");
    EXPECT_EQ(v[0].naa, Naa(Fabric().arrays[0], 0));
    EXPECT_TRUE(v[0].alive);
    // The Kalderion block has no Owner line, which leaves the owner empty.
    EXPECT_EQ(v[0].defaultOwner, "");
    ASSERT_EQ(v[0].paths.size(), 4u);
    EXPECT_EQ(v[0].paths[1].scsiPort, 1u);
    EXPECT_EQ(v[0].paths[1].target, 0u);
    // Both spaces inside the name are kept; port_key, not the parser, evens out such spelling.
    EXPECT_EQ(v[0].paths[1].interfaceName, "FA  1a:01");
    EXPECT_FALSE(v[0].paths[1].alive);
    EXPECT_EQ(v[1].family, "Vortagen");
    EXPECT_EQ(v[1].naa, Naa(Fabric().arrays[1], 0));
    EXPECT_EQ(v[1].defaultOwner, "SP A");
    EXPECT_EQ(v[1].currentOwner, "SP B");
    ASSERT_EQ(v[1].paths.size(), 4u);
    EXPECT_EQ(v[1].paths[1].interfaceName, "SP A1");
    EXPECT_EQ(v[1].paths[1].mode, "standby");
}

TEST(Display, AdaptersAreTheScsiPortsOfTheAdapterInstances)
{
    // Port 0 belongs to instance 0001 and port 1 to instance 0000, so a parser that took the
    // number from the instance or from the order of the blocks would fail. The disk's own
    // QvStorPort line names no ScsiPort and must add no entry.
    const char status[] = "  Root\\SCSIADAPTER\\0001  [started]  service=QvStorPort\n"
                          "      OxavBase (unnamed) flags=0x2010 type=0x22\n"
                          "      QvStorPort \\Device\\ScsiPort0 flags=0x2050 type=0x4\n"
                          "    SCSI\\Disk&Ven_OXA  [started]\n"
                          "        QvStorPort \\Device\\00000007 flags=0x3050 type=0x2d\n"
                          "  Root\\SCSIADAPTER\\0000  [started]  service=QvStorPort\n"
                          "      QvStorPort \\Device\\ScsiPort1 flags=0x2050 type=0x4\n";
    std::map<uint32_t, std::string> adapters = qvflap::parse_adapters(status);
    EXPECT_EQ(adapters, (std::map<uint32_t, std::string>{{0, "Root\\SCSIADAPTER\\0001"},
                                                         {1, "Root\\SCSIADAPTER\\0000"}}));
}

TEST(Display, PortKeysMatchTheInterfaceNamesToTheFabricsPorts)
{
    // Keys are compared with each other and not with a literal, so their form may change freely.
    // The pairs differ in letter case, separators and leading zeros, as in "FA  1a:00" against
    // "FA-1A-0".
    const std::pair<const char *, const char *> same[] = {{"FA  1a:00", "FA-1A-0"},
                                                          {"FA  2a:01", "FA-2A-1"},
                                                          {"SP A0", "SPA-0"},
                                                          {"SP B1", "SPB-1"},
                                                          {"p10", "P-10"}};
    for (const auto &[shown, port] : same)
        EXPECT_EQ(qvflap::port_key(shown), qvflap::port_key(port)) << shown;
    // The keys must still tell ports apart: here only the port number differs, and in the next
    // check only the storage processor's letter.
    EXPECT_NE(qvflap::port_key("FA  1a:01"), qvflap::port_key("FA-1A-0"));
    EXPECT_NE(qvflap::port_key("SP A1"), qvflap::port_key("SPB-1"));
}

TEST(Volumes, ResolveToTheirLunsAndTheLinksOfTheirPaths)
{
    std::vector<qvflap::Volume> v;
    std::string error;
    ASSERT_TRUE(
        qvflap::resolve_volumes(qvflap::parse_display(Display()), Fabric(), "FLAPHOST", kHbas, v, error))
        << error;
    ASSERT_EQ(v.size(), 2u);
    // Drive numbers follow the pseudo names, harddisk0 and harddisk3, and not the positions 0 and
    // 1 in the list.
    EXPECT_EQ(v[0].drive, 0);
    EXPECT_EQ(v[0].array, "kald1");
    EXPECT_EQ(v[0].lunName, "kald-vol0");
    EXPECT_EQ(v[0].sizeBytes, 256u << 20);
    // One dead row is enough to make this false, although the volume's own state line says alive.
    EXPECT_FALSE(v[0].all_paths_alive());
    using L = qvflap::Link;
    // Links come in row order, and the dead path's link, hba1-p0 to FA-1A-1, is listed with the
    // rest.
    EXPECT_EQ(
        v[0].links(),
        (std::vector<L>{
            {"hba1-p0", "FA-2A-1"}, {"hba1-p0", "FA-1A-1"}, {"hba0-p0", "FA-2A-0"}, {"hba0-p0", "FA-1A-0"}}));
    EXPECT_EQ(v[1].drive, 3);
    EXPECT_EQ(v[1].array, "qrt1");
    EXPECT_EQ(v[1].lun, 0u);
    EXPECT_TRUE(v[1].all_paths_alive());
    EXPECT_EQ(v[1].paths[3].hwPath, "port0\\path0\\tgt2\\lun0");
    // Of the four rows, the second and fourth end at SPA. The standby one counts too, so links_to
    // selects by controller and not by mode.
    EXPECT_EQ(v[1].links_to(Fabric(), "SPA"), (std::vector<L>{{"hba1-p0", "SPA-1"}, {"hba0-p0", "SPA-0"}}));
    EXPECT_EQ(v[1].links_to(Fabric(), "SPB"), (std::vector<L>{{"hba1-p0", "SPB-1"}, {"hba0-p0", "SPB-0"}}));
}

TEST(Volumes, WhatDoesNotResolveIsNamed)
{
    struct Case {
        const char *what;
        std::string display;
        std::map<uint32_t, std::string> hbas;
        const char *error;
    };
    std::string unknownPort = Display();
    // The text occurs once in the display, in a path row, so only that interface changes; the
    // Owner line does not match it.
    unknownPort.replace(unknownPort.find("SP B0"), 5, "SP C0");
    std::string unzoned = Display();
    // Only the first five characters of the match change, in the first row's HW path. The row's
    // leading 1 and its c1t1d0 stay, and the expected error names hba0-p0, so the port has to come
    // from the HW path.
    unzoned.replace(unzoned.find("port1\\path0\\tgt1"), 5, "port0");
    // Each case breaks one thing and leaves the rest resolvable, so the message can be pinned to
    // that cause.
    const Case cases[] = {
        {"an identifier of no LUN", Display(std::string(32, 'F')), kHbas, "no LUN of the fabric"},
        {"an interface of no port", unknownPort, kHbas, "no port of qrt1 is 'SP C0'"},
        {"a SCSI port of no HBA", Display(), {{0, "hba0"}}, "no HBA port of FLAPHOST is SCSI port 1"},
        {"a link outside the zones", unzoned, kHbas, "hba0-p0/FA-2A-1 is not zoned"},
    };
    for (const Case &c : cases) {
        // Fresh for each case, so a message left by an earlier one cannot satisfy the check.
        std::vector<qvflap::Volume> v;
        std::string error;
        EXPECT_FALSE(
            qvflap::resolve_volumes(qvflap::parse_display(c.display), Fabric(), "FLAPHOST", c.hbas, v, error))
            << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

} // namespace
} // namespace volumes_test
