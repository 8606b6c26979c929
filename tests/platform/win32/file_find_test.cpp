// Finding files by pattern, full path names, temporary files and copies on a
// machine drive.
#include "qv/machine.h"
#include "qvwin/windows.h"

#include "qvwin/fileapi.h"
#include "qvwin/processenv.h"
#include "qvwin/winbase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace
{

// Each test gets a fresh machine whose C: drive is the directory fs/C below dir, so files can be
// prepared and checked through host paths while the calls under test use Windows paths.
class FileFind : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-filefind-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Pkg/Sub");
        std::filesystem::create_directories(dir + "/fs/C/Windows/Temp");
        // Each file holds its own name as its content, which lets the copy test tell which source
        // a copy came from.
        for (const char *name : {"OxavBase.inf", "oxavmpx.INF", "OxavBase.sys", "notes.txt"})
            std::ofstream(dir + "/fs/C/Pkg/" + name) << name;
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    // Collects names in a set, so callers do not depend on the order of the listing. A failed
    // search gives an empty set; callers that care about the cause have to call FindFirstFileA
    // themselves.
    std::set<std::string> find(const char *pattern)
    {
        std::set<std::string> names;
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFileA(pattern, &data);
        if (h == INVALID_HANDLE_VALUE)
            return names;
        // FindFirstFileA has already filled in the first match, so it is stored before the next
        // one is asked for.
        do
            names.insert(data.cFileName);
        while (FindNextFileA(h, &data));
        // Read before FindClose, which could change the last error. Any other code would mean the
        // listing broke off early.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return names;
    }
    std::string dir;
};

