// FreeConsole: the process's standard streams then lead nowhere, so a pipe
// that read them sees its end while the process lives on.
#include "qvwin/consoleapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace console_test
{
namespace
{

TEST(Console, FreeingItEndsWhatItsReaderSees)
{
    int out[2], done[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        close(done[1]);
        printf("before");
        BOOL first = FreeConsole();
        BOOL second = FreeConsole();
        bool refused = !second && GetLastError() == ERROR_INVALID_PARAMETER;
        printf("after");
        fflush(stdout);
        char wait;
        (void)!read(done[0], &wait, 1);
        _exit(first && refused ? 0 : 1);
    }
    close(out[1]);
    close(done[0]);
    std::string seen;
    char buffer[64];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(seen, "before");
    close(done[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(out[0]);
}

} // namespace
} // namespace console_test
