// Running a tool: its output and exit status, the machine it is given, and
// the end of one that runs past its deadline.
#include "qvflap/process.h"

#include <gtest/gtest.h>

namespace process_test
{
namespace
{

TEST(RunProgram, CapturesBothOutputsTheStatusAndTheMachine)
{
    qvflap::ProgramRun run =
        qvflap::run_program({"/bin/sh", "-c", "echo \"$QV_MACHINE\"; echo err >&2; exit 3"}, "/tmp/m1");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "/tmp/m1\n");
    EXPECT_EQ(run.err, "err\n");
}

TEST(RunProgram, OutputLargerThanAPipeArrivesWhole)
{
    qvflap::ProgramRun run = qvflap::run_program({"/bin/sh", "-c", "head -c 300000 /dev/zero"}, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.size(), 300000u);
}

TEST(RunProgram, OneThatRunsPastItsDeadlineIsKilled)
{
    auto started = std::chrono::steady_clock::now();
    qvflap::ProgramRun run = qvflap::run_program({"/bin/sleep", "30"}, "", std::chrono::seconds(1));
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(RunProgram, OneThatCannotStartSaysSo)
{
    qvflap::ProgramRun run = qvflap::run_program({"/nonexistent/tool"}, "");
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_NE(run.err.find("cannot start /nonexistent/tool"), std::string::npos) << run.err;
}

} // namespace
} // namespace process_test
