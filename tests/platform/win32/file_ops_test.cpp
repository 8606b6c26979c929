// Renaming files of drive paths in one step.
#include "data_folder.h"

#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

using FileOps = DataFolder;

// The fixture's folder on the host is dir/fs/C/Data, which the calls name as C:\Data. The steps
// build on each other, so their order matters.
TEST_F(FileOps, MoveReplacesOnlyWhenAskedAndNeverAReadOnlyTarget)
{
    put("new", "new");
    put("old", "old");
    // Without MOVEFILE_REPLACE_EXISTING an existing target stops the move, and both files must
    // survive for the steps below.
    EXPECT_FALSE(MoveFileExA("C:\\Data\\new", "C:\\Data\\old", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(SetFileAttributesA("C:\\Data\\old", FILE_ATTRIBUTE_READONLY));
    // The file was made as "old" and is named "OLD" here, so the target is found whatever its
    // case, and its read-only attribute outweighs the replace flag.
    EXPECT_FALSE(MoveFileExA("C:\\Data\\new", "C:\\Data\\OLD", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(get("old"), "old");
    // While the target stays read-only, the replacing move below would be refused like the one
    // above.
    ASSERT_TRUE(SetFileAttributesA("C:\\Data\\old", FILE_ATTRIBUTE_NORMAL));
    // A read-only source moves and stays read-only under its new name.
    ASSERT_TRUE(SetFileAttributesA("C:\\Data\\new", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(MoveFileExA("C:\\Data\\new", "C:\\Data\\OLD", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(get("old"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir + "/fs/C/Data/new"));
    EXPECT_EQ(GetFileAttributesA("C:\\Data\\old"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // The file moved away here is still read-only: the attribute protects a target, not a source.
    EXPECT_TRUE(MoveFileExA("C:\\Data\\old", "C:\\Data\\fresh", 0));
    EXPECT_FALSE(MoveFileExA("C:\\Data\\none", "C:\\Data\\x", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The source exists since the move above, so the refusal comes from the target being a folder.
    EXPECT_FALSE(MoveFileExA("C:\\Data\\fresh", "C:\\Data", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

} // namespace

namespace
{

TEST_F(FileOps, AMoveWrittenThroughReplacesTheTargetWithTheWholeFile)
{
    // A long source against a 3-byte target makes a partly copied file show in the comparison.
    put("data.tmp", std::string(100000, 'x'));
    put("data", "old");
    ASSERT_TRUE(MoveFileExA("C:\\Data\\data.tmp", "C:\\data\\DATA",
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(get("data"), std::string(100000, 'x'));
    EXPECT_FALSE(std::filesystem::exists(dir + "/fs/C/Data/data.tmp"));
    EXPECT_FALSE(
        MoveFileExA("C:\\Data\\gone", "C:\\Data\\data", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileOps, TwoHandlesOnOneFileHaveOneIdentityAndAReplacedNameAnother)
{
    put("lock", "");
    auto open = [](const char *name) {
        return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE a = open("C:\\Data\\lock"), b = open("C:\\DATA\\LOCK");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION x{}, y{}, z{};
    ASSERT_TRUE(GetFileInformationByHandle(a, &x));
    ASSERT_TRUE(GetFileInformationByHandle(b, &y));
    // Volume serial number and both index halves together identify a file, however its name was
    // spelled when opened.
    EXPECT_EQ(x.dwVolumeSerialNumber, y.dwVolumeSerialNumber);
    EXPECT_EQ(x.nFileIndexLow, y.nFileIndexLow);
    EXPECT_EQ(x.nFileIndexHigh, y.nFileIndexHigh);
    // The name deleted and made again names another file than `a` holds.
    CloseHandle(b);
    // Handle `a` is still open, so the delete has to succeed while the file is held.
    ASSERT_TRUE(DeleteFileA("C:\\Data\\lock"));
    put("lock", "again");
    HANDLE c = open("C:\\Data\\lock");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(c, &z));
    // The first file was empty, so 5 bytes, the length of "again", show that `c` opened the new
    // one.
    EXPECT_EQ(z.nFileSizeLow, 5u);
    // One half of the index may agree by chance; only both together would mean the same file.
    EXPECT_FALSE(z.nFileIndexLow == x.nFileIndexLow && z.nFileIndexHigh == x.nFileIndexHigh);
    CloseHandle(a);
    CloseHandle(c);
    EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &z));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
