// Starting a program through the shell: "runas" needs the administrator.
#include "qvwin/errhandlingapi.h"
#include "qvwin/shellapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Returns 0 when the shell accepts the verb, else the last error, so that a test can compare a
// single value.
DWORD shell(const char16_t *verb)
{
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = reinterpret_cast<LPCWSTR>(verb);
    info.lpFile = reinterpret_cast<LPCWSTR>(u"C:\\Windows\\System32\\none.exe");
    info.nShow = SW_HIDE;
    return ShellExecuteExW(&info) ? 0 : GetLastError();
}

TEST(ShellExecute, ElevationIsDeclinedForAUserAndUnknownVerbsHaveNoAssociation)
{
    EXPECT_EQ(shell(u"edit"), static_cast<DWORD>(ERROR_NO_ASSOCIATION));
    EXPECT_NE(shell(u"open"), 0u); // no machine, no such program
    // A zeroed structure has cbSize 0, which is refused.
    SHELLEXECUTEINFOW bad{};
    EXPECT_FALSE(ShellExecuteExW(&bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The user is changed in a child, so the test process keeps its own rights. Exit code 97 marks
    // a failed change of user, apart from a wrong answer.
    pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
            _exit(97);
        // The mixed-case RunAs must be recognised as the elevation verb. _exit leaves without
        // running the exit handlers inherited from the test process.
        _exit(shell(u"RunAs") == ERROR_CANCELLED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
