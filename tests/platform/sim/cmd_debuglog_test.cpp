/*
 * Checks that simctl debuglog copies a machine's debug.log to standard output byte for byte, with
 * the machine named by argument or by QV_MACHINE.
 */
#include "run_simctl.h"

#include <gtest/gtest.h>

namespace
{

TEST(SimctlDebuglog, PrintsTheDebugLogAsItIs)
{
    TempDir machine;
    std::string text = "ZX-oxav Info: first line\nsecond line without end";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // simctl runs.
    std::ofstream(machine.path + "/debug.log", std::ios::binary) << text;
    SimctlRun run = run_simctl({"debuglog", machine.path});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, text);

    std::ofstream(machine.path + "/debug.log", std::ios::trunc);
    run = run_simctl({"debuglog"}, {{"QV_MACHINE", machine.path}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(SimctlDebuglog, MachineWithoutLogSaysSo)
{
    TempDir machine;
    SimctlRun run = run_simctl({"debuglog", machine.path});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    // The note goes to standard error, so standard output stays empty.
    EXPECT_NE(run.err.find("no debug log yet"), std::string::npos) << run.err;

    run = run_simctl({"debuglog", machine.path + "/absent"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("does not exist"), std::string::npos) << run.err;
}

} // namespace
