// MoveFileEx for the restart: the machine's PendingFileRenameOperations as
// Windows writes it, appended to and never changing a file now.
#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/regstring.h"
#include "qvtest/require.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

// Gives each test its own machine directory under the temporary directory. Drive C: is the tree
// below fs/C, and run holds the list of loaded images that the second test writes.
class MoveAtRestart : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("only administrators move files for the restart");
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string. It is copied to dir only after the call has succeeded.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-pending-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Windows/System32/drivers");
        std::filesystem::create_directories(dir + "/run");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        // When SetUp stops before the directory is made, dir is still empty and there is nothing
        // to remove.
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    // The value's strings, empty ones included, up to the list's end.
    std::vector<std::string> pending()
    {
        std::shared_ptr<qv::reg::Registry> r;
        qv::reg::Value v;
        EXPECT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        EXPECT_EQ(r->get_value("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                               "PendingFileRenameOperations", v),
                  qv::reg::Status::ok);
        EXPECT_EQ(v.type, static_cast<uint32_t>(REG_MULTI_SZ));
        std::u16string text = qv::reg::data_as_utf16(v.data);
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size();) {
            // An empty string does not end the walk, because a deletion is recorded with an empty
            // target. For the text x, NUL, NUL, the first pass takes x and moves to offset 2, the
            // second takes an empty string and moves to 3, and the loop stops.
            size_t end = text.find(u'\0', at);
            out.push_back(qv::reg::to_utf8(text.substr(at, end - at)));
            at = end + 1;
        }
        return out;
    }
    std::string dir;
};

TEST_F(MoveAtRestart, AppendsEachOperationAsWindowsRecordsIt)
{
    std::ofstream(dir + "/fs/C/a.txt") << "a";
    struct Case {
        const char *from, *to;
        DWORD flags;
    } cases[] = {
        {"C:\\a.txt", "C:\\b.txt", 0},
        {"C:\\a.txt", nullptr, 0},
        {"C:\\x.sys", "C:\\Windows\\System32\\drivers\\x.sys", MOVEFILE_REPLACE_EXISTING},
    };
    // x.sys is not created by this test, so the third call also shows that a delayed move is
    // accepted without its source being there.
    for (const Case &c : cases)
        EXPECT_TRUE(MoveFileExA(c.from, c.to, c.flags | MOVEFILE_DELAY_UNTIL_REBOOT)) << c.from;
    // Each operation adds two strings, the source and then the target. A null target becomes an
    // empty string, and MOVEFILE_REPLACE_EXISTING puts an exclamation mark before the target.
    // Three operations give six strings, and the seventh, empty one is the end of the list.
    std::vector<std::string> want = {"\\??\\C:\\a.txt",
                                     "\\??\\C:\\b.txt",
                                     "\\??\\C:\\a.txt",
                                     "",
                                     "\\??\\C:\\x.sys",
                                     "!\\??\\C:\\Windows\\System32\\drivers\\x.sys",
                                     ""};
    EXPECT_EQ(pending(), want);
    EXPECT_TRUE(std::filesystem::exists(dir + "/fs/C/a.txt"));
}

TEST_F(MoveAtRestart, ALoadedImageIsNeitherDeletedNorReplaced)
{
    const std::string image = dir + "/fs/C/Windows/System32/drivers/x.sys";
    std::ofstream(image) << "image";
    std::ofstream(dir + "/fs/C/new.sys") << "new";
    // The list names each image by its path in the host's file system, one to a line, and not by
    // its C: path.
    std::ofstream(dir + "/run/images") << image << "\n";
    // The upper-case name must still reach the listed image, whose path is in lower case.
    EXPECT_FALSE(DeleteFileA("C:\\Windows\\System32\\drivers\\X.SYS"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(
        MoveFileExA("C:\\new.sys", "C:\\Windows\\System32\\drivers\\x.sys", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Opening the stream truncates the list, so no image counts as loaded. The same move then
    // succeeds, which ties the refusal above to the list and not to the file or the flags.
    std::ofstream(dir + "/run/images") << "";
    EXPECT_TRUE(
        MoveFileExA("C:\\new.sys", "C:\\Windows\\System32\\drivers\\x.sys", MOVEFILE_REPLACE_EXISTING));
}

} // namespace
