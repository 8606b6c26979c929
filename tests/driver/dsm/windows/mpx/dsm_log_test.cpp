// The "mpio" log module and the exported platform log call.
#include "mpx_fixture.h"

#include "dsm_exports.h"

// Drives the exported log call with a hook that captures the finished text, then checks which
// lines get through and in what form. The second test looks the module's settings up by name, once
// as a pointer and once as a copied record.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_log_test
{
namespace
{

using namespace mpxfix;

std::vector<std::pair<std::string, std::string>> texts; // (module, text)

void Capture(uint32_t, const char *module, ZxEventLogTable *, uint64_t, const void *, const char *text)
{
    texts.push_back({module, text});
}

TEST_F(MpxTest, PlatformEventIsCutAt255CharactersUnderModuleMpio)
{
    // The hooks are global. They are put back before the first assertion because a failing
    // ASSERT_EQ returns at once and would leave Capture installed.
    ZxPlatformLogHooks saved = zxPlatformLogHooks;
    zxPlatformLogHooks = {};
    zxPlatformLogHooks.textFormatted = Capture;
    texts.clear();
    dsmMpioLogSettings.logMask = PLATFORM_LOG_DSM_REGISTER;
    std::string long300(300, 'x');
    OxavMpxLogPlatfEvent(ZX_LOG_INFO, PLATFORM_LOG_DSM_REGISTER, "%s", long300.c_str());
    OxavMpxLogPlatfEvent(ZX_LOG_INFO, PLATFORM_LOG_DSM_REGISTER, "%s Register: succeeds with DsmHandle 0x%x",
                         "OxavDsm", 0x1234);
    // A bit the mask does not hold, and a level above the module's, are dropped.
    OxavMpxLogPlatfEvent(ZX_LOG_INFO, PLATFORM_LOG_PNP_EVENTS, "masked");
    dsmMpioLogSettings.level = ZX_LOG_WARNING;
    OxavMpxLogPlatfEvent(ZX_LOG_INFO, PLATFORM_LOG_DSM_REGISTER, "too verbose");
    zxPlatformLogHooks = saved;
    // Four calls give two texts: the mask drops the third, and the fourth is at info level while
    // the module stands at warning.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].first, "mpio");
    EXPECT_EQ(texts[0].second, std::string(255, 'x'));
    EXPECT_EQ(texts[1].second, "OxavDsm Register: succeeds with DsmHandle 0x1234");
}

TEST_F(MpxTest, MpioSettingsAreTheDriversOwnRecord)
{
    EXPECT_EQ(ZxDsmGetMpioLogSettings("mpio"), &dsmMpioLogSettings);
    ModuleLogSettings record{};
    // The name is the lookup key; the settings come back in the same record.
    std::strcpy(record.moduleName, "mpio");
    ASSERT_EQ(ZxGetModuleLogSettings(&record, sizeof record), 0u);
    EXPECT_EQ(record.settings.level, ZX_LOG_DEBUG);
}

} // namespace
} // namespace dsm_log_test
