// The elevation of the process's token.
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/winerror.h"
#include "qvwin/wow64apiset.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Reads the token's elevation and compares it with the effective user: 1 for root, 0 for another
// user. The helper returns 99 when the token cannot be opened and 98 when the query fails or
// reports another size, so neither passes for a real answer. A second test covers refused calls.
DWORD elevation()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 99;
    TOKEN_ELEVATION e{7};
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
    CloseHandle(token);
    return ok && size == sizeof e ? e.TokenIsElevated : 98;
}

TEST(Token, TheAdministratorIsElevatedAndAnotherUserIsNot)
{
    EXPECT_EQ(elevation(), geteuid() == 0 ? 1u : 0u);
    // Only root can go on to switch to another user.
    if (geteuid() != 0)
        return;
    // The switch happens in a child so that the test process keeps its own user. The child's exit
    // status carries the elevation back, or 97 if the switch failed.
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(97);
        _exit(static_cast<int>(elevation()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Token, RefusesOtherProcessesClassesAndSmallBuffers)
{
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(8), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    char small[2];
    EXPECT_FALSE(GetTokenInformation(token, TokenElevation, small, sizeof small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, sizeof(TOKEN_ELEVATION));
    // The buffer is still too small, yet the error names the parameter: the class is judged before
    // the size.
    EXPECT_FALSE(
        GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(1), small, sizeof small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(token);
    EXPECT_FALSE(GetTokenInformation(token, TokenElevation, small, sizeof small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
