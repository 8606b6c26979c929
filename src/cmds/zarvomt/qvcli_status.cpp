// The texts of the lower layers' results that the command-line tools and
// the migration engine print: library error numbers, Win32 errors, driver
// statuses and extension errors.
#include "qvcli_status.h"

#include "oxav_mpapi/mpapi_status.h"

#include <stdio.h>

namespace
{

// Indexed by the distance of a number from MPAPI_ERR_INTERNAL, so the order of the strings is the
// mapping. Entry 0 belongs to MPAPI_ERR_INTERNAL itself; a string inserted or removed in the
// middle would shift the text of each number after it.
const char *const kLibraryErrorText[] = {
    "Unknown error occurred.",
    "Invalid argument.",
    "File or directory not found.",
    "Out of memory.",
    "Insufficient user permissions.",
    "No such device.",
    "Wrong version of library.",
    "Library initialization error.",
    "Unable to open file or library.",
    "File or device is unavailable.",
    "Instance number greater than existing.",
    "I/O error.",
    "Operation not supported.",
    "Permission denied.",
    "File exists.",
    "Is a directory.",
    "Unsupported system operation.",
    "Operation timed out.",
    "Operation already in progress.",
    "Unable to recover from error.",
    "Invalid file descriptor.",
    "Attempt to write beyond maximum file size.",
    "Function was interrupted by signal.",
    "Too many files in use by process or system.",
    "No space left on device.",
    "Attempt to remove non-empty directory.",
    "Device is not ready or does not exist.",
    "Read-only file system.",
    "Buffer size is too small.",
    "Unable to acquire lock.",
    "unable to get unique indentifier from inquiry page.",
    "not a logical unit (volume) identifier.",
    "not an I/O path device.",
    "Username and/or password invalid.",
    "Host not found.",
    "System time is invalid.",
    "Device is in migration.",
    "Device Lam claim failed.",
};
const uint32_t kLibraryErrorCount = sizeof kLibraryErrorText / sizeof kLibraryErrorText[0];

// One buffer for all callers of oxavmp_DecodeStatus, so a returned pointer must be used or copied
// before the next call. QvCliStatusText overwrites it too, for the codes 1 and -2.
char g_statusText[64];

// The texts of the driver statuses.
struct DriverText {
    uint32_t status;
    const char *text;
};
// Searched by value, not indexed, so the rows need no order and the gaps between statuses do no
// harm.
const DriverText kDriverTexts[] = {
    {0x0, "Success."},
    {0x8100, "No such extension."},
    {0x8110, "Extension is not initialized."},
    {0x8120, "Unrecognized command."},
    {0x8130, "Operation not supported."},
    {0x8140, "Wrong buffer size."},
    {0x8150, "Invalid parameter."},
    {0x8159, "Copyin failed."},
    {0x8160, "Copyout failed."},
    {0x8170, "Device not found."},
    {0x8180, "Device exists."},
    {0x8190, "Volume not found."},
    {0x81A0, "I/O error."},
    {0x81B0, "Device is not recognized."},
    {0x81C0, "Device is busy."},
    {0x81D0, "Timeout error."},
    {0x81E0, "Insufficient resources."},
    {0x81F0, "Device is stopped."},
    {0x8101, "Device I/O was resumed automatically."},
    {0x8111, "Device I/O is already suspended."},
};

// Kept apart from g_statusText because QvCliStatusText prints the library text from that buffer
// into this one; snprintf must not have source and destination overlap.
char g_cliStatusText[1025];

} // namespace

const char *oxavmp_DecodeStatus(uint32_t number)
{
    // Zero lies outside the table and is answered first. The lower bound is then tested before the
    // subtraction, which therefore can't wrap. MPAPI_ERR_INTERNAL + 2 gives "File or directory not
    // found."; + 38, one past the last entry, gives the hexadecimal fallback.
    if (number == 0)
        snprintf(g_statusText, sizeof g_statusText, "%s", "Success.");
    else if (number >= MPAPI_ERR_INTERNAL && number - MPAPI_ERR_INTERNAL < kLibraryErrorCount)
        snprintf(g_statusText, sizeof g_statusText, "%s", kLibraryErrorText[number - MPAPI_ERR_INTERNAL]);
    else
        snprintf(g_statusText, sizeof g_statusText, "Unknown error (0x%x).", number);
    return g_statusText;
}

const char *QvCliStatusText(int32_t code, uint32_t number)
{
    // The code decides how the number is read: 0x8170 is "Device not found." under -3 but "System
    // error (0x8170)." under -1. Under 0 the number is ignored.
    switch (code) {
    case 0:
        snprintf(g_cliStatusText, sizeof g_cliStatusText, "%s", "Success.");
        break;
    case 1:
    case -2:
        snprintf(g_cliStatusText, sizeof g_cliStatusText, "%s", oxavmp_DecodeStatus(number));
        break;
    case -1:
        snprintf(g_cliStatusText, sizeof g_cliStatusText, "System error (0x%lx).",
                 static_cast<unsigned long>(number));
        break;
    case -3: {
        const char *text = nullptr;
        // The scan has no early exit, so if a status were listed twice the later row would win.
        for (const DriverText &t : kDriverTexts)
            if (t.status == number)
                text = t.text;
        if (text)
            snprintf(g_cliStatusText, sizeof g_cliStatusText, "%s", text);
        else
            snprintf(g_cliStatusText, sizeof g_cliStatusText, "Unknown error (0x%lx).",
                     static_cast<unsigned long>(number));
        break;
    }
    case -4:
        snprintf(g_cliStatusText, sizeof g_cliStatusText, "Driver extension error (0x%lx).",
                 static_cast<unsigned long>(number));
        break;
    // An unlisted code doesn't appear in the text; it shows the number alone.
    default:
        snprintf(g_cliStatusText, sizeof g_cliStatusText, "Unknown error (0x%lx).",
                 static_cast<unsigned long>(number));
        break;
    }
    return g_cliStatusText;
}
