// The cluster utility calls over the cluster API and the resource utility
// routines.
#include "oxav_util_clus.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/resapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Reads and changes a failover cluster through the cluster API: private properties, node names and
// ids, disk resources and the DAVO resource type with its resources. Calls that open the local
// cluster themselves close it again, and a cluster handle passed in stays open. Names and control
// replies of unknown length go through enumName and controlReply, which retry with a larger
// buffer. The memory handed out comes from LocalAlloc, and the caller frees it with LocalFree.
// Failures come back as Win32 codes, or through the last error where a pointer or handle is
// returned.
size_t wlen(LPCWSTR s)
{
    size_t n = 0;
    while (s && s[n])
        ++n;
    return n;
}

// Copies n characters without looking for a terminator. The zeroed extra character ends the text,
// so n may be 0 and s may then be null.
LPWSTR wdup(LPCWSTR s, size_t n)
{
    auto *copy = static_cast<LPWSTR>(LocalAlloc(LPTR, (n + 1) * sizeof(WCHAR)));
    if (copy && n)
        std::memcpy(copy, s, n * sizeof(WCHAR));
    return copy;
}

// Comparing the lengths first keeps memcmp inside both texts. The comparison is exact, including
// case, and a null text equals an empty one.
bool wequal(LPCWSTR a, LPCWSTR b)
{
    size_t n = wlen(a);
    return n == wlen(b) && std::memcmp(a, b, n * sizeof(WCHAR)) == 0;
}

// One name of an enumeration, read into `first` characters and, when the
// call answers 234, once more into the length it reported plus one.
// `call(index, buffer, cch)` is the enumeration call.
template <typename Call> DWORD enumName(Call call, DWORD index, DWORD first, LPWSTR *name)
{
    *name = nullptr;
    DWORD cch = first;
    LPWSTR buffer = static_cast<LPWSTR>(LocalAlloc(LPTR, cch * sizeof(WCHAR)));
    if (!buffer)
        return ERROR_NOT_ENOUGH_MEMORY;
    DWORD result = call(index, buffer, &cch);
    if (result == ERROR_MORE_DATA) {
        LocalFree(buffer);
        cch += 1;
        buffer = static_cast<LPWSTR>(LocalAlloc(LPTR, cch * sizeof(WCHAR)));
        if (!buffer)
            return ERROR_NOT_ENOUGH_MEMORY;
        // There is no third round: a name that grew between the two calls comes back as an error.
        result = call(index, buffer, &cch);
    }
    if (result != ERROR_SUCCESS) {
        LocalFree(buffer);
        return result;
    }
    *name = buffer;
    return ERROR_SUCCESS;
}

// A control's answer into a buffer of `first` bytes, regrown to the size
// the control reported while it answers 234.
DWORD controlReply(HRESOURCE resource, HNODE node, DWORD code, DWORD first, PVOID *reply, DWORD *bytes)
{
    *reply = nullptr;
    *bytes = 0;
    DWORD size = first, result = ERROR_MORE_DATA;
    // The size can change between two calls, so one retry may not be enough, while the limit of
    // four keeps the loop from running on. The buffer of the previous round is freed before the
    // next one is allocated.
    for (int tries = 0; result == ERROR_MORE_DATA && tries < 4; ++tries) {
        LocalFree(*reply);
        *reply = LocalAlloc(LPTR, size);
        if (!*reply)
            return ERROR_NOT_ENOUGH_MEMORY;
        result = ClusterResourceControl(resource, node, code, nullptr, 0, *reply, size, bytes);
        // If the control reports no larger size, doubling still makes progress: with 512 tried and
        // 300 reported, the next buffer has 1024 bytes.
        size = *bytes > size ? *bytes : size * 2;
    }
    // Whatever the error, a partly filled buffer is dropped, so a caller gets either a reply or a
    // null pointer that it can still pass to LocalFree.
    if (result != ERROR_SUCCESS) {
        LocalFree(*reply);
        *reply = nullptr;
        *bytes = 0;
    }
    return result;
}

