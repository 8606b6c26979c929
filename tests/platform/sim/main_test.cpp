/*
 * Runs simctl as a child process and checks its exit code and captured text, without booting a
 * machine. Help is expected on standard output with code 0, bad usage on standard error with 2,
 * and a well-formed command that cannot be carried out with 1. The tests share no state, but the
 * one for the default machine takes its path from what the build tree holds.
 */
#include "run_simctl.h"

#include <gtest/gtest.h>

namespace
{

TEST(SimctlMain, HelpListsVisibleCommandsAndTheDefaultMachine)
{
    SimctlRun run = run_simctl({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    for (const char *command : {"selftest [DIR]", "eventlog [DIR]", "debuglog [DIR]"})
        EXPECT_NE(run.out.find(std::string("  ") + command), std::string::npos) << command;
    // A hidden command must stay out of the list although selftest, the start of its name, is in
    // it.
    EXPECT_EQ(run.out.find("selftest-child"), std::string::npos);
    EXPECT_NE(run.out.find("$QV_MACHINE"), std::string::npos);
    EXPECT_NE(run.out.find("<build>/machines/default"), std::string::npos);

    SimctlRun sub = run_simctl({"eventlog", "--help"});
    EXPECT_EQ(sub.exit_code, 0);
    // rfind from position 0 can match only at the very start, so nothing may be printed before the
    // usage line.
    EXPECT_EQ(sub.out.rfind("usage: simctl eventlog [DIR]", 0), 0u) << sub.out;
}

TEST(SimctlMain, HelpShowsTheFormsOfAFault)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{"fault", "--help"}, {"help"}}) {
        SimctlRun run = run_simctl(args);
        EXPECT_EQ(run.exit_code, 0) << args[0];
        for (const char *form :
             {"link INITIATOR TARGET", "hba PORT", "port PORT",
              "controller ARRAY CONTROLLER down|hung|rebooting", "lun ARRAY LUN latency MS",
              "lun ARRAY LUN check KEY/ASC/ASCQ [--rate PERCENT]",
              "lun ARRAY LUN unit-attention [KEY/ASC/ASCQ]", "lun ARRAY LUN busy|task-set-full [--count N]",
              "lun ARRAY LUN medium LBA [BLOCKS]", "clear ID|all", "--fabric DIR"})
            EXPECT_NE(run.out.find(form), std::string::npos) << args[0] << ": " << form << "\n" << run.out;
    }
}

TEST(SimctlMain, BadUsageExitsTwo)
{
    SimctlRun none = run_simctl({});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_NE(none.err.find("usage: simctl"), std::string::npos);
    SimctlRun unknown = run_simctl({"frobnicate"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("unknown command \"frobnicate\""), std::string::npos) << unknown.err;
}

TEST(SimctlMain, DefaultMachineIsUnderTheBuildTree)
{
    // Three steps up from the program: <build>/x/y/simctl gives <build>.
    std::filesystem::path build =
        std::filesystem::path(SIMCTL_PATH).parent_path().parent_path().parent_path();
    std::string expected = (build / "machines" / "default").lexically_normal().string();
    if (std::filesystem::exists(expected)) {
        // The tree's own machine (`make demo` leaves one): its state names it.
        SimctlRun run = run_simctl({"status"}, {{"QV_MACHINE", std::nullopt}});
        EXPECT_NE(run.out.find("machine " + expected + ":"), std::string::npos) << run.out << run.err;
        return;
    }
    // With no DIR and no QV_MACHINE simctl falls back to the default, and the error has to name
    // the path worked out above.
    SimctlRun run = run_simctl({"eventlog"}, {{"QV_MACHINE", std::nullopt}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("machine directory " + expected + " does not exist"), std::string::npos)
        << run.err;
}

} // namespace
