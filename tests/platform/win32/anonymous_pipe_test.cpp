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

TEST(AnonymousPipe, AnInheritableWriteEndIsAChildsStandardOutputReadToItsEnd)
{
    ShellMachine machine;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, &inherit, 0));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = w;
    PROCESS_INFORMATION process{};
    // More than one read's worth, so the reader loops until the end.
    char line[] = "sh.exe -c \"i=0; while [ $i -lt 400 ]; do printf 0123456789; i=$((i+1)); done\"";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &process))
        << GetLastError();
    CloseHandle(w);
    std::string text;
    char buffer[512];
    DWORD n = 0;
    while (ReadFile(r, buffer, sizeof buffer, &n, nullptr) && n > 0)
        text.append(buffer, n);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(text.size(), 4000u);
    EXPECT_EQ(text.substr(3990), "0123456789");
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(r);
}

TEST(AnonymousPipe, IsAChildsStandardError)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-pipe-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::filesystem::create_directories(pattern + "/fs/C/Windows/System32");
    std::filesystem::create_symlink("/bin/sh", pattern + "/fs/C/Windows/System32/SH.EXE");
    qv::set_machine_dir(pattern);
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = w;
    PROCESS_INFORMATION process{};
    char line[] = "sh.exe -c \"echo said >&2; exit 3\"";
    ASSERT_TRUE(
        CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(w);
    std::string text;
    char buffer[64];
    DWORD n = 0;
    while (ReadFile(r, buffer, sizeof buffer, &n, nullptr))
        text.append(buffer, n);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(text, "said\n");
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, 3u);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(r);
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
}

} // namespace