// The local cluster and the named resource in it, or the failing call's error.
DWORD openNamed(LPCWSTR name, HCLUSTER *cluster, HRESOURCE *resource)
{
    *cluster = OpenCluster(nullptr);
    if (!*cluster)
        return GetLastError();
    *resource = OpenClusterResource(*cluster, name);
    if (!*resource) {
        // Read before the cluster is closed, since that call may change the last error. On failure
        // nothing is left open for the caller to close, although *cluster still holds the closed
        // handle.
        DWORD error = GetLastError();
        CloseCluster(*cluster);
        return error ? error : DWORD(ERROR_RESOURCE_NOT_FOUND);
    }
    return ERROR_SUCCESS;
}

// Moves the caller's write position on, so successive calls lay entries end to end. Room must have
// been counted beforehand, as there is no check here.
void appendEntry(uint8_t *&at, const void *entry, DWORD size)
{
    std::memcpy(at, entry, size);
    at += size;
}

} // namespace

extern "C" DWORD OxavUtilClus_Alloc(PVOID *out, DWORD bytes)
{
    *out = LocalAlloc(LPTR, bytes);
    return *out ? DWORD(ERROR_SUCCESS) : GetLastError();
}

extern "C" LPWSTR OxavUtilClus_DupText(LPCWSTR text)
{
    // A null text gives an empty string of its own and not a null pointer. Null therefore means
    // that memory ran out.
    return wdup(text, wlen(text));
}

extern "C" PVOID OxavUtilClus_BuildPropEntry(LPCWSTR name, DWORD syntax, DWORD valueLength, const void *value,
                                             DWORD *size)
{
    DWORD nameBytes = static_cast<DWORD>((wlen(name) + 1) * sizeof(WCHAR));
    // The parts are a syntax and length pair with the padded name, another pair with the padded
    // value, and a four-byte end mark. For a name of two characters and a DWORD value, the name
    // takes 6 bytes padded to 8, so the entry has 8 + 8 + 8 + 4 + 4 = 32 bytes.
    DWORD bytes = 8 + ALIGN_CLUSPROP(nameBytes) + 8 + ALIGN_CLUSPROP(valueLength) + 4;
    auto *entry = static_cast<uint8_t *>(LocalAlloc(LPTR, bytes));
    if (!entry)
        return nullptr;
    uint8_t *at = entry;
    DWORD word = CLUSPROP_SYNTAX_NAME;
    appendEntry(at, &word, 4);
    appendEntry(at, &nameBytes, 4);
    // Only the characters are copied. The terminator and the padding are already zero from LPTR,
    // and the position moves on by the padded length so that the value starts on a four-byte
    // boundary.
    std::memcpy(at, name, nameBytes - sizeof(WCHAR));
    at += ALIGN_CLUSPROP(nameBytes);
    appendEntry(at, &syntax, 4);
    appendEntry(at, &valueLength, 4);
    if (value && valueLength)
        std::memcpy(at, value, valueLength);
    // The end mark stays zero.
    *size = bytes;
    return entry;
}

