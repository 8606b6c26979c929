// Keys and values over the SQLite tables of db.cpp.
//
// Every public call takes the registry's lock, makes sure the connection
// belongs to this process, and runs in one transaction: reads see one
// snapshot, writes hold the database's write lock from start to commit.
// Logical failures (not_found, has_subkeys ...) are detected before anything
// is written, so only database errors need a rollback.
#include "qv/registry.h"

#include "db.h"
#include "qv/machine.h"
#include "qv/regstring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <new>

namespace qv::reg
{

using detail::Db;
using detail::guarded;
using detail::Stmt;

namespace
{

// Implements the registry as rows of two tables, keys and vals, in which a Key is just its
// registry and a row id. Each operation on a Key therefore looks the row up again and answers
// key_deleted when it has gone. The methods check paths and names first, then take the lock, begin
// a transaction, let the Impl helpers do the SQL and leave through finish. The helpers rely on
// that lock and transaction being held. Because the mutex is recursive and transactions nest,
// atomically can run a callback that calls these same methods and have all their writes commit or
// roll back as one.
constexpr int64_t flag_volatile = 1;
// Makes delete_key answer access_denied. Keys made by Impl::create never carry it, as that stores
// either flag_volatile or 0.
constexpr int64_t flag_protected = 2;

// Values larger than this are refused: the registry holds settings, not files.
constexpr size_t max_value_data = 64u << 20;

// One row of keys as key_row reads it, copied out so that it stays usable after the statement is
// reset.
struct KeyRow {
    int64_t id = 0;
    int64_t parent = 0; // 0 for the root
    std::string name;
    std::string class_name;
    int64_t flags = 0;
    Filetime last_write = 0;
};

// Device and inode together identify the file itself, so a database recreated under the same path
// can be told from the one already open. The outputs are written only on success.
bool file_identity(const std::string &path, dev_t &dev, ino_t &ino)
{
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0)
        return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

// Checks one component after the path has been split, so a backslash cannot occur in it. The limit
// counts UTF-16 units, not bytes: a character outside the basic plane takes four bytes of UTF-8
// but counts as two.
Status check_key_component(std::string_view name)
{
    if (name.empty())
        return Status::invalid_name;
    std::u16string wide;
    if (!to_utf16_strict(name, wide) || wide.size() > QV_REG_MAX_KEY_NAME)
        return Status::invalid_name;
    for (char16_t c : wide)
        if (c == u'\0')
            return Status::invalid_name;
    return Status::ok;
}

// Unlike a key component, a value name may be empty.
Status check_value_name(std::string_view name)
{
    std::u16string wide;
    if (!to_utf16_strict(name, wide) || wide.size() > QV_REG_MAX_VALUE_NAME)
        return Status::invalid_name;
    for (char16_t c : wide)
        if (c == u'\0')
            return Status::invalid_name;
    return Status::ok;
}

// Splits a relative path at backslashes. A single trailing backslash is
// tolerated; a leading one or an empty component in the middle is not.
Status split_path(std::string_view path, std::vector<std::string_view> &out)
{
    // The components are views into the caller's path, which must outlive them. An empty path, or
    // a lone backslash, gives no components and so means the start key itself.
    out.clear();
    if (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    if (path.empty())
        return Status::ok;
    // Traced for "a\b": cut is 1, "a" is stored and path becomes "b"; then cut is npos, "b" is
    // stored and the loop ends. For "a\\b" the second round sees an empty component and returns
    // invalid_name.
    while (true) {
        size_t cut = path.find('\\');
        std::string_view comp = path.substr(0, cut);
        Status st = check_key_component(comp);
        if (st != Status::ok)
            return st;
        out.push_back(comp);
        if (cut == std::string_view::npos)
            break;
        path = path.substr(cut + 1);
    }
    return Status::ok;
}

// An absolute path: "\REGISTRY" followed by a relative path.
Status split_absolute(std::string_view path, std::vector<std::string_view> &out)
{
    if (path.empty() || path.front() != '\\')
        return Status::path_not_found;
    // Only the leading backslash is taken off here, so "\REGISTRY\a" splits into REGISTRY and a.
    Status st = split_path(path.substr(1), out);
    if (st != Status::ok)
        return st;
    if (out.empty() || fold_name(out.front()) != "REGISTRY")
        return Status::path_not_found;
    // The first component names the root, where the walk starts anyway, so "\REGISTRY" alone
    // leaves an empty list.
    out.erase(out.begin());
    return Status::ok;
}

// Ends the transaction level opened by the caller. A logical failure such as not_found still
// commits: inside atomically a rollback here would spoil the outer transaction although nothing
// went wrong in the database. The operation's own failure takes precedence over the result of
// ending.
Status finish(Db &db, Status st)
{
    bool db_failed = st == Status::io_error || st == Status::no_memory;
    Status end = db.end(!db_failed);
    return st == Status::ok ? end : st;
}

} // namespace

const char *status_name(Status status)
{
    switch (status) {
    case Status::ok:
        return "ok";
    case Status::not_found:
        return "not_found";
    case Status::path_not_found:
        return "path_not_found";
    case Status::no_more_items:
        return "no_more_items";
    case Status::invalid_name:
        return "invalid_name";
    case Status::invalid_parameter:
        return "invalid_parameter";
    case Status::has_subkeys:
        return "has_subkeys";
    case Status::key_deleted:
        return "key_deleted";
    case Status::access_denied:
        return "access_denied";
    case Status::child_must_be_volatile:
        return "child_must_be_volatile";
    case Status::no_memory:
        return "no_memory";
    case Status::no_machine:
        return "no_machine";
    case Status::io_error:
        return "io_error";
    }
    // Reached only by a number that matches no enumerator. Leaving out a default label lets the
    // compiler warn when a new status lacks a case.
    return "unknown";
}

Filetime filetime_now()
{
    // 1601-01-01 to 1970-01-01 in 100 ns units.
    constexpr uint64_t epoch_offset = 116444736000000000ULL;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // One tick is 100 ns and the remainder is dropped: 1234 ns gives 12 ticks. A full second adds
    // 10000000 to the result.
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return epoch_offset + static_cast<uint64_t>(ticks);
}

std::string current_user_sid()
{
    // Local accounts of the simulated machine: the administrator (effective
    // uid 0) has the well-known relative id 500, other users 1000 + uid.
    uid_t uid = ::geteuid();
    // For example uid 1000 becomes relative id 2000, and uid 0 becomes 500.
    uint64_t rid = uid == 0 ? 500 : 1000 + static_cast<uint64_t>(uid);
    return "S-1-5-21-0-0-0-" + std::to_string(rid);
}

// The state behind one open registry. The paths, pid, file identity and root_id are set while it
// is being opened and only read afterwards; db and enumCursor change with the calls and need the
// lock.
struct Registry::Impl {
    std::string dir;
    std::string path;
    std::recursive_mutex lock;
    Db db;
    // The last subkey an enumeration returned: the next index goes on from
    // its row instead of counting every row before it again, while no
    // connection changed the database meanwhile.
    struct EnumCursor {
        // No row has the parent -1, so a default cursor never matches a key and enum_key starts
        // with a plain count.
        int64_t parent = -1;
        uint32_t index = 0;
        int64_t id = 0;
        int64_t dataVersion = -1;
        int64_t changes = -1;
    } enumCursor;
    // The process that opened the connection. It is compared with getpid before the lock is
    // touched.
    pid_t pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t root_id = 0;

