// Host facts: the Windows product name and edition, the system information
// block, the binding-order override of the host's addresses, the WMI
// hardware identity and cluster names, the host id and the computer name.
#include "oxav_mpapi/host_info.h"

#include "qvwin/windows.h"
#include "qvwin/winsock2.h"
#include "qvwmi/wbemcli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

// Gathers facts about the local Windows host and hands them out as plain C results.
// OxavUtilGetSystemInfo packs the short host name, the OS texts and the host id into one heap
// block, taking the id from OxavUtilGetHostId, which reads the registry or falls back to a hash of
// the computer name. OxavUtilGetHostAddresses fills the caller's record by name lookup and may
// then replace addresses from the adapter list. The two WMI queries leave their answers in
// process-wide caches, so a cache getter gives an empty text until its query has stored something.
const char QuorvanelControlKey[] = "System\\CurrentControlSet\\Control\\OxaQuorvanel";
const char QuorvanelSoftwareKey[] = "Software\\OXA\\Quorvanel";

// OxavUtilGetHostAddresses reaches the adapter list through this pointer, so a replacement must
// keep the GetAdaptersAddresses contract: ERROR_BUFFER_OVERFLOW with the needed size in the length
// argument makes the caller retry with a larger buffer.
OxavUtilAdaptersFn OxavUtilAdaptersQuery = GetAdaptersAddresses;

namespace
{

int g_dbgCell; // OXAVUTIL_DBG

#define UTIL_DBG(...) OxavUtilTracePrint("OXAVUTIL_DBG", &g_dbgCell, __VA_ARGS__)

// Filled once per process by the WMI queries; an empty cache asks again.
char g_systemUuid[OXAVUTIL_CACHE_BYTES];
char g_systemVendor[OXAVUTIL_CACHE_BYTES];
char g_clusterName[OXAVUTIL_CACHE_BYTES];
char g_clusterServer[OXAVUTIL_CACHE_BYTES];

// A text into a 60-character buffer, cut to fit.
void put(char *buffer, const char *text)
{
    snprintf(buffer, OXAVUTIL_OS_TEXT_BYTES, "%s", text);
}

struct NameRow {
    DWORD minor;
    const char *workstation;
    const char *server;
};
const NameRow kVersion6[] = {
    {0, "Windows Vista", "Windows Server 2008"},
    {1, "Windows 7", "Windows Server 2008 R2"},
    {2, "Windows 8", "Windows Server 2012"},
    {3, "Windows 8.1", "Windows Server 2012 R2"},
};

struct EditionRow {
    DWORD product;
    const char *edition;
};
// Keyed by the code GetProductInfo reports. Two codes may share a text, as 4 and 10 do, but a code
// should appear once: the lookup does not stop at a match, so a later duplicate would win.
const EditionRow kEditions[] = {
    {1, "Ultimate"},
    {2, "Home Basic"},
    {3, "Home Premium"},
    {4, "Enterprise"},
    {10, "Enterprise"},
    {6, "Business"},
    {7, "Standard"},
    {8, "Datacenter"},
    {9, "Small Business Server"},
    {11, "Starter"},
    {12, "Datacenter Core"},
    {13, "Standard Core"},
    {14, "Enterprise Core"},
    {15, "Enterprise for Itanium"},
    {17, "Web Server"},
    {18, "Cluster Server"},
    {25, "Small Business Server Premium"},
    {48, "Professional"},
};

// The product name of a version, or null when the table writes none.
const char *product_name(const OSVERSIONINFOEXA *v, char *scratch)
{
    // Any product type other than VER_NT_WORKSTATION, domain controllers included, takes the
    // server names.
    bool workstation = v->wProductType == VER_NT_WORKSTATION;
    if (v->dwMajorVersion == 6) {
        for (const NameRow &row : kVersion6)
            if (row.minor == v->dwMinorVersion)
                return workstation ? row.workstation : row.server;
        return nullptr; // 6.4 and later minor versions of 6
    }
    if (v->dwMajorVersion == 10 && v->dwMinorVersion == 0) {
        if (workstation)
            return "Windows 10.0";
        // Server releases share version 10.0 and differ by build alone: 14393 gives 2016, 17763 is
        // the last build named 2019, and 20348 gives vNext.
        if (v->dwBuildNumber < 17623)
            return "Windows Server 2016";
        return v->dwBuildNumber <= 17763 ? "Windows Server 2019" : "Windows Server vNext";
    }
    // Other versions are written by number, so 10.1 gives "Windows 10.1". The result is then
    // scratch itself, which must live as long as the name is used.
    snprintf(scratch, OXAVUTIL_OS_TEXT_BYTES, "Windows %u.%u", unsigned(v->dwMajorVersion),
             unsigned(v->dwMinorVersion));
    return scratch;
}

// The WMI walk both queries share: every object found goes to `take`;
// 0 when the query ran, 1 when the locator, connection, query or a property
// `take` needs failed.
template <typename Take> int wmi_walk(const char *nameSpace, const char *query, Take take)
{
    QvWbemServices *services = nullptr;
    if (QvWbemConnectServer(nameSpace, &services) != WBEM_S_NO_ERROR)
        return 1;
    QvWbemEnum *result = nullptr;
    int outcome = 1;
    if (QvWbemExecQuery(services, "WQL", query, &result) == WBEM_S_NO_ERROR) {
        outcome = 0;
        QvWbemObject *object = nullptr;
        // The end of the enumeration leaves the outcome at 0, so a query that finds no object
        // counts as success and the caches stay as they were. With several objects, the last one's
        // values remain.
        while (QvWbemNext(result, &object) == WBEM_S_NO_ERROR && object) {
            bool ok = take(object);
            // Released before the result of take is looked at, so that the early exit does not
            // leak the object.
            QvWbemReleaseObject(object);
            if (!ok) {
                outcome = 1;
                break;
            }
        }
        QvWbemReleaseEnum(result);
    }
    QvWbemReleaseServices(services);
    return outcome;
}

// A property into a 64-character cache; false when it cannot be read.
bool cache_property(QvWbemObject *object, const char *property, char *cache)
{
    // Read into a local first, so a failed read leaves the earlier cached text intact.
    char text[OXAVUTIL_CACHE_BYTES];
    if (QvWbemGetString(object, property, text, sizeof text) != WBEM_S_NO_ERROR)
        return false;
    snprintf(cache, OXAVUTIL_CACHE_BYTES, "%s", text);
    return true;
}

} // namespace

