// The test programs' main: a program whose tests pass exits 0, one with a test
// skipped for want of what it needs exits qvtest::kSkippedExit (CTest reports
// it skipped), and a failure wins over both; --qv_source narrows a program
// that several sources share to one source's tests and environments. Each
// case runs this program again on a few of the child tests below and in
// source_env_test.cpp.
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

constexpr const char *kChildVariable = "QV_TEST_MAIN_CHILD";

// The child's tests: disabled, so that an ordinary run neither runs nor
// skips them; TestMain runs them in a child of this program.
TEST(DISABLED_TestMainChild, Passes)
{
    SUCCEED();
}

TEST(DISABLED_TestMainChild, LacksWhatItNeeds)
{
    QV_REQUIRE(false, "a thing this machine lacks");
    ADD_FAILURE() << "ran on after its requirement was unmet";
}

TEST(DISABLED_TestMainChild, Fails)
{
    ADD_FAILURE() << "fails as asked";
}

struct Child {
    int exitCode = -1;
    std::string output;
};

Child run_child(const std::vector<std::string> &options)
{
    char pattern[] = "/tmp/qv-test-main-XXXXXX";
    int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {std::string(kChildVariable) + "=1"};
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    pid_t pid = -1;
    Child child;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        child.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    std::ifstream in(pattern);
    std::stringstream text;
    text << in.rdbuf();
    child.output = text.str();
    std::filesystem::remove(pattern);
    return child;
}

TEST(TestMain, ExitsSkippedOnlyWhenARequirementWasUnmetAndNothingFailed)
{
    struct Case {
        const char *filter;
        int exitCode;
    } cases[] = {
        {"DISABLED_TestMainChild.Passes", 0},
        {"DISABLED_TestMainChild.Passes:DISABLED_TestMainChild.LacksWhatItNeeds", qvtest::kSkippedExit},
        {"DISABLED_TestMainChild.LacksWhatItNeeds:DISABLED_TestMainChild.Fails", 1},
    };
    for (const Case &c : cases) {
        Child child = run_child({std::string("--gtest_filter=") + c.filter});
        EXPECT_EQ(child.exitCode, c.exitCode) << c.filter << "\n" << child.output;
        if (std::string(c.filter).find("Lacks") != std::string::npos) {
            EXPECT_NE(child.output.find("needs a thing this machine lacks"), std::string::npos)
                << child.output;
        }
    }
}

TEST(TestMain, RunsOneSourcesTestsAndEnvironmentsOfAProgramItShares)
{
    const std::string kRun = "[ RUN      ] ";
    // source_env_test.cpp's own and the one of the header it includes.
    const std::string kEnvironments[] = {"environment of source_env_test.cpp set up",
                                         "environment of header_env.h set up"};
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::vector<std::string> ran, notRan; // tests
        bool environments;                    // source_env_test.cpp's, each set up once
    } cases[] = {
        {{"--qv_source=test_main_test.cpp", "--gtest_filter=DISABLED_TestMainChild.*"},
         1, // TestMainChild.Fails
         {"DISABLED_TestMainChild.Passes", "DISABLED_TestMainChild.Fails"},
         {"DISABLED_SourceEnvChild.Passes", "TestMain."},
         false},
        {{"--qv_source=test_main_test.cpp", "--gtest_filter=*-TestMain.*:DISABLED_TestMainChild.Fails"},
         qvtest::kSkippedExit,
         {"DISABLED_TestMainChild.Passes", "DISABLED_TestMainChild.LacksWhatItNeeds"},
         {"DISABLED_TestMainChild.Fails", "DISABLED_SourceEnvChild.Passes"},
         false},
        {{"--qv_source=source_env_test.cpp"},
         0,
         {"DISABLED_SourceEnvChild.Passes"},
         {"TestMain", "DISABLED_TestMainChild"},
         true},
        // Without --qv_source, an environment is set up when one of its
        // source's tests runs, and only then.
        {{"--gtest_filter=DISABLED_TestMainChild.Passes"},
         0,
         {"DISABLED_TestMainChild.Passes"},
         {"DISABLED_SourceEnvChild"},
         false},
        {{"--gtest_filter=DISABLED_SourceEnvChild.*"},
         0,
         {"DISABLED_SourceEnvChild.Passes"},
         {"TestMain", "DISABLED_TestMainChild"},
         true},
    };
    for (const Case &c : cases) {
        Child child = run_child(c.options);
        std::string options;
        for (const std::string &o : c.options)
            options += o + " ";
        EXPECT_EQ(child.exitCode, c.exitCode) << options << "\n" << child.output;
        for (const std::string &test : c.ran)
            EXPECT_NE(child.output.find(kRun + test), std::string::npos) << options << test << "\n"
                                                                         << child.output;
        for (const std::string &test : c.notRan)
            EXPECT_EQ(child.output.find(kRun + test), std::string::npos) << options << test << "\n"
                                                                         << child.output;
        for (const std::string &environment : kEnvironments) {
            size_t first = child.output.find(environment);
            bool found = first != std::string::npos;
            EXPECT_EQ(found, c.environments) << options << environment << "\n" << child.output;
            EXPECT_FALSE(found && child.output.find(environment, first + 1) != std::string::npos)
                << options << environment << " twice\n"
                << child.output;
        }
    }
}

TEST(TestMain, RefusesASourceWithNoTestInTheProgram)
{
    Child child = run_child({"--qv_source=absent_test.cpp"});
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_NE(child.output.find("no test of absent_test.cpp in this program"), std::string::npos)
        << child.output;
}

} // namespace