    // Called once by Registry::open, before other threads can reach this object, which is why it
    // takes no lock.
    Status connect()
    {
        Status st = db.open(path);
        if (st != Status::ok)
            return st;
        pid = ::getpid();
        if (!file_identity(path, dev, ino))
            return Status::io_error;
        // The root is the row without a parent. Its id is remembered here so that absolute paths
        // need no lookup for it.
        Stmt q = db.prepare("SELECT id FROM keys WHERE parent IS NULL");
        if (q.step() != SQLITE_ROW)
            return Status::io_error;
        root_id = q.int64(0);
        return Status::ok;
    }

    Status key_row(int64_t id, KeyRow &row)
    {
        Stmt q = db.prepare("SELECT parent, name, class, flags, last_write FROM keys WHERE id=?1");
        q.bind(1, id);
        int rc = q.step();
        // The id came from a handle or a parent link, so a missing row means that the key existed
        // and was deleted, which is a different answer from not_found.
        if (rc == SQLITE_DONE)
            return Status::key_deleted;
        if (rc != SQLITE_ROW)
            return Status::io_error;
        row.id = id;
        // The root's NULL parent reads as 0. path_of stops at that value, and delete_key uses it
        // to see that there is no parent to touch.
        row.parent = q.int64(0);
        row.name = q.text(1);
        row.class_name = q.text(2);
        row.flags = q.int64(3);
        row.last_write = static_cast<Filetime>(q.int64(4));
        return Status::ok;
    }