// Returns 1 when the texts were written, or 0 for a null argument, a non-NT platform or a major
// version below 6, with no buffer touched. osName keeps its old content when the version has no
// name, so callers pass it initialised. Each buffer must hold OXAVUTIL_OS_TEXT_BYTES.
int OxavUtilGetOsName(char *osName, char *osEdition, char *osBuild, const OSVERSIONINFOEXA *v)
{
    SYSTEM_INFO system;
    GetNativeSystemInfo(&system); // the architecture is not part of the names
    if (!osName || !osEdition || !osBuild || !v || v->dwPlatformId != VER_PLATFORM_WIN32_NT ||
        v->dwMajorVersion < 6)
        return 0;
    osEdition[0] = '\0';
    char scratch[OXAVUTIL_OS_TEXT_BYTES];
    if (const char *name = product_name(v, scratch))
        put(osName, name);
    DWORD product = 0;
    // A failed call or a code outside the table leaves the edition empty and is not an error.
    if (GetProductInfo(v->dwMajorVersion, v->dwMinorVersion, 0, 0, &product))
        for (const EditionRow &row : kEditions)
            if (row.product == product)
                put(osEdition, row.edition);
    if (v->szCSDVersion[0] != '\0') {
        // The service pack is appended in the space that is left: "Enterprise" with "Service Pack
        // 1" becomes "Enterprise (Service Pack 1)". With no edition the text starts with the
        // space.
        size_t used = strlen(osEdition);
        snprintf(osEdition + used, OXAVUTIL_OS_TEXT_BYTES - used, " (%s)", v->szCSDVersion);
    }
    snprintf(osBuild, OXAVUTIL_OS_TEXT_BYTES, "Build %d", int(v->dwBuildNumber));
    return 1;
}

