// The host id in the registry of this or another host.
#include "oxavhostid.h"

#include "qvwin/windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// HKEY_LOCAL_MACHINE of `host`: the local root (never closed), or the
// remote registry reached as "\\" + host (closed with the object).
class MachineRoot
{
public:
    MachineRoot(const MachineRoot &) = delete;
    MachineRoot &operator=(const MachineRoot &) = delete;
    MachineRoot() = default;
    ~MachineRoot()
    {
        if (remote_)
            RegCloseKey(key_);
    }
    // Until this succeeds, key_ stays null and remote_ false, so a failed connect leaves the
    // destructor nothing to close. Call it once per object: a second remote connect would
    // overwrite a handle that still has to be closed.
    int connect(const char *host, uint32_t *error)
    {
        if (!host) {
            key_ = HKEY_LOCAL_MACHINE;
            return HOSTID_OK;
        }
        // Three extra bytes hold the two leading backslashes and the terminator: host PC1 needs 3
        // + 3 = 6.
        size_t bytes = strlen(host) + 3;
        char *name = static_cast<char *>(malloc(bytes));
        if (!name) {
            *error = ERROR_OUTOFMEMORY;
            return HOSTID_NO_MEMORY;
        }
        snprintf(name, bytes, "\\\\%s", host);
        HKEY key = nullptr;
        LSTATUS err = RegConnectRegistryA(name, HKEY_LOCAL_MACHINE, &key);
        free(name);
        if (err != ERROR_SUCCESS) {
            *error = static_cast<uint32_t>(err);
            return HOSTID_KEY_OPEN_FAILED;
        }
        key_ = key;
        remote_ = true;
        return HOSTID_OK;
    }
    HKEY key() const { return key_; }

private:
    HKEY key_ = nullptr;
    bool remote_ = false;
};

// A key opened (or created) below a root, closed with the object.
class Key
{
public:
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    Key() = default;
    ~Key()
    {
        if (key_)
            RegCloseKey(key_);
    }
    LSTATUS create(HKEY root, const char *path, REGSAM access)
    {
        // Opens the key if it is there and creates it if not; `access` must cover the value calls
        // made later through get().
        return RegCreateKeyExA(root, path, 0, nullptr, 0, access, nullptr, &key_, nullptr);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

bool not_found(LSTATUS err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Hashes the host's active computer name into the default id. `id` is written only on success; the
// root stays the caller's to close.
int default_on(HKEY root, uint32_t *id, uint32_t *error)
{
    Key key;
    LSTATUS err = key.create(root, HOSTID_COMPUTER_NAME_KEY, KEY_QUERY_VALUE);
    if (err != ERROR_SUCCESS) {
        *error = static_cast<uint32_t>(err);
        return HOSTID_KEY_OPEN_FAILED;
    }
    static const WCHAR kValue[] = u"ComputerName";
    // Room for 64 UTF-16 units as a first guess; a longer value sends the loop round again with a
    // larger buffer.
    DWORD size = 128;
    for (;;) {
        // Two spare bytes keep the text terminated whatever was stored.
        auto *name = static_cast<BYTE *>(calloc(1, size + 2));
        if (!name) {
            *error = ERROR_OUTOFMEMORY;
            return HOSTID_NO_MEMORY;
        }
        // `got` goes in as the capacity and comes back as the value's byte count, or as the size
        // needed on ERROR_MORE_DATA.
        DWORD type = 0, got = size;
        err = RegQueryValueExW(key.get(), kValue, nullptr, &type, name, &got);
        if (err == ERROR_MORE_DATA) {
            free(name);
            size = got + 2;
            continue;
        }
        if (err != ERROR_SUCCESS) {
            free(name);
            *error = static_cast<uint32_t>(err);
            return HOSTID_VALUE_READ_FAILED;
        }
        const auto *text = reinterpret_cast<const WCHAR *>(name);
        uint32_t chars = 0;
        // The bound lets the scan reach the spare bytes but go no further. PC1 stored without a
        // terminator gives got = 6: units 0 to 2 are letters, unit 3 is the zeroed spare, so chars
        // ends at 3 and 6 bytes are hashed.
        while (chars * 2 + 1 < got + 2 && text[chars])
            ++chars;
        *id = HostIdHash(name, chars * 2);
        free(name);
        *error = 0;
        return HOSTID_OK;
    }
}

int read_on(HKEY root, uint32_t *id, uint32_t *error)
{
    Key key;
    LSTATUS err = key.create(root, HOSTID_CONTROL_KEY, KEY_QUERY_VALUE);
    if (not_found(err))
        return default_on(root, id, error);
    if (err != ERROR_SUCCESS) {
        *error = static_cast<uint32_t>(err);
        return HOSTID_KEY_OPEN_FAILED;
    }
    // A value longer than four bytes fails with ERROR_MORE_DATA and ends as
    // HOSTID_VALUE_READ_FAILED, not as the default.
    DWORD value = 0, type = 0, size = sizeof value;
    err = RegQueryValueExA(key.get(), "HostId", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    if (not_found(err))
        return default_on(root, id, error);
    if (err != ERROR_SUCCESS) {
        *error = static_cast<uint32_t>(err);
        return HOSTID_VALUE_READ_FAILED;
    }
    *id = value;
    *error = 0;
    return HOSTID_OK;
}

} // namespace

uint32_t HostIdHash(const uint8_t *bytes, uint32_t length)
{
    uint32_t hash = 0x811C9DC5u;
    // Skipping zero bytes drops the high halves of ASCII units, so UTF-16 "a" (61 00) hashes as
    // the single byte 61: the start value times the prime is 0x050C5D1F, and the xor with 0x61
    // gives 0x050C5D7E.
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] != 0)
            hash = (hash * 16777619u) ^ bytes[i];
    return hash == 0 ? 1 : hash;
}

int HostIdDefault(const char *host, uint32_t *id, uint32_t *error)
{
    *error = 0;
    MachineRoot root;
    int status = root.connect(host, error);
    return status != HOSTID_OK ? status : default_on(root.key(), id, error);
}

int HostIdRead(const char *host, uint32_t *id, uint32_t *error)
{
    *error = 0;
    MachineRoot root;
    int status = root.connect(host, error);
    return status != HOSTID_OK ? status : read_on(root.key(), id, error);
}

int HostIdWrite(uint32_t id, const char *host, uint32_t *error)
{
    *error = 0;
    MachineRoot root;
    int status = root.connect(host, error);
    if (status != HOSTID_OK)
        return status;
    // The default must be known before anything changes: it decides between deleting and storing,
    // and if the computer name cannot be read the call stops here with HostId untouched.
    uint32_t defaultId = 0;
    status = default_on(root.key(), &defaultId, error);
    if (status != HOSTID_OK)
        return status;
    Key key;
    LSTATUS err = key.create(root.key(), HOSTID_CONTROL_KEY, KEY_SET_VALUE);
    if (err == ERROR_SUCCESS) {
        if (id == defaultId) {
            // The default applies without the value; one already absent is
            // what was asked for.
            err = RegDeleteValueA(key.get(), "HostId");
            if (not_found(err))
                err = ERROR_SUCCESS;
        } else {
            DWORD value = id;
            err = RegSetValueExA(key.get(), "HostId", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                                 sizeof value);
        }
    }
    // Failing to open the control key ends here too, with the same status as a failed delete or
    // store.
    if (err != ERROR_SUCCESS) {
        *error = static_cast<uint32_t>(err);
        return HOSTID_VALUE_UPDATE_FAILED;
    }
    return HOSTID_OK;
}
