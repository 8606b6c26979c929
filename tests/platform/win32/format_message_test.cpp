// The system's texts of this layer's errors: into the caller's buffer or a
// local-memory block, narrow and wide, an error without a text, and the
// requests it refuses.
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <string>

namespace format_message_test
{

namespace
{

// Both flags are needed: a request for a system text that does not ignore inserts is refused, as a
// case further down shows.
constexpr DWORD kFromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

TEST(FormatMessage, TheTextOfAnErrorEndsInALineBreak)
{
    char buffer[128] = {};
    DWORD length =
        FormatMessageA(kFromSystem, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, sizeof buffer, nullptr);
    EXPECT_STREQ(buffer, "The system cannot find the file specified.\r\n");
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(length, strlen(buffer));

    char *allocated = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer that
    // receives the block, hence the cast and the size 0. The caller frees the block with
    // LocalFree.
    length = FormatMessageA(kFromSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED, 0,
                            reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "Access is denied.\r\n");
    EXPECT_EQ(length, strlen(allocated));
    // LocalFree answers null when it has freed the block.
    EXPECT_EQ(LocalFree(allocated), nullptr);
}

// The codes the driver tools show, in both forms.
TEST(FormatMessage, TheWideTextIsTheNarrowOne)
{
    const DWORD codes[] = {ERROR_FILE_NOT_FOUND,    ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
                           ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY,    ERROR_BAD_NETPATH,
                           ERROR_INVALID_PARAMETER, ERROR_MORE_DATA,      ERROR_CANTOPEN,
                           RPC_S_SERVER_UNAVAILABLE};
    for (DWORD code : codes) {
        char narrow[256] = {};
        DWORD length = FormatMessageA(kFromSystem, nullptr, code, 0, narrow, sizeof narrow, nullptr);
        // The line break alone takes 2 characters, so a longer result means there is a text before
        // it.
        ASSERT_GT(length, 2u) << code;
        WCHAR *wide = nullptr;
        DWORD chars = FormatMessageW(kFromSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                                     reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
        ASSERT_NE(wide, nullptr) << code;
        EXPECT_EQ(chars, length) << code;
        // The narrow text is widened one char to one unit, which gives the right UTF-16 as long as
        // the texts are plain ASCII.
        EXPECT_EQ(std::u16string(wide, chars), std::u16string(narrow, narrow + length)) << code;
        EXPECT_EQ(wide[chars], 0) << code;
        LocalFree(wide);
    }
    char text[128] = {};
    // The loop only compares the two forms with each other and would accept the same wrong text in
    // both, so one text is spelled out.
    FormatMessageA(kFromSystem, nullptr, ERROR_BAD_NETPATH, 0, text, sizeof text, nullptr);
    EXPECT_STREQ(text, "The network path was not found.\r\n");

    // The first unit is a mark that both refused calls below must leave alone; the size 4 counts
    // characters, not bytes.
    WCHAR small[4] = {u'k'};
    // Cleared so that the error read below must come from the next call.
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(kFromSystem, nullptr, ERROR_BAD_NETPATH, 0, small, 4, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(FormatMessageW(kFromSystem, nullptr, 0x12345, 0, small, 4, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    EXPECT_EQ(small[0], u'k');
}

TEST(FormatMessage, RefusedRequestsSetTheirErrors)
{
    // All the cases share this buffer, and the check after the loop finds its text intact only if
    // none of them wrote to it.
    char buffer[8] = "kept";
    struct Case {
        // Printed when a check fails, to tell which row it was.
        const char *what;
        DWORD flags;
        DWORD id;
        LPSTR buffer;
        DWORD error;
    };
    const Case cases[] = {
        {"an error without a text", kFromSystem, 0x12345, buffer, ERROR_MR_MID_NOT_FOUND},
        {"a text longer than the buffer", kFromSystem, ERROR_FILE_NOT_FOUND, buffer,
         ERROR_INSUFFICIENT_BUFFER},
        {"no buffer", kFromSystem, ERROR_FILE_NOT_FOUND, nullptr, ERROR_INVALID_PARAMETER},
        {"a source other than the system", FORMAT_MESSAGE_FROM_STRING, ERROR_FILE_NOT_FOUND, buffer,
         ERROR_INVALID_PARAMETER},
        {"inserts", FORMAT_MESSAGE_FROM_SYSTEM, ERROR_FILE_NOT_FOUND, buffer, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        // The size passed is that of the 8-byte array in each row, also where the pointer is null,
        // so it is the missing pointer that gets refused there.
        EXPECT_EQ(FormatMessageA(c.flags, nullptr, c.id, 0, c.buffer, sizeof buffer, nullptr), 0u) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_STREQ(buffer, "kept");
}

// The codes the cluster tools show: a device in use and the cluster's own.
TEST(FormatMessage, TheClusterCodesHaveTheirTexts)
{
    struct Case {
        DWORD code;
        const char *text;
    } cases[] = {
        {ERROR_DEVICE_IN_USE, "The device is in use by an active process and cannot be disconnected.\r\n"},
        {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
        {5013, "The cluster group could not be found.\r\n"},
        {5078, "The specified resource type was not found.\r\n"}};
    for (const Case &c : cases) {
        // Zeroed for each code, so a failed call cannot pass with the text of the row before.
        char text[256] = {};
        EXPECT_GT(FormatMessageA(kFromSystem, nullptr, c.code, 0, text, sizeof text, nullptr), 0u) << c.code;
        EXPECT_STREQ(text, c.text);
    }
}

} // namespace

} // namespace format_message_test
