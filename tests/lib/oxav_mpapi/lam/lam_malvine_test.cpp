// The Malvine and DORVA families: VPD 0xC0 kept in the record and its
// decoding, with the DORVA cluster port.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

// The length byte is a parameter of its own, so a test can announce a short page while the buffer
// keeps its 66 bytes: a 4-byte header and 62 bytes of data. The serial fills bytes 50 to 65, up to
// the very end, so a length of 61 already cuts it.
Bytes PageC0(uint8_t length, uint8_t port, uint8_t cluster)
{
    Bytes p(66, 0);
    p[1] = 0xC0;
    p[3] = length;
    p[7] = port;
    p[8] = cluster;
    for (int i = 0; i < 16; i++)
        p[10 + i] = static_cast<uint8_t>(0xC0 + i);
    memcpy(&p[50], "MALVINE-SERIAL01", 16);
    return p;
}

TEST(Malvine, ThePageGivesSerialIdentityAndPortByRevision)
{
    LamDevice device;
    int state = 1;
    // The cluster prefix depends on both the table and the revision. DORVA gives it from 5200 and
    // 6000 but not from 5100, and Malvine at 3000 gives the plain port. Cluster 2 with port byte
    // 0x1A reads CL2-1A.
    struct Case {
        const char *revision;
        LamModuleOps *ops;
        const char *port;
    } cases[] = {{"3000", &LamMalvineOps, "1A"},
                 {"5100", &LamDorvaOps, "1A"},
                 {"6000", &LamDorvaOps, "CL2-1A"},
                 {"5200", &LamDorvaOps, "CL2-1A"}};
    for (const Case &c : cases) {
        Bytes standard = Record("OXA", "Malvine", c.revision);
        standard[1] = 0x62;
        device.pages[kStandard] = standard;
        device.pages[0xC0] = PageC0(62, 0x1A, 2);
        Bytes r(LAM_INQUIRY_BYTES, 0);
        uint32_t s = 7;
        ASSERT_EQ(c.ops->GetInquiryData(&state, kDevice, r.data(), &s), 0) << c.revision;
        // The last read must be page 0xC0, asked for with exactly 66 bytes.
        EXPECT_EQ(device.reads.back(), (std::pair<int, uint32_t>{0xC0, 66u}));
        LamDeviceInfo info;
        LamDeviceInfoStrings text;
        ASSERT_EQ(c.ops->GetDeviceInfoStrings(&state, r.data(), &info, &text, &s), 0) << c.revision;
        EXPECT_STREQ(text.port, c.port) << c.revision;
        EXPECT_STREQ(text.arraySerial, "MALVINE-SERIAL01");
        EXPECT_STREQ(text.volumeId, "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
        EXPECT_STREQ(text.wwn, text.volumeId);
        // The cluster number is reported only when the text has the cluster form, otherwise byte 4
        // is zero.
        EXPECT_EQ(info.port[4], strcmp(c.port, "1A") ? 2 : 0) << c.revision;
        OxsDevIdUnion id;
        ASSERT_EQ(c.ops->GetExtensionData(&state, r.data(), &id, &s), 0);
        EXPECT_STREQ(id.owner, "Mpaa");
        EXPECT_EQ(id.kind, 7u);
        // Kind 7 holds the hex text itself, not raw bytes. The explicit length of 32 avoids
        // relying on a terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(id.value), 32), text.volumeId);
    }
}

TEST(Malvine, AShortPageClearsTheFieldsAndFails)
{
    LamDevice device;
    int state = 1;
    Bytes r = Record("OXA", "Malvine", "4000");
    // The non-zero fill makes the clearing visible: the failed read must zero everything from byte
    // 128 on.
    memset(&r[128], 0x55, LAM_INQUIRY_BYTES - 128);
    device.pages[0xC0] = PageC0(61, 1, 1);
    uint32_t s = 0;
    EXPECT_EQ(LamDorvaOps.GetInquiryData(&state, kDevice, r.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
    EXPECT_EQ(Bytes(r.begin() + 128, r.end()), Bytes(LAM_INQUIRY_BYTES - 128, 0));
    LamDeviceInfoStrings text;
    // Decoding the cleared record fails in both calls, but each reports its own status.
    EXPECT_EQ(LamDorvaOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), -2);
    EXPECT_EQ(s, 0x0EBAD001u);
    OxsDevIdUnion id;
    EXPECT_EQ(LamDorvaOps.GetExtensionData(&state, r.data(), &id, &s), -2);
    EXPECT_EQ(s, 0x0EBAD000u);
}

} // namespace
