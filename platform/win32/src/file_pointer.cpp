// The file position of disk files, which ReadFile and WriteFile without an
// OVERLAPPED advance.
#include "disk_file.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/winerror.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

using namespace qvwin;

// Moves the offset of the descriptor behind a file handle with lseek, so later reads and writes
// that use that offset start there. The distance can arrive as two 32-bit halves: high -1 with low
// -10 joins to 0xFFFFFFFFFFFFFFF6, which is -10 again.
extern "C" DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod)
{
    int fd = disk_file_descriptor(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high word the distance is the signed 32-bit low word.
    int64_t distance =
        distanceHigh
            ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                   static_cast<uint32_t>(distanceLow))
            : static_cast<int64_t>(distanceLow);
    int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                 : moveMethod == FILE_CURRENT ? SEEK_CUR
                 : moveMethod == FILE_END     ? SEEK_END
                                              : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    off_t at = ::lseek(fd, static_cast<off_t>(distance), whence);
    if (at < 0) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : disk_file_error_of_errno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh)
        *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
    // The low word of a valid position can equal INVALID_SET_FILE_POINTER, as at offset
    // 0xFFFFFFFF. A caller tells that result from a failure by the last error, so it has to be
    // cleared here.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<uint64_t>(at));
}
