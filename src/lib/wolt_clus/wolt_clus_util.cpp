// Cluster utility calls over the cluster API.
#include "wolt_clus_util.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/resapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Counts characters without the terminator; a null pointer counts as an empty string.
size_t wlen(LPCWSTR s)
{
    size_t n = 0;
    while (s && s[n])
        ++n;
    return n;
}

// Copies n characters and adds the terminator itself, so the source needn't end at n. The copy
// belongs to the caller, who frees it with LocalFree; null means the allocation failed.
LPWSTR wdup(LPCWSTR s, size_t n)
{
    auto *copy = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (n + 1) * sizeof(WCHAR)));
    if (copy) {
        std::memcpy(copy, s, n * sizeof(WCHAR));
        copy[n] = 0;
    }
    return copy;
}

bool wequal(LPCWSTR a, LPCWSTR b)
{
    size_t n = wlen(a);
    // Lengths are compared first, so memcmp runs only over characters both strings have.
    return n == wlen(b) && std::memcmp(a, b, n * sizeof(WCHAR)) == 0;
}

// Appends property list fields at the write position, or only adds up their size when that
// position is null. Both modes must count alike, since the buffer is allocated from the counted
// size.
struct Writer {
    uint8_t *at;
    void word(uint32_t v)
    {
        if (at)
            std::memcpy(at, &v, 4);
        size += 4;
        if (at)
            at += 4;
    }
    void bytes(const void *data, uint32_t length)
    {
        // Data is padded to a four-byte boundary, so 10 bytes take 12. The padding is zeroed
        // before the copy so no stale memory ends up in the list.
        uint32_t padded = ALIGN_CLUSPROP(length);
        if (at) {
            std::memset(at, 0, padded);
            std::memcpy(at, data, length);
            at += padded;
        }
        size += padded;
    }
    DWORD size = 0;
};

// Called twice by OxavUtilClus_BuildPropList, first with a null buffer to measure, then to write.
// One DWORD property named "dev_fault" takes 48 bytes: 4 for the count, 8 + 20 for the name, 8 + 4
// for the value and 4 for the end mark.
DWORD build(const OxavUtilClusProp *props, DWORD count, uint8_t *out)
{
    Writer w{out};
    w.word(count);
    for (DWORD i = 0; i < count; ++i) {
        uint32_t nameBytes = static_cast<uint32_t>((wlen(props[i].name) + 1) * 2);
        w.word(CLUSPROP_SYNTAX_NAME);
        // The length written is the real one with the terminator but without padding; a reader has
        // to round it up to find the next field.
        w.word(nameBytes);
        w.bytes(props[i].name, nameBytes);
        w.word(props[i].syntax);
        if (props[i].syntax == CLUSPROP_SYNTAX_LIST_VALUE_DWORD) {
            w.word(4);
            w.bytes(&props[i].dword, 4);
        } else {
            // A null text has length 0 and is written as an empty string, two bytes for the
            // terminator alone.
            uint32_t textBytes = static_cast<uint32_t>((wlen(props[i].text) + 1) * 2);
            w.word(textBytes);
            static const WCHAR empty[1] = {0};
            w.bytes(props[i].text ? props[i].text : empty, textBytes);
        }
        w.word(CLUSPROP_SYNTAX_ENDMARK);
    }
    return w.size;
}

// The disk number of a Physical Disk resource (STORAGE_GET_DISK_INFO's
// disk-number entry); false when it has none.
bool diskNumber(HRESOURCE resource, DWORD *number)
{
    uint32_t reply[64] = {};
    DWORD bytes = 0;
    if (ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, nullptr, 0, reply,
                               sizeof reply, &bytes) != ERROR_SUCCESS)
        return false;
    // Each entry is a syntax word, a length word and padded data, so a four-byte value moves the
    // offset by 12. The second condition keeps the value's index inside the 64-word buffer
    // whatever length the reply claims.
    for (DWORD at = 0; at + 8 <= bytes && at / 4 + 2 < 64;) {
        uint32_t syntax = reply[at / 4], length = reply[at / 4 + 1];
        if (syntax == CLUSPROP_SYNTAX_ENDMARK)
            break;
        if (syntax == CLUSPROP_SYNTAX_DISK_NUMBER && length >= 4) {
            *number = reply[at / 4 + 2];
            return true;
        }
        at += 8 + ALIGN_CLUSPROP(length);
    }
    return false;
}

// The local cluster and the named resource in it, or the failing call's error.
DWORD openNamed(LPCWSTR name, HCLUSTER *cluster, HRESOURCE *resource)
{
    *cluster = OpenCluster(nullptr);
    if (!*cluster)
        return GetLastError();
    *resource = OpenClusterResource(*cluster, name);
    if (!*resource) {
        // The error is fetched before CloseCluster, which could overwrite it. The fallback code
        // matters because callers take 0 as success and would go on with a null resource.
        DWORD error = GetLastError();
        CloseCluster(*cluster);
        return error ? error : DWORD(ERROR_RESOURCE_NOT_FOUND);
    }
    // Both handles now belong to the caller, who closes the resource and then the cluster. After a
    // failure neither is left open.
    return ERROR_SUCCESS;
}

} // namespace

