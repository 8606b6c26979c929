// simctl run: a program of a machine in the machine's environment, its whole
// exit code said on standard error and its low byte as simctl's status.
#include "run_simctl.h"

#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

// Gives each test a fresh machine with a small test program on its C: drive. The program exits
// with the code given as its first argument and prints the environment variables named after it.
class SimctlRunProgram : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("simctl run runs programs as the machine's administrator");
        dir = tmp.path + "/m";
        SimctlRun created = run_simctl({"machine", "create", dir, "--no-fabric", "--no-product"});
        // A fatal failure in SetUp keeps the test body from running, so no test meets a half-made
        // machine.
        ASSERT_EQ(created.exit_code, 0) << created.err;
        std::filesystem::create_directories(dir + "/fs/C/Tools");
        // The machine's C: is its fs/C directory, so this link is what the tests run as
        // C:\Tools\exitwith.exe.
        std::filesystem::create_symlink(QV_EXIT_WITH_PATH, dir + "/fs/C/Tools/exitwith.exe");
    }
    TempDir tmp;
    std::string dir;
};

TEST_F(SimctlRunProgram, SaysTheWholeExitCodeAndExitsWithItsLowByte)
{
    // The status is the code modulo 256: 1603 is 6 * 256 + 67, so 67. The exception is 1280, which
    // is 5 * 256: its low byte is 0 and would read as success, so 255 is expected instead.
    struct Case {
        const char *code;
        int status;
    } cases[] = {{"0", 0}, {"1603", 67}, {"3010", 194}, {"5023", 159}, {"1280", 255}};
    for (const Case &c : cases) {
        SimctlRun run = run_simctl({"run", dir, "--", "C:\\Tools\\exitwith.exe", c.code});
        EXPECT_EQ(run.exit_code, c.status) << c.code;
        EXPECT_NE(run.err.find(std::string("exit code ") + c.code + "\n"), std::string::npos) << run.err;
    }
}

TEST_F(SimctlRunProgram, TheProgramHasTheMachinesEnvironment)
{
    SimctlRun run = run_simctl({"run", dir, "--", "C:\\Tools\\exitwith.exe", "0", "PROCESSOR_ARCHITECTURE",
                                "TEMP", "OS", "QV_MACHINE"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const std::string &line :
         std::vector<std::string>{"PROCESSOR_ARCHITECTURE=AMD64\n", "TEMP=C:\\Windows\\TEMP\n",
                                  "OS=Windows_NT\n", "QV_MACHINE=" + dir + "\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in " << run.out;
}

TEST_F(SimctlRunProgram, RefusesAMissingProgramAndABadCommandLine)
{
    SimctlRun missing = run_simctl({"run", dir, "--", "C:\\Tools\\nosuch.exe"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("no such program"), std::string::npos) << missing.err;
    // Without "--" and a program, or with a stray word before "--", the command line itself is
    // wrong, hence 2 and not 1.
    EXPECT_EQ(run_simctl({"run", dir}).exit_code, 2);
    EXPECT_EQ(run_simctl({"run", dir, "extra", "--", "x"}).exit_code, 2);
}

} // namespace
