// ExitProcess and the exit-code pipe between a parent and its children.
#include "exit_status.h"

#include "qvwin/processthreadsapi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvwin
{
namespace
{

// The descriptor this process reports its code on, taken from the
// environment when the library loads and removed from it, so that a program
// this one starts by other means does not write on its parent's pipe.
int g_reportFd = [] {
    const char *text = std::getenv(kExitCodeVariable);
    if (!text)
        return -1;
    char *end = nullptr;
    long fd = std::strtol(text, &end, 10);
    ::unsetenv(kExitCodeVariable);
    if (end == text || *end || fd < 3 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
        return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}();

} // namespace

int host_exit_status(DWORD code)
{
    int low = static_cast<int>(code & 0xff);
    return low == 0 && code != 0 ? 255 : low;
}

bool exit_pipe(int &read, int &write)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    read = fds[0];
    write = fds[1];
    return true;
}

DWORD collect_exit_code(int read, int status)
{
    unsigned char bytes[4];
    ssize_t got = -1;
    if (read >= 0) {
        while ((got = ::read(read, bytes, sizeof bytes)) < 0 && errno == EINTR) {
        }
        ::close(read);
    }
    if (got == static_cast<ssize_t>(sizeof bytes) && WIFEXITED(status))
        return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
               static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    return WIFEXITED(status)     ? static_cast<DWORD>(WEXITSTATUS(status))
           : WIFSIGNALED(status) ? static_cast<DWORD>(128 + WTERMSIG(status))
                                 : 1;
}

} // namespace qvwin

extern "C" void ExitProcess(UINT exitCode)
{
    using namespace qvwin;
    if (g_reportFd >= 0) {
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(exitCode), static_cast<unsigned char>(exitCode >> 8),
            static_cast<unsigned char>(exitCode >> 16), static_cast<unsigned char>(exitCode >> 24)};
        while (::write(g_reportFd, bytes, sizeof bytes) < 0 && errno == EINTR) {
        }
    }
    std::fflush(nullptr);
    std::exit(host_exit_status(exitCode));
}