extern "C" LPWSTR OxavUtilClus_DupText(LPCWSTR text)
{
    return wdup(text, wlen(text));
}

extern "C" DWORD OxavUtilClus_BuildPropList(const OxavUtilClusProp *props, DWORD count, PVOID *list,
                                            DWORD *size)
{
    // Checked before anything is built, because build treats every syntax other than DWORD as text
    // and would read the wrong member.
    for (DWORD i = 0; i < count; ++i)
        if (props[i].syntax != CLUSPROP_SYNTAX_LIST_VALUE_DWORD &&
            props[i].syntax != CLUSPROP_SYNTAX_LIST_VALUE_SZ)
            return ERROR_BAD_ARGUMENTS;
    DWORD bytes = build(props, count, nullptr);
    auto *out = static_cast<uint8_t *>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, bytes));
    if (!out)
        return ERROR_NOT_ENOUGH_MEMORY;
    build(props, count, out);
    *list = out;
    *size = bytes;
    return ERROR_SUCCESS;
}

// Opens its own connection to the local cluster, so the handle argument has no effect and may be
// null. The control's code is passed on unchanged, so a caller can also get
// ERROR_RESOURCE_PROPERTIES_STORED, which isn't a failed write.
extern "C" DWORD OxavUtilClus_SetPrivProps(HCLUSTER, LPCWSTR resource, const OxavUtilClusProp *props,
                                           DWORD count)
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
    return OxavUtilClus_SetPrivProps(nullptr, resource, &prop, 1);
}

// Returns all node names or none: an error midway frees the names gathered so far and leaves the
// outputs null and 0. On success the caller frees each name and then the array with LocalFree.
extern "C" DWORD OxavUtilClus_EnumNodes(HCLUSTER cluster, PVOID, LPWSTR **names, DWORD *count)
{
    *names = nullptr;
    *count = 0;
    HCLUSENUM e = ClusterOpenEnum(cluster, CLUSTER_ENUM_NODE);
    if (!e)
        return GetLastError();
    DWORD n = ClusterGetEnumCount(e);
    // The extra zeroed slot leaves a null after the last name and keeps the allocation from being
    // empty when there are no nodes.
    auto *array = static_cast<LPWSTR *>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, (n + 1) * sizeof(LPWSTR)));
    if (!array) {
        ClusterCloseEnum(e);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD result = ERROR_SUCCESS, got = 0;
    for (DWORD i = 0; i < n; ++i) {
        WCHAR name[256];
        // Set again for each call because ClusterEnum replaces the buffer size with the name's
        // length, which wdup then uses.
        DWORD cch = 256, type = 0;
        result = ClusterEnum(e, i, &type, name, &cch);
        if (result != ERROR_SUCCESS)
            break;
        array[got] = wdup(name, cch);
        if (!array[got]) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        ++got;
    }
    ClusterCloseEnum(e);
    if (result != ERROR_SUCCESS) {
        for (DWORD i = 0; i < got; ++i)
            LocalFree(array[i]);
        LocalFree(array);
        return result;
    }
    *names = array;
    *count = got;
    return ERROR_SUCCESS;
}

// Compares ids as text, so "01" doesn't match "1". A node that can't be opened or asked for its id
// before the match ends the search with that error, not with ERROR_CLUSTER_NODE_NOT_FOUND.
extern "C" DWORD OxavUtilClus_GetNodeNameById(LPCWSTR id, LPWSTR *name)
{
    *name = nullptr;
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster)
        return GetLastError();
    LPWSTR *names = nullptr;
    DWORD count = 0;
    DWORD result = OxavUtilClus_EnumNodes(cluster, nullptr, &names, &count);
    if (result == ERROR_SUCCESS) {
        // Doubles as the loop condition: the search runs only while the result is still "not
        // found".
        result = ERROR_CLUSTER_NODE_NOT_FOUND;
        for (DWORD i = 0; i < count && result == ERROR_CLUSTER_NODE_NOT_FOUND; ++i) {
            HNODE node = OpenClusterNode(cluster, names[i]);
            if (!node) {
                result = GetLastError();
                break;
            }
            WCHAR text[16];
            DWORD cch = 16;
            DWORD got = GetClusterNodeId(node, text, &cch);
            CloseClusterNode(node);
            if (got != ERROR_SUCCESS) {
                result = got;
                break;
            }
            if (wequal(text, id)) {
                *name = wdup(names[i], wlen(names[i]));
                result = *name ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_NOT_ENOUGH_MEMORY);
            }
        }
        for (DWORD i = 0; i < count; ++i)
            LocalFree(names[i]);
        LocalFree(names);
    }
    CloseCluster(cluster);
    return result;
}

