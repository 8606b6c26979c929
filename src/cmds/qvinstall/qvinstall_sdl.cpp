// The supported-device lists: registering and unregistering the built-in
// entries in the classic and MPDEV values, showing them, and asking the base
// driver to reload them.
#include "qvinstall.h"

#include "pn/base_ctl.h"

#include "qvwin/debugapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/processenv.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Keeps the registry's device lists in step with the built-in ones and has the base driver reload
// them. The register and display commands first turn the -sdl word into a bit mask, then walk the
// list table and hand each selected key and value to the multi-string helpers. Those helpers
// rewrite a value as a whole, in a buffer that ends with an empty string. The reload takes another
// path: it reads the classic value back, checks its form and then sends a control command through
// the base driver handle.
#define OXS_IOCMD_WIN_UPDATE_SUPPORTED_DEV_LIST 0x4200u

namespace
{

// Ties one selection bit to the place of its list under HKEY_LOCAL_MACHINE and to the built-in
// strings. The entries are one block of NUL-terminated strings closed by an empty one, which
// QvInstallMultiSzRemove relies on because it passes no real size.
struct SdlList {
    QvInstallSdlSelection which;
    const char *key;
    const char *value;
    const char *entries;
};

const SdlList kLists[] = {
    {ClassicSdl, QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE, BuiltinClassicSdl},
    {MpdevSdl, QVI_MPDEV_SDL_KEY, QVI_MPDEV_SDL_VALUE, BuiltinMpdevSdl},
};

// The lists the command works on: -sdl's word, or both; 0 for another word.
int selection()
{
    // Without -sdl both bits are set. Callers treat 0 as a bad parameter, so an unknown word
    // touches neither list.
    const char *word = QvInstallOptionValue(QVO_SDL);
    if (!word)
        return ClassicSdl | MpdevSdl;
    if (strcasecmp(word, "classic") == 0)
        return ClassicSdl;
    if (strcasecmp(word, "mpdev") == 0)
        return MpdevSdl;
    return 0;
}

// Whether a double-NUL list holds `entry` whole, ignoring case.
bool holds(const char *list, size_t size, const char *entry)
{
    // Stops at the first empty string or at the size, whichever comes first. The comparison itself
    // runs to a NUL, so the list must be terminated even where the size would end it.
    for (size_t at = 0; at < size && list[at];) {
        size_t n = strnlen(list + at, size - at);
        if (strcasecmp(list + at, entry) == 0)
            return true;
        at += n + 1;
    }
    return false;
}

} // namespace

// Adds the entries that the value lacks and leaves its present strings in their order. The key
// must be open for both querying and setting, and it stays open for the caller.
LONG QvInstallMultiSzAppend(HKEY key, const char *valueName, const char *entries, size_t size)
{
    DWORD type = 0, bytes = 0;
    LONG status = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND)
        bytes = 0, type = REG_MULTI_SZ;
    else if (status != ERROR_SUCCESS)
        return status;
    // A value of another type is refused rather than overwritten.
    if (type != REG_MULTI_SZ)
        return ERROR_INVALID_PARAMETER;
    // Room for the old data, all new entries and the closing NUL; the zero fill also terminates
    // data that was stored without one.
    char *data = static_cast<char *>(calloc(bytes + size + 2, 1));
    if (!data)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (bytes) {
        // If the value grew since its size was asked, this second query fails and the call returns
        // without writing.
        DWORD got = bytes;
        status = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE *>(data), &got);
        if (status != ERROR_SUCCESS) {
            free(data);
            return status;
        }
        bytes = got;
    }
    // The data ends with the last string's terminator.
    while (bytes > 0 && data[bytes - 1] == '\0' && (bytes == 1 || data[bytes - 2] == '\0'))
        --bytes;
    size_t length = bytes;
    size_t existing = bytes;
    bool appended = false;
    for (const char *e = entries; e < entries + size && *e; e += strlen(e) + 1) {
        // Compares with the strings present at the start, not with those added in this loop, so
        // the entries themselves should hold no duplicates.
        if (holds(data, existing, e))
            continue;
        memcpy(data + length, e, strlen(e) + 1);
        length += strlen(e) + 1;
        appended = true;
    }
    // With nothing new the value isn't written at all. Otherwise the size counts the closing NUL:
    // "A" plus a new "B" gives a length of 4 and 5 bytes stored.
    if (appended) {
        data[length] = '\0';
        status = RegSetValueExA(key, valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(data),
                                static_cast<DWORD>(length + 1));
    }
    free(data);
    return status;
}