extern "C" DWORD OxavUtilClus_BuildPropList(const OxavUtilClusProp *props, DWORD count, PVOID *list,
                                            DWORD *size)
{
    // *list must be null on entry, so that a list the caller still owns is not overwritten and
    // lost.
    if (!props || !count || !size || !list || *list)
        return ERROR_INVALID_PARAMETER;
    // Every syntax is checked before anything is allocated, so an unsupported one needs no
    // cleanup.
    for (DWORD i = 0; i < count; ++i)
        if (props[i].syntax != CLUSPROP_SYNTAX_LIST_VALUE_DWORD &&
            props[i].syntax != CLUSPROP_SYNTAX_LIST_VALUE_SZ)
            return ERROR_BAD_ARGUMENTS;
    PVOID *entries = static_cast<PVOID *>(LocalAlloc(LPTR, count * sizeof(PVOID)));
    DWORD *sizes = static_cast<DWORD *>(LocalAlloc(LPTR, count * sizeof(DWORD)));
    DWORD result = entries && sizes ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_NOT_ENOUGH_MEMORY);
    // The list begins with a four-byte count of its properties, and the entries follow.
    DWORD total = 4;
    static const WCHAR empty[1] = {0};
    for (DWORD i = 0; i < count && result == ERROR_SUCCESS; ++i) {
        const OxavUtilClusProp &p = props[i];
        if (p.syntax == CLUSPROP_SYNTAX_LIST_VALUE_DWORD) {
            entries[i] = OxavUtilClus_BuildPropEntry(p.name, p.syntax, 4, &p.dword, &sizes[i]);
        } else {
            // A text property without a text is written as an empty string, whose value is the two
            // bytes of its terminator.
            LPCWSTR text = p.text ? p.text : empty;
            entries[i] = OxavUtilClus_BuildPropEntry(
                p.name, p.syntax, static_cast<DWORD>((wlen(text) + 1) * sizeof(WCHAR)), text, &sizes[i]);
        }
        if (!entries[i])
            result = ERROR_NOT_ENOUGH_MEMORY;
        else
            total += sizes[i];
    }
    uint8_t *out = result == ERROR_SUCCESS ? static_cast<uint8_t *>(LocalAlloc(LPTR, total)) : nullptr;
    if (result == ERROR_SUCCESS && !out)
        result = ERROR_NOT_ENOUGH_MEMORY;
    if (out) {
        uint8_t *at = out;
        appendEntry(at, &count, 4);
        for (DWORD i = 0; i < count; ++i)
            appendEntry(at, entries[i], sizes[i]);
        *list = out;
        *size = total;
    }
    // Both arrays start zeroed, so entries that were never built are null and LocalFree ignores
    // them. The same cleanup therefore serves success and failure at any point.
    for (DWORD i = 0; entries && i < count; ++i)
        LocalFree(entries[i]);
    LocalFree(entries);
    LocalFree(sizes);
    return result;
}

// Sets several properties with one control call, whose answer is returned as it came. The list is
// needed only during that call and is freed straight after it.
extern "C" DWORD OxavUtilClus_SetPrivProps(LPCWSTR resource, const OxavUtilClusProp *props, DWORD count)
{
    HCLUSTER cluster = nullptr;
    HRESOURCE r = nullptr;
    if (DWORD error = openNamed(resource, &cluster, &r))
        return error;
    PVOID list = nullptr;
    DWORD size = 0;
    DWORD result = OxavUtilClus_BuildPropList(props, count, &list, &size);
    if (result == ERROR_SUCCESS) {
        DWORD bytes = 0;
        result = ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list, size,
                                        nullptr, 0, &bytes);
        LocalFree(list);
    }
    CloseClusterResource(r);
    CloseCluster(cluster);
    return result;
}

extern "C" DWORD OxavUtilClus_SetPrivPropDword(LPCWSTR resource, LPCWSTR property, DWORD value)
{
    OxavUtilClusProp prop{property, CLUSPROP_SYNTAX_LIST_VALUE_DWORD, value, nullptr};
    return OxavUtilClus_SetPrivProps(resource, &prop, 1);
}

// The caller owns the returned property list. On failure the return is null, the size is 0 and the
// reason is in the last error.
extern "C" PVOID OxavUtilClus_GetPrivProps(HRESOURCE resource, DWORD *size)
{
    PVOID reply = nullptr;
    DWORD result =
        controlReply(resource, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, 512, &reply, size);
    if (result != ERROR_SUCCESS) {
        *size = 0;
        SetLastError(result);
        return nullptr;
    }
    return reply;
}

