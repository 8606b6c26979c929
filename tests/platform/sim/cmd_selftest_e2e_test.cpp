/*
 * Runs simctl selftest as a user would and reads its report, in which each step has a line ending
 * in ok or naming the failure, and the last line sums up. The steps seen are machine, registry,
 * timer and eventlog. A machine directory given by the caller is kept, while a temporary one is
 * removed after success. Two provoked failures show the difference between a step that stops the
 * run and one that fails alone.
 */
#include "run_simctl.h"

#include <gtest/gtest.h>

namespace cmd_selftest_e2e_test
{

namespace
{

// True if one line both starts with start and ends with end, which leaves out the varying middle,
// such as a time. The size test keeps the subtraction from wrapping below zero when a line is
// shorter than end. An empty end matches whatever follows start.
bool has_line(const std::vector<std::string> &lines, const std::string &start, const std::string &end)
{
    for (const std::string &l : lines)
        if (l.rfind(start, 0) == 0 && l.size() >= end.size() &&
            l.compare(l.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

TEST(SimctlSelftest, PassesEveryStepInAGivenDirectory)
{
    TempDir tmp;
    std::string machine = tmp.path + "/m1";
    SimctlRun run = run_simctl({"selftest", machine}, {{"QV_MACHINE", std::nullopt}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    EXPECT_TRUE(has_line(lines, "selftest: machine: created machine directory " + machine, ": ok"))
        << run.out;
    // Two processes with 32 values each make the 64 that must be read back, so a value lost
    // between the two writers would show here.
    EXPECT_TRUE(
        has_line(lines, "selftest: registry: 2 processes wrote 32 values each", "read back 64 of 64: ok"))
        << run.out;
    EXPECT_TRUE(
        has_line(lines, "selftest: timer: KeSetTimer 50 ms with a DPC; the DPC ran at IRQL 2", ": ok"))
        << run.out;
    EXPECT_TRUE(
        has_line(lines, "selftest: eventlog: wrote and read back: 1 ",
                 " Information simctl 0x40000001 The self-check of machine m1 wrote this entry with 2 "
                 "insertion strings (%2 is \"2\").: ok"))
        << run.out;
    // back() on an empty vector is undefined, so this must be an ASSERT.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "selftest: all 4 steps passed");
    // The machine it made stays, with its databases.
    EXPECT_TRUE(std::filesystem::exists(machine + "/registry.db"));
    EXPECT_TRUE(std::filesystem::exists(machine + "/eventlog.db"));

    // A second run on the same machine starts its registry key afresh.
    SimctlRun again = run_simctl({"selftest", machine}, {{"QV_MACHINE", std::nullopt}});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    std::vector<std::string> again_lines = lines_of(again.out);
    EXPECT_TRUE(has_line(again_lines, "selftest: machine: using machine directory " + machine, ": ok"));
    EXPECT_TRUE(has_line(again_lines, "selftest: registry: ", "read back 64 of 64: ok")) << again.out;
    // The event log is not started afresh: the first run's entry is still there, so the new one is
    // number 2.
    EXPECT_TRUE(has_line(again_lines, "selftest: eventlog: wrote and read back: 2 ", ": ok")) << again.out;
}

TEST(SimctlSelftest, WithoutDirectoryUsesAndRemovesATemporaryMachine)
{
    TempDir tmp;
    // TMPDIR points into this test's own directory, so the temporary machine is made there and the
    // emptiness check at the end proves its removal.
    SimctlRun run = run_simctl({"selftest"}, {{"TMPDIR", tmp.path}, {"QV_MACHINE", std::nullopt}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.front().rfind("selftest: machine: created temporary machine directory " + tmp.path + "/", 0),
        0u)
        << run.out;
    EXPECT_EQ(lines.back(), "selftest: all 4 steps passed");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

TEST(SimctlSelftest, NamesTheFailingStep)
{
    TempDir tmp;
    // A machine path under a regular file cannot be made.
    std::ofstream(tmp.path + "/file") << "x";
    SimctlRun run = run_simctl({"selftest", tmp.path + "/file/m"});
    EXPECT_EQ(run.exit_code, 1);
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("selftest: machine: FAILED: cannot create machine directory", 0), 0u)
        << run.out;
    // Without a machine directory the later steps have nowhere to work, and the summary names
    // machine alone.
    EXPECT_EQ(lines.back(), "selftest: FAILED: machine");

    // A machine whose event log is not a database fails that step alone.
    std::string machine = tmp.path + "/m2";
    std::filesystem::create_directory(machine);
    // 4096 bytes of the same letter stand where the event log database belongs, so the file exists
    // but cannot be opened as one.
    std::ofstream(machine + "/eventlog.db") << std::string(4096, 'j');
    run = run_simctl({"selftest", machine});
    EXPECT_EQ(run.exit_code, 1);
    lines = lines_of(run.out);
    EXPECT_TRUE(has_line(lines, "selftest: registry: ", ": ok")) << run.out;
    EXPECT_TRUE(has_line(lines, "selftest: timer: ", ": ok")) << run.out;
    EXPECT_TRUE(has_line(lines, "selftest: eventlog: FAILED: ", "")) << run.out;
    ASSERT_FALSE(lines.empty());
    // The summary lists just the failed step and says where the machine was kept.
    EXPECT_EQ(lines.back(), "selftest: FAILED: eventlog (machine directory " + machine + " kept)");
}

TEST(SimctlSelftest, RefusesExtraArguments)
{
    SimctlRun run = run_simctl({"selftest", "a", "b"});
    // One directory is the most the command takes; a second is a usage error with exit code 2.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("at most one argument"), std::string::npos) << run.err;
}

} // namespace

} // namespace cmd_selftest_e2e_test
