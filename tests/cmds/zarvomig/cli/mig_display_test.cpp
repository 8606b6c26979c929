// zarvomig's displays: formats, the heading, the table and the detailed view
// of migrations given as the engine reports them, and the info and options
// commands over an empty database.
#include "cli_session.h"

#include "wolt_api.h"

#include <time.h>

namespace
{

using migtest::CliSession;
using migtest::Outcome;

class MigDisplayTest : public CliSession
{
};

// Builds a record as the engine would report it, with the fields not set here at zero. The tests
// then overwrite what they need. Names longer than their arrays are cut by snprintf and stay
// terminated.
WoltSessionInfo Migration(uint32_t handle, int32_t state, const char *source, const char *target)
{
    WoltSessionInfo m = {};
    m.handle = handle;
    m.techType = WOLT_TECH_TEST;
    m.state = state;
    m.throttle = -1;
    snprintf(m.sourceName, sizeof m.sourceName, "%s", source);
    snprintf(m.targetName, sizeof m.targetName, "%s", target);
    return m;
}

TEST_F(MigDisplayTest, SizesAndDurations)
{
    // Below 1024 the size is printed as whole bytes; from there on it is divided by the largest
    // fitting power of 1024 and shown with two decimals, so 1536 / 1024 gives "1.50 KB".
    struct Size {
        double bytes;
        const char *text;
    } sizes[] = {
        {0, "0 bytes"},       {1023, "1023 bytes"},          {1024, "1.00 KB"},           {1536, "1.50 KB"},
        {1048576, "1.00 MB"}, {1073741824.0 * 3, "3.00 GB"}, {1099511627776.0, "1.00 TB"}};
    for (const Size &s : sizes)
        EXPECT_STREQ(MigCli_FormatSize(s.bytes), s.text);
    // 3725 seconds are 3600 + 2 * 60 + 5, hence "1h2m5s". A zero minutes part is left out after
    // the hours ("1h0s"), but zero seconds are kept ("1m0s"). Under a minute the unit is spelled
    // out.
    struct Duration {
        int64_t seconds;
        const char *text;
    } durations[] = {{3725, "1h2m5s"}, {60, "1m0s"}, {45, "45 seconds"}, {0, "0 seconds"}, {3600, "1h0s"}};
    for (const Duration &d : durations)
        EXPECT_STREQ(MigCli_FormatDuration(d.seconds), d.text);
}

TEST_F(MigDisplayTest, StateCells)
{
    // The percentage appears when the query flag is set or the migration is paused; with neither,
    // 45 percent is just "syncing". State 9 shows the pending operation in brackets instead, where
    // 6 is "commit" and 3 has no name and reads "unknown".
    struct Case {
        int32_t state;
        int32_t pending;
        int32_t percent;
        int32_t paused;
        int query;
        const char *cell;
    } cases[] = {
        {2, 0, 45, 1, 0, "syncing(45%)[PAUSED]"},
        {2, 0, 45, 1, 1, "syncing(45%)[PAUSED]"},
        {2, 0, 45, 0, 1, "syncing(45%)"},
        {2, 0, 45, 0, 0, "syncing"},
        {2, 0, 5, 0, 1, "syncing(5%)"},
        {9, 6, 0, 0, 0, "needsRecovery(commit)"},
        {9, 3, 0, 0, 0, "needsRecovery(unknown)"},
        {4, 0, 100, 0, 1, "targetSelected"},
    };
    for (const Case &c : cases) {
        WoltSessionInfo m = Migration(1, c.state, "s", "t");
        m.pendingOp = c.pending;
        m.percent = c.percent;
        m.paused = c.paused;
        char cell[64];
        // The return value is the length of the cell text without its terminator.
        EXPECT_EQ(MigCli_StateCell(&m, c.query, cell, sizeof cell), static_cast<int>(strlen(c.cell)));
        EXPECT_STREQ(cell, c.cell);
    }
}

// Column widths follow the widest cell, so "HostCopy(cl)" widens Tech and pushes "TEST" to the
// right. Handle 1000003 appears as "c3", and the cluster type adds the "(cl)".
TEST_F(MigDisplayTest, TableHasRulesAndDevFaultOnlyWithAFault)
{
    WoltSessionInfo list[2] = {Migration(1, WOLT_STATE_TARGET_SELECTED, "harddisk1", "harddisk2"),
                               Migration(1000003, WOLT_STATE_SETUP, "hd3", "hd4")};
    list[1].techType = WOLT_TECH_HOSTCOPY;
    list[1].clusterType = 1;
    Outcome run = Call([&] { return MigCli_ShowTable(list, 2, 0); });
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "=========================================================\n"
                       "Hnd    Source     Target             Tech  State         \n"
                       "=====  =========  =========  ============  ==============\n"
                       "    1  harddisk1  harddisk2          TEST  targetSelected\n"
                       "   c3  hd3        hd4        HostCopy(cl)  setup         \n");
    // Listing a HostCopy migration leaves this global at 1, a side effect that outlives the call.
    EXPECT_EQ(g_migShownHostCopy, 1);

