// Standard handles and console text colours: a terminal is a console, a
// pipe is not.
#include "qvwin/consoleapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/processenv.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

// Standard error led to a fresh terminal for the test's length.
class ConsoleText : public testing::Test
{
protected:
    // Builds a pseudoterminal, keeping the master end to read what is written. The slave can be
    // opened only after grantpt and unlockpt; O_NOCTTY stops either end from becoming the
    // process's controlling terminal. Descriptor 2 is saved before the slave replaces it.
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        saved = dup(2);
        ASSERT_GE(dup2(slave, 2), 0);
    }
    void TearDown() override
    {
        dup2(saved, 2);
        close(saved);
        close(slave);
        close(master);
    }
    // Without O_NONBLOCK the last read would wait for more output; with it, an empty terminal
    // makes read fail and ends the loop. What is read is gone, so the next call returns only newer
    // text.
    std::string drain()
    {
        fcntl(master, F_SETFL, O_NONBLOCK);
        std::string out;
        char chunk[256];
        for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;)
            out.append(chunk, static_cast<size_t>(n));
        return out;
    }
    int master = -1, slave = -1, saved = -1;
};

TEST_F(ConsoleText, ATerminalKeepsItsAttributesAndGetsTheirColours)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(err, &info));
    EXPECT_EQ(info.wAttributes, 0x07);
    ASSERT_TRUE(SetConsoleTextAttribute(err, 0x1C)); // light red on blue
    ASSERT_TRUE(GetConsoleScreenBufferInfo(err, &info));
    EXPECT_EQ(info.wAttributes, 0x1C);
    // The low four bits colour the text and the next four the background. 0xC is red with
    // intensity, which is 91 in the escape sequence, and 1 is blue, which is 44. Likewise 0x07 is
    // plain white on black, 37 and 40.
    EXPECT_NE(drain().find("\033[0;91;44m"), std::string::npos);
    ASSERT_TRUE(SetConsoleTextAttribute(err, 0x07));
    EXPECT_NE(drain().find("\033[0;37;40m"), std::string::npos);
}

TEST(ConsoleHandles, APipeIsNoConsoleAndOtherNumbersNoHandle)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Standard output leads into the pipe only for the two console calls and is put back before
    // the descriptors are closed.
    int saved = dup(1);
    dup2(fds[1], 1);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    EXPECT_FALSE(GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), 0x0C));
    dup2(saved, 1);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    // A number that is none of the STD_ constants.
    EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(8), &info));
}

} // namespace
