// The Parameters key: each value with its accepted range, the log level and
// masks it sets, and the system control entry MPIOWmiSupport switches.
#include "win_fixture.h"

#include "qv/registry.h"
#include "win_wmi.h"

namespace win_params_test
{
namespace
{

using namespace winfix;

// Writes values into a test registry key, runs ZarvoWinReadParameters and checks the globals it
// changes. The fixture points the driver's parameter path at that key and restores the globals
// afterwards, so each test starts from known settings.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

const std::string kKey =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavBaseParams\\Parameters";
// Must name the same key as kKey. RtlInitUnicodeString stores a pointer without copying, so the
// text needs static storage.
WCHAR keyPath[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavBaseParams\\Parameters";

class ParamsTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        // Saved before the first ASSERT below, because GoogleTest runs TearDown even when one of
        // them fails.
        saved = zarvoWinParams;
        savedLevel = zarvoBaseLogSettings.level;
        savedPath = zarvoWinParametersPath;
        RtlInitUnicodeString(&zarvoWinParametersPath, keyPath);
        ASSERT_EQ(qv::reg::Registry::local(reg), qv::reg::Status::ok);
        ASSERT_EQ(reg->create_key_path(kKey), qv::reg::Status::ok);
    }
    void TearDown() override
    {
        zarvoWinParams = saved;
        zarvoBaseLogSettings.level = savedLevel;
        zarvoWinParametersPath = savedPath;
        PlatformLogMask = 0;
        ZarvoLogMask = 0;
        WinTest::TearDown();
    }
    void Set(const char *name, uint32_t value)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(reg->set_dword(kKey, name, value), qv::reg::Status::ok);
    }
    std::shared_ptr<qv::reg::Registry> reg;
    ZarvoWinParameters saved;
    uint32_t savedLevel;
    UNICODE_STRING savedPath;
};

TEST_F(ParamsTest, PassThruTimeoutOutsideFiveToHundredBecomesThirty)
{
    // Both bounds are accepted: 5 and 100 stay, while 4 and 101 become 30. The signed 64-bit type
    // leaves room for -1, which stands for a missing value.
    const int64_t cases[][2] = {{4, 30}, {5, 5}, {100, 100}, {101, 30}, {-1, 30}};
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        (void)reg->delete_value(kKey, "PassThruTimeout");
        if (c[0] >= 0)
            Set("PassThruTimeout", (uint32_t)c[0]);
        zarvoWinParams.PassThruTimeout = 30;
        ZarvoWinReadParameters(nullptr);
        EXPECT_EQ(zarvoWinParams.PassThruTimeout, (uint32_t)c[1]);
    }
}

TEST_F(ParamsTest, MaximumLogLevelAboveFourIsIgnored)
{
    const uint32_t cases[][2] = {{5, 3}, {0, 0}, {4, 4}, {7, 3}};
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        // Starting from 3 shows what ignoring means: 5 and 7 leave 3 in place, while 0 and 4
        // replace it.
        zarvoBaseLogSettings.level = 3;
        Set("MaximumLogLevel", c[0]);
        ZarvoWinReadParameters(nullptr);
        EXPECT_EQ(zarvoBaseLogSettings.level, c[1]);
        EXPECT_EQ(*ZarvoWinGetLogLevelWord(), c[1]);
    }
}

TEST_F(ParamsTest, MasksSwitchesAndTheWarningFollowTheValues)
{
    Set("ZarvoLogMask", 0x204);
    Set("PlatformLogMask", 0x2000);
    Set("ResetBusResendEnabled", 0);
    Set("DriverNotSigned", 0);
    Set("ExtraStacks", 3);
    Set("MPIOWmiSupport", 1);
    // Bit 32 lies beyond a DWORD's reach and must survive the read: 0x100000000 with 0x204 gives
    // 0x100000204.
    ZarvoLogMask = 0x100000000ull;
    DRIVER_OBJECT driver{};
    ZarvoWinReadParameters(&driver);
    EXPECT_EQ(ZarvoLogMask, 0x100000204ull);
    EXPECT_EQ(PlatformLogMask, 0x2000ull);
    EXPECT_EQ(zarvoWinParams.DriverNotSigned, 0u);
    EXPECT_EQ(zarvoWinParams.ExtraStacks, 3u);
    EXPECT_EQ(driver.MajorFunction[IRP_MJ_SYSTEM_CONTROL], ZarvoWinSystemControl);
    // Checked before the value becomes 1, since the same text is expected in the log afterwards.
    EXPECT_FALSE(LogHas("bResetBusResendEnabled is turned on for this w2k3 host."));
    Set("ResetBusResendEnabled", 1);
    // MPIOWmiSupport is still 1 here, so this read also covers having no driver object whose entry
    // could be set.
    ZarvoWinReadParameters(nullptr);
    EXPECT_TRUE(LogHas("bResetBusResendEnabled is turned on for this w2k3 host."));
}

} // namespace
} // namespace win_params_test
