// The test programs' main: a program whose tests pass exits 0, one with a test
// skipped for want of what it needs exits qvtest::kSkippedExit (CTest reports
// it skipped), and a failure wins over both. Each case runs this program again
// on a few of the child tests below.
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

bool in_child()
{
    return std::getenv(kChildVariable) != nullptr;
}

TEST(TestMainChild, Passes)
{
    if (!in_child())
        GTEST_SKIP() << "runs only as a child of TestMain";
    SUCCEED();
}

TEST(TestMainChild, LacksWhatItNeeds)
{
    if (!in_child())
        GTEST_SKIP() << "runs only as a child of TestMain";
    QV_REQUIRE(false, "a thing this machine lacks");
    ADD_FAILURE() << "ran on after its requirement was unmet";
}

TEST(TestMainChild, Fails)
{
    if (!in_child())
        GTEST_SKIP() << "runs only as a child of TestMain";
    ADD_FAILURE() << "fails as asked";
}

struct Child {
    int exitCode = -1;
    std::string output;
};

Child run_child(const std::string &filter)
{
    char pattern[] = "/tmp/qv-test-main-XXXXXX";
    int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter};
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
        {"TestMainChild.Passes", 0},
        {"TestMainChild.Passes:TestMainChild.LacksWhatItNeeds", qvtest::kSkippedExit},
        {"TestMainChild.LacksWhatItNeeds:TestMainChild.Fails", 1},
    };
    for (const Case &c : cases) {
        Child child = run_child(c.filter);
        EXPECT_EQ(child.exitCode, c.exitCode) << c.filter << "\n" << child.output;
        if (std::string(c.filter).find("Lacks") != std::string::npos) {
            EXPECT_NE(child.output.find("needs a thing this machine lacks"), std::string::npos)
                << child.output;
        }
    }
}

} // namespace
