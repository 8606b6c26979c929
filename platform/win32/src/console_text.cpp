// The standard handles and the colours of text on a console.
#include "qvwin/consoleapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/processenv.h"
#include "qvwin/winerror.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{

// Standard handles are odd numbers, which the handle table (multiples of
// four) never gives out.
constexpr uintptr_t kStdBase = 0x51;

int descriptor_of(HANDLE h)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v < kStdBase || v > kStdBase + 8 || (v - kStdBase) % 4)
        return -1;
    return static_cast<int>((v - kStdBase) / 4);
}

// The attributes of each standard stream as a console; guarded by lock.
std::mutex lock;
WORD attributes[3] = {0x07, 0x07, 0x07};

// The terminal's colour number of a console colour (blue and red swap).
int ansi_of(int colour)
{
    return (colour & 0x2) | ((colour & 0x1) << 2) | ((colour & 0x4) >> 2);
}

} // namespace

extern "C" HANDLE GetStdHandle(DWORD which)
{
    if (which != STD_INPUT_HANDLE && which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int fd = static_cast<int>(static_cast<DWORD>(-10) - which);
    return reinterpret_cast<HANDLE>(kStdBase + 4 * static_cast<uintptr_t>(fd));
}

extern "C" BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info)
{
    int fd = descriptor_of(console);
    if (fd < 0 || !::isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *info = CONSOLE_SCREEN_BUFFER_INFO{{80, 25}, {0, 0}, 0, {0, 0, 79, 24}, {80, 25}};
    std::lock_guard<std::mutex> hold(lock);
    info->wAttributes = attributes[fd];
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL SetConsoleTextAttribute(HANDLE console, WORD value)
{
    int fd = descriptor_of(console);
    if (fd < 0 || !::isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(lock);
    attributes[fd] = value;
    int fg = value & 0x0F, bg = (value >> 4) & 0x0F;
    std::string seq = "\033[0;" + std::to_string((fg & 8 ? 90 : 30) + ansi_of(fg & 7)) + ";" +
                      std::to_string((bg & 8 ? 100 : 40) + ansi_of(bg & 7)) + "m";
    // The stream's buffered text belongs to the colour before.
    std::fflush(fd == 2 ? stderr : stdout);
    if (::write(fd, seq.data(), seq.size()) != static_cast<ssize_t>(seq.size())) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
