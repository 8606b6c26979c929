// Local memory, string conversion, the computer name and the administrator
// test.
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/shlobj.h"
#include "qvwin/stringapiset.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include "../unprivileged.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace
{

// Checks four small services through their results, error codes and reported sizes: local
// allocation, conversion to UTF-16, the computer name and the administrator test. The name is read
// from a temporary machine directory whose registry the test fills first, and the directory
// setting is cleared again at the end. The administrator test compares the root process with a
// forked child that gave up root.
TEST(LocalAlloc, ZeroInitialisedBlocksAndRefusedFlags)
{
    auto *p = static_cast<uint8_t *>(LocalAlloc(LPTR, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    EXPECT_EQ(LocalFree(p), nullptr);
    EXPECT_EQ(LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(MultiByteToWideChar, ConvertsUtf8AndReportsSizes)
{
    WCHAR wide[8];
    // With no buffer only the needed size comes back. A length of -1 takes in the terminator: one
    // unit for the letter a, one for the two bytes C3 A9 and one for the zero make 3.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\xC3\xA9", -1, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\xC3\xA9", -1, wide, 8), 3);
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], u'\u00e9');
    EXPECT_EQ(wide[2], 0);
    // The explicit length of 4 bytes covers no terminator, so only the two surrogates are counted.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 8), 2); // a surrogate pair
    // Four letters and the terminator need 5 units, and the buffer is said to hold 2.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, wide, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "\xFF", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Without MB_ERR_INVALID_CHARS the same bad byte is not an error but becomes one replacement
    // character, U+FFFD.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xFF", 1, wide, 8), 1);
    EXPECT_EQ(wide[0], 0xFFFD);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(GetComputerNameA, ReadsTheMachinesActiveName)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-compname-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    {
        // The inner scope drops this pointer after the flush, before the name is looked up through
        // the machine directory.
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(pattern, r), qv::reg::Status::ok);
        const std::string key =
            "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
        ASSERT_EQ(r->create_key_path(key), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string(key, "ComputerName", "QVHOST1"), qv::reg::Status::ok);
        r->flush();
    }
    qv::set_machine_dir(pattern);
    char name[16];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_STREQ(name, "QVHOST1");
    EXPECT_EQ(size, 7u);
    size = 4;
    EXPECT_FALSE(GetComputerNameA(name, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    // On success the size leaves out the terminator (7 for QVHOST1); on failure it is the room
    // needed with it (8).
    EXPECT_EQ(size, 8u);

    struct Case {
        COMPUTER_NAME_FORMAT format;
        const char16_t *name;
    };
    const Case cases[] = {
        {ComputerNamePhysicalNetBIOS, u"QVHOST1"},
        {ComputerNameNetBIOS, u"QVHOST1"},
        {ComputerNamePhysicalDnsHostname, u"QVHOST1"},
        {ComputerNameDnsFullyQualified, u"QVHOST1"},
        {ComputerNameDnsDomain, u""},
    };
    for (const Case &c : cases) {
        WCHAR wide[16];
        DWORD length = 16;
        ASSERT_TRUE(GetComputerNameExW(c.format, wide, &length)) << c.format;
        EXPECT_EQ(std::u16string(wide, length), c.name) << c.format;
    }
    WCHAR shortBuffer[4];
    size = 4;
    EXPECT_FALSE(GetComputerNameExW(ComputerNamePhysicalNetBIOS, shortBuffer, &size));
    // The wide call reports a short buffer as ERROR_MORE_DATA, where GetComputerNameA above gives
    // ERROR_BUFFER_OVERFLOW; the needed size is 8 in both.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 8u);
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
}

TEST(IsUserAnAdmin, IsRootOnly)
{
    QV_REQUIRE_OTHER_USER();
    EXPECT_TRUE(IsUserAnAdmin());
    // The child returns 0 only when it is no administrator. A child that could not drop root gives
    // 100 and one that hung gives -1, so neither passes for a correct answer.
    EXPECT_EQ(unprivileged::run([] { return IsUserAnAdmin() ? 1 : 0; }), 0);
}

} // namespace