// On success the caller owns *blockOut and releases it with a single free, because the texts lie
// in the same allocation. On failure the result is -2, *blockOut is not written and the reason is
// in *errNoOut, which may be null.
int OxavUtilGetSystemInfo(OxavUtilSystemInfo **blockOut, uint32_t *errNoOut)
{
    uint32_t local;
    uint32_t *errNo = errNoOut ? errNoOut : &local;
    if (!blockOut) {
        *errNo = MPAPI_ERR_INTERNAL;
        return -2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        UTIL_DBG("WSAStartup DBG: WSAGetLastError() returned error code = %d\n", WSAGetLastError());
        *errNo = MPAPI_ERR_INTERNAL;
        return -2;
    }
    char host[261];
    if (gethostname(host, sizeof host) != 0) {
        // The error code is read before WSACleanup, which could replace it.
        UTIL_DBG("gethostname DBG: WSAGetLastError() returned error code = %d\n", WSAGetLastError());
        *errNo = MPAPI_ERR_INTERNAL;
        WSACleanup();
        return -2;
    }
    // The name is cut at the first dot, so node1.lab becomes node1.
    if (char *dot = strchr(host, '.'))
        *dot = '\0';
    WSACleanup();
    OSVERSIONINFOEXA version;
    memset(&version, 0, sizeof version);
    // GetVersionExA tells the extended structure from the short one by this size; the product type
    // and service pack fields are filled only for the extended one.
    version.dwOSVersionInfoSize = sizeof version;
    char name[OXAVUTIL_OS_TEXT_BYTES] = "", edition[OXAVUTIL_OS_TEXT_BYTES] = "",
         build[OXAVUTIL_OS_TEXT_BYTES] = "";
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version)) ||
        !OxavUtilGetOsName(name, edition, build, &version)) {
        *errNo = MPAPI_ERR_INTERNAL;
        return -2;
    }
    const char *texts[4] = {host, name, edition, build};
    // The structure plus each text with its terminator: "node1", "Windows Server 2019", "Standard"
    // and "Build 17763" add 6 + 20 + 9 + 12 = 47 bytes.
    size_t size = sizeof(OxavUtilSystemInfo);
    for (const char *t : texts)
        size += strlen(t) + 1;
    auto *block = static_cast<OxavUtilSystemInfo *>(calloc(1, size));
    if (!block) {
        *errNo = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    uint64_t hostId = 0;
    uint32_t error = 0;
    // A missing host id does not fail the call; the block then carries 0, a value the
    // computer-name hash cannot produce.
    if (OxavUtilGetHostId(&hostId, &error) != 0)
        hostId = 0;
    block->hostId = hostId;
    // The texts are packed right behind the structure in the order of texts, and slots must list
    // the pointers in that same order.
    char *at = reinterpret_cast<char *>(block + 1);
    char **slots[4] = {&block->hostName, &block->osName, &block->osEdition, &block->osBuild};
    for (int i = 0; i < 4; ++i) {
        *slots[i] = at;
        size_t n = strlen(texts[i]) + 1;
        memcpy(at, texts[i], n);
        at += n;
    }
    *blockOut = block;
    *errNo = 0;
    UTIL_DBG("DBG: size of info = %d, last byte offset = %d\n", int(size),
             int(at - reinterpret_cast<char *>(block) - 1));
    return 0;
}