// Copies the strings that are not among the entries into a second buffer and stores that in place
// of the value. A missing key counts as already removed, while a missing value under an existing
// key is reported as an error.
LONG QvInstallMultiSzRemove(const char *keyPath, const char *valueName, const char *entries)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
        QvInstallPrint(QVI_VERBOSE, "Registry key \"%s\" doesn't exist.\n", keyPath);
        return ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS) {
        QvInstallPrint(QVI_ERROR, "Failed to open registry key \"%s\" (0x%x).\n", keyPath,
                       static_cast<unsigned>(status));
        return status;
    }
    DWORD type = 0, bytes = 0;
    status = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &bytes);
    // The buffers exist only if the size query succeeded. From here on the status carries any
    // failure down to one exit that frees both and closes the key.
    char *data = status == ERROR_SUCCESS ? static_cast<char *>(calloc(bytes + 2, 1)) : nullptr;
    char *kept = data ? static_cast<char *>(calloc(bytes + 2, 1)) : nullptr;
    if (status == ERROR_SUCCESS && type != REG_MULTI_SZ)
        status = ERROR_INVALID_PARAMETER;
    else if (status == ERROR_SUCCESS && (!data || !kept))
        status = ERROR_NOT_ENOUGH_MEMORY;
    else if (status == ERROR_SUCCESS)
        status = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE *>(data), &bytes);
    if (status == ERROR_SUCCESS) {
        size_t length = 0;
        for (size_t at = 0; at < bytes && data[at];) {
            const char *s = data + at;
            size_t n = strnlen(s, bytes - at);
            // The roles are turned round here: the stored string is looked up among the entries.
            // Half the largest size means no limit, so the search ends at the entries' empty
            // string.
            if (!holds(entries, static_cast<size_t>(-1) / 2, s)) {
                memcpy(kept + length, s, n);
                // Skips over a byte that the zero fill left as NUL, which terminates the copied
                // string.
                length += n + 1;
            }
            at += n + 1;
        }
        // An emptied list is stored as one NUL.
        status = RegSetValueExA(key, valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(kept),
                                static_cast<DWORD>(length ? length + 1 : 1));
    }
    free(data);
    free(kept);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        QvInstallPrint(QVI_ERROR, "Failed to delete multiSz registry value \"%s\\%s\" (0x%x).\n", keyPath,
                       valueName, static_cast<unsigned>(status));
    return status;
}

// Expects a buffer of at least QVI_SDL_BYTES, whatever the size variable held before. Both callers
// give two zeroed bytes more, so a value that fills it is still terminated. It prints nothing and
// leaves the reporting to them.
LONG QvInstallMultiSzRead(const char *keyPath, const char *valueName, char *buffer, DWORD *size)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS)
        return status;
    DWORD type = 0;
    *size = QVI_SDL_BYTES;
    status = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE *>(buffer), size);
    RegCloseKey(key);
    // A value of another type must not be walked as a list, so it becomes an error even though the
    // read succeeded.
    if (status == ERROR_SUCCESS && type != REG_MULTI_SZ)
        status = ERROR_INVALID_PARAMETER;
    return status;
}

