// The monitor's settings: defaults for what is missing, values as stored
// (only 1 switches a function on, which the blink thread checks), and the
// settings written back.
#include "monitor_fixture.h"

namespace zarmon_resources_test
{
namespace
{

using namespace monitorfix;

// Both tests drive the monitor's resource code against the fixture's machine and compare what
// lands in a MonitorResources. The first works on settings alone: it fills settingsKey by hand,
// reads, changes values through setting(), then writes one struct and reads the result into a
// second. The other loads the library and checks that the key and texts come from there, freeing
// the resources at the end.
TEST(MonitorSettings, MissingValuesTakeTheirDefaultsAndStoredOnesAreRead)
{
    machine();
    MonitorResources res;
    snprintf(res.settingsKey, sizeof res.settingsKey, "%s", "SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv");
    ReadMonitorSettings(&res);
    EXPECT_EQ(res.pop, 1u);
    EXPECT_EQ(res.flash, 1u);
    EXPECT_EQ(res.beep, 0u);
    EXPECT_EQ(res.update, 15u);
    EXPECT_EQ(res.adminPath[0], 0);
    setting("Flash", 2);
    setting("Beep", 1);
    ReadMonitorSettings(&res);
    EXPECT_EQ(res.flash, 2u);
    EXPECT_EQ(res.beep, 1u);

    // The percent signs must come back unexpanded. The array's size counts bytes and includes the
    // terminating null, so the copied path ends properly.
    const char16_t path[] = u"C:\\Program Files\\OXA\\%Admin%.exe";
    memcpy(res.adminPath, path, sizeof path);
    res.pop = 0;
    WriteMonitorSettings(&res);
    MonitorResources back;
    // The second struct gets only the key name, so the values checked afterwards can only have
    // come from what was written.
    memcpy(back.settingsKey, res.settingsKey, sizeof back.settingsKey);
    ReadMonitorSettings(&back);
    EXPECT_EQ(back.pop, 0u);
    EXPECT_EQ(back.flash, 2u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(back.adminPath)), std::u16string(path));
    // Flash, Beep and Pop end at the values the first read gave as defaults.
    setting("Flash", 1);
    setting("Beep", 0);
    setting("Pop", 1);
}

TEST(MonitorSettings, TheLibraryNamesTheKeyAndTheTexts)
{
    machine();
    MonitorResources res;
    LoadMonitorResources(&res, kFolder);
    ASSERT_NE(res.library, nullptr);
    EXPECT_STREQ(res.settingsKey, "SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv");
    char tip[128];
    MonitorTipText(&res, kStateNoQuery, tip, sizeof tip);
    EXPECT_STREQ(tip, "Quorvanel (Cannot query the driver)");
    char text[ZARMON_TEXT_CHARS] = "";
    LoadMonitorText(&res, ZARMON_TEXT_CONSOLE_FILE, text);
    EXPECT_STREQ(text, "OxaAdminSvr.exe");
    FreeMonitorResources(&res);
}

} // namespace
} // namespace zarmon_resources_test
