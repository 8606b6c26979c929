// Device names: parsing into the base driver's user device numbers and
// formatting them back as path names.
#include "pn/oxazarpn.h"
#include "pn_internal.h"

#include "oxav_mpapi/base_iocmd.h"
#include "qvwin/windows.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Prepared by the first disk-name lookup; closed by every suspend, resume and
// listing, which prepare handles of their own.
BaseCtlHandle g_nameLookup;
bool g_nameLookupReady;

// The user device number of disk `disk` (base command 16385): 0, or 1.
int lookup_disk(int32_t disk, int32_t *userDevice)
{
    if (!g_nameLookupReady) {
        if (PnPrepareHandle(&g_nameLookup) != 0)
            return 1;
        g_nameLookupReady = true;
    }
    ZarvoWinDeviceInfo info;
    memset(&info, 0, sizeof info);
    info.userDev = -1;
    info.diskNumber = disk;
    uint32_t status = 0;
    if (BaseCtlIocmd(&g_nameLookup, "oxav", OXS_IOCMD_WIN_GET_DEVICE_INFO, &info, sizeof info, &status) != 0)
        return 1;
    *userDevice = info.userDev;
    return 0;
}

// Whether `text` is `prefix` followed by a decimal number and nothing else;
// the number goes to *value.
bool parse_number_after(const char *text, const char *prefix, int32_t *value)
{
    size_t length = strlen(prefix);
    if (strncmp(text, prefix, length) != 0)
        return false;
    int consumed = 0;
    int parsed = 0;
    if (sscanf(text + length, "%d%n", &parsed, &consumed) != 1 || text[length + consumed] != '\0')
        return false;
    *value = parsed;
    return true;
}

// "C%dT%dD%d" with the three numbers within the fields of a user device
// number (controller 15 bits, target and disk 8 bits each).
bool parse_ctd(const char *text, int32_t *userDevice)
{
    int c = 0, t = 0, d = 0, consumed = 0;
    if (sscanf(text, "C%dT%dD%d%n", &c, &t, &d, &consumed) != 3 || text[consumed] != '\0')
        return false;
    if (c < 0 || c > 0x7FFF || t < 0 || t > 0xFF || d < 0 || d > 0xFF)
        return false;
    *userDevice = static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(c) << 16 |
                                       static_cast<uint32_t>(t) << 8 | static_cast<uint32_t>(d));
    return true;
}

} // namespace

int PnPrepareHandle(BaseCtlHandle *handle)
{
    memset(handle, 0, sizeof *handle);
    uint32_t status = 0;
    int result = BaseCtlOpen(handle, &status);
    handle->marker = BASE_CTL_MARKER;
    if (result != 0) {
        BaseCtlClose(handle);
        return 1;
    }
    return 0;
}

void PnCloseNameLookup(void)
{
    if (g_nameLookupReady)
        BaseCtlClose(&g_nameLookup);
    g_nameLookupReady = false;
}

int PnParseDeviceName(const char *name, int32_t *userDevice)
{
    if (!name || !userDevice)
        return 1;
    size_t length = strlen(name);
    char *upper = static_cast<char *>(HeapAlloc(GetProcessHeap(), 0, length + 1));
    if (!upper)
        return 1;
    for (size_t i = 0; i <= length; i++)
        upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
    int result = 1;
    int32_t disk = 0;
    if (parse_ctd(upper, userDevice))
        result = 0;
    else if ((parse_number_after(upper, "HARDDISK", &disk) ||
              parse_number_after(upper, "\\\\.\\PHYSICALDRIVE", &disk)) &&
             disk >= 0)
        result = lookup_disk(disk, userDevice);
    else
        fprintf(stderr, "Illegal device: %s\n", name);
    HeapFree(GetProcessHeap(), 0, upper);
    return result;
}

extern "C" int oxavPnDevName2UserDev(const char *name, int *userDevice)
{
    int32_t number = 0;
    if (PnParseDeviceName(name, &number) != 0)
        return 1;
    *userDevice = number;
    return 0;
}

extern "C" int oxavPnMakePathName(int userDevice, char *name)
{
    if (userDevice < 0) {
        uint32_t bits = static_cast<uint32_t>(userDevice);
        snprintf(name, OXAV_PN_VOLUME_NAME_BYTES, "c%ut%ud%u", (bits >> 16) & 0x7FFF, (bits >> 8) & 0xFF,
                 bits & 0xFF);
    } else {
        snprintf(name, OXAV_PN_VOLUME_NAME_BYTES, "\\\\.\\PHYSICALDRIVE%d", userDevice & ~0x4000);
    }
    return 0;
}
