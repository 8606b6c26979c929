// The file position of disk files and files named without a folder.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace file_pointer_test
{

namespace
{

// Gives each test a fresh machine folder whose drive C: holds data/log.txt with the 6 bytes
// "first\n".
class FilePointer : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-fptr-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so pattern is the folder's path only
        // after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/data");
        std::ofstream(dir + "/fs/C/data/log.txt") << "first\n";
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        // The setting is cleared before the folder goes, so it never points at a removed folder.
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    std::string contents(const std::string &path)
    {
        // Reads the host file directly instead of through the calls under test; a file that cannot
        // be opened gives an empty string.
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

TEST_F(FilePointer, AWriteAtTheEndAppendsAndTheMovesReportThePosition)
{
    HANDLE f = CreateFileA("C:\\data\\log.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS keeps the text of an existing file, so its end is at 6.
    EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_END), 6u);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, "second\n", 7, &written, nullptr));
    LONG high = 0;
    // The write moved the position from 6 to 13, and three back from there is 10.
    EXPECT_EQ(SetFilePointer(f, -3, nullptr, FILE_CURRENT), 10u);
    // With a high part given, it receives the upper half of the new position, which is 0 for so
    // small a file.
    EXPECT_EQ(SetFilePointer(f, 2, &high, FILE_BEGIN), 2u);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(SetFilePointer(f, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    // 7 is none of the three move methods.
    EXPECT_EQ(SetFilePointer(f, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(f);
    EXPECT_EQ(contents(dir + "/fs/C/data/log.txt"), "first\nsecond\n");
    EXPECT_EQ(SetFilePointer(INVALID_HANDLE_VALUE, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FilePointer, ABareNameIsAFileOfTheCurrentDirectory)
{
    std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    HANDLE f = CreateFileA("davo", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // The result is kept instead of asserted here, because a failing ASSERT would leave the test
    // before the process's current directory is set back.
    bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, "x", 1, &written, nullptr);
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    std::filesystem::current_path(was);
    ASSERT_TRUE(ok);
    // The file lies in the host's current directory itself, not below fs/C.
    EXPECT_EQ(contents(dir + "/davo"), "x");
}

} // namespace

} // namespace file_pointer_test