    // Run in the same transaction as the work that follows, so the key cannot vanish in between.
    Status key_exists(int64_t id)
    {
        Stmt q = db.prepare("SELECT 1 FROM keys WHERE id=?1");
        q.bind(1, id);
        int rc = q.step();
        if (rc == SQLITE_ROW)
            return Status::ok;
        return rc == SQLITE_DONE ? Status::key_deleted : Status::io_error;
    }

    // Finds a direct subkey by its folded name. The outputs are written only when a row is found:
    // create depends on flags keeping the parent's value after not_found, and walk passes its id
    // as both parent and output.
    Status child(int64_t parent, std::string_view name, int64_t &id, int64_t *flags = nullptr)
    {
        Stmt q = db.prepare("SELECT id, flags FROM keys WHERE parent=?1 AND fold=?2");
        q.bind(1, parent).bind(2, fold_name(name));
        int rc = q.step();
        if (rc == SQLITE_DONE)
            return Status::not_found;
        if (rc != SQLITE_ROW)
            return Status::io_error;
        id = q.int64(0);
        if (flags)
            *flags = q.int64(1);
        return Status::ok;
    }

    // Stamps a key as changed. Callers use it for a value written or deleted in the key and for a
    // subkey added or removed.
    Status touch(int64_t id)
    {
        Stmt u = db.prepare("UPDATE keys SET last_write=?2 WHERE id=?1");
        u.bind(1, id).bind(2, static_cast<int64_t>(filetime_now()));
        return u.run();
    }

    // Goes down one component at a time. No components yields start unchanged, so the caller must
    // already know that start exists.
    Status walk(int64_t start, const std::vector<std::string_view> &comps, int64_t &id)
    {
        id = start;
        for (auto comp : comps) {
            Status st = child(id, comp, id);
            if (st != Status::ok)
                return st;
        }
        return Status::ok;
    }