// Gives state 2 if the resource answers the shared volume query and 1 if it doesn't, whatever the
// reason. The return value reports only a failure to open the cluster or the resource, and the
// state is then 0.
extern "C" DWORD OxavUtilClus_GetCsvState(LPCWSTR resource, DWORD *state)
{
    *state = 0;
    HCLUSTER cluster = nullptr;
    HRESOURCE r = nullptr;
    if (DWORD error = openNamed(resource, &cluster, &r))
        return error;
    // The result starts as ERROR_MORE_DATA just to enter the loop, which makes four tries at most.
    DWORD size = 512, bytes = 0, result = ERROR_MORE_DATA;
    void *reply = nullptr;
    // The reply buffer grows to the size asked for while the answer is 234.
    for (int tries = 0; result == ERROR_MORE_DATA && tries < 4; ++tries) {
        LocalFree(reply);
        reply = LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size);
        result = reply ? ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_SHARED_VOLUME_INFO,
                                                nullptr, 0, reply, size, &bytes)
                       : DWORD(ERROR_NOT_ENOUGH_MEMORY);
        // If the reply needs 1300 bytes, the next buffer has 1300; if no larger size is given, 512
        // becomes 1024.
        size = bytes > size ? bytes : size * 2;
    }
    *state = result == ERROR_SUCCESS ? 2 : 1;
    LocalFree(reply);
    CloseClusterResource(r);
    CloseCluster(cluster);
    return ERROR_SUCCESS;
}

extern "C" DWORD OxavUtilClus_FindDiskResourceByNumber(DWORD number, LPWSTR *disk)
{
    *disk = nullptr;
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster)
        return GetLastError();
    HCLUSENUM e = ClusterOpenEnum(cluster, CLUSTER_ENUM_RESOURCE);
    DWORD result = e ? DWORD(ERROR_FILE_NOT_FOUND) : GetLastError();
    // No count is needed: the loop runs until ClusterEnum reports ERROR_NO_MORE_ITEMS, which
    // leaves the result at "not found". Other enumeration errors replace it, while a resource that
    // can't be opened is passed over.
    for (DWORD i = 0; e && result == ERROR_FILE_NOT_FOUND; ++i) {
        WCHAR name[256];
        DWORD cch = 256, type = 0;
        DWORD got = ClusterEnum(e, i, &type, name, &cch);
        if (got != ERROR_SUCCESS) {
            if (got != ERROR_NO_MORE_ITEMS)
                result = got;
            break;
        }
        HRESOURCE r = OpenClusterResource(cluster, name);
        if (!r)
            continue;
        DWORD n = 0;
        // The type is tested first, so the disk query goes only to Physical Disk resources.
        if (ResUtilResourceTypesEqual(u"Physical Disk", r) && diskNumber(r, &n) && n == number) {
            *disk = wdup(name, cch);
            result = *disk ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_NOT_ENOUGH_MEMORY);
        }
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
    // "harddisk12" gives 12. The number starts at -1, and a name without digits or with a negative
    // number is refused before the cast to DWORD.
    if (!device || std::sscanf(device, "harddisk%d", &number) != 1 || number < 0)
        return ERROR_INVALID_PARAMETER;
    return OxavUtilClus_FindDiskResourceByNumber(static_cast<DWORD>(number), disk);
}

// Looks among the resources the disk depends on for one of type davo. The name found is the
// caller's to free with LocalFree.
extern "C" DWORD OxavUtilClus_FindDavoResource(HCLUSTER, LPCWSTR disk, LPWSTR *name)
{
    *name = nullptr;
    HCLUSTER cluster = nullptr;
    HRESOURCE r = nullptr;
    if (DWORD error = openNamed(disk, &cluster, &r))
        return error;
    HRESENUM e = ClusterResourceOpenEnum(r, CLUSTER_RESOURCE_ENUM_DEPENDS);
    DWORD result = e ? DWORD(ERROR_FILE_NOT_FOUND) : GetLastError();
    for (DWORD i = 0; e; ++i) {
        WCHAR provider[256];
        DWORD cch = 256, type = 0;
        if (ClusterResourceEnum(e, i, &type, provider, &cch) != ERROR_SUCCESS)
            break;
        HRESOURCE p = OpenClusterResource(cluster, provider);
        if (!p)
            continue;
        if (ResUtilResourceTypesEqual(u"davo", p)) {
            // The loop goes on after the first match to notice a second one. Two davo providers
            // are ambiguous, so the first name is dropped and 17001 returned with a null name.
            if (*name) {
                LocalFree(*name);
                *name = nullptr;
                result = 17001;
                CloseClusterResource(p);
                break;
            }
            *name = wdup(provider, cch);
            result = ERROR_SUCCESS;
        }
        CloseClusterResource(p);
    }
    if (e)
        ClusterResourceCloseEnum(e);
    CloseClusterResource(r);
    CloseCluster(cluster);
    return result;
}
