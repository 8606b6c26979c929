/*
 * Keeps reservations, LUN ownership, LUN settings and received host data in an SQLite file. open()
 * must succeed first; it creates the tables, after which each public load and save takes mutex_,
 * prepares its own Statement, binds, steps and lets the destructor finalize it. Changes that touch
 * several tables run in one transaction. A failed load looks like a missing row, and a failed save
 * is printed to stderr, not returned. 64-bit keys and port names are cast to SQLite's signed
 * integers and back, so key 0xFFFFFFFFFFFFFFFF is stored as -1 and read back unchanged.
 */
#include "state_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace simsan
{
namespace
{

// A prepared statement that finalizes itself.
class Statement
{
public:
    // A failed prepare leaves stmt_ null: SQLite then refuses the binds with an error code, and
    // row() and done() return false, so callers need no separate check.
    Statement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt *get() const { return stmt_; }
    // Parameters count from 1, the columns of the col functions from 0. SQLITE_TRANSIENT makes
    // SQLite copy the bytes, so the argument may be a temporary.
    Statement &text(int i, const std::string &s)
    {
        sqlite3_bind_text(stmt_, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &integer(int i, int64_t v)
    {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement &blob(int i, const std::vector<uint8_t> &b)
    {
        sqlite3_bind_blob(stmt_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // For queries: false is the end of the rows but also an error.
    bool row() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
    bool done() { return stmt_ && sqlite3_step(stmt_) == SQLITE_DONE; }
    int64_t col(int i) { return sqlite3_column_int64(stmt_, i); }
    std::string col_text(int i)
    {
        const unsigned char *t = sqlite3_column_text(stmt_, i);
        return t ? reinterpret_cast<const char *>(t) : "";
    }
    std::vector<uint8_t> col_blob(int i)
    {
        // NULL and a zero-length blob both come back as a null pointer and give an empty vector.
        // The size is asked for after the pointer, so that it describes the same representation.
        const uint8_t *b = static_cast<const uint8_t *>(sqlite3_column_blob(stmt_, i));
        int n = sqlite3_column_bytes(stmt_, i);
        return b ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
    }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

// Run at each open: IF NOT EXISTS and OR IGNORE leave an existing database as it is. A
// registration is unique per LUN and nexus, and `position` keeps the order of the list, which a
// table by itself does not.
constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS pr_state(
    lun TEXT PRIMARY KEY, generation INTEGER NOT NULL, reserved INTEGER NOT NULL,
    type INTEGER NOT NULL, scope INTEGER NOT NULL,
    holder_initiator INTEGER NOT NULL, holder_target INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pr_registrations(
    lun TEXT NOT NULL, initiator INTEGER NOT NULL, target INTEGER NOT NULL, key INTEGER NOT NULL,
    position INTEGER NOT NULL, PRIMARY KEY(lun, initiator, target));
CREATE TABLE IF NOT EXISTS pr_preempted(lun TEXT NOT NULL, key INTEGER NOT NULL, PRIMARY KEY(lun, key));
CREATE TABLE IF NOT EXISTS ownership(lun TEXT PRIMARY KEY, owner INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS lun_settings(lun TEXT NOT NULL, name TEXT NOT NULL, value INTEGER NOT NULL,
    PRIMARY KEY(lun, name));
CREATE TABLE IF NOT EXISTS host_data(
    array TEXT NOT NULL, initiator INTEGER NOT NULL, target INTEGER NOT NULL, page INTEGER NOT NULL,
    host TEXT NOT NULL, payload BLOB NOT NULL, count INTEGER NOT NULL, received TEXT NOT NULL,
    PRIMARY KEY(array, initiator, target, page));
INSERT OR IGNORE INTO meta(key, value) VALUES('schema', '1');
)";

} // namespace

StateDb::~StateDb()
{
    // A failed sqlite3_open_v2() can leave a handle too; it is closed here.
    if (db_)
        sqlite3_close(db_);
}

// Runs one or more statements and stops at the first that fails. It does not lock: save_pr() and
// forget_lun() call it with mutex_ held, and std::mutex is not recursive.
bool StateDb::exec(const char *sql)
{
    char *message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "simsan: state.db: %s\n", message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool StateDb::open(const std::string &path, std::string &error)
{
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // Even a failed open normally yields a handle, from which the message is read; it is null
        // only when memory ran out.
        error = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // WAL with full synchronisation: a reservation acknowledged to a host
    // survives a crash of simsan and of the machine.
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") || !exec(kSchema)) {
        error = "cannot set up " + path;
        return false;
    }
    return true;
}

// Returns whether the LUN has a saved state; `out` is written only then, so registrations without
// a pr_state row are not handed out.
bool StateDb::load_pr(const std::string &lunKey, PrState &out)
{
    std::lock_guard lock(mutex_);
    PrState pr;
    bool any = false;
    Statement s(db_,
                "SELECT generation, reserved, type, scope, holder_initiator, holder_target FROM pr_state "
                "WHERE lun = ?");
    s.text(1, lunKey);
    if (s.row()) {
        any = true;
        pr.generation = static_cast<uint32_t>(s.col(0));
        pr.reserved = s.col(1) != 0;
        pr.type = static_cast<uint8_t>(s.col(2));
        pr.scope = static_cast<uint8_t>(s.col(3));
        pr.holder = {static_cast<Wwpn>(s.col(4)), static_cast<Wwpn>(s.col(5))};
    }
    Statement r(db_, "SELECT initiator, target, key FROM pr_registrations WHERE lun = ? ORDER BY position");
    r.text(1, lunKey);
    while (r.row())
        pr.registrations.push_back(
            {{static_cast<Wwpn>(r.col(0)), static_cast<Wwpn>(r.col(1))}, static_cast<uint64_t>(r.col(2))});
    Statement p(db_, "SELECT key FROM pr_preempted WHERE lun = ?");
    p.text(1, lunKey);
    while (p.row())
        pr.preemptedKeys.push_back(static_cast<uint64_t>(p.col(0)));
    if (any)
        out = std::move(pr);
    return any;
}

// Replaces the whole saved state of the LUN: the pr_state row is overwritten, the registrations
// and preempted keys are deleted and inserted anew. One transaction covers it, so a crash leaves
// the old state or the new one, not a mix.
void StateDb::save_pr(const std::string &lunKey, const PrState &pr)
{
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock now, so contention shows up here rather than halfway through.
    exec("BEGIN IMMEDIATE");
    Statement s(db_,
                "INSERT OR REPLACE INTO pr_state(lun, generation, reserved, type, scope, holder_initiator, "
                "holder_target) VALUES(?, ?, ?, ?, ?, ?, ?)");
    s.text(1, lunKey)
        .integer(2, pr.generation)
        .integer(3, pr.reserved)
        .integer(4, pr.type)
        .integer(5, pr.scope)
        .integer(6, static_cast<int64_t>(pr.holder.initiator))
        .integer(7, static_cast<int64_t>(pr.holder.target));
    bool ok = s.done();
    Statement d(db_, "DELETE FROM pr_registrations WHERE lun = ?");
    d.text(1, lunKey);
    // done() stands on the left so that it runs even after an earlier failure; `ok` only goes from
    // true to false.
    ok = d.done() && ok;
    int position = 0;
    for (const Registration &reg : pr.registrations) {
        Statement i(db_,
                    "INSERT INTO pr_registrations(lun, initiator, target, key, position) VALUES(?,?,?,?,?)");
        i.text(1, lunKey)
            .integer(2, static_cast<int64_t>(reg.nexus.initiator))
            .integer(3, static_cast<int64_t>(reg.nexus.target))
            .integer(4, static_cast<int64_t>(reg.key))
            .integer(5, position++);
        ok = i.done() && ok;
    }
    Statement dp(db_, "DELETE FROM pr_preempted WHERE lun = ?");
    dp.text(1, lunKey);
    ok = dp.done() && ok;
    for (uint64_t key : pr.preemptedKeys) {
        Statement i(db_, "INSERT OR IGNORE INTO pr_preempted(lun, key) VALUES(?, ?)");
        i.text(1, lunKey).integer(2, static_cast<int64_t>(key));
        ok = i.done() && ok;
    }
    // Printed before the ROLLBACK, which would replace the message sqlite3_errmsg() returns.
    if (!ok)
        std::fprintf(stderr, "simsan: state.db: cannot save the reservations of %s: %s\n", lunKey.c_str(),
                     sqlite3_errmsg(db_));
    exec(ok ? "COMMIT" : "ROLLBACK");
}

// No value means that no row was found, which a caller can tell from a saved owner 0.
std::optional<uint32_t> StateDb::load_owner(const std::string &lunKey)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT owner FROM ownership WHERE lun = ?");
    s.text(1, lunKey);
    if (s.row())
        return static_cast<uint32_t>(s.col(0));
    return std::nullopt;
}

// A single statement outside BEGIN commits by itself, so no transaction is opened; lun is the
// primary key, so REPLACE leaves one row per LUN.
void StateDb::save_owner(const std::string &lunKey, uint32_t owner)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "INSERT OR REPLACE INTO ownership(lun, owner) VALUES(?, ?)");
    s.text(1, lunKey).integer(2, owner);
    if (!s.done())
        std::fprintf(stderr, "simsan: state.db: cannot save the owner of %s\n", lunKey.c_str());
}

std::optional<int64_t> StateDb::load_setting(const std::string &lunKey, const std::string &name)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT value FROM lun_settings WHERE lun = ? AND name = ?");
    s.text(1, lunKey).text(2, name);
    if (s.row())
        return s.col(0);
    return std::nullopt;
}

void StateDb::save_setting(const std::string &lunKey, const std::string &name, int64_t value)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "INSERT OR REPLACE INTO lun_settings(lun, name, value) VALUES(?, ?, ?)");
    s.text(1, lunKey).text(2, name).integer(3, value);
    if (!s.done())
        std::fprintf(stderr, "simsan: state.db: cannot save %s of %s\n", name.c_str(), lunKey.c_str());
}

void StateDb::forget_lun(const std::string &lunKey)
{
    std::lock_guard lock(mutex_);
    exec("BEGIN IMMEDIATE");
    // Table names cannot be bound as parameters, so they are pasted in, from this fixed list only.
    // host_data is absent because its rows are keyed by array, not by LUN.
    for (const char *table : {"pr_state", "pr_registrations", "pr_preempted", "ownership", "lun_settings"}) {
        std::string sql = std::string("DELETE FROM ") + table + " WHERE lun = ?";
        Statement s(db_, sql.c_str());
        s.text(1, lunKey);
        s.done();
    }
    exec("COMMIT");
}

// Keeps one row per array, nexus and page. The first save stores count 1; a repeat replaces host,
// payload and time and adds one to the stored count, so after three sends the row holds the third
// payload and count 3. data.count is not used.
void StateDb::save_host_data(const HostData &data)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "INSERT INTO host_data(array, initiator, target, page, host, payload, count, received) "
                     "VALUES(?, ?, ?, ?, ?, ?, 1, datetime('now')) "
                     "ON CONFLICT(array, initiator, target, page) DO UPDATE SET host = excluded.host, "
                     "payload = excluded.payload, count = count + 1, received = excluded.received");
    s.text(1, data.array)
        .integer(2, static_cast<int64_t>(data.initiator))
        .integer(3, static_cast<int64_t>(data.target))
        .integer(4, data.page)
        .text(5, data.host)
        .blob(6, data.payload);
    if (!s.done())
        std::fprintf(stderr, "simsan: state.db: cannot save host data: %s\n", sqlite3_errmsg(db_));
}

// Returns copies, or an empty list when the array has none, sorted so that the result does not
// depend on the order of arrival.
std::vector<HostData> StateDb::host_data(const std::string &array)
{
    std::lock_guard lock(mutex_);
    std::vector<HostData> out;
    Statement s(db_, "SELECT initiator, target, page, host, payload, count FROM host_data WHERE array = ? "
                     "ORDER BY initiator, target, page");
    s.text(1, array);
    while (s.row()) {
        HostData d;
        d.array = array;
        d.initiator = static_cast<Wwpn>(s.col(0));
        d.target = static_cast<Wwpn>(s.col(1));
        d.page = static_cast<uint8_t>(s.col(2));
        d.host = s.col_text(3);
        d.payload = s.col_blob(4);
        d.count = static_cast<uint64_t>(s.col(5));
        out.push_back(std::move(d));
    }
    return out;
}

} // namespace simsan
