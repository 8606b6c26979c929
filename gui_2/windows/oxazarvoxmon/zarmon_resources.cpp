// The monitor's resource library, its texts and its settings under the
// product service's key.
#include "zarmon.h"

#include <cstdio>
#include <cstring>

namespace
{

// A null key gives the fallback, so ReadMonitorSettings can call this without checking whether its
// open succeeded.
DWORD read_dword(HKEY key, const char *name, DWORD fallback)
{
    DWORD value = 0, size = sizeof value, type = 0;
    // The size test refuses a value shorter than a DWORD: one of 2 bytes is read successfully but
    // sets size to 2, and the fallback is returned.
    if (!key ||
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) !=
            ERROR_SUCCESS ||
        size != sizeof value)
        return fallback;
    return value;
}

void write_dword(const char *keyName, const char *name, DWORD value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    RegCloseKey(key);
}

} // namespace

void LoadMonitorResources(MonitorResources *res, const char *folder)
{
    char path[260 + 32] = {};
    if (folder) {
        snprintf(path, sizeof path, "%s\\oxazarres.dll", folder);
    } else {
        // Beside the monitor: a copy planted on the search path names the
        // settings key whose AdminPath the console launch opens.
        DWORD n = GetModuleFileNameA(nullptr, path, 260);
        // The last backslash lies at index 259 at most, so the 14 bytes of the DLL's name and its
        // null end by index 273, inside the 292-byte buffer.
        char *cut = n ? strrchr(path, '\\') : nullptr;
        if (cut)
            snprintf(cut + 1, sizeof path - static_cast<size_t>(cut + 1 - path), "oxazarres.dll");
        else
            path[0] = '\0';
    }
    // Mapped as data, the DLL runs no code of its own, yet LoadStringA can still read its string
    // table.
    res->library = path[0] ? LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE) : nullptr;
    if (!res->library) {
        MessageBoxA(nullptr, "Couldn't load oxazarres.dll!", "", MB_OK);
    } else if (LoadStringA(res->library, ZARMON_TEXT_SETTINGS_KEY, res->settingsKey,
                           sizeof res->settingsKey) == 0) {
        MessageBoxA(nullptr, "Failed to load appplication settings path", "", MB_OK);
    }
    // Runs after a failed load too, so that the settings still get their defaults. Without a
    // library settingsKey is not written here, so the caller must pass it in terminated.
    ReadMonitorSettings(res);
}

void ReadMonitorSettings(MonitorResources *res)
{
    HKEY key = nullptr;
    // An empty subkey would open HKEY_LOCAL_MACHINE itself, hence the test before the open.
    if (!res->settingsKey[0] ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, res->settingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        key = nullptr;
    res->pop = read_dword(key, "Pop", 1);
    res->flash = read_dword(key, "Flash", 1);
    res->beep = read_dword(key, "Beep", 0);
    res->update = read_dword(key, "Update", 15);
    // As stored, without expanding its variables; at most 520 bytes.
    res->adminPath[0] = 0;
    // One WCHAR is held back for the null stored below, as registry text may come without one: 20
    // bytes read put it at index 10. A value too long for the buffer fails the query and leaves
    // the path empty.
    DWORD size = sizeof res->adminPath - sizeof(WCHAR), type = 0;
    const WCHAR name[] = u"AdminPath";
    if (key && RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(res->adminPath), &size) ==
                   ERROR_SUCCESS)
        res->adminPath[size / sizeof(WCHAR)] = 0;
    else
        res->adminPath[0] = 0;
    if (key)
        RegCloseKey(key);
}

void WriteMonitorSettings(const MonitorResources *res)
{
    if (!res->settingsKey[0])
        return;
    write_dword(res->settingsKey, "Pop", res->pop);
    write_dword(res->settingsKey, "Flash", res->flash);
    write_dword(res->settingsKey, "Beep", res->beep);
    write_dword(res->settingsKey, "Update", res->update);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, res->settingsKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return;
    DWORD chars = 0;
    // Stopping at 259 limits the write to 260 WCHARs, the 520 bytes ReadMonitorSettings accepts. A
    // path of 10 characters is stored as 22 bytes, its null included.
    while (chars < 259 && res->adminPath[chars])
        ++chars;
    const WCHAR name[] = u"AdminPath";
    // REG_EXPAND_SZ matches the unexpanded read, so variables in the path survive a read and write
    // back.
    RegSetValueExW(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(res->adminPath),
                   (chars + 1) * sizeof(WCHAR));
    RegCloseKey(key);
}

// The buffer must hold ZARMON_TEXT_CHARS characters. Without a library it is left untouched, so
// the caller should set it beforehand.
void LoadMonitorText(const MonitorResources *res, UINT id, char *text)
{
    if (!res->library)
        return;
    if (LoadStringA(res->library, id, text, ZARMON_TEXT_CHARS) == 0) {
        MessageBoxA(nullptr, "Couldn't load string from resource", "", MB_OK);
        text[0] = '\0';
    }
}

void FreeMonitorResources(MonitorResources *res)
{
    if (res->library)
        FreeLibrary(res->library);
    // Cleared so that a second call frees nothing and LoadMonitorText returns early.
    res->library = nullptr;
}
