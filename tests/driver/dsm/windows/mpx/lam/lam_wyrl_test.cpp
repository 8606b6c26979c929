// The Malvine, DORVA and Fenquil modules on crafted records and pages: the
// claim rules, port names, the LU-state tables, the Fenquil page store and
// the PERSISTENT RESERVE OUT bits.
#include "lam_record_fixture.h"

#include "lam_wyrl.h"

// Builds INQUIRY records in memory, has the store functions keep vendor pages in them, and then
// asks the modules what they read back. The order matters: WyrlStoreC0 or FenquilStorePages must
// run on a record before its port, identity or state is asked for, because those answers come from
// the kept page. C0Record and FenquilRecord do both steps, so a test gets a record that is ready
// to use. The claim checks need only the plain INQUIRY fields, and the PERSISTENT RESERVE OUT
// check works on a bare command block.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_wyrl_test
{
namespace
{

using namespace lamrec;

// A Malvine or DORVA record with its VPD 0xC0 kept.
std::vector<uint8_t> C0Record(const char *revision, uint8_t byte1, uint8_t state, uint8_t port,
                              uint8_t cluster)
{
    // The vendor and product stay fixed; the revision is what makes the record Malvine's or
    // DORVA's.
    std::vector<uint8_t> r = Record("OXA", "Malvine", revision);
    r[1] = byte1;
    std::vector<uint8_t> c0(66, 0);
    c0[1] = 0xC0;
    // The length counts what follows the 4-byte header: 66 - 4 = 62. One less and the store
    // refuses the page.
    c0[3] = 62;
    c0[4] = state;
    c0[7] = port;
    c0[8] = cluster;
    // These 16 bytes come back as hex text, so 0xA0, 0xA1 start the LU identifier with "A0A1".
    for (int i = 0; i < 16; i++)
        c0[10 + i] = (uint8_t)(0xA0 + i);
    // The serial fills bytes 50 to 65, the last 16 of the page.
    std::memcpy(c0.data() + 50, "MLV0000000001234", 16);
    EXPECT_EQ(WyrlStoreC0(r.data(), c0.data(), (uint32_t)c0.size()), 0);
    return r;
}

// Gives the first module that claims the record, asked in a fixed order with the flag argument at
// 1. A record that two modules claim would show only the earlier one.
const char *Claimer(const std::vector<uint8_t> &r)
{
    if (WyrlKLam_claim(nullptr, r.data(), 1))
        return "malvine";
    if (DorvaKLam_claim(nullptr, r.data(), 1))
        return "dorva";
    if (FenquilKLam_claim(nullptr, r.data(), 1))
        return "fenquil";
    return "none";
}

std::vector<uint8_t> FenquilRecord(uint16_t relativePort)
{
    // Revision 22 is the lowest that the claim cases accept for this product.
    std::vector<uint8_t> r = Record("Fenquil", "Garvonix", "22");
    // The first designator carries the volume's 8 identifier bytes, the second the relative target
    // port, big-endian in the last two of its four bytes: 21 becomes 0, 0, 0, 0x15.
    std::vector<uint8_t> page =
        Page83({Designator(1, 0, 3, {0x51, 2, 3, 4, 5, 6, 7, 8}),
                Designator(1, 1, 4, {0, 0, (uint8_t)(relativePort >> 8), (uint8_t)relativePort})});
    // A 4-byte page header whose length, 16, matches the characters appended below.
    std::vector<uint8_t> serial = {0, 0x80, 0, 16};
    for (char c : std::string("FQ00000000004321"))
        serial.push_back((uint8_t)c);
    EXPECT_EQ(FenquilStorePages(r.data(), page.data(), (uint32_t)page.size(), serial.data(),
                                (uint32_t)serial.size()),
              0);
    return r;
}

TEST_F(LamRecordTest, MalvineAndDorvaSplitByRevisionAndFenquilByItsRevision)
{
    // The pairs sit on both sides of each rule. Revision 3 needs 0x62 in byte 1, while revision 50
    // goes to DORVA with the same byte; 21 and 1Z fall below Fenquil's 22. One changed letter in
    // the vendor or product loses the claim.
    struct Case {
        const char *vendor, *product, *revision;
        uint8_t byte1;
        const char *module;
    } cases[] = {
        {"OXA", "Malvine", "3", 0x62, "malvine"},    {"OXA", "Malvine", "3", 0x00, "none"},
        {"OXA", "Malvine", "4", 0x00, "dorva"},      {"OXA", "Malvine", "50", 0x62, "dorva"},
        {"OXA", "Malvina", "3", 0x62, "none"},       {"OXB", "Malvine", "50", 0x00, "none"},
        {"Fenquil", "Garvonix", "21", 0, "none"},    {"Fenquil", "Garvonix", "22", 0, "fenquil"},
        {"Fenquil", "Garvonix", "30", 0, "fenquil"}, {"Fenquil", "Garvonix", "1Z", 0, "none"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Record(c.vendor, c.product, c.revision);
        r[1] = c.byte1;
        EXPECT_STREQ(Claimer(r), c.module) << c.vendor << " " << c.product << " " << c.revision;
    }
    std::vector<uint8_t> shortData = Record("OXA", "Malvine", "4");
    // Byte 4 is the additional length, so 90 announces 95 bytes of INQUIRY data. The same record
    // with its usual length is DORVA's.
    shortData[4] = 90;
    EXPECT_STREQ(Claimer(shortData), "none");
    std::vector<uint8_t> removable = Record("Fenquil", "Garvonix", "22");
    // The top bit of byte 1 marks removable media; without it this record would be Fenquil's.
    removable[1] = 0x80;
    EXPECT_STREQ(Claimer(removable), "none");
}

TEST_F(LamRecordTest, ClaimsWithMismatchedFlagsAreRefusedAndLogged)
{
    std::vector<uint8_t> r = Record("OXA", "Malvine", "4");
    EXPECT_EQ(DorvaKLam_claim(nullptr, r.data(), 0), 0);
    EXPECT_TRUE(LogHas("DorvaKLam_claim failed MP_IOCMD_ADD_PATH"));
    // Byte 1 and the first revision character at offset 32 turn the DORVA record into one that
    // Malvine claims, so only the flag argument can cause the refusal.
    r[1] = 0x62;
    r[32] = '3';
    EXPECT_EQ(WyrlKLam_claim(nullptr, r.data(), 0), 0);
    EXPECT_TRUE(LogHas("WyrlKLam_claim failed MP_IOCMD_ADD_PATH"));
    // The record is still an OXA one, so the 0 alone proves little; the log line shows that the
    // flag is checked even for another vendor's record.
    EXPECT_EQ(FenquilKLam_claim(nullptr, r.data(), 0), 0);
    EXPECT_TRUE(LogHas("FenquilKLam_claim failed MP_IOCMD_ADD_PATH"));
}

TEST_F(LamRecordTest, DorvaPortsShowTheClusterFromRevision52)
{
    struct Case {
        const char *module, *revision, *display;
    } cases[] = {
        {"dorva", "50", "0A"},     {"dorva", "51", "0A"},  {"dorva", "52", "CL1-0A"},
        {"dorva", "60", "CL1-0A"}, {"malvine", "3", "0A"},
    };
    for (const Case &c : cases) {
        // Port 0x0A is shown as two hex digits, and cluster 1 adds "CL1-" in front where the
        // revision allows it.
        std::vector<uint8_t> r = C0Record(c.revision, 0x62, 2, 0x0A, 1);
        MpxPortKey key;
        ASSERT_EQ(Module(c.module)->getPortId(r.data(), &key), 0);
        EXPECT_EQ(Display(key), c.display) << c.module << " " << c.revision;
        // The module lays its own record over the key's bytes, so the port number and serial can
        // be read back whatever the display name looks like.
        const LamPortRecord *port = reinterpret_cast<const LamPortRecord *>(&key);
        EXPECT_EQ(port->portNumber, 0x0A);
        EXPECT_EQ(std::string(port->serial, 16), "MLV0000000001234");
    }
}

TEST_F(LamRecordTest, LuStateTablesOfMalvineAndDorva)
{
    // Codes 1 and 5 are where the tables part: 1 gives 3 or 0, and 5 is unknown to Malvine but 4
    // for DORVA. An unknown code gives state 5 and a log line.
    struct Row {
        uint8_t code;
        uint32_t malvine, dorva;
        bool malvineLogged, dorvaLogged;
    } rows[] = {
        {0, 3, 3, false, false}, {1, 3, 0, false, false}, {2, 1, 1, false, false}, {3, 3, 3, false, false},
        {4, 3, 3, false, false}, {5, 5, 4, true, false},  {9, 5, 5, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        // Without this, the Malvine message of code 5 would still be there to satisfy the check
        // for code 9.
        QvkDebugLogClear();
        MpxStsysInfo info;
        std::vector<uint8_t> m = C0Record("3", 0x62, row.code, 1, 0);
        Module("malvine")->getStsysInfo(m.data(), &info);
        EXPECT_EQ(info.lunState, row.malvine);
        EXPECT_EQ(LogHas("UNKNOWN WYRL LU State"), row.malvineLogged);
        EXPECT_STREQ(info.name, "Malvine");
        EXPECT_EQ(info.defaultOwner, 1);
        EXPECT_EQ(info.lunFlags[3], 3);
        EXPECT_EQ(info.luIdType, 7u);
        EXPECT_EQ(std::string((const char *)info.luId, 4), "A0A1");
        std::vector<uint8_t> d = C0Record("52", 0, row.code, 1, 0);
        // The same info is filled again, so the state and name must replace what Malvine left
        // there.
        Module("dorva")->getStsysInfo(d.data(), &info);
        EXPECT_EQ(info.lunState, row.dorva);
        EXPECT_EQ(LogHas("UNKNOWN DORVA LU State"), row.dorvaLogged);
        EXPECT_STREQ(info.name, "DORVA");
    }
    // A page of 61 bytes is no page: the record keeps nothing, no state.
    std::vector<uint8_t> r = Record("OXA", "Malvine", "4");
    std::vector<uint8_t> c0(66, 0);
    c0[3] = 61;
    EXPECT_EQ(WyrlStoreC0(r.data(), c0.data(), 66), 1);
    MpxStsysInfo info;
    Module("dorva")->getStsysInfo(r.data(), &info);
    // The refused page has state code 0, which DORVA would report as 3; a 0 here shows that none
    // of it was kept.
    EXPECT_EQ(info.lunState, 0u);
}

TEST_F(LamRecordTest, FenquilPortsByRelativePort)
{
    // In these rows the last digit is the port: 1 and 2 are f1 and f2, 5 to 8 are i1 to i4. Ten
    // more moves to the second controller and twenty more to the second brick, so 18 is X1-C2-i4
    // and 21 is X2-C1-f1. Ports 0 and 3 have no such name and show as two digits.
    struct Case {
        uint16_t relative;
        const char *display;
        uint8_t port, controller, brick;
    } cases[] = {
        {1, "X1-C1-f1", 1, 0, 0},  {11, "X1-C2-f1", 1, 1, 0}, {15, "X1-C2-i1", 5, 1, 0},
        {21, "X2-C1-f1", 1, 0, 1}, {3, "03", 3, 0, 0},        {2, "X1-C1-f2", 2, 0, 0},
        {18, "X1-C2-i4", 8, 1, 0}, {0, "00", 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = FenquilRecord(c.relative);
        MpxPortKey key;
        ASSERT_EQ(Module("fenquil")->getPortId(r.data(), &key), 0);
        EXPECT_EQ(Display(key), c.display) << c.relative;
        const LamPortRecord *port = reinterpret_cast<const LamPortRecord *>(&key);
        EXPECT_EQ(port->portNumber, c.port) << c.relative;
        EXPECT_EQ(port->controller, c.controller) << c.relative;
        EXPECT_EQ(port->spare2[0], c.brick) << c.relative;
        EXPECT_EQ(std::string(port->serial, 16), "FQ00000000004321");
    }
}

TEST_F(LamRecordTest, FenquilIdentityAndItsPageStore)
{
    std::vector<uint8_t> r = FenquilRecord(1);
    LamDescriptor *f = Module("fenquil");
    OxsDiskIdUnion id;
    ASSERT_EQ(f->getVolIdFromInq(r.data(), &id), 0);
    EXPECT_EQ(id.di_typeTag, 9u);
    EXPECT_EQ(id.di_value[0], 0x51);
    char text[ZARVO_DISK_ID_TEXT_BYTES];
    // A module may leave this entry null, so it is checked before the call.
    ASSERT_NE(f->getVolName, nullptr);
    f->getVolName(r.data(), &id, text);
    EXPECT_STREQ(text, "5102030405060708");
    MpxStsysInfo info;
    f->getStsysInfo(r.data(), &info);
    EXPECT_EQ(info.lunState, 1u);
    EXPECT_EQ(info.moduleByte, 1);
    EXPECT_STREQ(info.name, "Fenquil");
    EXPECT_EQ(Field(info.serial, 16), "FQ00000000004321");

    // The three stores below share this serial page, so only the 0x83 page decides their results.
    std::vector<uint8_t> serial(24, 0);
    // No relative target port, or an identifier that leaves it no room in
    // the 108 bytes: the read fails and leaves no identity.
    std::vector<uint8_t> noPort = Page83({Designator(1, 0, 3, std::vector<uint8_t>(8, 1))});
    EXPECT_EQ(FenquilStorePages(r.data(), noPort.data(), (uint32_t)noPort.size(), serial.data(), 24), 1);
    // The record held a good identity before the failed store, so this also shows that the old one
    // was dropped.
    EXPECT_EQ(f->getVolIdFromInq(r.data(), &id), 1);
    // 4 header bytes, 4 + 96 for the identifier and 4 + 4 for the port make 112, over the 108.
    std::vector<uint8_t> large =
        Page83({Designator(1, 0, 3, std::vector<uint8_t>(96, 1)), Designator(1, 1, 4, {0, 0, 0, 1})});
    EXPECT_EQ(FenquilStorePages(r.data(), large.data(), (uint32_t)large.size(), serial.data(), 24), 1);
    // With 90 identifier bytes the sum is 4 + 94 + 8 = 106, which fits, and the earlier failures
    // do not stop this store.
    std::vector<uint8_t> fits =
        Page83({Designator(1, 0, 3, std::vector<uint8_t>(90, 1)), Designator(1, 1, 4, {0, 0, 0, 1})});
    EXPECT_EQ(FenquilStorePages(r.data(), fits.data(), (uint32_t)fits.size(), serial.data(), 24), 0);
}

TEST(WyrlAdjustPrOut, KindsSetByte9AndTheServiceAction)
{
    struct Case {
        int32_t kind;
        uint8_t byte1, byte9;
    } cases[] = {{0, 0, 0x41}, {1, 6, 0x41}, {2, 6, 0x81}, {3, 0x03, 0x01}};
    for (const Case &c : cases) {
        // Starts with service action 3 and 0x01 in byte 9. Kinds 0 and 1 add 0x40 to byte 9 and
        // kind 2 adds 0x80, keeping the low bit; kind 3 changes nothing.
        uint8_t cdb[10] = {0x5F, 0x03, 0, 0, 0, 0, 0, 0, 24, 0x01};
        WyrlKLam_adjustPrOutCdb(c.kind, cdb, 10);
        EXPECT_EQ(cdb[1], c.byte1) << c.kind;
        EXPECT_EQ(cdb[9], c.byte9) << c.kind;
    }
    // The array has ten bytes but the call says six, so byte 9 lies outside the stated length.
    // Kind 0 would otherwise have cleared the service action.
    uint8_t shortCdb[10] = {0x5F, 0x03};
    WyrlKLam_adjustPrOutCdb(0, shortCdb, 6);
    EXPECT_EQ(shortCdb[1], 0x03);
}

} // namespace
} // namespace lam_wyrl_test
