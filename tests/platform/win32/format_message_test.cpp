// The system's texts of this layer's errors: into the caller's buffer or a
// local-memory block, an error without a text, and the requests it refuses.
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <string>

namespace format_message_test
{

namespace
{

constexpr DWORD kFromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

TEST(FormatMessage, TheTextOfAnErrorEndsInALineBreak)
{
    char buffer[128] = {};
    DWORD length =
        FormatMessageA(kFromSystem, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, sizeof buffer, nullptr);
    EXPECT_STREQ(buffer, "The system cannot find the file specified.\r\n");
    EXPECT_EQ(length, strlen(buffer));

    char *allocated = nullptr;
    length = FormatMessageA(kFromSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED, 0,
                            reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "Access is denied.\r\n");
    EXPECT_EQ(length, strlen(allocated));
    EXPECT_EQ(LocalFree(allocated), nullptr);
}

TEST(FormatMessage, RefusedRequestsSetTheirErrors)
{
    char buffer[8] = "kept";
    struct Case {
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
        EXPECT_EQ(FormatMessageA(c.flags, nullptr, c.id, 0, c.buffer, sizeof buffer, nullptr), 0u) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_STREQ(buffer, "kept");
}

} // namespace

} // namespace format_message_test