// Returns 0 also when no override is configured. A failure in the override part leaves in the
// record whatever was found before it, and the caller still has to free that.
uint32_t OxavUtilGetHostAddresses(OxavHostAddrInfo *record)
{
    if (!record)
        return MPAPI_ERR_INVALID_ARG;
    WSADATA wsa;
    int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (started != 0) {
        UTIL_DBG("WSAStartup DBG: WSAGetLastError() returned error code = %d\n", WSAGetLastError());
        return uint32_t(started);
    }
    // Nothing resolved by name is an error here: the override may still
    // give addresses, and the collector takes what there is.
    OxavUtilGetHostAddrInfo(record);
    WSACleanup();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, QuorvanelSoftwareKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    // The override needs a nonzero REG_DWORD. A missing value, another type or 0 keeps the
    // addresses resolved by name.
    if (RegQueryValueExA(key, "UseBindingOrder", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || value == 0) {
        RegCloseKey(key);
        return 0;
    }
    const ULONG flags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
    ULONG length = 15000;
    PIP_ADAPTER_ADDRESSES list = nullptr;
    ULONG answer = ERROR_BUFFER_OVERFLOW;
    // The first call offers 15000 bytes; on overflow it stores the needed size in length and the
    // next round allocates that much. The list can grow between calls, hence up to three rounds,
    // after which a remaining overflow ends as MPAPI_ERR_INTERNAL.
    for (int attempt = 0; attempt < 3 && answer == ERROR_BUFFER_OVERFLOW; ++attempt) {
        free(list);
        list = static_cast<PIP_ADAPTER_ADDRESSES>(malloc(length));
        if (!list) {
            RegCloseKey(key);
            return MPAPI_ERR_NO_MEMORY;
        }
        answer = OxavUtilAdaptersQuery(AF_UNSPEC, flags, nullptr, list, &length);
    }
    uint32_t result = 0;
    if (answer != ERROR_SUCCESS) {
        result = MPAPI_ERR_INTERNAL;
    } else {
        bool v4 = false, v6 = false;
        // Only the adapter at the head of the list is looked at; later adapters do not contribute
        // even when this one lacks a family.
        for (PIP_ADAPTER_UNICAST_ADDRESS u = list->FirstUnicastAddress; u && result == 0; u = u->Next) {
            const sockaddr *sa = u->Address.lpSockaddr;
            // The first address of each family wins: once v4 or v6 is set, further ones are
            // skipped. Any other family counts as already taken.
            if (!sa || (sa->sa_family == AF_INET ? v4 : sa->sa_family == AF_INET6 ? v6 : true))
                continue;
            char text[51];
            const void *bytes =
                sa->sa_family == AF_INET
                    ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr)
                    : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
            if (!inet_ntop(sa->sa_family, bytes, text, sizeof text)) {
                result = MPAPI_ERR_INTERNAL;
                break;
            }
            char *copy = strdup(text);
            if (!copy) {
                result = MPAPI_ERR_NO_MEMORY;
                break;
            }
            char **slot = sa->sa_family == AF_INET ? &record->ipv4 : &record->ipv6;
            // The slot must be null or hold heap memory, since the address found by name is freed
            // here. The copy was made first, so a failed strdup keeps the old address.
            free(*slot);
            *slot = copy;
            (sa->sa_family == AF_INET ? v4 : v6) = true;
        }
    }
    free(list);
    RegCloseKey(key);
    return result;
}

int OxavUtilGetComputerSystemProduct(void)
{
    return wmi_walk("Root\\CIMV2", "SELECT * FROM Win32_ComputerSystemProduct", [](QvWbemObject *o) {
        // An unreadable UUID ends the walk with 1 before the vendor is tried; if just the vendor
        // fails, the UUID stays cached.
        return cache_property(o, "UUID", g_systemUuid) && cache_property(o, "Vendor", g_systemVendor);
    });
}

int OxavUtilGetClusterName(void)
{
    return wmi_walk("Root\\mscluster", "SELECT name,__server FROM MSCluster_Cluster", [](QvWbemObject *o) {
        // Either property may be missing without failing the walk, because the results of both
        // reads are ignored.
        cache_property(o, "Name", g_clusterName);
        cache_property(o, "__server", g_clusterServer);
        return true;
    });
}

const char *OxavUtilSystemUuid(void)
{
    // This is the live cache, not a copy: a later query or OxavUtilClearHostCaches changes the
    // text behind the pointer.
    return g_systemUuid;
}

const char *OxavUtilSystemVendor(void)
{
    return g_systemVendor;
}

const char *OxavUtilClusterNameCache(void)
{
    return g_clusterName;
}

const char *OxavUtilClusterServerCache(void)
{
    return g_clusterServer;
}

void OxavUtilClearHostCaches(void)
{
    g_systemUuid[0] = g_systemVendor[0] = g_clusterName[0] = g_clusterServer[0] = '\0';
}