extern "C" DWORD OxavUtilClus_EnumNodes(HCLUSTER cluster, LPWSTR **names, DWORD *count)
{
    *names = nullptr;
    *count = 0;
    HCLUSENUM e = ClusterOpenEnum(cluster, CLUSTER_ENUM_NODE);
    if (!e)
        return GetLastError();
    DWORD n = ClusterGetEnumCount(e);
    // One element more than the count keeps the allocation above zero for an empty enumeration and
    // leaves a null after the last name.
    auto *array = static_cast<LPWSTR *>(LocalAlloc(LPTR, (n + 1) * sizeof(LPWSTR)));
    if (!array) {
        ClusterCloseEnum(e);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD result = ERROR_SUCCESS, got = 0;
    for (DWORD i = 0; i < n && result == ERROR_SUCCESS; ++i) {
        result = enumName(
            [&](DWORD index, LPWSTR buffer, LPDWORD cch) {
                DWORD type = 0;
                return ClusterEnum(e, index, &type, buffer, cch);
            },
            i, 128, &array[got]);
        if (result == ERROR_SUCCESS)
            ++got;
    }
    ClusterCloseEnum(e);
    // Only a lack of memory discards the names read so far. After any other error the caller
    // receives them together with the error code, and has to free them in that case too.
    if (result == ERROR_NOT_ENOUGH_MEMORY) {
        for (DWORD i = 0; i < got; ++i)
            LocalFree(array[i]);
        LocalFree(array);
        return result;
    }
    *names = array;
    *count = got;
    return result;
}

extern "C" DWORD OxavUtilClus_GetNodeId(HCLUSTER cluster, LPCWSTR node, LPWSTR *id)
{
    // *id must be null on entry, because the cleanup below frees whatever it points to when a call
    // fails.
    if (!id || *id)
        return ERROR_INVALID_PARAMETER;
    HNODE n = OpenClusterNode(cluster, node);
    if (!n)
        return GetLastError();
    DWORD cch = 0;
    WCHAR probe[1] = {};
    // The first call, with a length of 0, only asks how long the id is. The length comes back
    // without the terminator, hence the extra character before the second call.
    DWORD result = GetClusterNodeId(n, probe, &cch);
    if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
        cch += 1;
        *id = static_cast<LPWSTR>(LocalAlloc(LPTR, cch * sizeof(WCHAR)));
        result = *id ? GetClusterNodeId(n, *id, &cch) : DWORD(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (result != ERROR_SUCCESS && *id) {
        LocalFree(*id);
        *id = nullptr;
    }
    CloseClusterNode(n);
    return result;
}

// Bit 0 of the mask stands for node 1. The id "3" is read as 3 and tests bit 2, so a mask of 0x4
// excludes that node.
extern "C" DWORD OxavUtilClus_IsNodeExcluded(HCLUSTER cluster, LPCWSTR node, uint64_t mask, BOOL *excluded)
{
    if (!cluster || !excluded)
        return ERROR_INVALID_PARAMETER;
    LPWSTR id = nullptr;
    DWORD result = OxavUtilClus_GetNodeId(cluster, node, &id);
    if (result != ERROR_SUCCESS)
        return result;
    unsigned long number = 0;
    for (LPCWSTR c = id; *c >= u'0' && *c <= u'9'; ++c)
        number = number * 10 + static_cast<unsigned long>(*c - u'0');
    LocalFree(id);
    *excluded = (mask >> ((number - 1) % 64)) & 1 ? TRUE : FALSE;
    return ERROR_SUCCESS;
}

extern "C" HNODE OxavUtilClus_OpenLocalNode(HCLUSTER cluster)
{
    // The physical name is the node's own, even where the process would otherwise see the name of
    // a virtual server. The array has one element more than the length passed in.
    WCHAR name[17] = {};
    DWORD cch = 16;
    if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, name, &cch))
        return nullptr;
    return OpenClusterNode(cluster, name);
}

