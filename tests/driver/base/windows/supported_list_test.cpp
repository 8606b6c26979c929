// The supported-device lists: parsing the product's entries and flags,
// matching identifiers, and a reload that keeps the old lists when the new one
// is bad.
#include "win_fixture.h"

#include "claim.h"
#include "qv/registry.h"
#include "supported_list.h"

namespace supported_list_test
{
namespace
{

using namespace winfix;

// Runs during static initialisation, so the environment is registered before the tests start;
// GoogleTest owns the object, and nothing here may delete it.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// Widens one char to one UTF-16 unit without decoding, so it suits ASCII text only.
std::u16string W(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

// Stops at the terminating zero and cuts each unit to its low byte, so it needs a terminated
// string of ASCII characters.
std::string A(const WCHAR *s)
{
    std::string out;
    for (; *s; s++)
        out.push_back((char)*s);
    return out;
}

class SupportedListTest : public WinTest
{
protected:
    void TearDown() override
    {
        // The lists hang off globals that outlive a test body, so they are freed here, before the
        // base fixture is torn down.
        ZarvoWinFreeSupportedLists();
        WinTest::TearDown();
    }
};

TEST_F(SupportedListTest, FlagsAreReadInPairsFromTheEnd)
{
    struct Case {
        const char *text;
        uint32_t flags;
    };
    // Each pair gives one byte, the last pair the lowest: "123" is 0x23 with 0x1 above it. Letters
    // go on past F, so "1G" is 16 + 16 = 0x20, and "ZZ" is 35 * 16 + 35 = 0x253, cut to 0x53. The
    // minus sign counts as zero.
    const Case cases[] = {
        {"4", 0x4},   {"80000000", 0x80000000u}, {"1G", 0x20}, {"ZZ", 0x53}, {"123", 0x123}, {"", 0},
        {"-5", 0x05}, {"ffFFffFF", 0xFFFFFFFFu}};
    for (const Case &c : cases) {
        std::u16string text = W(c.text);
        EXPECT_EQ(ZarvoWinParseSupportedFlags(text.data(), text.size()), c.flags) << c.text;
    }
}

TEST_F(SupportedListTest, EntriesAreParsedUpperCaseAndBadFieldsNamed)
{
    ZarvoWinSupportedEntry *entries;
    // The doubled separator in the first entry leaves its exclusion empty; the flags are still the
    // fourth field.
    std::u16string list = Multi({"oxa\\kalderion\\\\4", "QRT\\RAID 5\\lunz\\80000000"});
    ASSERT_EQ(ZarvoWinParseSupportedDeviceList(list.data(), &entries), STATUS_SUCCESS);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(A(entries[0].vendor), "OXA");
    EXPECT_EQ(A(entries[0].product), "KALDERION");
    EXPECT_EQ(A(entries[0].exclusion), "");
    EXPECT_EQ(entries[0].flags, 4u);
    EXPECT_EQ(A(entries[1].exclusion), "LUNZ");
    EXPECT_EQ(entries[1].flags, 0x80000000u);
    // An empty vendor ends the array. The lookup is given no count, so it depends on this entry.
    EXPECT_EQ(entries[2].vendor[0], 0);
    // A successful parse leaves the array to the caller to free.
    ZarvoWinFree(entries);

    struct Case {
        const char *entry;
        NTSTATUS status;
    };
    // The status number is the position of the field that failed: vendor, product, exclusion,
    // flags. A field that lacks its closing separator fails as itself, so in the fifth entry the 4
    // is taken for an unfinished exclusion.
    const Case bad[] = {
        {"OXAVENDOR\\KALDERION\\\\4", STATUS_INVALID_PARAMETER_1},
        {"OXA", STATUS_INVALID_PARAMETER_1},
        {"OXA\\KALDERIONKALDERION\\\\4", STATUS_INVALID_PARAMETER_2},
        {"OXA\\KALDERION", STATUS_INVALID_PARAMETER_2},
        {"OXA\\KALDERION\\4", STATUS_INVALID_PARAMETER_3},
        {"OXA\\KALDERION\\EXCLUSIONEXCLUSION\\4", STATUS_INVALID_PARAMETER_3},
        {"OXA\\KALDERION\\\\123456789", STATUS_INVALID_PARAMETER_4},
    };
    for (const Case &c : bad) {
        // A good entry comes first, so the parse fails with one entry already accepted and must
        // give up the whole list.
        std::u16string one = Multi({"OXA\\GOOD\\\\4", c.entry});
        // A non-null start value proves that the failing parse itself sets the pointer to null.
        entries = reinterpret_cast<ZarvoWinSupportedEntry *>(1);
        EXPECT_EQ(ZarvoWinParseSupportedDeviceList(one.data(), &entries), c.status) << c.entry;
        EXPECT_EQ(entries, nullptr);
    }
}

TEST_F(SupportedListTest, LookupFindsVendorThenProductAndHonoursTheExclusion)
{
    ZarvoWinSupportedEntry *entries;
    // The flags differ, 1 and 4, so the result tells which entry matched.
    std::u16string list = Multi({"QRT\\RAID 5\\LUNZ\\1", "OXA\\KALDERION\\\\4"});
    ASSERT_EQ(ZarvoWinParseSupportedDeviceList(list.data(), &entries), STATUS_SUCCESS);
    struct Case {
        const char *id;
        int32_t match;
        uint32_t flags;
    };
    const Case cases[] = {
        {"SCSI\\DiskQRT_____RAID_5__________", 1, 1}, // underscores read as blanks
        {"SCSI\\DiskQRT_____RAID_5_____LUNZ", 0, 0},  // exclusion after the vendor
        {"LUNZ\\DiskQRT_____RAID_5__________", 1, 1}, // exclusion only before it
        {"SCSI\\Diskoxa_____kalderion_______", 1, 4}, // any case
        {"SCSI\\DiskKALDERION__OXA_____", 0, 0},      // product before the vendor
        {"GenDisk", 0, 0},
    };
    for (const Case &c : cases) {
        std::u16string id = W(c.id);
        uint32_t flags = 0;
        EXPECT_EQ(ZarvoWinLookupSupportedDevice(id.data(), entries, &flags), c.match) << c.id;
        EXPECT_EQ(flags, c.flags) << c.id;
    }
    ZarvoWinFree(entries);
}

TEST_F(SupportedListTest, ReloadKeepsTheOldListsWhenTheNewOneIsBad)
{
    std::shared_ptr<qv::reg::Registry> reg;
    ASSERT_EQ(qv::reg::Registry::local(reg), qv::reg::Status::ok);
    const std::string control = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\";
    ASSERT_EQ(reg->create_key_path(control + "OxaQuorvanel"), qv::reg::Status::ok);
    ASSERT_EQ(reg->create_key_path(control + "MPDEV"), qv::reg::Status::ok);
    ASSERT_EQ(reg->set_multi_string(control + "OxaQuorvanel", "SupportedDeviceList", {"OXA\\KALDERION\\\\4"}),
              qv::reg::Status::ok);
    // This list has no separators: the vendor is padded to 8 characters and the product to 16.
    ASSERT_EQ(
        reg->set_multi_string(control + "MPDEV", "MPIOSupportedDeviceList", {"QRT     RAID 5          "}),
        qv::reg::Status::ok);
    EXPECT_EQ(ZarvoWinUpdateSupportedDeviceList(), STATUS_SUCCESS);
    ASSERT_NE(zarvoWinSupportedList, nullptr);
    ASSERT_NE(zarvoWinMpioSupportedList, nullptr);
    ZarvoWinSupportedEntry *before = zarvoWinSupportedList;

    // The nine-character vendor makes the parse fail on field one.
    ASSERT_EQ(reg->set_multi_string(control + "OxaQuorvanel", "SupportedDeviceList", {"OXAVENDOR\\X\\\\4"}),
              qv::reg::Status::ok);
    EXPECT_EQ(ZarvoWinUpdateSupportedDeviceList(), STATUS_INVALID_PARAMETER_1);
    // The same pointer means that the old array was kept, not rebuilt.
    EXPECT_EQ(zarvoWinSupportedList, before);
    EXPECT_EQ(A(zarvoWinSupportedList[0].product), "KALDERION");
    ASSERT_NE(zarvoWinMpioSupportedList, nullptr);

    // A missing value is no error, unlike a bad one: the reload succeeds and drops the list.
    ASSERT_EQ(reg->delete_value(control + "OxaQuorvanel", "SupportedDeviceList"), qv::reg::Status::ok);
    EXPECT_EQ(ZarvoWinUpdateSupportedDeviceList(), STATUS_SUCCESS);
    EXPECT_EQ(zarvoWinSupportedList, nullptr);
}

} // namespace
} // namespace supported_list_test