    // With a fault on the target and an error result, the same function returns 1, adds the
    // DevFault column and writes the engine's error text to standard error. The table itself stays
    // on standard output.
    list[0].deviceFault = WOLT_FAULT_TARGET;
    list[0].result = WOLT_ERROR;
    list[0].detail = WOLT_E_TARGET_FAULT;
    // The count of 1 leaves the second migration out, so Tech shrinks back to the width of "TEST".
    Outcome faulty = Call([&] { return MigCli_ShowTable(list, 1, 0); });
    EXPECT_EQ(faulty.code, 1);
    EXPECT_NE(faulty.out.find("Hnd    Source     Target     Tech  State           DevFault     \n"),
              std::string::npos)
        << faulty.out;
    EXPECT_NE(faulty.out.find("  targetLUfault\n"), std::string::npos) << faulty.out;
    EXPECT_EQ(faulty.err, std::string("\n") + Wolt_ErrorText(WOLT_ERROR, WOLT_E_TARGET_FAULT) + "\n");
}

TEST_F(MigDisplayTest, HeadingPrintsRulesAboveAndUnder)
{
    // Widths 4 and 3 with a gap of two make a line of 9 characters, which is the value returned.
    // The rule above spans the whole line, while the one under it breaks at the gap: "====  ===".
    Outcome run = Call([] { return CliPrintHeader("^_%-*s%*s\n", 4, "Ab", 3, "C"); });
    EXPECT_EQ(run.code, 9);
    EXPECT_EQ(run.out, "=========\nAb      C\n====  ===\n");
}

TEST_F(MigDisplayTest, DetailedViewOfASyncingMigration)
{
    // The percentage and the copied bytes are separate fields, set here to agree: 524288 of
    // 1048576 bytes is 50 percent, shown as "512.00 KB copied".
    WoltSessionInfo m = Migration(4, WOLT_STATE_SYNCING, "harddisk1", "harddisk2");
    m.techType = WOLT_TECH_HOSTCOPY;
    m.sourceSize = 1048576;
    m.targetSize = 2097152;
    m.targetThin = 1;
    m.percent = 50;
    m.throttle = 2;
    m.bytesCopied = 524288;
    // The start lies 3725 seconds back, which is 1h2m5s. The clock may tick before the view is
    // printed, so the check below stops at "1h2m", and the comparison of the first lines ends
    // before the printed start time.
    m.syncStart.seconds = static_cast<int32_t>(time(nullptr)) - 3725;
    Outcome run = Call([&] { return MigCli_ShowMigration(&m); });
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out.rfind("\nHandle: 4\nSource: harddisk1 (1.00 MB)\nTarget: harddisk2 (2.00 MB, thin)\n"
                            "Technology: HostCopy\nMigration state: syncing\nThrottle Value: 2\n"
                            "Percent InSync: 50% (512.00 KB copied)\nSync Start Time: ",
                            0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("Total Sync Time: 1h2m"), std::string::npos) << run.out;
}

} // namespace
