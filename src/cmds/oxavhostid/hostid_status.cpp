// The status texts and their printer.
#include "oxavhostid.h"

#include "qvwin/format_message.h"
#include "qvwin/windows.h"

#include <stdio.h>

namespace
{

const char *const kTexts[] = {
    "OK",
    "Not enough arguments",
    "Invalid arguments",
    "Not support",
    "Not enough memory",
    "Failed to open/create registry key",
    "Failed to close registry key",
    "Failed to update registry value",
    "Failed to get registry value",
    "No adapter is found",
    "Failed to get adapters info",
    "Failed to get machine name",
    "Failed to get machine SID",
};

// The system's text of `error` as this console shows it, or nothing.
void print_system_text(uint32_t error)
{
    WCHAR *text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length == 0 || !text)
        return;
    // The system's texts are plain ASCII; anything else shows as '?'.
    for (DWORD i = 0; i < length; ++i)
        putchar(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    LocalFree(text);
}

} // namespace

const char *HostIdStatusText(int status)
{
    if (status >= 0 && status < static_cast<int>(sizeof kTexts / sizeof kTexts[0]))
        return kTexts[status];
    return "Unknown status";
}

void HostIdPrintStatus(int status, uint32_t error)
{
    printf("%s. error=%d\n", HostIdStatusText(status), static_cast<int>(error));
    if (status != HOSTID_OK && error != 0)
        print_system_text(error);
}