// Returns 0 with the id in *hostIdOut. Otherwise the output stays untouched and the result is 5
// for a null output or a key that did not open, 8 for a failed read, or the code of
// OxavUtilGetComputerName.
uint32_t OxavUtilGetHostId(uint64_t *hostIdOut, uint32_t *errOut)
{
    uint32_t localErr;
    uint32_t *err = errOut ? errOut : &localErr;
    if (!hostIdOut)
        return 5;
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS opened = RegCreateKeyExA(HKEY_LOCAL_MACHINE, QuorvanelControlKey, 0, nullptr, 0, KEY_QUERY_VALUE,
                                     nullptr, &key, &disposition);
    uint32_t result = 0;
    uint64_t hostId = 0;
    bool computeDefault = false;
    if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) {
        computeDefault = true;
    } else if (opened != ERROR_SUCCESS) {
        *err = uint32_t(opened);
        result = 5;
    } else {
        DWORD value = 0, type = 0, size = sizeof value;
        // The buffer is four bytes, so a longer value fails with ERROR_MORE_DATA and gives 8
        // instead of falling back to the hash. Only an absent value selects the fallback.
        LSTATUS read =
            RegQueryValueExA(key, "HostId", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
        if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND) {
            computeDefault = true;
        } else if (read != ERROR_SUCCESS) {
            *err = uint32_t(read);
            result = 8;
        } else {
            hostId = value;
        }
    }
    if (computeDefault) {
        WCHAR *name = nullptr;
        result = OxavUtilGetComputerName(HKEY_LOCAL_MACHINE, &name, err);
        uint32_t hash = 0;
        if (result == 0) {
            // The hash routine frees name, so it must not be used or freed afterwards.
            OxavUtilHashComputerName(&hash, name);
            hostId = hash;
        }
    }
    // The key is still null when it could not be opened; the wrapper accepts that.
    OxavUtilRegCloseKey(key);
    if (result == 0)
        *hostIdOut = hostId;
    return result;
}

// On success *nameOut is a heap text the caller must free or pass to OxavUtilHashComputerName. On
// failure it is null and the result is 5 for the key, 4 for memory or 8 for the read.
uint32_t OxavUtilGetComputerName(HKEY baseKey, WCHAR **nameOut, uint32_t *errOut)
{
    uint32_t localErr;
    uint32_t *err = errOut ? errOut : &localErr;
    if (!nameOut)
        return 5;
    *nameOut = nullptr;
    HKEY key = nullptr;
    LSTATUS opened =
        RegOpenKeyExA(baseKey, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", 0,
                      KEY_QUERY_VALUE, &key);
    if (opened != ERROR_SUCCESS) {
        *err = uint32_t(opened);
        return 5;
    }
    DWORD size = 128;
    uint32_t result = 0;
    for (;;) {
        auto *buffer = static_cast<WCHAR *>(calloc(1, size));
        if (!buffer) {
            *err = ERROR_OUTOFMEMORY;
            result = 4;
            break;
        }
        DWORD type = 0, got = size;
        LSTATUS read =
            RegQueryValueExW(key, u"ComputerName", nullptr, &type, reinterpret_cast<BYTE *>(buffer), &got);
        if (read == ERROR_MORE_DATA) {
            free(buffer);
            // The registry reports the needed size in bytes; two more leave a zeroed WCHAR behind
            // the text.
            size = got + 2;
            continue;
        }
        if (read != ERROR_SUCCESS) {
            free(buffer);
            *err = uint32_t(read);
            result = 8;
            break;
        }
        *nameOut = buffer; // the buffer was zeroed, so the text is terminated
        break;
    }
    OxavUtilRegCloseKey(key);
    return result;
}

// Takes ownership of name and frees it, also when hashOut is null. The hash is 32-bit FNV-1,
// multiplying before the XOR, over the low and then the high byte of each character.
uint32_t OxavUtilHashComputerName(uint32_t *hashOut, WCHAR *name)
{
    uint32_t hash = 0x811C9DC5u;
    for (const WCHAR *c = name; c && *c; ++c) {
        uint8_t bytes[2] = {uint8_t(*c & 0xFF), uint8_t(*c >> 8)};
        // Zero bytes are skipped, so an ASCII name hashes as one byte per character: "A" gives
        // 0x050C5D5E. Changing this would change the default host id of existing hosts.
        for (uint8_t b : bytes)
            if (b != 0)
                hash = (hash * 16777619u) ^ b;
    }
    // Keeps 0 free, which OxavUtilGetSystemInfo uses when there is no id.
    if (hash == 0)
        hash = 1;
    if (hashOut)
        *hashOut = hash;
    free(name);
    return 0;
}

uint32_t OxavUtilRegCloseKey(HKEY key)
{
    if (!key || key == HKEY_LOCAL_MACHINE)
        return 0;
    return RegCloseKey(key) == ERROR_SUCCESS ? 0 : 6;
}
