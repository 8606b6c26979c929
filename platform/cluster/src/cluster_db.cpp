/*
 * Keeps a cluster's nodes, groups, resource types, resources, dependencies, quorum resource and
 * settings in one SQLite database inside the cluster directory. Both factory functions go through
 * open_file, which opens the connection, applies the schema and, for a new cluster, adds its first
 * rows. The methods then share that connection and hand SQL with bound arguments to run, whose row
 * callback fills the result structures. Lookups leave their out parameter alone when nothing
 * matches, and updates and removals by key succeed only if exactly one row changed.
 */
#include "qv/cluster/cluster_db.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <variant>

namespace qv::cluster
{

namespace
{

namespace fs = std::filesystem;

using Arg = std::variant<int64_t, std::string>;

// Runs one statement with its arguments; `row` sees every result row. False
// when the statement fails (a constraint, a busy database past the time-out).
bool run(sqlite3 *db, const char *sql, std::initializer_list<Arg> args,
         const std::function<void(sqlite3_stmt *)> &row = {}, std::string *error = nullptr)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        if (error)
            *error = sqlite3_errmsg(db);
        return false;
    }
    // SQLite numbers statement parameters from 1, so the first argument fills the first question
    // mark.
    int i = 1;
    for (const Arg &a : args) {
        if (const int64_t *n = std::get_if<int64_t>(&a))
            sqlite3_bind_int64(stmt, i++, *n);
        else {
            const std::string &s = std::get<std::string>(a);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding doesn't
            // depend on how long the argument lives.
            sqlite3_bind_text(stmt, i++, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (row)
            row(stmt);
    // The message is read before the statement is finalized, while the failed step is still the
    // latest call on the connection.
    if (rc != SQLITE_DONE && error)
        *error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
}

// The column's memory belongs to the statement and lasts only until the next step or finalize, so
// it is copied into a string. A NULL column becomes an empty string.
std::string text(sqlite3_stmt *s, int i)
{
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// Every statement has IF NOT EXISTS because the schema runs on each open, not only on creation.
// NOCASE columns treat names that differ only in ASCII case as equal, in keys as well as in
// comparisons. The CHECK on quorum limits that table to one row. The value column of meta has no
// type, so it can hold both the last node number and the fabric text. No foreign keys link the
// tables, so related rows must be removed explicitly.
constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS nodes(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    machine TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS groups(name TEXT PRIMARY KEY COLLATE NOCASE, owner INTEGER NOT NULL DEFAULT 0,
    state INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS types(name TEXT PRIMARY KEY COLLATE NOCASE, display TEXT NOT NULL,
    library TEXT NOT NULL, looks_alive INTEGER NOT NULL, is_alive INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS resources(name TEXT PRIMARY KEY COLLATE NOCASE,
    grp TEXT NOT NULL COLLATE NOCASE, type TEXT NOT NULL COLLATE NOCASE,
    separate INTEGER NOT NULL DEFAULT 0, state INTEGER NOT NULL DEFAULT 3);
CREATE TABLE IF NOT EXISTS dependencies(resource TEXT NOT NULL COLLATE NOCASE,
    provider TEXT NOT NULL COLLATE NOCASE, PRIMARY KEY(resource, provider));
CREATE TABLE IF NOT EXISTS quorum(one INTEGER PRIMARY KEY CHECK(one = 1), resource TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY COLLATE NOCASE, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value NOT NULL);
)";

std::vector<std::string> names(sqlite3 *db, const char *sql, const std::string &arg)
{
    std::vector<std::string> out;
    run(db, sql, {arg}, [&](sqlite3_stmt *s) { out.push_back(text(s, 0)); });
    return out;
}

// The row of `rows` with that name (compared without regard to case).
template <typename Row> bool find_named(std::vector<Row> rows, const std::string &name, Row &out)
{
    // The rows were passed by value, so the match can be moved out. sqlite3_stricmp folds ASCII
    // letters only, which agrees with the NOCASE columns.
    for (Row &r : rows)
        if (sqlite3_stricmp(r.name.c_str(), name.c_str()) == 0) {
            out = std::move(r);
            return true;
        }
    return false;
}

} // namespace

// Creating demands that the database file is absent and opening demands that it exists, so neither
// can stand in for the other. On failure the result is null.
std::unique_ptr<ClusterDb> ClusterDb::open_file(const std::string &dir, bool create, std::string &error)
{
    std::error_code ec;
    std::string path = dir + "/" + kClusterDbFile;
    bool exists = fs::exists(path, ec);
    if (create && exists) {
        error = dir + " already holds a cluster";
        return nullptr;
    }
    if (!create && !exists) {
        error = dir + " is not a cluster (simctl cluster create makes one)";
        return nullptr;
    }
    // SQLite creates the file but not its directories; making the run subdirectory also makes the
    // cluster directory above it.
    if (create)
        fs::create_directories(fs::path(dir) / "run", ec);
    sqlite3 *db = nullptr;
    // FULLMUTEX serializes use of this connection between threads. CREATE is left out for a plain
    // open, so that path can't leave a new empty database behind.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails; it carries the message and must
        // still be closed. It is null only when memory ran out, and closing null does nothing.
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // Set before the first statement, so that a lock held by another process is waited for, up to
    // 5 seconds, instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // From here the object owns the connection, so the early returns below close it through the
    // destructor.
    std::unique_ptr<ClusterDb> out(new ClusterDb(dir, db));
    if (!run(
            db, "PRAGMA journal_mode=WAL", {}, [](sqlite3_stmt *) {}, &error) ||
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot set up " + path + ": " + sqlite3_errmsg(db);
        return nullptr;
    }
    // Only a new cluster gets these rows; a later open must not add the disk type again, since its
    // name is a primary key. The two numbers are the looks-alive and is-alive intervals, 5 and 60
    // seconds in milliseconds.
    if (create) {
        TypeRow disk{kDiskType, kDiskType, "clusdisk.dll", 5000, 60000};
        if (!out->add_type(disk, error) ||
            !out->set_setting(kPendingTimeoutSetting, kDefaultPendingTimeoutMs))
            return nullptr;
    }
    return out;
}

std::unique_ptr<ClusterDb> ClusterDb::create(const std::string &dir, std::string &error)
{
    return open_file(dir, true, error);
}

std::unique_ptr<ClusterDb> ClusterDb::open(const std::string &dir, std::string &error)
{
    return open_file(dir, false, error);
}

ClusterDb::~ClusterDb()
{
    sqlite3_close(db_);
}

// Takes the next number from the last_node counter in meta, not from the highest id in nodes. With
// last_node at 3 the new node gets 4; if node 4 is then removed, the next one gets 5. BEGIN
// IMMEDIATE takes the write lock before the counter is read, so two processes can't both read 3.
bool ClusterDb::add_node(const std::string &name, const std::string &machine, uint32_t &id,
                         std::string &error)
{
    // Ids are never reused: an evicted node's id stays given.
    bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Stays 0 when the counter row doesn't exist yet, which gives the first node id 1.
    int64_t last = 0;
    ok = ok && run(db_, "SELECT value FROM meta WHERE key = 'last_node'", {},
                   [&](sqlite3_stmt *s) { last = sqlite3_column_int64(s, 0); });
    // A name or machine already in the table breaks a UNIQUE rule; the rollback then leaves the
    // counter as it was and no number is used up.
    ok = ok && run(db_, "INSERT INTO nodes(id, name, machine) VALUES(?, ?, ?)", {last + 1, name, machine}, {},
                   &error);
    ok = ok && run(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('last_node', ?)", {last + 1});
    sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (ok)
        id = static_cast<uint32_t>(last + 1);
    return ok;
}

bool ClusterDb::remove_node(uint32_t id)
{
    // A DELETE that matches nothing still succeeds in SQLite, so the change count is what tells a
    // removed node from an unknown id.
    return run(db_, "DELETE FROM nodes WHERE id = ?", {int64_t{id}}) && sqlite3_changes(db_) == 1;
}

std::vector<NodeRow> ClusterDb::nodes()
{
    std::vector<NodeRow> out;
    run(db_, "SELECT id, name, machine FROM nodes ORDER BY id", {}, [&](sqlite3_stmt *s) {
        out.push_back({static_cast<uint32_t>(sqlite3_column_int64(s, 0)), text(s, 1), text(s, 2)});
    });
    return out;
}

bool ClusterDb::find_node(const std::string &nameOrId, NodeRow &out)
{
    // Nodes come in id order and the first match wins, whether by id or by name. Ids are compared
    // as text, so "3" finds node 3 but "03" doesn't.
    for (NodeRow &n : nodes())
        if (std::to_string(n.id) == nameOrId || sqlite3_stricmp(n.name.c_str(), nameOrId.c_str()) == 0) {
            out = n;
            return true;
        }
    return false;
}

std::vector<GroupRow> ClusterDb::groups()
{
    std::vector<GroupRow> out;
    // Ordering by rowid lists groups in the order they were added.
    run(db_, "SELECT name, owner, state FROM groups ORDER BY rowid", {}, [&](sqlite3_stmt *s) {
        out.push_back({text(s, 0), static_cast<uint32_t>(sqlite3_column_int64(s, 1)),
                       static_cast<int32_t>(sqlite3_column_int64(s, 2))});
    });
    return out;
}

bool ClusterDb::find_group(const std::string &name, GroupRow &out)
{
    return find_named(groups(), name, out);
}

bool ClusterDb::add_group(const GroupRow &row, std::string &error)
{
    return run(db_, "INSERT INTO groups(name, owner, state) VALUES(?, ?, ?)",
               {row.name, int64_t{row.owner}, int64_t{row.state}}, {}, &error);
}

// The name only selects the row and keeps its stored spelling; owner and state change together in
// one statement.
bool ClusterDb::set_group(const GroupRow &row)
{
    return run(db_, "UPDATE groups SET owner = ?, state = ? WHERE name = ?",
               {int64_t{row.owner}, int64_t{row.state}, row.name}) &&
           sqlite3_changes(db_) == 1;
}

bool ClusterDb::remove_group(const std::string &name)
{
    return run(db_, "DELETE FROM groups WHERE name = ?", {name}) && sqlite3_changes(db_) == 1;
}

std::vector<ResourceRow> ClusterDb::resources(const std::string &group)
{
    std::vector<ResourceRow> out;
    auto add = [&](sqlite3_stmt *s) {
        out.push_back({text(s, 0), text(s, 1), text(s, 2), sqlite3_column_int64(s, 3) != 0,
                       static_cast<int32_t>(sqlite3_column_int64(s, 4))});
    };
    // An empty group name means the resources of every group.
    if (group.empty())
        run(db_, "SELECT name, grp, type, separate, state FROM resources ORDER BY rowid", {}, add);
    else
        run(db_, "SELECT name, grp, type, separate, state FROM resources WHERE grp = ? ORDER BY rowid",
            {group}, add);
    return out;
}

bool ClusterDb::find_resource(const std::string &name, ResourceRow &out)
{
    bool found = false;
    run(db_, "SELECT name, grp, type, separate, state FROM resources WHERE name = ?", {name},
        [&](sqlite3_stmt *s) {
            out = {text(s, 0), text(s, 1), text(s, 2), sqlite3_column_int64(s, 3) != 0,
                   static_cast<int32_t>(sqlite3_column_int64(s, 4))};
            found = true;
        });
    return found;
}

// A name already taken, in whatever case, fails on the primary key. The group and type are stored
// as given, without checking that they exist.
bool ClusterDb::add_resource(const ResourceRow &row, std::string &error)
{
    return run(db_, "INSERT INTO resources(name, grp, type, separate, state) VALUES(?, ?, ?, ?, ?)",
               {row.name, row.group, row.type, int64_t{row.separateMonitor}, int64_t{row.state}}, {}, &error);
}

bool ClusterDb::set_resource_state(const std::string &name, int32_t state)
{
    return run(db_, "UPDATE resources SET state = ? WHERE name = ?", {int64_t{state}, name}) &&
           sqlite3_changes(db_) == 1;
}

bool ClusterDb::remove_resource(const std::string &name)
{
    bool ok = run(db_, "DELETE FROM resources WHERE name = ?", {name}) && sqlite3_changes(db_) == 1;
    // Drops the links in both directions, those where the resource needs a provider and those
    // where it is the provider, so no dependency row keeps naming it.
    if (ok)
        run(db_, "DELETE FROM dependencies WHERE resource = ? OR provider = ?", {name, name});
    return ok;
}

std::vector<TypeRow> ClusterDb::types()
{
    std::vector<TypeRow> out;
    run(db_, "SELECT name, display, library, looks_alive, is_alive FROM types ORDER BY rowid", {},
        [&](sqlite3_stmt *s) {
            out.push_back({text(s, 0), text(s, 1), text(s, 2),
                           static_cast<uint32_t>(sqlite3_column_int64(s, 3)),
                           static_cast<uint32_t>(sqlite3_column_int64(s, 4))});
        });
    return out;
}

bool ClusterDb::find_type(const std::string &name, TypeRow &out)
{
    return find_named(types(), name, out);
}

bool ClusterDb::add_type(const TypeRow &row, std::string &error)
{
    return run(db_, "INSERT INTO types(name, display, library, looks_alive, is_alive) VALUES(?, ?, ?, ?, ?)",
               {row.name, row.display, row.library, int64_t{row.looksAliveMs}, int64_t{row.isAliveMs}}, {},
               &error);
}

bool ClusterDb::remove_type(const std::string &name)
{
    return run(db_, "DELETE FROM types WHERE name = ?", {name}) && sqlite3_changes(db_) == 1;
}

// The pair is the primary key, so adding the same dependency twice fails with an error, while the
// reverse pair counts as a different row.
bool ClusterDb::add_dependency(const std::string &resource, const std::string &provider, std::string &error)
{
    return run(db_, "INSERT INTO dependencies(resource, provider) VALUES(?, ?)", {resource, provider}, {},
               &error);
}

bool ClusterDb::remove_dependency(const std::string &resource, const std::string &provider)
{
    return run(db_, "DELETE FROM dependencies WHERE resource = ? AND provider = ?", {resource, provider}) &&
           sqlite3_changes(db_) == 1;
}

// Follows one step only. If A depends on B and B on C, depends_on gives B for A, and provides_for
// gives B for C.
std::vector<std::string> ClusterDb::depends_on(const std::string &resource)
{
    return names(db_, "SELECT provider FROM dependencies WHERE resource = ? ORDER BY rowid", resource);
}

std::vector<std::string> ClusterDb::provides_for(const std::string &resource)
{
    return names(db_, "SELECT resource FROM dependencies WHERE provider = ? ORDER BY rowid", resource);
}

// Returns an empty string when no quorum resource has been set.
std::string ClusterDb::quorum_resource()
{
    std::string out;
    run(db_, "SELECT resource FROM quorum", {}, [&](sqlite3_stmt *s) { out = text(s, 0); });
    return out;
}

bool ClusterDb::set_quorum_resource(const std::string &name)
{
    // The fixed key 1 makes this replace the earlier choice instead of adding a second row.
    return run(db_, "INSERT OR REPLACE INTO quorum(one, resource) VALUES(1, ?)", {name});
}

std::string ClusterDb::fabric()
{
    std::string out;
    run(db_, "SELECT value FROM meta WHERE key = 'fabric'", {}, [&](sqlite3_stmt *s) { out = text(s, 0); });
    return out;
}

bool ClusterDb::set_fabric(const std::string &dir)
{
    return run(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('fabric', ?)", {dir});
}

int64_t ClusterDb::setting(const std::string &name, int64_t fallback)
{
    // The callback runs only if the setting has a row; otherwise the fallback is returned.
    int64_t out = fallback;
    run(db_, "SELECT value FROM settings WHERE name = ?", {name},
        [&](sqlite3_stmt *s) { out = sqlite3_column_int64(s, 0); });
    return out;
}

bool ClusterDb::set_setting(const std::string &name, int64_t value)
{
    return run(db_, "INSERT OR REPLACE INTO settings(name, value) VALUES(?, ?)", {name, value});
}

} // namespace qv::cluster
