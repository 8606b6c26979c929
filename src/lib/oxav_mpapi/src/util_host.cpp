// The library's directory, the device rescan once per process, and the
// host's names and addresses.
#include "oxav_mpapi/oxav_util.h"

#include "qvwin/cfgmgr32.h"
#include "qvwin/windows.h"
#include "qvwin/winsock2.h" // gethostname: the machine's name

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Looks up the registry value that holds the DLL's full path and cuts it at the last backslash, so
// "C:\Oxa\bin\x.dll" gives "C:\Oxa\bin". The caller's buffer must hold 256 bytes. Returns 1 when
// it was filled; on 0 the buffer is untouched.
int MpapiGetLibraryDir(char *buffer)
{
    if (!buffer)
        return 0;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Oxa\\Quorvanel", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD type = 0, size = 0;
    int found = 0;
    // The first query asks for type and size alone. REG_EXPAND_SZ is accepted too, but nothing
    // here expands a %NAME% part.
    if (RegQueryValueExA(key, "liboxav_mpapi_rtl.dll", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        // Registry strings may be stored without a terminator; the extra zeroed byte supplies one
        // for strrchr.
        char *path = static_cast<char *>(calloc(1, size + 1));
        if (path && RegQueryValueExA(key, "liboxav_mpapi_rtl.dll", nullptr, &type,
                                     reinterpret_cast<BYTE *>(path), &size) == ERROR_SUCCESS) {
            char *cut = strrchr(path, '\\');
            if (cut) {
                *cut = '\0';
                // strncpy adds no terminator to a path of 255 characters or more, so the last byte
                // is set by hand.
                strncpy(buffer, path, 255);
                buffer[255] = '\0';
                found = 1;
            }
        }
        free(path);
    }
    RegCloseKey(key);
    return found;
}

// The mark is an environment variable, so child processes that inherit the environment skip the
// rescan too. A skipped call returns 0, like a successful one.
int MpapiRescanDevicesOnce(void)
{
    if (getenv("DeviceRescan"))
        return 0;
    // Set before the scan, so a scan that fails with -1 is not tried again by later calls.
    setenv("DeviceRescan", "1", 1);
    DEVINST root = 0;
    if (CM_Locate_DevNodeA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
        return -1;
    return CM_Reenumerate_DevNode(root, CM_REENUMERATE_SYNCHRONOUS) == CR_SUCCESS ? 0 : -1;
}

namespace
{

// Addresses the display skips: multicast, loopback, unspecified, link-local,
// IPv4-mapped and Teredo.
bool usable_ipv6(const in6_addr &a)
{
    const uint8_t *b = a.s6_addr;
    // Compared as 32-bit prefixes: 2001:0:1::1 is refused, while 2001:db8::1 passes because its
    // third and fourth bytes differ.
    static const uint8_t kTeredo[4] = {0x20, 0x01, 0x00, 0x00};
    static const uint8_t kOldTeredo[4] = {0x3f, 0xfe, 0x83, 0x1f};
    return !(IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) ||
             IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_V4MAPPED(&a) || memcmp(b, kTeredo, 4) == 0 ||
             memcmp(b, kOldTeredo, 4) == 0);
}

// A heap copy; false when memory is short.
bool keep(char **slot, const char *text)
{
    *slot = strdup(text);
    return *slot != nullptr;
}

} // namespace

// Frees the strings but not the struct. The final memset clears the pointers, so a second call
// does no harm.
void OxavUtilFreeHostAddrInfo(OxavHostAddrInfo *info)
{
    if (!info)
        return;
    free(info->shortName);
    free(info->canonicalName);
    free(info->ipv4);
    free(info->ipv6);
    memset(info, 0, sizeof *info);
}

// The struct is zeroed without freeing what it held. Returns 0 when both addresses and the
// canonical name were found; 0x0EBAD000 means a partial result, whose strings the caller still has
// to free.
uint32_t OxavUtilGetHostAddrInfo(OxavHostAddrInfo *info)
{
    if (!info)
        return 0x0EBAD001;
    memset(info, 0, sizeof *info);
    char host[1025];
    if (gethostname(host, static_cast<int>(sizeof host)) != 0)
        return 0x0EBAD022;
    host[sizeof host - 1] = '\0';
    // "node7.example.com" becomes "node7"; both lookups below use this short name.
    if (char *dot = strchr(host, '.'))
        *dot = '\0';
    if (!keep(&info->shortName, host)) {
        OxavUtilFreeHostAddrInfo(info);
        return 0x0EBAD003;
    }
    bool v6 = false, v4 = false;
    char numeric[1025];
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
        // Takes the first usable address that converts to text, then stops.
        for (addrinfo *a = list; a; a = a->ai_next) {
            const auto *sa = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
            if (a->ai_family != AF_INET6 || !usable_ipv6(sa->sin6_addr))
                continue;
            if (getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) !=
                0)
                continue;
            // getaddrinfo puts the canonical name in the first entry, which may not be the usable
            // one.
            const char *canon = list->ai_canonname ? list->ai_canonname : a->ai_canonname;
            if ((canon && !keep(&info->canonicalName, canon)) || !keep(&info->ipv6, numeric)) {
                freeaddrinfo(list);
                OxavUtilFreeHostAddrInfo(info);
                return 0x0EBAD003;
            }
            v6 = true;
            break;
        }
        freeaddrinfo(list);
    }
    hints.ai_family = AF_INET;
    list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
        // Fills the canonical name when the IPv6 pass left it empty; storing it twice would leak
        // the first copy.
        if (!info->canonicalName && list->ai_canonname && !keep(&info->canonicalName, list->ai_canonname)) {
            freeaddrinfo(list);
            OxavUtilFreeHostAddrInfo(info);
            return 0x0EBAD003;
        }
        if (getnameinfo(list->ai_addr, list->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            if (!keep(&info->ipv4, numeric)) {
                freeaddrinfo(list);
                OxavUtilFreeHostAddrInfo(info);
                return 0x0EBAD003;
            }
            v4 = true;
        }
        freeaddrinfo(list);
    }
    return v6 && v4 && info->canonicalName ? 0 : 0x0EBAD000;
}
