// Library error texts, class display names and the read-only mapping.
#include "zarvomt_helpers.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zarvomt_helpers_test
{

namespace
{

// Calls three helpers directly, without starting the program: status number to text, class keyword
// to display name, and a file mapped read-only. The first two need no setup. The mapping tests
// build a small machine directory, select it for this process before each test and deselect it
// afterwards, so that C: paths lead into it. A successful mapping belongs to the caller, who
// releases its parts one by one; a failed one leaves nothing to release.
TEST(DecodeStatus, EveryNumberHasItsTextAndOthersAreUnknown)
{
    EXPECT_STREQ(oxavmp_DecodeStatus(0), "Success.");
    EXPECT_STREQ(oxavmp_DecodeStatus(0x0EBAD000), "Unknown error occurred.");
    EXPECT_STREQ(oxavmp_DecodeStatus(0x0EBAD00C), "Operation not supported.");
    EXPECT_STREQ(oxavmp_DecodeStatus(0x0EBAD01E), "unable to get unique indentifier from inquiry page.");
    EXPECT_STREQ(oxavmp_DecodeStatus(0x0EBAD025), "Device Lam claim failed.");
    // 0x0EBAD025 still has its own text, while the next number falls through to the generic one,
    // which prints it in lower-case hex without the leading zero.
    EXPECT_STREQ(oxavmp_DecodeStatus(0x0EBAD026), "Unknown error (0xebad026).");
    EXPECT_STREQ(oxavmp_DecodeStatus(0x8100), "Unknown error (0x8100).");
}

// The return value is 0 when a keyword matched and 1 when the name was only copied. Characters
// after the keyword do not matter: "kaldxyz" still gives Kalderion.
TEST(ClassDisplayName, AKeywordAtTheStartNamesTheClass)
{
    char name[16];
    EXPECT_EQ(ZarvomtClassDisplayName("kaldxyz", name), 0);
    EXPECT_STREQ(name, "Kalderion");
    EXPECT_EQ(ZarvomtClassDisplayName("hphsx", name), 0);
    EXPECT_STREQ(name, "HP HSx");
    EXPECT_EQ(ZarvomtClassDisplayName("bv", name), 0);
    EXPECT_STREQ(name, "BV");
    EXPECT_EQ(ZarvomtClassDisplayName("foo", name), 1);
    EXPECT_STREQ(name, "foo");
    // The 21 characters do not fit the 16-byte buffer, so the copy is cut to 15 and the terminator
    // takes the last byte.
    EXPECT_EQ(ZarvomtClassDisplayName("averyveryverylongname", name), 1);
    EXPECT_STREQ(name, "averyveryverylo");
}

class MapFile : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-mapfile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Drive C of the machine is the directory fs/C, so C:\common\empty is found at
        // fs/C/common/empty below dir.
        std::filesystem::create_directories(dir + "/fs/C/common");
        // Written without a newline, which makes the file exactly the 14 bytes the mapping test
        // expects. The temporary stream closes at the end of the statement, so the content is on
        // disk before it is mapped.
        std::ofstream(dir + "/fs/C/common/zarvomt.custom.xml") << "<application/>";
        std::ofstream(dir + "/fs/C/common/empty");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(MapFile, TheWholeFileIsMappedAndTheCallerReleasesIt)
{
    QvFileMapping *mapping = nullptr;
    void *base = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(MapFileReadOnly("C:\\common\\zarvomt.custom.xml", &mapping, &base, &length), 0u);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->base, base);
    EXPECT_EQ(length, 14u);
    EXPECT_EQ(std::string(static_cast<char *>(base), length), "<application/>");
    // The view goes first, then the file handle, which is read from the structure, so the
    // structure itself must be freed last.
    EXPECT_TRUE(UnmapViewOfFile(base));
    EXPECT_TRUE(CloseHandle(mapping->file));
    free(mapping);
}

TEST_F(MapFile, FailuresNullEveryOutput)
{
    struct Case {
        const char *path;
        uint32_t number;
    } cases[] = {{"C:\\common\\empty", 0x0EBAD010}, {"C:\\common\\missing", 0x0EBAD002}};
    for (const Case &c : cases) {
        // All three outputs start with values other than null or zero, so the checks below pass
        // only if the failing call really overwrites them.
        QvFileMapping *mapping = reinterpret_cast<QvFileMapping *>(1);
        void *base = &mapping;
        uint32_t length = 9;
        EXPECT_EQ(MapFileReadOnly(c.path, &mapping, &base, &length), c.number) << c.path;
        EXPECT_EQ(mapping, nullptr);
        EXPECT_EQ(base, nullptr);
        EXPECT_EQ(length, 0u);
    }
}

} // namespace
} // namespace zarvomt_helpers_test
