// Anonymous pipes (see qvwin/namedpipeapi.h): a host pipe whose two ends are
// file handles of the process.
#include "disk_file.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/namedpipeapi.h"
#include "qvwin/winerror.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace qvwin;

extern "C" BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES, DWORD)
{
    if (!readPipe || !writePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // A write with no reader fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    *readPipe = disk_file_adopt(ends[0], true);
    *writePipe = disk_file_adopt(ends[1], true);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
