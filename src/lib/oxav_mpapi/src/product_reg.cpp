// The product's registry values: HKLM\SOFTWARE\OXA\Quorvanel.
#include "oxav_mpapi/dsm_access.h"

#include "qvwin/windows.h"

#include <stdio.h>
#include <string.h>

// Reads text values under the product's key in HKEY_LOCAL_MACHINE and derives the common directory
// from them: the directory value is used if present, otherwise a subdirectory of the install
// directory.
#define MPAPI_PRODUCT_KEY "SOFTWARE\\OXA\\Quorvanel"

// The text comes from LocalAlloc, so the caller frees it with LocalFree. A REG_EXPAND_SZ value is
// returned with its variables unexpanded.
char *OxavRegQueryProductValue(const char *name, DWORD *length)
{
    DWORD unused;
    if (!length)
        length = &unused;
    *length = 0;
    HKEY key;
    if (!name ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, MPAPI_PRODUCT_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return nullptr;
    char *value = nullptr;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One byte more than the value keeps the text terminated whatever
        // the value holds.
        value = static_cast<char *>(LocalAlloc(LPTR, size + 1));
        if (value && RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value), &size) !=
                         ERROR_SUCCESS) {
            LocalFree(value);
            value = nullptr;
        }
        *length = size;
    }
    RegCloseKey(key);
    return value;
}

// The buffer must hold 260 bytes. The result is 1 when a directory was written and 0 when neither
// value could be read.
int OxavGetCommonDir(char *buffer)
{
    if (!buffer)
        return 0;
    DWORD length = 0;
    if (char *common = OxavRegQueryProductValue("ZarvoCommonDir", &length)) {
        snprintf(buffer, 260, "%s", common);
        LocalFree(common);
        return 1;
    }
    if (char *install = OxavRegQueryProductValue("InstallDir", &length)) {
        // 247 characters of path, 12 of suffix and the terminator make exactly 260.
        snprintf(buffer, 260, "%.247s%s", install, "ZarvoCommon\\");
        LocalFree(install);
        return 1;
    }
    return 0;
}
