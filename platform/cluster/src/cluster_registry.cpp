// ClusterReg* over the registry engine. A handle owns a ClusterKey; the
// engine keeps the database consistent across the processes of every node.
#include "qv/cluster/registry.h"

#include "qv/registry.h"
#include "qv/regstring.h"
#include "qvwin/winerror.h"

#include <cstring>
#include <memory>
#include <new>

namespace
{

using qv::reg::Status;

// What a cluster registry HKEY points at. `magic` tells a cluster key from
// a stray handle.
struct ClusterKey {
    static constexpr uint32_t kMagic = 0x434C4B59; // "CLKY"
    uint32_t magic = kMagic;
    qv::reg::Key key;
};

// Returns null for a null handle, a wrong mark or a key that is no longer valid, and each entry
// point turns that into an error code before it touches the engine.
ClusterKey *from_handle(HKEY h)
{
    auto *k = reinterpret_cast<ClusterKey *>(h);
    if (!k || k->magic != ClusterKey::kMagic || !k->key.valid())
        return nullptr;
    return k;
}

// Folds the engine's statuses into Windows error codes. A missing key and a missing path look the
// same to callers, and a status not listed here becomes ERROR_GEN_FAILURE.
LONG to_error(Status s)
{
    switch (s) {
    case Status::ok:
        return ERROR_SUCCESS;
    case Status::not_found:
    case Status::path_not_found:
        return ERROR_FILE_NOT_FOUND;
    case Status::no_more_items:
        return ERROR_NO_MORE_ITEMS;
    case Status::invalid_name:
    case Status::invalid_parameter:
        return ERROR_INVALID_PARAMETER;
    case Status::key_deleted:
        return ERROR_KEY_DELETED;
    case Status::access_denied:
        return ERROR_ACCESS_DENIED;
    case Status::no_memory:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The engine takes UTF-8 names while the API passes UTF-16; a null name is treated as an empty
// one.
std::string name_of(LPCWSTR text)
{
    return text ? qv::reg::to_utf8(std::u16string_view(text)) : std::string();
}

// Passes ownership to the caller, who must give the handle back through ClusterRegCloseKey. The
// nothrow form turns a failed allocation into an error code instead of an exception.
LONG hand_out(qv::reg::Key key, PHKEY out)
{
    auto *k = new (std::nothrow) ClusterKey;
    if (!k)
        return ERROR_NOT_ENOUGH_MEMORY;
    k->key = std::move(key);
    *out = reinterpret_cast<HKEY>(k);
    return ERROR_SUCCESS;
}

constexpr std::string_view kClusterRoot = "\\REGISTRY\\MACHINE\\Cluster";

} // namespace

namespace qv::cluster
{

// Opens, or with create makes, a key below the cluster root in the registry kept for clusterDir.
// The out handle is cleared first, so it is null after any later failure.
LONG open_registry_key(const std::string &clusterDir, const std::string &path, bool create, HKEY *out)
{
    if (!out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    std::shared_ptr<qv::reg::Registry> reg;
    Status s = qv::reg::Registry::open(clusterDir, reg);
    if (s != Status::ok)
        return to_error(s);
    std::string full(kClusterRoot);
    // An empty path means the root itself; a path of Groups becomes
    // \REGISTRY\MACHINE\Cluster\Groups.
    if (!path.empty())
        full += "\\" + path;
    qv::reg::Key key;
    if (create) {
        qv::reg::CreateOptions options;
        options.create_parents = true;
        s = reg->create_key(full, options, key);
    } else {
        s = reg->open_key(full, key);
    }
    if (s != Status::ok)
        return to_error(s);
    return hand_out(std::move(key), out);
}

// Deletes key's subkeys, deepest first, then key itself.
static Status delete_tree(qv::reg::Registry &reg, const qv::reg::Key &key)
{
    // Always the first subkey: each deletion renumbers the rest.
    for (;;) {
        qv::reg::SubkeyEntry entry;
        // With subkeys A and B, index 0 yields A, then B once A is gone, then no_more_items, and
        // only then is the key itself deleted.
        Status s = reg.enum_key(key, 0, entry);
        if (s == Status::no_more_items)
            break;
        qv::reg::Key child;
        // The steps run in order and stop at the first failure, whose status is returned without
        // deleting this key.
        if (s != Status::ok || (s = reg.open_key(key, entry.name, child)) != Status::ok ||
            (s = delete_tree(reg, child)) != Status::ok)
            return s;
    }
    return reg.delete_key(key);
}

LONG delete_registry_tree(const std::string &clusterDir, const std::string &path)
{
    if (path.empty())
        return ERROR_INVALID_PARAMETER; // never the cluster root
    std::shared_ptr<qv::reg::Registry> reg;
    Status s = qv::reg::Registry::open(clusterDir, reg);
    if (s != Status::ok)
        return to_error(s);
    // The lookup and the whole recursive deletion run inside one atomically call. A tree that
    // doesn't exist counts as success, so deleting it twice is fine.
    s = reg->atomically([&] {
        qv::reg::Key key;
        Status found = reg->open_key(std::string(kClusterRoot) + "\\" + path, key);
        if (found == Status::not_found || found == Status::path_not_found)
            return Status::ok;
        return found == Status::ok ? delete_tree(*reg, key) : found;
    });
    return to_error(s);
}

} // namespace qv::cluster

// Opens a subkey relative to hKey. The access mask is accepted but ignored.
extern "C" LONG ClusterRegOpenKey(HKEY hKey, LPCWSTR lpszSubKey, REGSAM, PHKEY phkResult)
{
    ClusterKey *base = from_handle(hKey);
    if (!base || !phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    qv::reg::Key key;
    Status s = base->key.registry()->open_key(base->key, name_of(lpszSubKey), key);
    if (s != Status::ok)
        return to_error(s);
    return hand_out(std::move(key), phkResult);
}

// Creates the subkey, with missing parents, or opens it if it exists; the disposition tells which
// happened. Options, access mask and security attributes are ignored.
extern "C" LONG ClusterRegCreateKey(HKEY hKey, LPCWSTR lpszSubKey, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                                    PHKEY phkResult, LPDWORD lpdwDisposition)
{
    ClusterKey *base = from_handle(hKey);
    if (!base || !phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    qv::reg::CreateOptions options;
    options.create_parents = true;
    qv::reg::Key key;
    bool created = false;
    Status s = base->key.registry()->create_key(base->key, name_of(lpszSubKey), options, key, &created);
    if (s != Status::ok)
        return to_error(s);
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return hand_out(std::move(key), phkResult);
}

// Frees the handle and the engine key it owns, so the handle must not be used afterwards. A bad
// handle gives ERROR_INVALID_HANDLE here, where the other calls return ERROR_INVALID_PARAMETER.
extern "C" LONG ClusterRegCloseKey(HKEY hKey)
{
    ClusterKey *k = from_handle(hKey);
    if (!k)
        return ERROR_INVALID_HANDLE;
    k->magic = 0;
    delete k;
    return ERROR_SUCCESS;
}

// Callers can ask for the size first by passing null data. For a 10-byte value and a 4-byte
// buffer, the type is set, the size becomes 10, nothing is copied and the result is
// ERROR_MORE_DATA.
extern "C" LONG ClusterRegQueryValue(HKEY hKey, LPCWSTR lpszValueName, LPDWORD lpdwValueType, LPBYTE lpData,
                                     LPDWORD lpcbData)
{
    ClusterKey *k = from_handle(hKey);
    if (!k || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    qv::reg::Value value;
    Status s = k->key.registry()->query_value(k->key, name_of(lpszValueName), value);
    if (s != Status::ok)
        return to_error(s);
    if (lpdwValueType)
        *lpdwValueType = value.type;
    if (!lpcbData)
        return ERROR_SUCCESS;
    // The caller's capacity has to be saved before the same variable is overwritten with the
    // value's real size.
    DWORD have = *lpcbData;
    *lpcbData = static_cast<DWORD>(value.data.size());
    if (!lpData)
        return ERROR_SUCCESS;
    if (have < value.data.size())
        return ERROR_MORE_DATA;
    if (!value.data.empty())
        std::memcpy(lpData, value.data.data(), value.data.size());
    return ERROR_SUCCESS;
}

extern "C" DWORD ClusterRegSetValue(HKEY hKey, LPCWSTR lpszValueName, DWORD dwType, const BYTE *lpData,
                                    DWORD cbData)
{
    ClusterKey *k = from_handle(hKey);
    // Null data is allowed only with a zero count, which stores an empty value.
    if (!k || (!lpData && cbData))
        return ERROR_INVALID_PARAMETER;
    return static_cast<DWORD>(to_error(k->key.registry()->set_value(
        k->key, name_of(lpszValueName), dwType, std::span<const uint8_t>(lpData, cbData))));
}

extern "C" DWORD ClusterRegDeleteValue(HKEY hKey, LPCWSTR lpszValueName)
{
    ClusterKey *k = from_handle(hKey);
    if (!k)
        return ERROR_INVALID_PARAMETER;
    return static_cast<DWORD>(to_error(k->key.registry()->delete_value(k->key, name_of(lpszValueName))));
}

// Returns the value at dwIndex, with its name in a buffer measured in UTF-16 units. On input the
// count includes room for the terminator; on success it comes back without it.
extern "C" DWORD ClusterRegEnumValue(HKEY hKey, DWORD dwIndex, LPWSTR lpszValueName, LPDWORD lpcchValueName,
                                     LPDWORD lpdwType, LPBYTE lpData, LPDWORD lpcbData)
{
    ClusterKey *k = from_handle(hKey);
    if (!k || !lpszValueName || !lpcchValueName || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    qv::reg::Value value;
    Status s = k->key.registry()->enum_value(k->key, dwIndex, value);
    if (s != Status::ok)
        return static_cast<DWORD>(to_error(s));
    std::u16string name = qv::reg::to_utf16(value.name);
    // An equal count is still too small, because the terminator needs a place. A name of 4 units
    // with a count of 4 returns ERROR_MORE_DATA and asks for 5, leaving type and data untouched.
    if (*lpcchValueName <= name.size()) {
        *lpcchValueName = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    // The length is in bytes: two for each UTF-16 unit, terminator included.
    std::memcpy(lpszValueName, name.c_str(), (name.size() + 1) * 2);
    *lpcchValueName = static_cast<DWORD>(name.size());
    if (lpdwType)
        *lpdwType = value.type;
    if (!lpcbData)
        return ERROR_SUCCESS;
    DWORD have = *lpcbData;
    *lpcbData = static_cast<DWORD>(value.data.size());
    // By now the name and type are already written; only the data is missing, and the caller can
    // repeat the index with a larger buffer.
    if (lpData && have < value.data.size())
        return ERROR_MORE_DATA;
    if (lpData && !value.data.empty())
        std::memcpy(lpData, value.data.data(), value.data.size());
    return ERROR_SUCCESS;
}
