#include "db.h"

#include "qv/regstring.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace qv::reg::detail
{
namespace
{

constexpr int schema_version = 1;

// The schema; README.md in this folder describes it for readers of the file.
constexpr const char *schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS keys (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    parent     INTEGER,
    name       TEXT    NOT NULL,
    fold       TEXT    NOT NULL,
    class      TEXT    NOT NULL DEFAULT '',
    flags      INTEGER NOT NULL DEFAULT 0,
    last_write INTEGER NOT NULL,
    UNIQUE (parent, fold)
);
-- Subkeys in enumeration order: without it each enumeration by index sorts
-- all of a key's subkeys again, and listing them grows with their square.
CREATE INDEX IF NOT EXISTS keys_by_parent ON keys (parent, id);
CREATE TABLE IF NOT EXISTS vals (
    id   INTEGER PRIMARY KEY AUTOINCREMENT,
    key  INTEGER NOT NULL,
    name TEXT    NOT NULL,
    fold TEXT    NOT NULL,
    type INTEGER NOT NULL,
    data BLOB    NOT NULL,
    UNIQUE (key, fold)
);
)sql";

// Keys every machine has from the start. Roots are protected: they cannot be
// deleted. Children are listed after their parents.
struct StandardKey {
    const char *parent; // absolute path of the parent, or null for \REGISTRY
    const char *name;
    bool root;
};
constexpr StandardKey standard_keys[] = {
    {nullptr, "REGISTRY", true},
    {"REGISTRY", "MACHINE", true},
    {"REGISTRY", "USER", true},
    {"REGISTRY\\MACHINE", "HARDWARE", true},
    {"REGISTRY\\MACHINE\\HARDWARE", "DEVICEMAP", false},
    {"REGISTRY\\MACHINE", "SOFTWARE", true},
    {"REGISTRY\\MACHINE\\SOFTWARE", "Classes", false},
    {"REGISTRY\\MACHINE\\SOFTWARE", "Microsoft", false},
    {"REGISTRY\\MACHINE\\SOFTWARE\\Microsoft", "Windows NT", false},
    {"REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT", "CurrentVersion", false},
    {"REGISTRY\\MACHINE\\SOFTWARE", "Wow6432Node", false},
    {"REGISTRY\\MACHINE", "SYSTEM", true},
    {"REGISTRY\\MACHINE\\SYSTEM", "CurrentControlSet", false},
    {"REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet", "Control", false},
    {"REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet", "Enum", false},
    {"REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet", "Services", false},
    {"REGISTRY\\USER", ".DEFAULT", true},
};

void report_to_stderr(std::string_view line)
{
    std::fprintf(stderr, "registry: %.*s\n", static_cast<int>(line.size()), line.data());
}

std::atomic<WaitReporter> wait_reporter{&report_to_stderr};

} // namespace

void report_wait(const std::string &line)
{
    wait_reporter.load()(line);
}