// Cluster nodes are opened by name, so the id is looked up by asking each node for its own and
// comparing the texts. The first match is copied; a node that cannot be asked ends the search with
// its error.
extern "C" DWORD OxavUtilClus_GetNodeNameById(LPCWSTR id, LPWSTR *name)
{
    *name = nullptr;
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster)
        return GetLastError();
    LPWSTR *names = nullptr;
    DWORD count = 0;
    DWORD result = OxavUtilClus_EnumNodes(cluster, &names, &count);
    if (result == ERROR_SUCCESS) {
        // This code doubles as the sign that no node has matched yet, which keeps the loop going
        // and is the right answer if it runs out.
        result = ERROR_CLUSTER_NODE_NOT_FOUND;
        for (DWORD i = 0; i < count && result == ERROR_CLUSTER_NODE_NOT_FOUND; ++i) {
            LPWSTR text = nullptr;
            DWORD got = OxavUtilClus_GetNodeId(cluster, names[i], &text);
            if (got != ERROR_SUCCESS) {
                result = got;
                break;
            }
            if (wequal(text, id)) {
                *name = wdup(names[i], wlen(names[i]));
                result = *name ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_NOT_ENOUGH_MEMORY);
            }
            LocalFree(text);
        }
    }
    // Runs after a failed enumeration as well, because names may have been handed over along with
    // the error.
    for (DWORD i = 0; i < count; ++i)
        LocalFree(names[i]);
    LocalFree(names);
    CloseCluster(cluster);
    return result;
}

extern "C" DWORD OxavUtilClus_GetDiskNumber(HCLUSTER cluster, HRESOURCE resource, DWORD *number)
{
    // A null node is passed on if the local one cannot be opened, and the control then goes to the
    // node that owns the resource.
    HNODE node = OxavUtilClus_OpenLocalNode(cluster);
    PVOID reply = nullptr;
    DWORD bytes = 0;
    DWORD result = controlReply(resource, node, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, 4, &reply, &bytes);
    if (result == ERROR_SUCCESS) {
        const auto *data = static_cast<const uint8_t *>(reply);
        // The reply is a row of values, each with a syntax, a length and data padded to four
        // bytes. A value of length 4 moves the position by 12. The bounds keep each read inside
        // the bytes that were returned.
        for (DWORD at = 0; at + 8 <= bytes;) {
            uint32_t syntax = 0, length = 0;
            std::memcpy(&syntax, data + at, 4);
            std::memcpy(&length, data + at + 4, 4);
            if (syntax == CLUSPROP_SYNTAX_ENDMARK)
                break;
            if (syntax == CLUSPROP_SYNTAX_DISK_NUMBER && length >= 4 && at + 12 <= bytes) {
                std::memcpy(number, data + at + 8, 4);
                break;
            }
            at += 8 + ALIGN_CLUSPROP(length);
        }
    }
    LocalFree(reply);
    if (node)
        CloseClusterNode(node);
    // Success alone does not say that a disk number was found: without one in the reply *number is
    // unchanged, so callers should set it to an impossible value first.
    return result;
}

extern "C" DWORD OxavUtilClus_GetCsvState(LPCWSTR resource, DWORD *state)
{
    *state = 0;
    HCLUSTER cluster = nullptr;
    HRESOURCE r = nullptr;
    if (DWORD error = openNamed(resource, &cluster, &r))
        return error;
    PVOID reply = nullptr;
    DWORD bytes = 0;
    // The contents of the reply are not used. State 2 means that the control answered with shared
    // volume information, 1 that it failed. A lack of memory says nothing about the disk and is
    // returned as an error, with the state left at 0.
    DWORD result =
        controlReply(r, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_SHARED_VOLUME_INFO, 512, &reply, &bytes);
    LocalFree(reply);
    CloseClusterResource(r);
    CloseCluster(cluster);
    if (result == ERROR_NOT_ENOUGH_MEMORY)
        return result;
    *state = result == ERROR_SUCCESS ? 2 : 1;
    return ERROR_SUCCESS;
}

