// Anonymous pipes: bytes through, the end of data as ERROR_BROKEN_PIPE, a
// write without a reader as ERROR_NO_DATA, and the write end as a child's
// standard error and, made inheritable, its standard output read to its end.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/namedpipeapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

TEST(AnonymousPipe, CarriesBytesAndEndsWithBrokenPipe)
{
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    CloseHandle(w);
    char buffer[8] = {};
    ASSERT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "abc");
    EXPECT_FALSE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(n, 0u);
    CloseHandle(r);
}

TEST(AnonymousPipe, WriteWithoutReaderIsNoData)
{
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    CloseHandle(r);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    CloseHandle(w);
    EXPECT_FALSE(CreatePipe(nullptr, &w, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A machine directory whose System32 holds a shell; removed with the object.
struct ShellMachine {
    ShellMachine()
    {
        dir = (std::filesystem::temp_directory_path() / "qv-pipe-XXXXXX").string();
        if (!mkdtemp(dir.data()))
            return;
        std::filesystem::create_directories(dir + "/fs/C/Windows/System32");
        std::filesystem::create_symlink("/bin/sh", dir + "/fs/C/Windows/System32/SH.EXE");
        qv::set_machine_dir(dir);
    }
    ~ShellMachine()
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

// Runs `command` with a pipe's write end as its standard output or error,
// reads the pipe to its end and waits for the child: what came and how it
// ended.
struct Child {
    std::string text;
    DWORD code = 0xFFFF;
    DWORD lastError = 0;
};
Child RunWithPipe(LPSECURITY_ATTRIBUTES attributes, bool asError, std::string command)
{
    Child child;
    HANDLE r = nullptr, w = nullptr;
    EXPECT_TRUE(CreatePipe(&r, &w, attributes, 0));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    (asError ? startup.hStdError : startup.hStdOutput) = w;
    PROCESS_INFORMATION process{};
    bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &startup, &process);
    EXPECT_TRUE(started) << GetLastError();
    CloseHandle(w);
    char buffer[512];
    DWORD n = 0;
    while (started && ReadFile(r, buffer, sizeof buffer, &n, nullptr) && n > 0)
        child.text.append(buffer, n);
    child.lastError = GetLastError();
    if (started) {
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &child.code));
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(r);
    return child;
}

TEST(AnonymousPipe, IsAChildsStandardOutputOrErrorReadToItsEnd)
{
    ShellMachine machine;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // More than one read's worth, so the reader loops until the end.
    Child out = RunWithPipe(
        &inherit, false, "sh.exe -c \"i=0; while [ $i -lt 400 ]; do printf 0123456789; i=$((i+1)); done\"");
    EXPECT_EQ(out.lastError, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(out.text.size(), 4000u);
    EXPECT_EQ(out.text.substr(3990), "0123456789");
    EXPECT_EQ(out.code, 0u);
    Child err = RunWithPipe(nullptr, true, "sh.exe -c \"echo said >&2; exit 3\"");
    EXPECT_EQ(err.lastError, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(err.text, "said\n");
    EXPECT_EQ(err.code, 3u);
}

} // namespace
