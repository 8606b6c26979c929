// The debugger's output of user-mode programs, beside the kernel's lines.
#include "qvwin/debugapi.h"

#include "qv/machine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" VOID OutputDebugStringA(LPCSTR text)
{
    if (!text)
        return;
    std::string path = qv::machine_path("debug.log");
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int out = fd >= 0 ? fd : STDERR_FILENO;
    // One write per text: O_APPEND keeps the lines of several processes whole.
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t n = ::write(out, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text += n;
        length -= static_cast<size_t>(n);
    }
    if (fd >= 0)
        ::close(fd);
}
