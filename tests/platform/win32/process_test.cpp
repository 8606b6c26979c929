// Programs of the machine's drives started without a shell: the image
// search, the Windows splitting of the command line, exit codes and waits.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

// Builds a small drive C under fs/C of a temporary machine directory, with one program on the
// search path and one off it.
class Programs : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-process-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Windows/System32");
        std::filesystem::create_directories(dir + "/fs/C/Tools");
        // test(1) checks its arguments: it tells whether they arrived split
        // as Windows splits them.
        std::filesystem::create_symlink("/usr/bin/test", dir + "/fs/C/Windows/System32/CHECK.EXE");
        // Tools is not searched, so this program starts only when its full path is given.
        std::filesystem::create_symlink("/bin/sleep", dir + "/fs/C/Tools/sleep.exe");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    // The exit code of the command line, or -1 when it did not start.
    long run(const char *application, std::string commandLine)
    {
        STARTUPINFOA startup{};
        // cb tells CreateProcessA the size of the structure it receives.
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // commandLine is the function's own copy, because CreateProcessA takes a writable buffer.
        if (!CreateProcessA(application, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info))
            return -1;
        // The exit code is final only after the process has ended, so the wait comes first. Both
        // handles belong to the caller and are closed below.
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return code;
    }
    std::string dir;
};

TEST_F(Programs, ArgumentsArriveSplitByTheWindowsRules)
{
    // test exits with 0 when the two strings are equal and 1 when they differ; the \"a = b\" row
    // shows that a mismatch is noticed. Two backslashes before a quote give one backslash and end
    // the quoted part. In the fifth row the open quote runs to the end, so test gets the single
    // argument \"xy = xy\" and accepts it as not empty.
    struct Case {
        const char *line;
        long code;
    } cases[] = {
        {"check \"a b\" = \"a b\"", 0},
        {"check a\\\"b = a\\\"b", 0},
        {"check \"a\\\\\" = a\\", 0},
        {"check \"x\"\"y\" = x\\\"y", 0},
        {"check x\"y = xy", 0},
        {"check a;b = a;b", 0},
        {"check a = b", 1},
        {"\"C:\\Windows\\System32\\check.exe\" -n x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(nullptr, c.line), c.code) << c.line;
}

TEST_F(Programs, NoImageIsFileNotFoundAndARunningProgramIsStillActive)
{
    EXPECT_EQ(run(nullptr, "nosuch.exe"), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(run(nullptr, "sleep 1"), -1); // not on the search path
    STARTUPINFOA startup{};
    PROCESS_INFORMATION info{};
    // An array and not a pointer to a literal, since the command line must be writable.
    char line[] = "sleep 30";
    ASSERT_TRUE(CreateProcessA("C:\\Tools\\sleep.exe", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    DWORD code = 0;
    // A timeout of 0 only asks whether the process has ended, without waiting.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_TRUE(TerminateProcess(info.hProcess, 1));
    // The request to terminate does not wait for the end, so the exit code is read only after
    // this.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    // The program is ended by signal 9 and reported as 128 + 9 = 137; the code 1 passed to
    // TerminateProcess does not appear.
    EXPECT_EQ(code, 128u + 9u);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

} // namespace
