// The console of the process: its three standard streams.
#include "qvwin/consoleapi.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <unistd.h>

// Detaches the process from its console by pointing descriptors 0 to 2 at /dev/null, which
// succeeds only once.
BOOL FreeConsole()
{
    static std::mutex lock;
    static bool freed = false;
    std::lock_guard<std::mutex> hold(lock);
    if (freed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Must come before the dup2 calls, or text still buffered would end up in /dev/null.
    fflush(stdout);
    fflush(stderr);
    int nowhere = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nowhere < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    for (int fd = 0; fd < 3; ++fd)
        dup2(nowhere, fd);
    close(nowhere);
    freed = true;
    return TRUE;
}