// Works through the lists in table order and stops at the first failure, so a change already made
// to the classic list stays when the MPDEV one fails.
int QvInstallRegisterSdl(int doRegister)
{
    int selected = selection();
    if (!selected)
        return QVI_BAD_PARAMETER;
    for (const SdlList &list : kLists) {
        if (!(selected & list.which))
            continue;
        LONG status;
        if (doRegister) {
            HKEY key = nullptr;
            // Opens the key if it exists and creates it otherwise, so registering also works
            // before the key is there.
            status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, list.key, 0, nullptr, 0,
                                     KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
            if (status != ERROR_SUCCESS) {
                QvInstallPrint(QVI_ERROR, "Failed to create registry key \"%s\" (0x%x).\n", list.key,
                               static_cast<unsigned>(status));
            } else {
                size_t size = list.which == ClassicSdl ? BuiltinClassicSdlSize : BuiltinMpdevSdlSize;
                status = QvInstallMultiSzAppend(key, list.value, list.entries, size);
                RegCloseKey(key);
                if (status != ERROR_SUCCESS)
                    QvInstallPrint(QVI_ERROR, "Failed to append multiSz registry value \"%s\\%s\" (0x%x).\n",
                                   list.key, list.value, static_cast<unsigned>(status));
            }
        } else {
            status = QvInstallMultiSzRemove(list.key, list.value, list.entries);
        }
        QvInstallPrint(QVI_VERBOSE, list.which == ClassicSdl ? "%s Classic SDL %s.\n" : "%s MPDEV SDL %s.\n",
                       doRegister ? "Register" : "Unregister",
                       status == ERROR_SUCCESS ? "succeeded" : "failed");
        if (status != ERROR_SUCCESS)
            return QVI_FAILURE;
    }
    return QVI_SUCCESS;
}

int QvInstallDisplaySdl(void)
{
    int selected = selection();
    if (!selected)
        return QVI_BAD_PARAMETER;
    char *buffer = static_cast<char *>(calloc(QVI_SDL_BYTES + 2, 1));
    if (!buffer)
        return QVI_FAILURE;
    int result = QVI_SUCCESS;
    for (const SdlList &list : kLists) {
        if (!(selected & list.which))
            continue;
        QvInstallPrint(QVI_INFO | QVI_COLOUR(11),
                       list.which == ClassicSdl ? "Classic SDL:\n" : "MPDEV SDL:\n");
        QvInstallIndentIn();
        DWORD size = 0;
        // The buffer serves both lists, so the previous one's bytes are cleared to keep the
        // terminator behind the new data.
        memset(buffer, 0, QVI_SDL_BYTES + 2);
        LONG status = QvInstallMultiSzRead(list.key, list.value, buffer, &size);
        int count = 0;
        if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
            HKEY key = nullptr;
            // The read gives the same error for a missing key and a missing value. Opening the key
            // again tells them apart: no key shows as an empty list with 0 devices, no value stays
            // an error.
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, list.key, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
                RegCloseKey(key); // the key is there, its value is not
            } else {
                QvInstallPrint(QVI_VERBOSE, "Registry key \"%s\" doesn't exist.\n", list.key);
                status = ERROR_SUCCESS;
                size = 0;
            }
        }
        if (status != ERROR_SUCCESS) {
            QvInstallPrint(QVI_ERROR, "Failed to query registry value \"%s\\%s\" (0x%x).\n", list.key,
                           list.value, static_cast<unsigned>(status));
            // Leaves the level entered above before the break, or later messages would stay
            // indented.
            QvInstallIndentOut();
            result = QVI_FAILURE;
            break;
        }
        // For "A" and "BC" the position goes 0, 2, 5 and stops at the closing NUL with a count of
        // 2.
        for (DWORD at = 0; at < size && buffer[at]; ++count) {
            QvInstallPrint(QVI_INFO, "%s\n", buffer + at);
            at += static_cast<DWORD>(strnlen(buffer + at, size - at)) + 1;
        }
        QvInstallPrint(QVI_INFO, "Number of devices: %d\n", count);
        QvInstallIndentOut();
    }
    free(buffer);
    return result;
}

