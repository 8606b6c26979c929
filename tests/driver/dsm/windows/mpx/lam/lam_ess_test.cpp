// The IBM module on crafted records and pages: the model table, the LUN
// designator test, the stored page, serials, port names and the 2810XIV
// nice names.
#include "lam_record_fixture.h"

#include "lam_ess.h"

// Runs the module's claim, page store, port, serial and naming functions on records and VPD 0x83
// pages made in memory. The product text in the record selects the model and array type, and the
// first designator of the page then decides whether the page is accepted. Port data comes from the
// stored page for the 2810XIV and from bytes of the record itself for the 2105 and 2107. Nice
// names are parsed straight from a page, without a record.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_ess_test
{
namespace
{

using namespace lamrec;

// The 8-byte volume designator comes first and is enough for the page to be stored. The argument
// supplies what follows it, by default relative target port 0x0102.
std::vector<uint8_t> Xiv(std::vector<std::vector<uint8_t>> more = {Designator(1, 1, 4, {0, 0, 0x01, 0x02})})
{
    std::vector<uint8_t> r = Record("IBM", "2810XIV");
    // Four hex digits that come back as a decimal serial: 0x1A2B is 6699.
    std::memcpy(r.data() + 36, "1A2B", 4);
    std::vector<std::vector<uint8_t>> d = {Designator(1, 0, 2, {1, 2, 3, 4, 5, 6, 7, 8})};
    d.insert(d.end(), more.begin(), more.end());
    std::vector<uint8_t> page = Page83(d);
    EXPECT_EQ(EssStoreVpd83(r.data(), page.data(), (uint32_t)page.size()), 0);
    return r;
}

MpxNiceNameList Names(const std::vector<uint8_t> &page)
{
    // The list starts zeroed and the parser allocates its entries, which each caller frees with
    // ZarvoPlatformFree.
    MpxNiceNameList list{};
    EssParseNiceNames(page.data(), (uint32_t)page.size(), &list, "vol7");
    return list;
}

TEST_F(LamRecordTest, EssModelsAndTheirLunDesignators)
{
    struct Case {
        const char *product;
        std::vector<uint8_t> first;
        int32_t arrayType;
        // Whether the page is accepted, not whether the record is claimed. The second 2107900 row
        // has type 9 and passes the claim, yet its text designator makes the store fail.
        bool claimed;
    } cases[] = {
        {"2105F20", Designator(2, 0, 1, std::vector<uint8_t>(32, 'a')), 5, true},
        {"2105800", Designator(2, 0, 1, std::vector<uint8_t>(32, 'a')), 5, true},
        {"2105F30", Designator(2, 0, 1, std::vector<uint8_t>(32, 'a')), -1, false},
        {"2107900", Designator(1, 0, 3, std::vector<uint8_t>(16, 6)), 9, true},
        {"2107900", Designator(2, 0, 1, std::vector<uint8_t>(32, 'a')), 9, false},
        {"2810XIV", Designator(1, 0, 2, std::vector<uint8_t>(8, 1)), 13, true},
        {"2810XIV", Designator(1, 0, 3, std::vector<uint8_t>(16, 1)), 13, false},
    };
    LamDescriptor *ess = Module("ess");
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Record("IBM", c.product);
        EXPECT_EQ(ess->getArrayType(r.data(), nullptr), c.arrayType) << c.product;
        EXPECT_EQ(EssKLam_claim(nullptr, r.data(), 1), c.arrayType != -1 ? 1 : 0) << c.product;
        std::vector<uint8_t> page = Page83({c.first});
        EXPECT_EQ(EssStoreVpd83(r.data(), page.data(), (uint32_t)page.size()) == 0, c.claimed) << c.product;
    }
    std::vector<uint8_t> removable = Record("IBM", "2107900");
    // The top bit of byte 1 marks removable media in SCSI INQUIRY data, and such a device is
    // refused even though its model is known.
    removable[1] = 0x80;
    EXPECT_EQ(EssKLam_claim(nullptr, removable.data(), 1), 0);
    EXPECT_EQ(EssKLam_claim(nullptr, Record("IBM", "2107900").data(), 0), 0);
    EXPECT_TRUE(LogHas("EssKLam_claim failed MP_IOCMD_ADD_PATH"));
}

TEST_F(LamRecordTest, Ess2810XivPortSerialAndNames)
{
    LamDescriptor *ess = Module("ess");
    std::vector<uint8_t> r = Xiv();
    MpxPortKey key;
    ASSERT_EQ(ess->getPortId(r.data(), &key), 0);
    const LamPortRecord *port = reinterpret_cast<const LamPortRecord *>(&key);
    // Relative port 0x0102 splits into controller 1 and port 2. The display text counts the port
    // from one, giving 0103, and the separate names are 3 and 1.
    EXPECT_EQ(port->portNumber, 2);
    EXPECT_EQ(port->controller, 1);
    EXPECT_EQ(Display(key), "0103");
    EXPECT_EQ(Field(port->serial, 16), "6699");
    char first[5] = {}, second[5] = {};
    ASSERT_EQ(EssPortDisplayNames(r.data(), port, first, second), 0);
    EXPECT_STREQ(first, "3");
    EXPECT_STREQ(second, "1");
    MpxStsysInfo info;
    ess->getStsysInfo(r.data(), &info);
    EXPECT_STREQ(info.serial, "6699");
    EXPECT_STREQ(info.name, "IBM 2810XIV");
    OxsDiskIdUnion id;
    ASSERT_EQ(ess->getVolIdFromInq(r.data(), &id), 0);
    char text[ZARVO_DISK_ID_TEXT_BYTES];
    ess->getVolName(r.data(), &id, text);
    EXPECT_STREQ(text, "0102030405060708");
    uint32_t flag = 0;
    ess->getStsysTextFlag(&flag, r.data());
    EXPECT_EQ(flag, 1u);

    // No relative target port: claimed, but no port record.
    std::vector<uint8_t> bare = Xiv({});
    EXPECT_EQ(ess->getPortId(bare.data(), &key), 1);
    // A relative port designator past the bytes received is not read.
    std::vector<uint8_t> page =
        Page83({Designator(1, 0, 2, std::vector<uint8_t>(8, 1)), Designator(1, 1, 4, {0, 0, 1, 2})});
    // Cuts the last two bytes off the port designator while its header still claims four. The
    // volume designator is whole, so the store succeeds and only the port is missing.
    EXPECT_EQ(EssStoreVpd83(bare.data(), page.data(), (uint32_t)page.size() - 2), 0);
    EXPECT_EQ(ess->getPortId(bare.data(), &key), 1);
}

TEST_F(LamRecordTest, Ess2105And2107Ports)
{
    LamDescriptor *ess = Module("ess");
    std::vector<uint8_t> r = Record("IBM", "2107900");
    // The 2107 serial is seven characters at offset 36; the 2105 one below is five characters at
    // offset 39.
    std::memcpy(r.data() + 36, "7512345", 7);
    // Bytes 96 and 97 together make the 2107 port text 1321, whereas the 2105 shows byte 97 alone,
    // as 1F.
    r[96] = 0x13;
    r[97] = 0x21;
    MpxPortKey key;
    ASSERT_EQ(ess->getPortId(r.data(), &key), 0);
    EXPECT_EQ(Display(key), "1321");
    EXPECT_EQ(Field(key.displayName, 16), "7512345");
    char first[5] = {}, second[5] = {};
    EssPortDisplayNames(r.data(), reinterpret_cast<const LamPortRecord *>(&key), first, second);
    EXPECT_STREQ(first, "1");
    EXPECT_STREQ(second, "213");
    r = Record("IBM", "2105F20");
    std::memcpy(r.data() + 39, "12345", 5);
    r[97] = 0x1F;
    ASSERT_EQ(ess->getPortId(r.data(), &key), 0);
    EXPECT_EQ(Display(key), "1F");
    EXPECT_EQ(Field(key.displayName, 16), "12345");
}

TEST_F(LamRecordTest, Ess2810XivNiceNamesKeepToTheirDesignators)
{
    // Designators of the given sizes, headers included.
    auto page = [](uint8_t volumeBytes, uint8_t groupBytes) {
        // The sizes include the 4-byte designator header, so neither may be less than 4.
        std::vector<uint8_t> volume(volumeBytes - 4u, 'v'), group(groupBytes - 4u, 'g');
        return Page83({Designator(1, 0, 2, std::vector<uint8_t>(8, 1)), Designator(1, 1, 4, {0, 0, 0, 1}),
                       Designator(2, 0, 0, volume), Designator(2, 0, 0, group)});
    };
    MpxNiceNameList list = Names(page(60, 20));
    ASSERT_EQ(list.count, 1u);
    // The volume name starts 8 bytes into its designator and the group name 9 bytes into its own:
    // 60 - 8 = 52 and 20 - 9 = 11.
    EXPECT_EQ(std::string(list.entries[0].name), std::string(52, 'v'));
    EXPECT_EQ(std::string(list.stsysName), std::string(11, 'g'));
    EXPECT_TRUE(LogHas("Nice name for volume vol7 is vvv"));
    EXPECT_TRUE(LogHas("Nice name for host group vol7 is ggg"));
    ZarvoPlatformFree(list.entries);
    // Cleared so that the messages checked next can't come from the previous page.
    QvkDebugLogClear();
    // The volume name would have 90 - 8 = 82 characters and is refused, but its entry stays with
    // an empty name. The group designator of 8 bytes ends before offset 9, where its name would
    // start.
    list = Names(page(90, 8));
    EXPECT_STREQ(list.entries[0].name, "");
    EXPECT_TRUE(LogHas("Nice name for volume vol7 is too long"));
    // Shorter than the bytes the names start at: absent, never a negative copy.
    EXPECT_TRUE(LogHas("Unable to determine host name for volume vol7"));
    EXPECT_STREQ(list.stsysName, "");
    ZarvoPlatformFree(list.entries);
    QvkDebugLogClear();
    std::vector<uint8_t> cut = page(44, 24);
    // Losing 30 bytes removes the whole 24-byte group designator and the last 6 of the 44-byte
    // volume designator, so neither name can be read.
    list = Names(std::vector<uint8_t>(cut.begin(), cut.end() - 30));
    EXPECT_TRUE(LogHas("Unable to determine name for volume vol7"));
    EXPECT_TRUE(LogHas("Unable to determine host name for volume vol7"));
    ZarvoPlatformFree(list.entries);
}

} // namespace
} // namespace lam_ess_test
