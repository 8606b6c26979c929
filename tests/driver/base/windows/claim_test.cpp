// The claim decisions on a device's identifiers and the identifier rewrite of
// claimed LUNs.
#include "win_fixture.h"

#include "claim.h"
#include "qv/registry.h"
#include "supported_list.h"

namespace claim_test
{
namespace
{

using namespace winfix;

// Feeds the claim functions and the id rewrite multi-strings built in memory and checks their
// return values. The tests fill the driver's global lists and parameters themselves, so the
// fixture frees the lists after each test, before the base teardown runs.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

class ClaimTest : public WinTest
{
protected:
    void TearDown() override
    {
        ZarvoWinFreeSupportedLists();
        WinTest::TearDown();
    }
};

TEST_F(ClaimTest, ClaimDecisionsFollowTheFlagsAndMpio)
{
    std::u16string list = Multi({"OXA\\KALDERION\\\\4", "OXA\\NATIVE\\\\0", "OXA\\EXCLUDED\\\\80000000"});
    ASSERT_EQ(ZarvoWinParseSupportedDeviceList(list.data(), &zarvoWinSupportedList), STATUS_SUCCESS);
    std::u16string mpio = Multi({"OXA     NATIVE          "});
    zarvoWinMpioSupportedList = static_cast<WCHAR *>(ZarvoWinAllocateWait(mpio.size() * sizeof(WCHAR), 0));
    memcpy(zarvoWinMpioSupportedList, mpio.data(), mpio.size() * sizeof(WCHAR));
    struct Case {
        std::vector<std::string> ids;
        int32_t native;
        int32_t lun;
    };
    // KALDERION and EXCLUDED come with the same ids, so the 80000000 in the list entry is what
    // turns the second into no claim. NATIVE is in both lists: its plain SCSI ids are left alone,
    // and with MPIODisk0 in front the native-disk check claims it.
    const Case cases[] = {
        {{"SCSI\\DiskOXA_____KALDERION_______", "GenDisk"}, 0, 1},
        {{"SCSI\\DiskOXA_____KALDERION_______"}, 0, 0}, // no GenDisk
        {{"SCSI\\DiskOXA_____EXCLUDED________", "GenDisk"}, 0, 0},
        {{"SCSI\\DiskOXA_____NATIVE__________0001", "SCSI\\DiskOXA_____NATIVE__________"}, 0, 0}, // MPIO's
        {{"MPIODisk0", "SCSI\\DiskOXA_____NATIVE__________"}, 1, 0},
        {{"SCSI\\DiskQRT_____OTHER___________"}, 0, 0},
    };
    for (const Case &c : cases) {
        // The functions take a writable pointer, so each gets its own copy and cannot affect the
        // other's input.
        std::u16string a = Multi(c.ids), b = a;
        uint32_t flags;
        EXPECT_EQ(ZarvoWinNativeDiskClaimed(a.data(), &flags), c.native) << c.ids[0];
        EXPECT_EQ(ZarvoWinLunClaimed(b.data(), &flags), c.lun) << c.ids[0];
    }
}

TEST_F(ClaimTest, RewriteReplacesGenDiskAndAppendsItToCompatibleIds)
{
    // The lower-case "gendisk" must be replaced and "GenDiskX" kept: the match ignores case and
    // covers the whole string.
    std::u16string hardware = Multi({"SCSI\\DiskOXA", "gendisk", "GenDiskX"});
    WCHAR *out = ZarvoWinRewriteIds(hardware.data(), BusQueryHardwareIDs);
    ASSERT_NE(out, nullptr);
    // The length is 12, 6 and 8 characters with one NUL after each, plus the NUL that ends the
    // list.
    EXPECT_EQ(std::u16string(out, 12 + 1 + 6 + 1 + 8 + 2), Multi({"SCSI\\DiskOXA", "QVDisk", "GenDiskX"}));
    ExFreePool(out);

    std::u16string compatible = Multi({"SCSI\\Disk"});
    zarvoWinParams.DriverNotSigned = 1;
    EXPECT_EQ(ZarvoWinRewriteIds(compatible.data(), BusQueryCompatibleIDs), nullptr);
    zarvoWinParams.DriverNotSigned = 0;
    out = ZarvoWinRewriteIds(compatible.data(), BusQueryCompatibleIDs);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(out, 9 + 1 + 7 + 2), Multi({"SCSI\\Disk", "GenDisk"}));
    ExFreePool(out);
    zarvoWinParams.DriverNotSigned = 1;
}

} // namespace
} // namespace claim_test
