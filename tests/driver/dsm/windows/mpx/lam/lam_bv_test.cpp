// The Brastovine module on crafted records and pages: rule B, the VPD 0x83
// designators it needs, the controller id of VPD 0x82 and the port names.
#include "lam_record_fixture.h"

#include "lam_bv.h"

// Builds device records and VPD pages byte by byte, feeds them to the module's store functions and
// checks what it derives from them. Page83Bv and Page82 make the pages, and BvRecord stores both
// in one record, from which the port key and the storage system information are then read.
// BvPageText is also tested directly on a page, without a record.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_bv_test
{
namespace
{

using namespace lamrec;

// The default lengths 16, 8 and 4 are the accepted ones; a test changes one of them to have the
// page refused.
std::vector<uint8_t> Page83Bv(uint8_t volumeLength = 16, uint8_t targetLength = 8, uint8_t portLength = 4)
{
    std::vector<uint8_t> port(portLength, 0);
    if (portLength >= 4)
        port[3] = 10;
    return Page83({Designator(1, 0, 3, std::vector<uint8_t>(volumeLength, 0x60)),
                   Designator(1, 2, 3, std::vector<uint8_t>(targetLength, 0xAB)), Designator(1, 1, 4, port)});
}

// A VPD 0x82 page with its text, as the arrays end it: a zero byte.
std::vector<uint8_t> Page82(const std::string &text)
{
    // Byte 3 counts what follows it: the text, its length byte and the closing zero. For the 7
    // characters of "CID:ABC" that is 9, with 7 in byte 4. Both are single bytes, so the text must
    // stay under 254 characters.
    std::vector<uint8_t> p = {0, 0x82, 0, (uint8_t)(text.size() + 2), (uint8_t)text.size()};
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    return p;
}

std::vector<uint8_t> BvRecord(const std::string &text)
{
    std::vector<uint8_t> r = Record("BRASTOVN", "Brastovine Vol");
    std::vector<uint8_t> page = Page83Bv();
    EXPECT_EQ(BvStoreVpd83(r.data(), page.data(), (uint32_t)page.size()), 0);
    std::vector<uint8_t> p82 = Page82(text);
    BvStoreControllerId(r.data(), p82.data(), (uint32_t)p82.size());
    return r;
}

TEST_F(LamRecordTest, RuleBTakesBothProductsAndNeedsThreeDesignators)
{
    EXPECT_EQ(BvKLam_claim(nullptr, Record("BRASTOVN", "Brastovine Vol").data(), 1), 1);
    EXPECT_EQ(BvKLam_claim(nullptr, Record("BRASTOVN", "Brastovine Alu").data(), 1), 1);
    // One character short of the product name is enough to be refused.
    EXPECT_EQ(BvKLam_claim(nullptr, Record("BRASTOVN", "Brastovine Vo").data(), 1), 0);
    EXPECT_EQ(BvKLam_claim(nullptr, Record("BRASTOVN", "Brastovine Vol").data(), 0), 0);
    struct Case {
        uint8_t volume, target, port;
        // The store function returns 0 for success, the opposite sense of the claim function's 1.
        int32_t failed;
    } cases[] = {{16, 8, 4, 0}, {8, 8, 4, 1}, {16, 16, 4, 1}, {16, 8, 6, 1}};
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Record("BRASTOVN", "Brastovine Vol");
        std::vector<uint8_t> page = Page83Bv(c.volume, c.target, c.port);
        EXPECT_EQ(BvStoreVpd83(r.data(), page.data(), (uint32_t)page.size()), c.failed)
            << (int)c.volume << " " << (int)c.target << " " << (int)c.port;
    }
}

TEST_F(LamRecordTest, BvPortsByControllerIdAndPort)
{
    // A controller id of up to five characters is shown whole and six lose the first, so ABCDEF
    // gives BCDEF. Seven characters, an empty value or a missing key leave that part blank, and
    // the port still follows the dash.
    struct Case {
        const char *text, *display;
    } cases[] = {
        {"CID:ABCDEF|VolName:v", "BCDEF-0a"},
        {"VolName:v|CID:AB", "AB-0a"},
        {"CID:ABCDEFG|x", "-0a"},
        {"VolName:v", "-0a"},
        {"CID:|x", "-0a"},
    };
    LamDescriptor *bv = Module("bv");
    for (const Case &c : cases) {
        std::vector<uint8_t> r = BvRecord(c.text);
        MpxPortKey key;
        EXPECT_EQ(bv->getPortId(r.data(), &key), 0);
        EXPECT_EQ(Display(key), c.display) << c.text;
        const LamPortRecord *port = reinterpret_cast<const LamPortRecord *>(&key);
        EXPECT_EQ(port->portNumber, 10);
        // The eight 0xAB bytes of the target designator as 16 hex digits. The length is given
        // explicitly, so no terminator is relied on.
        EXPECT_EQ(std::string(port->serial, 16), "ABABABABABABABAB");
    }
    std::vector<uint8_t> r = BvRecord("CID:ABCDEF");
    MpxStsysInfo info;
    EXPECT_EQ(bv->getStsysInfo(r.data(), &info), 0);
    EXPECT_STREQ(info.name, "BV");
    EXPECT_EQ(info.lunState, 1u);
    EXPECT_EQ(info.luIdType, 9u);
    EXPECT_EQ(info.moduleByte, 10);
    EXPECT_EQ(Field(info.serial, 16), "ABABABABABABABAB");
}

TEST(BvPageText, LengthChecksAndKeys)
{
    // A value runs from its key to the next bar or to the end of the text, and the function
    // returns its length, or -1. The returned text points into the page, which must therefore stay
    // alive.
    std::vector<uint8_t> p = Page82("CID:ABC|VolName:vol 1|SysName:frame");
    const uint8_t *text;
    EXPECT_EQ(BvPageText(p.data(), (uint32_t)p.size(), "VolName:", &text), 5);
    EXPECT_EQ(std::string((const char *)text, 5), "vol 1");
    EXPECT_EQ(BvPageText(p.data(), (uint32_t)p.size(), "SysName:", &text), 5);
    EXPECT_EQ(BvPageText(p.data(), (uint32_t)p.size(), "Other:", &text), -1);
    // Cut short of its own lengths, or not ended by a zero byte: unusable.
    EXPECT_EQ(BvPageText(p.data(), (uint32_t)p.size() - 1, "CID:", &text), -1);
    // Overwrites the closing zero while leaving the lengths right, so the terminator alone
    // decides.
    p.back() = 'x';
    EXPECT_EQ(BvPageText(p.data(), (uint32_t)p.size(), "CID:", &text), -1);
}

} // namespace
} // namespace lam_bv_test