    // Walks down as far as the keys exist and inserts the rest. With A present and the path A\B\C,
    // it enters A, inserts B under A, then C under B. All logical refusals come at the first
    // missing component, before any insert, so they leave nothing half written.
    Status create(int64_t start, const std::vector<std::string_view> &comps, const CreateOptions &options,
                  int64_t &id, bool &created)
    {
        created = false;
        id = start;
        KeyRow row;
        Status st = key_row(start, row);
        if (st != Status::ok)
            return st;
        int64_t flags = row.flags;
        for (size_t i = 0; i < comps.size(); ++i) {
            int64_t next = 0;
            // When the component is missing, flags still describes the key at id, its would-be
            // parent, which is what the volatile test below needs.
            st = child(id, comps[i], next, &flags);
            if (st == Status::ok) {
                id = next;
                continue;
            }
            if (st != Status::not_found)
                return st;
            bool last = i + 1 == comps.size();
            if (!last && !options.create_parents)
                return Status::not_found;
            // Keeps stable keys out from under volatile ones. discard_volatile_keys depends on
            // this, since it deletes the volatile rows without looking for children.
            if ((flags & flag_volatile) && !options.volatile_key)
                return Status::child_must_be_volatile;
            Filetime now = filetime_now();
            Stmt ins = db.prepare("INSERT INTO keys(parent, name, fold, class, flags, last_write) "
                                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
            ins.bind(1, id).bind(2, comps[i]).bind(3, fold_name(comps[i]));
            // Parents created along the way get an empty class; the requested class belongs to the
            // last component only.
            ins.bind(4, last ? options.class_name : std::string_view());
            ins.bind(5, options.volatile_key ? flag_volatile : 0).bind(6, static_cast<int64_t>(now));
            if (ins.run() != Status::ok)
                return Status::io_error;
            // The parent gained a subkey, so its time changes. This has to happen before id moves
            // on to the new key.
            if (touch(id) != Status::ok)
                return Status::io_error;
            // Still the id of the insert above, because the UPDATE made by touch does not alter
            // the last inserted row id.
            id = sqlite3_last_insert_rowid(db.handle());
            flags = options.volatile_key ? flag_volatile : 0;
            // Stays false when every component already existed; in that case the class and
            // volatility asked for are not applied to the existing key.
            created = true;
        }
        return Status::ok;
    }

    // Follows the parent links up to the root, one query per level. The names arrive leaf first,
    // so C, B, A is written out in reverse as \A\B\C.
    Status path_of(int64_t id, std::string &out)
    {
        std::vector<std::string> names;
        while (id != 0) {
            KeyRow row;
            Status st = key_row(id, row);
            if (st != Status::ok)
                return st;
            names.push_back(std::move(row.name));
            id = row.parent;
        }
        out.clear();
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            out += '\\';
            out += *it;
        }
        return Status::ok;
    }
};

Registry::Registry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Registry::~Registry()
{
    // A connection inherited through fork is left alone (see Db::abandon).
    if (impl_ && impl_->pid != ::getpid())
        impl_->db.abandon();
}

// Shares one Registry, and so one connection, per directory string within the process. The cache
// holds its own reference, so a connection stays open even when the callers have let go of theirs.
Status Registry::open(const std::string &machine_dir, std::shared_ptr<Registry> &out)
{
    return guarded([&]() -> Status {
        if (machine_dir.empty())
            return Status::no_machine;
        struct stat st {
        };
        // The directory must already exist; only the database file inside it may be created.
        if (::stat(machine_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Status::no_machine;
        std::string path = machine_dir + "/registry.db";

        static std::mutex cache_lock;
        static std::map<std::string, std::shared_ptr<Registry>> cache;
        // Held until the new entry is stored, so two threads asking for the same directory cannot
        // both open a connection.
        std::lock_guard<std::mutex> hold(cache_lock);
        auto it = cache.find(machine_dir);
        if (it != cache.end()) {
            Impl &impl = *it->second->impl_;
            if (impl.pid != ::getpid())
                return Status::io_error; // see QV_REG_ENTER
            dev_t dev;
            ino_t ino;
            // A file that is missing or has another identity fails this test, and a new connection
            // is made below. Callers still holding the old Registry keep it alive on the old file.
            if (file_identity(path, dev, ino) && dev == impl.dev && ino == impl.ino) {
                out = it->second;
                return Status::ok;
            }
            cache.erase(it); // the machine was recreated: its file is another one now
        }
        auto impl = std::make_unique<Impl>();
        impl->dir = machine_dir;
        impl->path = path;
        Status s = impl->connect();
        if (s != Status::ok)
            return s;
        std::shared_ptr<Registry> reg(new Registry(std::move(impl)));
        // Stored only after connect succeeded, so a failed open leaves no entry and the next call
        // tries again.
        cache.emplace(machine_dir, reg);
        out = std::move(reg);
        return Status::ok;
    });
}

Status Registry::local(std::shared_ptr<Registry> &out)
{
    return open(qv::machine_dir(), out);
}

const std::string &Registry::machine_dir() const
{
    return impl_->dir;
}

Key Registry::root()
{
    return Key(shared_from_this(), impl_->root_id);
}

// A connection is only good in the process that opened it. A forked child
// that did not exec inherits SQLite's view of the parent's file locks (and
// maybe a lock some other thread held), so even a fresh connection of its own
// to the same file could corrupt it: the child gets io_error instead, checked
// before any lock is touched, and never closes the parent's connection.
#define QV_REG_ENTER()                                                                                       \
    if (impl_->pid != ::getpid())                                                                            \
        return Status::io_error;                                                                             \
    std::lock_guard<std::recursive_mutex> hold(impl_->lock)

Status Registry::open_key(std::string_view absolute_path, Key &out)
{
    // The 0 is a placeholder: open_at replaces it with root_id once the process check has passed.
    return open_at(0, absolute_path, true, out);
}

Status Registry::open_key(const Key &base, std::string_view relative_path, Key &out)
{
    // Row ids mean something only within one database; an id from another registry could hit an
    // unrelated key.
    if (base.registry() != this)
        return Status::invalid_parameter;
    return open_at(base.id(), relative_path, false, out);
}

Status Registry::open_at(int64_t start, std::string_view path, bool absolute, Key &out)
{
    return guarded([&]() -> Status {
        std::vector<std::string_view> comps;
        // Parsed before the lock is taken, so a malformed path costs no database work.
        Status st = absolute ? split_absolute(path, comps) : split_path(path, comps);
        if (st != Status::ok)
            return st;
        QV_REG_ENTER();
        if (absolute)
            start = impl_->root_id;
        Db &db = impl_->db;
        if (Status b = db.begin(false); b != Status::ok)
            return b;
        // Needed for an empty path above all: walk would then return start without a query, even
        // if that key had been deleted.
        st = impl_->key_exists(start);
        int64_t id = 0;
        if (st == Status::ok)
            st = impl_->walk(start, comps, id);
        if (st == Status::ok)
            out = Key(shared_from_this(), id);
        return finish(db, st);
    });
}

Status Registry::create_key(std::string_view absolute_path, const CreateOptions &options, Key &out,
                            bool *created)
{
    return create_at(0, absolute_path, true, options, out, created);
}

Status Registry::create_key(const Key &base, std::string_view relative_path, const CreateOptions &options,
                            Key &out, bool *created)
{
    if (base.registry() != this)
        return Status::invalid_parameter;
    return create_at(base.id(), relative_path, false, options, out, created);
}

Status Registry::create_at(int64_t start, std::string_view path, bool absolute, const CreateOptions &options,
                           Key &out, bool *created)
{
    return guarded([&]() -> Status {
        std::vector<std::string_view> comps;
        Status st = absolute ? split_absolute(path, comps) : split_path(path, comps);
        if (st != Status::ok)
            return st;
        // The class is checked before the transaction starts, against the length limit for value
        // names. An empty class is accepted as it is.
        if (!options.class_name.empty()) {
            std::u16string wide;
            if (!to_utf16_strict(options.class_name, wide) || wide.size() > QV_REG_MAX_VALUE_NAME)
                return Status::invalid_name;
        }
        QV_REG_ENTER();
        if (absolute)
            start = impl_->root_id;
        Db &db = impl_->db;
        if (Status b = db.begin(true); b != Status::ok)
            return b;
        int64_t id = 0;
        bool made = false;
        st = impl_->create(start, comps, options, id, made);
        if (st == Status::ok) {
            // Filled in before finish ends the transaction, so out and created mean something only
            // when the returned status is ok.
            out = Key(shared_from_this(), id);
            if (created)
                *created = made;
        }
        return finish(db, st);
    });
}

// Removes a single key with its values, never a tree. Each step runs only while st is ok, and the
// protection and subkey tests come before the first DELETE.
Status Registry::delete_key(const Key &key)
{
    return guarded([&]() -> Status {
        if (key.registry() != this)
            return Status::invalid_parameter;
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(true); b != Status::ok)
            return b;
        KeyRow row;
        // Read in full because the parent's id is needed for touch after the row itself is gone.
        Status st = impl_->key_row(key.id(), row);
        if (st == Status::ok && (row.flags & flag_protected))
            st = Status::access_denied;
        if (st == Status::ok) {
            // One child is enough to refuse, so LIMIT 1 spares reading the others.
            Stmt q = db.prepare("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
            q.bind(1, key.id());
            int rc = q.step();
            st = rc == SQLITE_ROW ? Status::has_subkeys : rc == SQLITE_DONE ? Status::ok : Status::io_error;
        }
        if (st == Status::ok) {
            // The values go first, while the key row they refer to still exists.
            Stmt dv = db.prepare("DELETE FROM vals WHERE key=?1");
            st = dv.bind(1, key.id()).run();
        }
        if (st == Status::ok) {
            Stmt dk = db.prepare("DELETE FROM keys WHERE id=?1");
            st = dk.bind(1, key.id()).run();
        }
        if (st == Status::ok && row.parent != 0)
            st = impl_->touch(row.parent);
        return finish(db, st);
    });
}

Status Registry::set_value(const Key &key, std::string_view name, uint32_t type,
                           std::span<const uint8_t> data)
{
    return guarded([&]() -> Status {
        // Data of exactly 67108864 bytes (64 MiB) is still accepted. The type is stored as given,
        // without comparing it with the length of the data.
        if (key.registry() != this || data.size() > max_value_data)
            return Status::invalid_parameter;
        Status st = check_value_name(name);
        if (st != Status::ok)
            return st;
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(true); b != Status::ok)
            return b;
        st = impl_->key_exists(key.id());
        if (st == Status::ok) {
            // An existing value keeps its name's case and its place in the order.
            Stmt up =
                db.prepare("INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                           "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
            up.bind(1, key.id()).bind(2, name).bind(3, fold_name(name)).bind(4, static_cast<int64_t>(type));
            up.bind_blob(5, data);
            st = up.run();
        }
        // Also runs when the value was overwritten with identical data, so the key's time changes
        // on every successful write.
        if (st == Status::ok)
            st = impl_->touch(key.id());
        return finish(db, st);
    });
}

Status Registry::query_value(const Key &key, std::string_view name, Value &out)
{
    return guarded([&]() -> Status {
        if (key.registry() != this)
            return Status::invalid_parameter;
        Status st = check_value_name(name);
        if (st != Status::ok)
            return st;
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(false); b != Status::ok)
            return b;
        st = impl_->key_exists(key.id());
        if (st == Status::ok) {
            Stmt q = db.prepare("SELECT name, type, data FROM vals WHERE key=?1 AND fold=?2");
            q.bind(1, key.id()).bind(2, fold_name(name));
            int rc = q.step();
            if (rc == SQLITE_ROW) {
                // The stored spelling is returned, which can differ in case from the name asked
                // for.
                out.name = q.text(0);
                out.type = static_cast<uint32_t>(q.int64(1));
                auto blob = q.blob(2);
                // The span points into memory SQLite owns until the statement is stepped or reset,
                // so the bytes are copied while q is alive.
                out.data.assign(blob.begin(), blob.end());
            } else {
                st = rc == SQLITE_DONE ? Status::not_found : Status::io_error;
            }
        }
        return finish(db, st);
    });
}

Status Registry::delete_value(const Key &key, std::string_view name)
{
    return guarded([&]() -> Status {
        if (key.registry() != this)
            return Status::invalid_parameter;
        Status st = check_value_name(name);
        if (st != Status::ok)
            return st;
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(true); b != Status::ok)
            return b;
        st = impl_->key_exists(key.id());
        if (st == Status::ok) {
            Stmt d = db.prepare("DELETE FROM vals WHERE key=?1 AND fold=?2");
            d.bind(1, key.id()).bind(2, fold_name(name));
            st = d.run();
            // The DELETE succeeds even if it matched nothing, so the row count decides. It must be
            // read before touch, whose UPDATE would replace it.
            if (st == Status::ok && sqlite3_changes(db.handle()) == 0)
                st = Status::not_found;
        }
        if (st == Status::ok)
            st = impl_->touch(key.id());
        return finish(db, st);
    });
}

// Returns the subkey at a position in row id order. Reading 0, 1, 2 and so on takes the cursor
// route, while any other order falls back to counting rows with OFFSET; both routes give the same
// order.
Status Registry::enum_key(const Key &key, uint32_t index, SubkeyEntry &out)
{
    return guarded([&]() -> Status {
        if (key.registry() != this)
            return Status::invalid_parameter;
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(false); b != Status::ok)
            return b;
        Status st = impl_->key_exists(key.id());
        if (st == Status::ok) {
            // data_version changes when another connection commits, and total_changes64 counts the
            // changes made through this one. Both are compared, because neither sees the other's
            // writes.
            Stmt version = db.prepare("PRAGMA data_version");
            int64_t dataVersion = version.step() == SQLITE_ROW ? version.int64(0) : -2;
            int64_t changes = sqlite3_total_changes64(db.handle());
            Impl::EnumCursor &cursor = impl_->enumCursor;
            // If index 0 returned row 7, a request for index 1 asks for the first id above 7.
            // Asking for index 0 again, or for index 5, does not match and is counted from the
            // start.
            const bool next = cursor.parent == key.id() && index == cursor.index + 1 &&
                              cursor.dataVersion == dataVersion && cursor.changes == changes;
            Stmt q =
                next ? db.prepare("SELECT name, class, last_write, id FROM keys WHERE parent=?1 AND id>?2 "
                                  "ORDER BY id LIMIT 1")
                     : db.prepare("SELECT name, class, last_write, id FROM keys WHERE parent=?1 "
                                  "ORDER BY id LIMIT 1 OFFSET ?2");
            // The second parameter is a row id in the first query but a number of rows to skip in
            // the second.
            q.bind(1, key.id()).bind(2, next ? cursor.id : static_cast<int64_t>(index));
            int rc = q.step();
            if (rc == SQLITE_ROW) {
                out.name = q.text(0);
                out.class_name = q.text(1);
                out.last_write = static_cast<Filetime>(q.int64(2));
                cursor = {key.id(), index, q.int64(3), dataVersion, changes};
            } else {
                // Past the end or after an error there is no row to continue from, so the next
                // call counts again.
                cursor = {};
                st = rc == SQLITE_DONE ? Status::no_more_items : Status::io_error;
            }
        }
        return finish(db, st);
    });
}

// Positions follow the vals row ids, which set_value keeps when it overwrites. There is no cursor
// here: each call skips index rows again.
Status Registry::enum_value(const Key &key, uint32_t index, Value &out)
{
    return guarded([&]() -> Status {
        if (key.registry() != this)
            return Status::invalid_parameter;
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(false); b != Status::ok)
            return b;
        Status st = impl_->key_exists(key.id());
        if (st == Status::ok) {
            Stmt q =
                db.prepare("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
            q.bind(1, key.id()).bind(2, static_cast<int64_t>(index));
            int rc = q.step();
            if (rc == SQLITE_ROW) {
                out.name = q.text(0);
                out.type = static_cast<uint32_t>(q.int64(1));
                auto blob = q.blob(2);
                out.data.assign(blob.begin(), blob.end());
            } else {
                st = rc == SQLITE_DONE ? Status::no_more_items : Status::io_error;
            }
        }
        return finish(db, st);
    });
}

Status Registry::query_key(const Key &key, KeyInfo &out)
{
    return guarded([&]() -> Status {
        if (key.registry() != this)
            return Status::invalid_parameter;
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(false); b != Status::ok)
            return b;
        // Gathered in a local and moved to out at the end, so a query that fails halfway leaves
        // out untouched.
        KeyInfo info;
        KeyRow row;
        Status st = impl_->key_row(key.id(), row);
        if (st == Status::ok)
            st = impl_->path_of(key.id(), info.path);
        if (st == Status::ok) {
            info.name = row.name;
            info.class_name = row.class_name;
            info.last_write = row.last_write;
            info.is_volatile = (row.flags & flag_volatile) != 0;
            Stmt q = db.prepare("SELECT name, class FROM keys WHERE parent=?1");
            q.bind(1, key.id());
            int rc;
            while ((rc = q.step()) == SQLITE_ROW) {
                std::string name = q.text(0), cls = q.text(1);
                ++info.subkeys;
                // Names are measured both in UTF-16 units and in UTF-8 bytes, as the longest by
                // one measure need not be the longest by the other: "é" is one unit but two bytes.
                info.max_subkey_name_u16 =
                    std::max(info.max_subkey_name_u16, static_cast<uint32_t>(utf16_length(name)));
                info.max_subkey_name_u8 =
                    std::max(info.max_subkey_name_u8, static_cast<uint32_t>(name.size()));
                info.max_subkey_class_u16 =
                    std::max(info.max_subkey_class_u16, static_cast<uint32_t>(utf16_length(cls)));
                info.max_subkey_class_u8 =
                    std::max(info.max_subkey_class_u8, static_cast<uint32_t>(cls.size()));
            }
            // The loop also stops on an error; without this test a partial count would pass for a
            // complete one.
            if (rc != SQLITE_DONE)
                st = Status::io_error;
        }
        if (st == Status::ok) {
            Stmt q = db.prepare("SELECT name, type, data FROM vals WHERE key=?1");
            q.bind(1, key.id());
            int rc;
            while ((rc = q.step()) == SQLITE_ROW) {
                std::string name = q.text(0);
                auto type = static_cast<uint32_t>(q.int64(1));
                auto data = q.blob(2);
                ++info.values;
                info.max_value_name_u16 =
                    std::max(info.max_value_name_u16, static_cast<uint32_t>(utf16_length(name)));
                info.max_value_name_u8 = std::max(info.max_value_name_u8, static_cast<uint32_t>(name.size()));
                // Fits in 32 bits because set_value caps the data at 64 MiB.
                info.max_value_data = std::max(info.max_value_data, static_cast<uint32_t>(data.size()));
                // Text is measured as it would be in UTF-8, other data by its raw size: the
                // letters "ab" are four bytes in the table but two here.
                uint32_t narrow = is_string_type(type)
                                      ? static_cast<uint32_t>(utf8_length(data_as_utf16(data)))
                                      : static_cast<uint32_t>(data.size());
                info.max_value_data_u8 = std::max(info.max_value_data_u8, narrow);
            }
            if (rc != SQLITE_DONE)
                st = Status::io_error;
        }
        if (st == Status::ok)
            out = std::move(info);
        return finish(db, st);
    });
}

