// The registry of a simulated machine: <machine>/registry.db.
//
// One tree of keys rooted at \REGISTRY (with MACHINE and USER below it), each
// key holding typed values. Key and value names are case-insensitive and keep
// the case they were created with; subkeys and values enumerate in creation
// order, which never changes while they exist. Every change is one SQLite
// transaction, so any number of threads and processes may use one registry at
// once and concurrent writers lose nothing.
//
// Names cross this interface as UTF-8; value data is stored byte for byte as
// the writer gave it (strings written by the kernel and Win32 halves are
// UTF-16LE, so exact UTF-16 bytes round-trip). The kernel half (nt/registry.h)
// and the Win32 half (qvwin/winreg.h) are thin translations of this API; the
// rest of the platform (simctl, simhost, event-log registration) calls it
// directly, mostly through the path helpers at the end of the class.
//
// Every function reports through Status and never throws.
#pragma once

#include "qv/regdefs.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::reg
{

enum class Status {
    ok,
    not_found,              // the key (or a key on its path) or the value does not exist
    path_not_found,         // an absolute path that does not lie under \REGISTRY
    no_more_items,          // enumeration index past the last entry
    invalid_name,           // empty path component, over-long or malformed name
    invalid_parameter,      // an argument the call cannot take (bad handle, oversized data)
    has_subkeys,            // a key with subkeys cannot be deleted
    key_deleted,            // the key this handle names has been deleted
    access_denied,          // the key is a root that cannot be deleted
    child_must_be_volatile, // a non-volatile key cannot live under a volatile one
    no_memory,
    no_machine, // no machine directory is bound, or it does not exist
    io_error,   // the database failed (busy beyond the time-out, disk full, corrupt)
};

// A short lower-case name ("not_found") for messages and tests.
const char *status_name(Status status);

// Where waits for another process's lock on a registry database are told: a
// line when a wait passes 1 s and one when it gives up after 15 s (the call
// then fails with io_error). The default writes "registry: <line>" to stderr;
// nullptr restores it. Returns the reporter it replaces.
using WaitReporter = void (*)(std::string_view line);
WaitReporter set_wait_reporter(WaitReporter reporter);

// FILETIME units: 100 ns intervals since 1601-01-01 UTC.
using Filetime = uint64_t;
Filetime filetime_now();

struct Value {
    std::string name; // as created
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

struct SubkeyEntry {
    std::string name; // as created
    std::string class_name;
    Filetime last_write = 0;
};

// What a key holds. Lengths of names and class names are given both in UTF-16
// code units (kernel and W functions) and in UTF-8 bytes (A functions);
// max_value_data_u8 counts string values as their UTF-8 conversion.
struct KeyInfo {
    std::string name; // the key's own name (last path component)
    std::string path; // full path from \REGISTRY, in stored case
    std::string class_name;
    Filetime last_write = 0;
    bool is_volatile = false;
    uint32_t subkeys = 0;
    uint32_t max_subkey_name_u16 = 0;
    uint32_t max_subkey_name_u8 = 0;
    uint32_t max_subkey_class_u16 = 0;
    uint32_t max_subkey_class_u8 = 0;
    uint32_t values = 0;
    uint32_t max_value_name_u16 = 0;
    uint32_t max_value_name_u8 = 0;
    uint32_t max_value_data = 0;
    uint32_t max_value_data_u8 = 0;
};

struct CreateOptions {
    bool volatile_key = false;   // removed by discard_volatile_keys() (machine boot)
    bool create_parents = false; // create missing keys along the path too (Win32 semantics)
    std::string_view class_name;
};

class Registry;

// An open key: the registry it lives in and the key's identity there. Cheap to
// copy; keeps its registry open. A key deleted elsewhere makes every later
// call on it fail with key_deleted (identities are never reused).
class Key
{
public:
    Key() = default;
    bool valid() const { return reg_ != nullptr; }
    Registry *registry() const { return reg_.get(); }
    const std::shared_ptr<Registry> &registry_ptr() const { return reg_; }
    int64_t id() const { return id_; }
    friend bool operator==(const Key &a, const Key &b) { return a.reg_ == b.reg_ && a.id_ == b.id_; }

private:
    friend class Registry;
    Key(std::shared_ptr<Registry> reg, int64_t id) : reg_(std::move(reg)), id_(id) {}
    std::shared_ptr<Registry> reg_;
    int64_t id_ = 0;
};

class Registry : public std::enable_shared_from_this<Registry>
{
public:
    // The registry of a machine directory, created with the standard keys on
    // first use. Within a process every caller of one directory shares one
    // connection; a database file that was removed or replaced (a new machine
    // in the same place) and a fork are noticed, and a fresh connection opened.
    static Status open(const std::string &machine_dir, std::shared_ptr<Registry> &out);
    // The registry of this process's machine (qv::machine_dir()).
    static Status local(std::shared_ptr<Registry> &out);

    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    const std::string &machine_dir() const;

    // \REGISTRY itself.
    Key root();

    // Opens an absolute path ("\Registry\Machine\Software"; the leading
    // backslash is required, case does not matter) or a path relative to
    // base ("Software\Oxa"; empty opens base again). A missing key anywhere on
    // the path is not_found.
    Status open_key(std::string_view absolute_path, Key &out);
    Status open_key(const Key &base, std::string_view relative_path, Key &out);

    // Opens the key, creating it when absent. Without create_parents every
    // key but the last must exist (not_found otherwise); *created tells which
    // happened. An existing key keeps its class and volatility.
    Status create_key(std::string_view absolute_path, const CreateOptions &options, Key &out,
                      bool *created = nullptr);
    Status create_key(const Key &base, std::string_view relative_path, const CreateOptions &options, Key &out,
                      bool *created = nullptr);

    // Deletes a key that has no subkeys (has_subkeys otherwise), with its values.
    Status delete_key(const Key &key);

    // Values. The empty name is the key's default value.
    Status set_value(const Key &key, std::string_view name, uint32_t type, std::span<const uint8_t> data);
    Status query_value(const Key &key, std::string_view name, Value &out);
    Status delete_value(const Key &key, std::string_view name);

    // The index-th subkey or value in enumeration order; no_more_items past the end.
    Status enum_key(const Key &key, uint32_t index, SubkeyEntry &out);
    Status enum_value(const Key &key, uint32_t index, Value &out);

    Status query_key(const Key &key, KeyInfo &out);

    // Makes every committed change durable in the database file.
    Status flush();

    // True when this process may read the database but not change it: the
    // file admits writing only to its owner (root, the machine's
    // administrator, for a machine simctl made), so SQLite opened it
    // read-only and every change would fail with io_error. Callers that hand
    // out write access refuse it up front instead.
    bool read_only();

    // Removes every volatile key (simhost calls this when the machine boots).
    Status discard_volatile_keys();

    // Runs fn inside one write transaction of this registry: other threads and
    // processes see all of its changes or none, and no other writer runs in
    // between (a read-modify-write done here cannot lose an update). Calls
    // nest. A Status other than ok from fn, or a failure, rolls back. Other
    // threads of this process wait for the registry meanwhile, so fn must not
    // wait for them.
    Status atomically(const std::function<Status()> &fn);

    // Path helpers for platform code: absolute paths, keys created with their
    // parents, strings as UTF-8 (stored as terminated UTF-16LE).
    Status create_key_path(std::string_view absolute_path);
    Status set_string(std::string_view absolute_path, std::string_view name, std::string_view utf8,
                      uint32_t type = REG_SZ);
    Status set_multi_string(std::string_view absolute_path, std::string_view name,
                            const std::vector<std::string> &utf8_strings);
    Status set_dword(std::string_view absolute_path, std::string_view name, uint32_t value);
    Status set_qword(std::string_view absolute_path, std::string_view name, uint64_t value);
    Status set_binary(std::string_view absolute_path, std::string_view name, std::span<const uint8_t> data);
    // Readers check the type: a REG_SZ or REG_EXPAND_SZ for strings, a 4-byte
    // REG_DWORD, an 8-byte REG_QWORD, a REG_MULTI_SZ; another type is
    // invalid_parameter.
    Status get_string(std::string_view absolute_path, std::string_view name, std::string &out);
    Status get_multi_string(std::string_view absolute_path, std::string_view name,
                            std::vector<std::string> &out);
    Status get_dword(std::string_view absolute_path, std::string_view name, uint32_t &out);
    Status get_qword(std::string_view absolute_path, std::string_view name, uint64_t &out);
    Status get_value(std::string_view absolute_path, std::string_view name, Value &out);
    Status delete_value(std::string_view absolute_path, std::string_view name);

    struct Impl;

private:
    explicit Registry(std::unique_ptr<Impl> impl);
    Status open_at(int64_t start, std::string_view path, bool absolute, Key &out);
    Status create_at(int64_t start, std::string_view path, bool absolute, const CreateOptions &options,
                     Key &out, bool *created);
    std::unique_ptr<Impl> impl_;
};

// Well-known roots.
inline constexpr std::string_view machine_root = "\\REGISTRY\\MACHINE";
inline constexpr std::string_view user_root = "\\REGISTRY\\USER";
// The security identifier under \REGISTRY\USER that holds the hive of the
// process's effective user (HKEY_CURRENT_USER); created on first use.
std::string current_user_sid();

} // namespace qv::reg