void QvInstallDebugPrint(const char *format, ...)
{
    char probe[2];
    // A return of 0 can also mean a variable that is set but empty, so the error code decides. The
    // variable's content doesn't matter.
    if (GetEnvironmentVariableA("WinCoreDbgPrint", probe, sizeof probe) == 0 &&
        GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputDebugStringA(text);
}

// Sends one command without data. The return value tells whether the call went through, and the
// code receives the status on every path, so its pointer must not be null.
int QvInstallBaseCommand(uint32_t command, uint32_t *code)
{
    BaseCtlHandle handle{};
    uint32_t status = 0;
    int result = BaseCtlOpen(&handle, &status);
    if (result == 0) {
        handle.marker = BASE_CTL_MARKER;
        result = BaseCtlIocmd(&handle, "oxav", command, nullptr, 0, &status);
    }
    // Runs after a failed open too; the handle was zeroed at the start, so its fields are defined
    // either way.
    BaseCtlClose(&handle);
    *code = status;
    return result;
}

namespace
{

// Whether every entry of the classic list has the fields the driver takes:
// vendor (8), product (16), exclusion (16) and flags (8 hexadecimal digits).
bool classic_list_valid(const char *list, DWORD size)
{
    for (DWORD at = 0; at < size && list[at];) {
        const char *entry = list + at;
        size_t n = strnlen(entry, size - at);
        const size_t limits[4] = {8, 16, 16, 8};
        size_t field = 0, length = 0;
        // Runs one step past the last character so that the end closes the fourth field like a
        // backslash does. "ACME\Disk\\1a" has lengths 4, 4, 0 and 2 and passes; "ACME\Disk\1a" has
        // three fields and fails.
        for (size_t i = 0; i <= n; ++i) {
            if (i == n || entry[i] == '\\') {
                // The field number must be tested first, because a fifth field would index past
                // the four limits.
                if (field > 3 || length > limits[field])
                    return false;
                ++field;
                length = 0;
                continue;
            }
            if (field == 3 && !isxdigit(static_cast<unsigned char>(entry[i])))
                return false;
            ++length;
        }
        if (field != 4)
            return false;
        at += static_cast<DWORD>(n) + 1;
    }
    return true;
}

} // namespace

int QvInstallUpdateSdl(void)
{
    // The driver answers 0 also when it refuses a list, so the list is
    // checked here first.
    char *buffer = static_cast<char *>(calloc(QVI_SDL_BYTES + 2, 1));
    if (!buffer)
        return QVI_FAILURE;
    DWORD size = 0;
    LONG status = QvInstallMultiSzRead(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE, buffer, &size);
    // A list that can't be read, for instance because it doesn't exist, doesn't block the command;
    // an empty one passes as well.
    bool valid = status != ERROR_SUCCESS || classic_list_valid(buffer, size);
    free(buffer);
    if (!valid) {
        QvInstallPrint(QVI_ERROR, "Failed to update SDL (0x%x).\n",
                       static_cast<unsigned>(ERROR_INVALID_DATA));
        return QVI_FAILURE;
    }
    uint32_t code = 0;
    int result = QvInstallBaseCommand(OXS_IOCMD_WIN_UPDATE_SUPPORTED_DEV_LIST, &code);
    if (result != 0) {
        QvInstallDebugPrint("OXS_IOCMD_WIN_UPDATE_SUPPORTED_DEV_LIST failed, status= %d\n", result);
        // Shows the status the base driver call delivered, while the debug line above carries the
        // call's own result.
        QvInstallPrint(QVI_ERROR, "Failed to update SDL (0x%x).\n", code);
        return QVI_FAILURE;
    }
    return QVI_SUCCESS;
}
