// The machine's system directory and the buffer sizes GetSystemDirectoryA
// asks for.
#include "qvwin/errhandlingapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// A path that fits with its terminator returns its length without it; otherwise the call returns
// the size needed with it and leaves the buffer alone.
TEST(SystemDirectory, IsWindowsSystem32AndAsksForRoomWithTheTerminator)
{
    struct Case {
        UINT size;
        UINT result;
        bool stored;
    };
    // The path has 19 characters, so 20 bytes hold it and 19 do not.
    const Case cases[] = {{260, 19, true}, {20, 19, true}, {19, 20, false}, {0, 20, false}};
    for (const Case &c : cases) {
        char buffer[260] = "unchanged";
        EXPECT_EQ(GetSystemDirectoryA(buffer, c.size), c.result) << c.size;
        EXPECT_EQ(std::string(buffer), c.stored ? "C:\\Windows\\System32" : "unchanged") << c.size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.stored ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER));
    }
}

} // namespace
