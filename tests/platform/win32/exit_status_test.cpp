// Whole 32-bit exit codes from ExitProcess to the parent's GetExitCodeProcess,
// and the host status the same program leaves without a parent of ours.
#include "qv/machine.h"
#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

// Declared here to hand this process's environment on to the spawned program.
extern char **environ;

namespace
{

class ExitCodes : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-exit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Tools");
        // The link places the host-built program on the machine's C: drive, so CreateProcessA can
        // start it by a Windows path.
        std::filesystem::create_symlink(QV_EXIT_WITH_PATH, dir + "/fs/C/Tools/exitwith.exe");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    DWORD run(const std::string &arguments)
    {
        // The program name is the first word of the command line, because no application name is
        // passed. The line is a local string since CreateProcessA takes a writable buffer.
        std::string line = "C:\\Tools\\exitwith.exe " + arguments;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &info)) {
            ADD_FAILURE() << "cannot start " << line;
            return 0xFFFFFFFF;
        }
        // The exit code is final only after the process has ended; before that GetExitCodeProcess
        // reports STILL_ACTIVE.
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = STILL_ACTIVE;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return code;
    }
    std::string dir;
};

struct Code {
    DWORD code;
    int host; // the status the host sees
};
// The host keeps only the low byte: 1602 is 6 * 256 + 66, so it shows 66, and 0x80070005 shows 5.
// For 256 that byte is 0, which would look like success, so 255 stands in for it.
const Code kCodes[] = {
    {0, 0}, {1, 1}, {1602, 66}, {1603, 67}, {1619, 83}, {3010, 194}, {5023, 159}, {256, 255}, {0x80070005, 5},
};

TEST_F(ExitCodes, TheWholeCodeReachesTheParent)
{
    for (const Code &c : kCodes)
        EXPECT_EQ(run(std::to_string(c.code)), c.code) << c.code;
}

TEST_F(ExitCodes, TheHostSeesTheLowByteOr255)
{
    for (const Code &c : kCodes) {
        std::string code = std::to_string(c.code);
        // argv needs writable pointers, hence the named string and the cast. Spawning directly
        // bypasses CreateProcessA, leaving only the host's status to look at.
        char *argv[] = {const_cast<char *>(QV_EXIT_WITH_PATH), code.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, QV_EXIT_WITH_PATH, nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // WEXITSTATUS has a meaning only for a normal exit, not for death by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.host) << c.code;
    }
}

} // namespace
