// GetVersionExW: GetVersionExA's record with its service-pack text widened.
#include "qvwin/errhandlingapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"

// Accepts only the plain wide record, not the extended one, and fills it from a narrow record
// obtained through GetVersionExA. If that call fails, its last error stands and the caller's
// record is untouched. Text bytes are widened as unsigned, so none becomes negative.
extern "C" BOOL GetVersionExW(LPOSVERSIONINFOW info)
{
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    OSVERSIONINFOA narrow{};
    narrow.dwOSVersionInfoSize = sizeof narrow;
    if (!GetVersionExA(&narrow))
        return FALSE;
    info->dwMajorVersion = narrow.dwMajorVersion;
    info->dwMinorVersion = narrow.dwMinorVersion;
    info->dwBuildNumber = narrow.dwBuildNumber;
    info->dwPlatformId = narrow.dwPlatformId;
    // The text is ASCII ("Service Pack 1").
    for (size_t i = 0; i < 128; ++i)
        info->szCSDVersion[i] = static_cast<unsigned char>(narrow.szCSDVersion[i]);
    return TRUE;
}
