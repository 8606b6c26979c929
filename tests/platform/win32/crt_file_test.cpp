// The C run-time's file calls on drive paths.
#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdio.h>

// Last: the run-time's names then reach the drive-path versions.
#define QVWIN_CRT_NAMES
#include "qvwin/crtio.h"

namespace
{

// Gives each test a fresh machine directory in which the folder fs/C/Common stands for C:\Common,
// so files can be reached by drive path and by host path alike.
class CrtFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-crt-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Common");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(CrtFiles, OpenWritesAndReadsDrivePathsAndReadOnlyRefusesWritingAndRemoving)
{
    // The path says "common" while the folder is "Common"; the file must land in the existing
    // folder, as the check on the host path shows.
    FILE *f = fopen("C:\\common\\state.txt", "wt");
    ASSERT_NE(f, nullptr);
    fputs("line\n", f);
    fclose(f);
    EXPECT_TRUE(std::filesystem::exists(dir + "/fs/C/Common/state.txt"));
    ASSERT_EQ(_chmod("C:\\Common\\STATE.TXT", _S_IREAD), 0);
    EXPECT_EQ(GetFileAttributesA("C:\\Common\\state.txt") & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    for (const char *mode : {"w", "a", "r+"}) {
        // Cleared each time, so EACCES must come from this open and not from the mode tried
        // before.
        errno = 0;
        EXPECT_EQ(fopen("C:\\Common\\state.txt", mode), nullptr) << mode;
        EXPECT_EQ(errno, EACCES) << mode;
    }
    f = fopen("C:\\Common\\state.txt", "r");
    ASSERT_NE(f, nullptr);
    char line[16] = {};
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "line\n");
    fclose(f);
    // On a POSIX system the folder's permissions decide whether a file can be removed; here the
    // file's own read-only state refuses it.
    EXPECT_EQ(remove("C:\\Common\\state.txt"), -1);
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(_chmod("C:\\Common\\state.txt", _S_IREAD | _S_IWRITE), 0);
    EXPECT_EQ(remove("C:\\Common\\state.txt"), 0);
    EXPECT_EQ(_chmod("C:\\Common\\state.txt", _S_IWRITE), -1);
    EXPECT_EQ(errno, ENOENT);
    // Mode "w" creates a file but not the missing folder above it.
    EXPECT_EQ(fopen("C:\\none\\x.txt", "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(CrtFiles, RenameNeverReplacesAnExistingFile)
{
    std::ofstream(dir + "/fs/C/Common/a") << "a";
    std::ofstream(dir + "/fs/C/Common/b") << "b";
    // The target differs from the existing b only in case and still counts as the same name. A
    // plain POSIX rename would have replaced an existing target.
    EXPECT_EQ(rename("C:\\Common\\a", "C:\\Common\\B"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(rename("C:\\Common\\a", "C:\\Common\\c"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/fs/C/Common/c"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/fs/C/Common/a"));
}

TEST_F(CrtFiles, StatGivesTheSizeAndKindOfADrivePathAndTheRunTimesErrorNumber)
{
    FILE *f = fopen("C:\\common\\saved.xml", "w");
    ASSERT_NE(f, nullptr);
    // Six characters and no newline, hence the size of 6 below.
    fputs("<?xml ", f);
    fclose(f);
    struct _stat st {
    };
    ASSERT_EQ(_stat("C:\\COMMON\\saved.xml", &st), 0);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_EQ(st.st_mode & (_S_IFREG | _S_IWRITE), _S_IFREG | _S_IWRITE);
    ASSERT_EQ(_stat("C:\\common", &st), 0);
    EXPECT_TRUE(st.st_mode & _S_IFDIR);
    ASSERT_EQ(_chmod("C:\\common\\saved.xml", _S_IREAD), 0);
    ASSERT_EQ(_stat("C:\\common\\saved.xml", &st), 0);
    // The write bit follows the read-only state set by _chmod just before.
    EXPECT_EQ(st.st_mode & _S_IWRITE, 0);
    errno = 0;
    EXPECT_EQ(_stat("C:\\common\\none.xml", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_stat("C:\\common\\saved.xml", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