TEST_F(FileFind, PatternsMatchWithoutCaseAndAFolderListsItsDots)
{
    using Names = std::set<std::string>;
    // Names come back in their stored spelling whatever the pattern's case. Only the bare * row
    // lists the dots and Sub.
    struct Case {
        const char *pattern;
        Names names;
    } cases[] = {
        {"C:\\Pkg\\*.inf", {"OxavBase.inf", "oxavmpx.INF"}},
        {"C:\\pkg\\OXAVBASE.*", {"OxavBase.inf", "OxavBase.sys"}},
        {"C:\\Pkg\\?otes.txt", {"notes.txt"}},
        {"C:\\Pkg\\*", {".", "..", "OxavBase.inf", "oxavmpx.INF", "OxavBase.sys", "notes.txt", "Sub"}},
        {"C:\\Pkg\\*.cat", {}},
        {"C:\\Nowhere\\*", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(find(c.pattern), c.names) << c.pattern;
    WIN32_FIND_DATAA data;
    // An existing folder without a match and a missing folder leave different codes, though find()
    // gives an empty set for both.
    EXPECT_EQ(FindFirstFileA("C:\\Pkg\\*.cat", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileA("C:\\Nowhere\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A path without wildcards finds the folder itself, not its contents.
    HANDLE h = FindFirstFileA("C:\\Pkg\\Sub", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    FindClose(h);
    // The handle is already closed, so closing it again has to fail.
    EXPECT_FALSE(FindClose(h));
}

TEST_F(FileFind, FullPathNamesResolveDotsAndTheCurrentDirectory)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"C:\\Pkg\\.\\Sub\\..\\OxavBase.inf", "C:\\Pkg\\OxavBase.inf"},
        {"c:/Pkg/x", "C:\\Pkg\\x"},
        {"C:\\..\\Pkg\\", "C:\\Pkg\\"},
        {"C:\\", "C:\\"},
    };
    for (const Case &c : cases) {
        char out[MAX_PATH];
        LPSTR part = nullptr;
        // On success the length leaves out the null, so "C:\" gives 3.
        EXPECT_EQ(GetFullPathNameA(c.in, sizeof out, out, &part), std::string(c.out).size()) << c.in;
        EXPECT_STREQ(out, c.out);
    }
    char small[4];
    // "C:\Pkg\x" has 8 characters; a buffer too small for it gets the size with the null, 9.
    EXPECT_EQ(GetFullPathNameA("C:\\Pkg\\x", sizeof small, small, nullptr), 9u);
    char cwd[4096];
    // The current directory belongs to the whole process, so it is remembered and put back for the
    // tests that follow.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Changing to the host directory behind C:\Pkg makes that folder the base for relative names,
    // in full paths and in search patterns alike.
    ASSERT_EQ(chdir((dir + "/fs/C/Pkg").c_str()), 0);
    char out[MAX_PATH];
    LPSTR part = nullptr;
    EXPECT_GT(GetFullPathNameA("OxavBase.inf", sizeof out, out, &part), 0u);
    EXPECT_STREQ(out, "C:\\Pkg\\OxavBase.inf");
    EXPECT_STREQ(part, "OxavBase.inf");
    EXPECT_EQ(find("*.sys"), std::set<std::string>{"OxavBase.sys"});
    ASSERT_EQ(chdir(cwd), 0);
    // Back outside the machine's drives, a relative name has no Windows path, so the call fails.
    EXPECT_EQ(GetFullPathNameA("OxavBase.inf", sizeof out, out, &part), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(FileFind, TemporaryNamesAreNewFilesOfTheTemporaryFolder)
{
    // GetTempPathA looks at TMP before TEMP, so a TMP from the host would hide the value set next.
    unsetenv("TMP");
    setenv("TEMP", "C:\\Windows\\Temp", 1);
    char folder[MAX_PATH];
    // The folder has 15 characters and the call adds a closing backslash, giving 16.
    ASSERT_EQ(GetTempPathA(sizeof folder, folder), 16u);
    EXPECT_STREQ(folder, "C:\\Windows\\Temp\\");
    char a[MAX_PATH], b[MAX_PATH];
    // With a unique number of 0 the call picks a free number and creates the file, so the second
    // call cannot return the same name. Only the first three letters of the prefix are used,
    // "qvi".
    UINT na = GetTempFileNameA(folder, "qvinstall", 0, a), nb = GetTempFileNameA(folder, "qvinstall", 0, b);
    ASSERT_NE(na, 0u);
    ASSERT_NE(nb, 0u);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(std::string(a).rfind("C:\\Windows\\Temp\\qvi", 0), 0u) << a;
    EXPECT_EQ(std::string(a).substr(std::string(a).size() - 4), ".tmp");
    EXPECT_NE(GetFileAttributesA(a), INVALID_FILE_ATTRIBUTES);
    // A number other than 0 is used as it is, in hexadecimal and without creating a file: 0x1F
    // gives ab1F.tmp.
    EXPECT_EQ(GetTempFileNameA("C:\\Windows\\Temp", "ab", 0x1F, a), 0x1Fu);
    EXPECT_STREQ(a, "C:\\Windows\\Temp\\ab1F.tmp");
    EXPECT_EQ(GetFileAttributesA(a), INVALID_FILE_ATTRIBUTES); // only named
    EXPECT_EQ(GetTempFileNameA("C:\\Nowhere", "qv", 0, a), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    unsetenv("TEMP");
}

TEST_F(FileFind, CopiesReplaceUnlessRefused)
{
    ASSERT_TRUE(CopyFileExA("C:\\Pkg\\OxavBase.inf", "C:\\Pkg\\Sub\\copy.inf", nullptr, nullptr, nullptr, 0));
    // The copy is read through its host path, so the check does not depend on the file calls under
    // test.
    std::ifstream in(dir + "/fs/C/Pkg/Sub/copy.inf");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "OxavBase.inf");
    EXPECT_FALSE(CopyFileExA("C:\\Pkg\\notes.txt", "C:\\Pkg\\Sub\\copy.inf", nullptr, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // The read-only attribute blocks replacement even without the fail-if-exists flag, and with a
    // different code.
    ASSERT_TRUE(SetFileAttributesA("C:\\Pkg\\Sub\\copy.inf", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(CopyFileExA("C:\\Pkg\\notes.txt", "C:\\Pkg\\Sub\\copy.inf", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The flag is already set when the copy starts, so the call is aborted. The last check of the
    // test confirms that neither this copy nor the one with a missing source left n2 behind.
    BOOL cancel = TRUE;
    EXPECT_FALSE(CopyFileExA("C:\\Pkg\\notes.txt", "C:\\Pkg\\n2", nullptr, nullptr, &cancel, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REQUEST_ABORTED));
    EXPECT_FALSE(CopyFileExA("C:\\Pkg\\none", "C:\\Pkg\\n2", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(dir + "/fs/C/Pkg/n2"));
}

} // namespace
