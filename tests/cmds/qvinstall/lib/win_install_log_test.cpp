// The library's mode, its log levels and the DIFx callback's levels.
#include "oxavwininstall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// One call of the log sink, kept for comparison after the library has returned.
struct Line {
    int level, kind;
    uint32_t code;
    std::string text;
};

void collect(int level, int kind, uint32_t code, const char *text, void *context)
{
    // context is the vector that was given to OxavWinInstallSetLogSink. The text is copied into a
    // string, so it need not outlive the call.
    static_cast<std::vector<Line> *>(context)->push_back({level, kind, code, text});
}

// The four rows cover both variables set and unset: the result is 0 exactly when the Normal one is
// set, and the Limited one makes no difference.
TEST(WinInstallLog, TheModeIsLimitedUnlessNormalIsInTheEnvironment)
{
    struct Case {
        bool limited, normal;
        int mode;
    } cases[] = {{false, false, 1}, {true, false, 1}, {false, true, 0}, {true, true, 0}};
    for (const Case &c : cases) {
        c.limited ? setenv("OxavWinInstallModeLimited", "1", 1) : unsetenv("OxavWinInstallModeLimited");
        c.normal ? setenv("OxavWinInstallModeNormal", "1", 1) : unsetenv("OxavWinInstallModeNormal");
        // Has to come after the variables are changed, because the mode is kept until a reset
        // makes the next query read them again.
        OxavWinInstallResetMode();
        EXPECT_EQ(OxavWinInstallIsLimitedMode(), c.mode) << c.limited << c.normal;
        setenv("OxavWinInstallModeNormal", "1", 1); // read once: later changes do not count
        EXPECT_EQ(OxavWinInstallIsLimitedMode(), c.mode);
    }
    // The environment belongs to the whole process, so it is cleared and the mode reset for the
    // tests that follow.
    unsetenv("OxavWinInstallModeLimited");
    unsetenv("OxavWinInstallModeNormal");
    OxavWinInstallResetMode();
}

TEST(WinInstallLog, DetailLinesNeedVerboseAndDifxEventsHaveTheirLevels)
{
    std::vector<Line> lines;
    OxavWinInstallSetLogSink(collect, &lines);
    unsetenv("OxavWinInstallVerbose");
    OxavWinInstallResetMode();
    OxavWinInstallLog(OXAVWI_LOG_DETAIL, 0, 0, "hidden %d", 1);
    OxavWinInstallLog(OXAVWI_LOG_INFO, OXAVWI_WINDOWS, 5, "shown %d", 2);
    // Only the second call arrived: the detail line was held back before it reached the sink.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "shown 2");
    EXPECT_EQ(lines[0].kind, OXAVWI_WINDOWS);
    setenv("OxavWinInstallVerbose", "", 1);
    // Without this reset the verbose variable set just above would not count yet.
    OxavWinInstallResetMode();
    OxavWinInstallLog(OXAVWI_LOG_DETAIL, 0, 0, "detail");
    EXPECT_EQ(lines.back().text, "detail");
    unsetenv("OxavWinInstallVerbose");
    lines.clear();
    // Errors have level 0, warnings 1, success 2 and plain information 3. The two rows with a
    // nonzero error are also marked as Windows codes.
    const struct {
        DIFXAPI_LOG event;
        DWORD error;
        int level, kind;
    } events[] = {
        {DIFXAPI_SUCCESS, 0, 2, 0},
        {DIFXAPI_INFO, 0, 3, 0},
        {DIFXAPI_WARNING, 5, 1, OXAVWI_WINDOWS},
        {DIFXAPI_ERROR, 2, 0, OXAVWI_WINDOWS},
    };
    for (const auto &e : events)
        OxavWinInstallDifxLogCallback(e.event, e.error, "difx", nullptr);
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, events[i].level) << i;
        EXPECT_EQ(lines[i].kind, events[i].kind) << i;
        EXPECT_EQ(lines[i].code, events[i].error) << i;
    }
    // The sink points at lines, a local of this test, so it must be taken out before the vector
    // goes.
    OxavWinInstallSetLogSink(nullptr, nullptr);
    OxavWinInstallResetMode();
}

} // namespace