extern "C" DWORD OxavUtilClus_FindDiskResourceByNumber(DWORD number, LPWSTR *disk)
{
    *disk = nullptr;
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster)
        return GetLastError();
    HCLUSENUM e = ClusterOpenEnum(cluster, CLUSTER_ENUM_RESOURCE);
    // ERROR_FILE_NOT_FOUND means nothing found so far and keeps the loop going. It remains the
    // answer when the enumeration runs out of items.
    DWORD result = e ? DWORD(ERROR_FILE_NOT_FOUND) : GetLastError();
    for (DWORD i = 0; e && result == ERROR_FILE_NOT_FOUND; ++i) {
        LPWSTR name = nullptr;
        DWORD got = enumName(
            [&](DWORD index, LPWSTR buffer, LPDWORD cch) {
                DWORD type = 0;
                return ClusterEnum(e, index, &type, buffer, cch);
            },
            i, 100, &name);
        if (got != ERROR_SUCCESS) {
            if (got != ERROR_NO_MORE_ITEMS)
                result = got;
            break;
        }
        // The enumeration covers all resources, not just disks, and one that cannot be opened ends
        // the search with an error.
        HRESOURCE r = OpenClusterResource(cluster, name);
        if (!r) {
            DWORD error = GetLastError();
            result = error ? error : DWORD(ERROR_FILE_NOT_FOUND);
            LocalFree(name);
            break;
        }
        // Preset because the lookup can succeed without storing a number. The type test comes
        // first, so the storage control is sent to physical disks only.
        DWORD n = 0xFFFFFFFF;
        if (ResUtilResourceTypesEqual(u"Physical Disk", r) &&
            OxavUtilClus_GetDiskNumber(cluster, r, &n) == 0 && n == number) {
            // The whole name: a cut one would name no resource.
            *disk = name;
            // The caller owns the name now. With the pointer cleared, the shared LocalFree below
            // does nothing for the match and still frees the others.
            name = nullptr;
            result = ERROR_SUCCESS;
        }
        LocalFree(name);
        CloseClusterResource(r);
    }
    if (e)
        ClusterCloseEnum(e);
    CloseCluster(cluster);
    return result;
}

extern "C" DWORD OxavUtilClus_FindDiskResourceByDevice(const char *device, LPWSTR *disk)
{
    *disk = nullptr;
    int number = -1;
    // "harddisk3" gives 3. The prefix must be in lower case, and "harddisk-1" is read as a number
    // but refused for being negative.
    if (!device || std::sscanf(device, "harddisk%d", &number) != 1 || number < 0)
        return ERROR_INVALID_PARAMETER;
    return OxavUtilClus_FindDiskResourceByNumber(static_cast<DWORD>(number), disk);
}

// Looks through the resources that the disk depends on for one of the DAVO type. It opens the
// local cluster itself and does not use the handle it is given.
extern "C" DWORD OxavUtilClus_FindDavoResource(HCLUSTER, LPCWSTR disk, LPWSTR *name)
{
    *name = nullptr;
    HCLUSTER cluster = nullptr;
    HRESOURCE r = nullptr;
    if (DWORD error = openNamed(disk, &cluster, &r))
        return error;
    HRESENUM e = ClusterResourceOpenEnum(r, CLUSTER_RESOURCE_ENUM_DEPENDS);
    DWORD result = e ? DWORD(ERROR_FILE_NOT_FOUND) : GetLastError();
    // The loop does not stop at a match, because it also has to notice a second one. It ends at
    // the first index that yields no name.
    for (DWORD i = 0; e; ++i) {
        LPWSTR provider = nullptr;
        if (enumName(
                [&](DWORD index, LPWSTR buffer, LPDWORD cch) {
                    DWORD type = 0;
                    return ClusterResourceEnum(e, index, &type, buffer, cch);
                },
                i, 50, &provider) != ERROR_SUCCESS)
            break;
        HRESOURCE p = OpenClusterResource(cluster, provider);
        if (!p) {
            DWORD error = GetLastError();
            LocalFree(provider);
            LocalFree(*name);
            *name = nullptr;
            result = error ? error : DWORD(ERROR_FILE_NOT_FOUND);
            break;
        }
        bool davo = ResUtilResourceTypesEqual(OXAV_DAVO_TYPE_NAME, p);
        CloseClusterResource(p);
        // Two DAVO dependencies leave no single answer, so the name already kept is freed and
        // 17001 is returned instead of the first match.
        if (davo && *name) {
            LocalFree(provider);
            LocalFree(*name);
            *name = nullptr;
            result = 17001;
            break;
        }
        if (davo) {
            *name = provider;
            result = ERROR_SUCCESS;
        } else {
            LocalFree(provider);
        }
    }
    if (e)
        ClusterResourceCloseEnum(e);
    CloseClusterResource(r);
    CloseCluster(cluster);
    return result;
}