bool Registry::read_only()
{
    // A forked child's inherited connection is not its own to write through.
    if (impl_->pid != ::getpid())
        return true;
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    return impl_->db.read_only();
}

Status Registry::flush()
{
    return guarded([&]() -> Status {
        QV_REG_ENTER();
        Db &db = impl_->db;
        // Other threads are kept out by the lock, so a depth above 0 means that this thread is
        // calling from inside atomically.
        if (db.depth() > 0)
            return Status::ok; // the enclosing transaction commits later
        // A checkpoint syncs the log, copies it into the database file and
        // syncs that. Readers in other processes may keep part of the log in
        // use; what was synced is durable all the same.
        int log = 0, done = 0;
        int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_FULL, &log, &done);
        // The low byte is the primary result code, so the extended forms of SQLITE_BUSY are
        // accepted too: 261 & 0xFF is 5, SQLITE_BUSY itself.
        return rc == SQLITE_OK || (rc & 0xFF) == SQLITE_BUSY ? Status::ok : Status::io_error;
    });
}

Status Registry::discard_volatile_keys()
{
    return guarded([&]() -> Status {
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(true); b != Status::ok)
            return b;
        // Non-volatile keys never live under volatile ones, so removing every
        // volatile key leaves no orphan behind.
        Stmt dv = db.prepare("DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE flags & 1)");
        Status st = dv.run();
        if (st == Status::ok) {
            // The 1 in both statements is flag_volatile written out, and must change along with
            // it. The keys go last because the first DELETE finds its values through them.
            Stmt dk = db.prepare("DELETE FROM keys WHERE flags & 1");
            st = dk.run();
        }
        return finish(db, st);
    });
}

// Runs fn with the lock and the write transaction held, so other threads using this registry wait
// until it returns. Calls made by fn on the same registry take the recursive lock again and only
// nest.
Status Registry::atomically(const std::function<Status()> &fn)
{
    return guarded([&]() -> Status {
        QV_REG_ENTER();
        Db &db = impl_->db;
        if (Status b = db.begin(true); b != Status::ok)
            return b;
        // An exception from fn is turned into a status here; if it escaped, end would be skipped
        // and the transaction level left open.
        Status st = guarded(fn);
        // Stricter than finish: any status other than ok rolls back, logical failures included,
        // since fn may already have written something before it failed.
        Status end = db.end(st == Status::ok);
        return st == Status::ok ? end : st;
    });
}

} // namespace qv::reg