Stmt::~Stmt()
{
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

Stmt &Stmt::bind(int index, int64_t value)
{
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Stmt &Stmt::bind(int index, std::string_view text)
{
    // An empty view may carry no pointer at all; that would bind NULL.
    sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    return *this;
}

Stmt &Stmt::bind_blob(int index, std::span<const uint8_t> data)
{
    // A zero-length blob must still bind as a blob, not as NULL.
    static const uint8_t empty = 0;
    sqlite3_bind_blob64(stmt_, index, data.empty() ? &empty : data.data(), data.size(), SQLITE_TRANSIENT);
    return *this;
}

int Stmt::step()
{
    return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE;
}

Status Stmt::run()
{
    int rc = step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? Status::ok : Status::io_error;
}

int64_t Stmt::int64(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

std::string Stmt::text(int column) const
{
    auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::span<const uint8_t> Stmt::blob(int column) const
{
    auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::span<const uint8_t>(p, static_cast<size_t>(n)) : std::span<const uint8_t>();
}

Db::~Db()
{
    if (!db_)
        return;
    for (auto &[sql, stmt] : stmts_)
        sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

void Db::abandon()
{
    // Deliberately leaked: closing would release or disturb locks that belong
    // to the parent process. The handles stay reachable through this list so
    // leak checkers do not report them.
    static std::vector<sqlite3 *> abandoned;
    if (db_)
        abandoned.push_back(db_);
    db_ = nullptr;
    stmts_.clear();
    depth_ = 0;
    writing_ = false;
    failed_ = false;
}

Status Db::open(const std::string &path)
{
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return rc == SQLITE_NOMEM ? Status::no_memory : Status::io_error;
    path_ = path;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &Db::on_busy, this);

    // Switching to WAL needs a moment with no other connection in the file;
    // several processes opening a new machine at once may have to retry. A
    // database already in WAL mode is only asked, which needs no lock another
    // process could be holding.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (const char *pragma = "PRAGMA journal_mode";;) {
        sqlite3_stmt *stmt = nullptr;
        rc = sqlite3_prepare_v2(db_, pragma, -1, &stmt, nullptr);
        std::string mode;
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW)
                mode = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        if (mode == "wal")
            break;
        if (rc == SQLITE_ROW) {
            pragma = "PRAGMA journal_mode=WAL";
            continue;
        }
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED)
            return Status::io_error;
        if (std::chrono::steady_clock::now() > deadline)
            return Status::io_error;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // In WAL mode NORMAL keeps every commit atomic and safe against a crash of
    // the process; flush() adds the sync that survives a crash of the machine.
    if (exec("PRAGMA synchronous=NORMAL") != Status::ok)
        return Status::io_error;
    return init_schema();
}

int Db::on_busy(void *self, int attempt)
{
    auto *db = static_cast<Db *>(self);
    auto now = std::chrono::steady_clock::now();
    if (attempt == 0) {
        db->wait_start_ = now;
        db->wait_reported_ = false;
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - db->wait_start_).count();
    if (waited >= busy_timeout_ms) {
        report_wait(db->path_ + ": still locked by another process after " +
                    std::to_string(busy_timeout_ms / 1000) + " s; the call fails");
        return 0;
    }
    if (!db->wait_reported_ && waited >= busy_report_ms) {
        db->wait_reported_ = true;
        report_wait(db->path_ + ": another process holds the write lock; waiting up to " +
                    std::to_string(busy_timeout_ms / 1000) + " s");
    }
    // Short naps first: most writers hold the lock for one small change.
    int nap = attempt < 10 ? 1 : attempt < 40 ? 5 : 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(nap));
    return 1;
}

Status Db::init_schema()
{
    // An existing database needs no write lock: its schema is read in a read
    // transaction, which a writer in another process does not block.
    int64_t version = 0;
    Status st = read_schema_version(version);
    if (st != Status::ok)
        return st;
    if (version == schema_version)
        return Status::ok;
    if (version != 0)
        return Status::io_error; // a schema this code does not know
    st = begin(true);
    if (st != Status::ok)
        return st;
    // Another process may have created it while this one waited for the lock.
    st = read_schema_version(version);
    if (st != Status::ok) {
        end(false);
        return st;
    }
    if (version == schema_version)
        return end(true);
    if (version != 0) {
        end(false);
        return Status::io_error;
    }
    if (exec(schema_sql) != Status::ok) {
        end(false);
        return Status::io_error;
    }
    Filetime now = filetime_now();
    for (const auto &k : standard_keys) {
        int64_t parent = 0;
        if (k.parent) {
            // Walk the already inserted path; the table is small at this point.
            std::string_view rest = k.parent;
            int64_t id = 0;
            bool first = true;
            while (!rest.empty()) {
                size_t cut = rest.find('\\');
                std::string_view comp = rest.substr(0, cut);
                rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
                Stmt q = prepare(first ? "SELECT id FROM keys WHERE parent IS NULL AND fold=?2"
                                       : "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
                q.bind(1, id).bind(2, fold_name(comp));
                if (q.step() != SQLITE_ROW) {
                    end(false);
                    return Status::io_error;
                }
                id = q.int64(0);
                first = false;
            }
            parent = id;
        }
        Stmt ins = prepare("INSERT INTO keys(parent, name, fold, class, flags, last_write) "
                           "VALUES(?1, ?2, ?3, '', ?4, ?5)");
        if (k.parent)
            ins.bind(1, parent);
        ins.bind(2, std::string_view(k.name)).bind(3, fold_name(k.name)).bind(4, k.root ? 2 : 0);
        ins.bind(5, static_cast<int64_t>(now));
        if (ins.run() != Status::ok) {
            end(false);
            return Status::io_error;
        }
    }
    if (exec("PRAGMA user_version=1") != Status::ok) {
        end(false);
        return Status::io_error;
    }
    return end(true);
}

Status Db::read_schema_version(int64_t &version)
{
    Status st = begin(false);
    if (st != Status::ok)
        return st;
    {
        Stmt q = prepare("PRAGMA user_version");
        if (q.step() != SQLITE_ROW) {
            end(false);
            return Status::io_error;
        }
        version = q.int64(0);
    }
    // Inside a write transaction this only leaves a nested level.
    return end(true);
}

Stmt Db::prepare(const char *sql)
{
    auto it = stmts_.find(sql);
    if (it != stmts_.end())
        return Stmt(db_, it->second);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Stmt(db_, nullptr);
    }
    stmts_.emplace(sql, stmt);
    return Stmt(db_, stmt);
}

Status Db::exec(const char *sql)
{
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return Status::ok;
    return (rc & 0xFF) == SQLITE_NOMEM ? Status::no_memory : Status::io_error;
}

Status Db::begin(bool write)
{
    if (depth_ > 0) {
        // A write cannot join a read transaction: its snapshot might be stale.
        if (write && !writing_)
            return Status::io_error;
        ++depth_;
        return Status::ok;
    }
    Status st = exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (st != Status::ok)
        return st;
    depth_ = 1;
    writing_ = write;
    failed_ = false;
    return Status::ok;
}

Status Db::end(bool commit)
{
    if (depth_ == 0)
        return Status::io_error;
    if (!commit)
        failed_ = true;
    if (--depth_ > 0)
        return Status::ok;
    writing_ = false;
    if (failed_) {
        failed_ = false;
        exec("ROLLBACK");
        return commit ? Status::io_error : Status::ok;
    }
    Status st = exec("COMMIT");
    if (st != Status::ok)
        exec("ROLLBACK");
    return st;
}

} // namespace qv::reg::detail

namespace qv::reg
{

WaitReporter set_wait_reporter(WaitReporter reporter)
{
    return detail::wait_reporter.exchange(reporter ? reporter : &detail::report_to_stderr);
}

} // namespace qv::reg