extern "C" DWORD OxavUtilClus_RegisterDavoType(void)
{
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster)
        return GetLastError();
    DWORD result =
        CreateClusterResourceType(cluster, OXAV_DAVO_TYPE_NAME, OXAV_DAVO_TYPE_DISPLAY_NAME,
                                  OXAV_DAVO_TYPE_LIBRARY, OXAV_DAVO_LOOKS_ALIVE_MS, OXAV_DAVO_IS_ALIVE_MS);
    CloseCluster(cluster);
    // A type that is registered already counts as success, so the call can be repeated. The last
    // error is set after the cluster is closed and so agrees with the return value.
    result = result == ERROR_ALREADY_EXISTS ? DWORD(ERROR_SUCCESS) : result;
    SetLastError(result);
    return result;
}

extern "C" DWORD OxavUtilClus_UnregisterDavoType(void)
{
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster)
        return GetLastError();
    DWORD result = DeleteClusterResourceType(cluster, OXAV_DAVO_TYPE_NAME);
    CloseCluster(cluster);
    return result;
}

extern "C" HRESOURCE OxavUtilClus_CreateDavoResource(LPCWSTR resource, LPCWSTR group)
{
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster)
        return nullptr;
    HGROUP g = OpenClusterGroup(cluster, group);
    // Only a missing group is created. Any other reason for the failed open leaves g null, and the
    // function returns null.
    if (!g && GetLastError() == ERROR_GROUP_NOT_FOUND)
        g = CreateClusterGroup(cluster, group);
    HRESOURCE r = nullptr;
    if (g) {
        r = CreateClusterResource(g, resource, OXAV_DAVO_TYPE_NAME, CLUSTER_RESOURCE_SEPARATE_MONITOR);
        if (!r && GetLastError() == ERROR_OBJECT_ALREADY_EXISTS) {
            // An existing resource is returned as it stands and is not brought online here. Only
            // one created by this call goes through the steps below.
            r = OpenClusterResource(cluster, resource);
        } else if (r) {
            DWORD online = OnlineClusterResource(r);
            // Going online may continue after the call has returned, so the outcome is known only
            // once the state has settled.
            if (online == ERROR_IO_PENDING)
                online = OxavUtilClus_WaitResourceState(r, ClusterResourceOnline);
            if (online != ERROR_SUCCESS) {
                // A new resource that does not come online is removed again, so that a failed call
                // leaves none behind. It is taken offline and waited for first, because a resource
                // must be offline to be deleted. The online error is set last, since the cleanup
                // calls may change it.
                OfflineClusterResource(r);
                OxavUtilClus_WaitResourceState(r, ClusterResourceOffline);
                DeleteClusterResource(r);
                CloseClusterResource(r);
                r = nullptr;
                SetLastError(online);
            }
        }
        CloseClusterGroup(g);
    }
    // Kept across the close, which could otherwise replace the error the caller is to read when
    // the return is null.
    DWORD error = GetLastError();
    CloseCluster(cluster);
    SetLastError(error);
    return r;
}

// Looks every 100 ms for as long as the resource is on its way online or offline, then compares
// once. A state that is not pending, such as failed or unknown, ends the wait and gives
// ERROR_INVALID_STATE unless it is the wanted one.
extern "C" DWORD OxavUtilClus_WaitResourceState(HRESOURCE resource, CLUSTER_RESOURCE_STATE wanted)
{
    CLUSTER_RESOURCE_STATE state = GetClusterResourceState(resource, nullptr, nullptr, nullptr, nullptr);
    while (state == ClusterResourceOnlinePending || state == ClusterResourceOfflinePending) {
        Sleep(100);
        state = GetClusterResourceState(resource, nullptr, nullptr, nullptr, nullptr);
    }
    return state == wanted ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_INVALID_STATE);
}
