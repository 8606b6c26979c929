// Anonymous pipes: bytes through, the end of data as ERROR_BROKEN_PIPE, a
// write without a reader as ERROR_NO_DATA, and the write end as a child's
// standard error.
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
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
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
