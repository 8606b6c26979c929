// Starting a program through the shell: a command line of the file and its
// parameters, started as CreateProcessA starts one. Consent to "runas" is
// the machine administrator's alone, so a process that is not elevated never
// gets it.
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/shellapi.h"
#include "qvwin/winerror.h"

#include "qv/regstring.h"

#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

std::string narrow(LPCWSTR text)
{
    return text ? qv::reg::to_utf8(reinterpret_cast<const char16_t *>(text)) : std::string();
}

} // namespace

extern "C" BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info)
{
    if (!info || info->cbSize != sizeof *info || !info->lpFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string verb = narrow(info->lpVerb), file = narrow(info->lpFile);
    std::string parameters = narrow(info->lpParameters), directory = narrow(info->lpDirectory);
    if (!verb.empty() && strcasecmp(verb.c_str(), "open") != 0 && strcasecmp(verb.c_str(), "runas") != 0) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return FALSE;
    }
    if (strcasecmp(verb.c_str(), "runas") == 0 && ::geteuid() != 0) {
        SetLastError(ERROR_CANCELLED);
        return FALSE;
    }
    std::string line = "\"" + file + "\"" + (parameters.empty() ? "" : " " + parameters);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(file.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process))
        return FALSE;
    CloseHandle(process.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
        info->hProcess = process.hProcess;
    else
        CloseHandle(process.hProcess);
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(33));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
