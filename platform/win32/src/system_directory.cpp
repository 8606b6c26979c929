// The machine's system directory.
#include "qvwin/errhandlingapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"

#include <cstring>

// Copies a fixed path of 19 characters and its terminator, returning 19; without a buffer of at
// least 20 it copies nothing and returns 20.
extern "C" UINT GetSystemDirectoryA(LPSTR buffer, UINT size)
{
    static const char kSystem[] = "C:\\Windows\\System32";
    const UINT length = sizeof kSystem - 1;
    if (!buffer || size <= length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return length + 1;
    }
    std::memcpy(buffer, kSystem, sizeof kSystem);
    SetLastError(ERROR_SUCCESS);
    return length;
}
