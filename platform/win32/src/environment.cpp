// Environment strings as programs expand them.
#include "qvwin/errhandlingapi.h"
#include "qvwin/processenv.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// Scanned directly because getenv compares names with their case, while names here match in any
// case.
extern char **environ;

namespace
{

struct MachineVariable {
    const char *name;
    const char *value;
};

// What every machine's environment holds when the process has no such
// variable of its own.
constexpr MachineVariable kMachine[] = {
    {"ProgramFiles", "C:\\Program Files"},
    {"ProgramW6432", "C:\\Program Files"},
    {"ProgramData", "C:\\ProgramData"},
    {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
    {"SystemRoot", "C:\\Windows"},
    {"windir", "C:\\Windows"},
    {"SystemDrive", "C:"},
};

// The process's own variable wins over the kMachine table, also when its value is empty.
bool lookup(const std::string &name, std::string &value)
{
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        // The length test keeps PATH from matching PATHEXT=.
        if (eq && size_t(eq - *e) == name.size() && strncasecmp(*e, name.c_str(), name.size()) == 0) {
            value = eq + 1;
            return true;
        }
    }
    for (const MachineVariable &v : kMachine)
        if (strcasecmp(v.name, name.c_str()) == 0) {
            value = v.value;
            return true;
        }
    return false;
}

} // namespace

// Returns the size needed including the null, whether or not it fits. The destination is written
// only when the whole result fits, so a null destination is a way to ask for the size.
extern "C" DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size)
{
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string out;
    for (const char *p = source; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // With foo unknown, "%foo%SystemDrive%" first emits "%foo", then starts again at the
        // second '%' and expands SystemDrive, giving "%fooC:". "%%" stays as it is, and so does a
        // lone '%' with the text after it.
        const char *close = std::strchr(p + 1, '%');
        std::string value;
        if (close && close > p + 1 && lookup(std::string(p + 1, close), value)) {
            out += value;
            p = close + 1;
        } else if (close) {
            // An unknown name stays, and its closing '%' may open the next.
            out.append(p, close);
            p = close;
        } else {
            out += p;
            break;
        }
    }
    const DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (destination && needed <= size)
        std::memcpy(destination, out.c_str(), needed);
    SetLastError(ERROR_SUCCESS);
    return needed;
}

extern "C" DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size)
{
    std::string value;
    if (!name || !*name || !lookup(name, value)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // The two results count differently. For the value "C:" a buffer of 3 returns 2, the length
    // without the null, while a buffer of 2 returns 3, the size needed.
    if (!buffer || value.size() + 1 > size) {
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(value.size() + 1);
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    // An empty value also returns 0, and the cleared last error tells it from a missing variable.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value.size());
}

extern "C" BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value)
{
    if (!name || !*name || std::strchr(name, '=')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A variable of another spelling is the same variable: it goes first.
    std::string existing;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq && size_t(eq - *e) == std::strlen(name) && strncasecmp(*e, name, std::strlen(name)) == 0) {
            // Copied because unsetenv changes the array being scanned.
            existing.assign(*e, static_cast<size_t>(eq - *e));
            break;
        }
    }
    if (!existing.empty() && ::unsetenv(existing.c_str()) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // A null value only deletes. For a name in kMachine, a later lookup then gives the machine's
    // value again.
    if (value && ::setenv(name, value, 1) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
