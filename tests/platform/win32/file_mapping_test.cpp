// File sizes, mapping objects and views of the machine's files.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/memoryapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

// Files are laid out through host paths under fs/C, which the calls under test see as the C: drive
// of a fresh machine.
class Mappings : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-map-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/data");
        // The text is 35 bytes long: 13 for the opening tag, 8 for the word and 14 for the closing
        // tag. The sizes and offsets in the tests depend on it.
        std::ofstream(dir + "/fs/C/data/conf.xml") << "<application>settings</application>";
        std::ofstream(dir + "/fs/C/data/empty.txt");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    HANDLE open_read(const char *path)
    {
        return CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // Reads the host file directly, so it shows what reached the file rather than what a view
    // holds.
    std::string contents(const char *name)
    {
        std::ifstream in(dir + "/fs/C/data/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

TEST_F(Mappings, ACopyOnWriteViewReadsTheFileAndNeverWritesIt)
{
    // The folder was created as "data"; the lookup has to ignore case.
    HANDLE file = open_read("C:\\DATA\\conf.xml");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Starting at 7 shows that the call really writes the high half, which is 0 for so small a
    // file.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(file, &high), 35u);
    EXPECT_EQ(high, 0u);
    // A maximum size of 0 makes the mapping as large as the file, and a length of 0 in
    // MapViewOfFile takes the view to its end.
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // The view outlives the mapping object and the file handle.
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(std::string(view, 35), "<application>settings</application>");
    // Offset 13 is just past the opening tag. The change has to show in this view but stay private
    // to it, even though the mapping is read-only.
    memcpy(view + 13, "SETTINGS", 8);
    EXPECT_EQ(std::string(view + 13, 8), "SETTINGS");
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_EQ(contents("conf.xml"), "<application>settings</application>");
    // The address stopped being a view with the first call, so it is refused now.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST_F(Mappings, AWritableMappingWritesThroughToTheFile)
{
    // The file has to be opened for writing as well, since a PAGE_READWRITE mapping of a read-only
    // handle is denied.
    HANDLE file = CreateFileA("C:\\data\\conf.xml", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    memcpy(view + 13, "SETTINGS", 8);
    // The view is unmapped and both handles are closed before the file is read back, so the check
    // looks at the finished state.
    EXPECT_TRUE(UnmapViewOfFile(view));
    CloseHandle(mapping);
    CloseHandle(file);
    EXPECT_EQ(contents("conf.xml"), "<application>SETTINGS</application>");
}

TEST_F(Mappings, RefusalsNameTheirCause)
{
    HANDLE empty = open_read("C:\\data\\empty.txt");
    ASSERT_NE(empty, INVALID_HANDLE_VALUE);
    // A size of 0 is a valid answer, so the last error has to tell success from failure. The
    // earlier code planted here shows that a successful call resets it.
    SetLastError(ERROR_BUSY);
    EXPECT_EQ(GetFileSize(empty, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    struct Case {
        HANDLE file;
        DWORD protect;
        const char *name;
        DWORD error;
    };
    HANDLE file = open_read("C:\\data\\conf.xml");
    // An empty file cannot be mapped at its own size of 0. The other rows change one thing each:
    // the access asked for, the protection value, the object's name and the handle.
    const Case cases[] = {
        {empty, PAGE_READONLY, nullptr, ERROR_FILE_INVALID},
        {file, PAGE_READWRITE, nullptr, ERROR_ACCESS_DENIED},
        {file, 0x40, nullptr, ERROR_INVALID_PARAMETER},
        {file, PAGE_READONLY, "Global\\conf", ERROR_NOT_SUPPORTED},
        {reinterpret_cast<HANDLE>(0x7777), PAGE_READONLY, nullptr, ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, 0, 0, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << c.protect;
    }
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    // A read-only mapping allows copy-on-write views, as used above, but not views that write to
    // the file.
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // 36 bytes is one more than the file holds, so the view would run past the end of the mapping.
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 36), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A mapping is a valid handle of the wrong kind, and is refused like an unknown one.
    EXPECT_EQ(GetFileSize(mapping, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(mapping);
    CloseHandle(file);
    CloseHandle(empty);
}

} // namespace
