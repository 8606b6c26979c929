// Windows-side services: the hardware-id match against a supported list and
// the Parameters path.
#include "win_fixture.h"

#include "win_services.h"

namespace win_services_test
{

using namespace winfix;

namespace
{

// Feeds fixed strings and INQUIRY data to the Windows services and compares what they return; the
// tests create no device. Multi wraps a string as the counted UNICODE_STRING that the id match
// takes. The configuration database tests depend on a global option in zarvoWinParams, so the test
// that sets it also puts it back.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// No copy is made, so the string must outlive the result. Length counts bytes and includes the
// embedded terminators, which lets one UNICODE_STRING carry a list of strings.
UNICODE_STRING Multi(const std::u16string &joined)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<WCHAR *>(joined.data());
    u.Length = (USHORT)(joined.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

TEST(WinServices, HardwareIdsMatchTheVendorAndProductOfAnEntryWithBlanksAsUnderscores)
{
    std::u16string ids =
        std::u16string(u"SCSI\\DiskOXA_____KALDERION_______0001") + u'\0' + u"GenDisk" + u'\0';
    // A full entry is 8 characters of vendor and 16 of product. The second row matches on its
    // second entry, whose product is not padded; the fourth fails because case counts.
    struct Case {
        std::u16string list;
        int32_t expected;
    } cases[] = {
        {std::u16string(u"OXA     KALDERION       ") + u'\0', 1},
        {std::u16string(u"OTHER   DISK            ") + u'\0' + u"OXA     KALDERION" + u'\0', 1},
        {std::u16string(u"OXA     KOTH            ") + u'\0', 0},
        {std::u16string(u"oxa     kalderion       ") + u'\0', 0},
        {std::u16string(), 0},
    };
    UNICODE_STRING hardware = Multi(ids);
    for (const Case &c : cases) {
        UNICODE_STRING list = Multi(c.list);
        EXPECT_EQ(ZarvoWinHardwareIdMatch(&hardware, &list), c.expected);
    }
    std::u16string none;
    UNICODE_STRING empty = Multi(none);
    UNICODE_STRING list = Multi(cases[0].list);
    EXPECT_EQ(ZarvoWinHardwareIdMatch(&empty, &list), 0);
}

TEST(WinServices, TheConfigurationDatabaseTestIsOffWithTheDriverOption)
{
    unsigned char inquiry[255] = {};
    memcpy(inquiry + 32, "5A", 2); // revision 0x5A: byte 130 bit 1 decides
    inquiry[130] = 0x02;
    EXPECT_EQ(OxsIsVcmDbDevice(inquiry), 1);
    zarvoWinParams.oxavConfigVcmDb = 1;
    EXPECT_EQ(OxsIsVcmDbDevice(inquiry), 0);
    // Back to 0 before the last check, so that its result comes from the cleared byte and not from
    // the option, and so that later tests find the option off.
    zarvoWinParams.oxavConfigVcmDb = 0;
    inquiry[130] = 0;
    EXPECT_EQ(OxsIsVcmDbDevice(inquiry), 0);
}

// Revision letters past F are digits of the family (G is 16): "G0" is a new
// family, and a KOTH level "0G" is above 0.
TEST(WinServices, TheConfigurationDatabaseFlagFollowsTheRevision)
{
    // Each row sets just one of the two bytes, so reading the wrong one gives the opposite result.
    struct Case {
        const char *product;
        const char *revision;
        uint8_t byte109;
        uint8_t byte130;
        int32_t expected;
    } cases[] = {
        {"KALDERION       ", "5870", 0x08, 0x00, 1}, // level 70: byte 109 bit 3
        {"KALDERION       ", "5871", 0x08, 0x00, 0}, // level 71: byte 130 bit 1
        {"KALDERION       ", "5871", 0x00, 0x02, 1}, // level 71
        {"KALDERION       ", "G010", 0x00, 0x02, 1}, // family 0x100: byte 130
        {"KALDERION       ", "G010", 0x08, 0x00, 0}, // not byte 109
        {"KOTHLUNZ        ", "100G", 0x00, 0x02, 1}, // KOTH level 0x10: byte 130
        {"KOTHLUNZ        ", "1000", 0x08, 0x00, 1}, // level 0: byte 109
    };
    for (const Case &c : cases) {
        unsigned char inquiry[255] = {};
        memcpy(inquiry + 8, "OXA     ", 8);
        memcpy(inquiry + 16, c.product, 16);
        memcpy(inquiry + 32, c.revision, 4);
        inquiry[109] = c.byte109;
        inquiry[130] = c.byte130;
        EXPECT_EQ(OxsIsVcmDbDevice(inquiry), c.expected) << c.product << c.revision;
    }
}

TEST(WinServices, ParametersPathIsTheServiceKey)
{
    const WCHAR *path = nullptr;
    EXPECT_EQ(OxavPlatformGetParametersPath(nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(OxavPlatformGetParametersPath(&path), STATUS_SUCCESS);
    // The path has to be terminated, since its length is not handed out with it.
    EXPECT_EQ(std::u16string(path),
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavBase\\Parameters");
}

} // namespace
} // namespace win_services_test
