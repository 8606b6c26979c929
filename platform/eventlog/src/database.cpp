/*
 * Wraps SQLite for the event log: opens connections in write-ahead mode, runs prepared statements
 * and brackets work in transactions, turning failures into Status values. A caller opens a
 * connection, begins a transaction, then prepares, binds, steps and reads columns, and commits
 * last. Constructors cannot return a Status, so Statement and Transaction store theirs for the
 * caller to fetch. Both hold a bare pointer to the connection, which must outlive a Transaction
 * because its destructor may still roll back.
 */
#include "database.h"

#include <chrono>
#include <sqlite3.h>
#include <thread>

namespace qv::eventlog
{

void ConnectionCloser::operator()(sqlite3 *db) const
{
    // The v2 close defers the real close while statements remain unfinalized, so a Statement
    // destroyed after its connection still finalizes properly.
    sqlite3_close_v2(db);
}

Status sqlite_failure(sqlite3 *db, int rc, std::string_view what)
{
    std::string message(what);
    message += ": ";
    // Without a handle there is no connection to ask, so the text comes from the code alone.
    message += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517 (0x205),
    // and masking leaves 5, SQLITE_BUSY.
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return {Errc::busy, message};
    case SQLITE_READONLY:
        return {Errc::access_denied, message};
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return {Errc::bad_format, message};
    default:
        return {Errc::io_error, message};
    }
}

Status open_connection(const std::string &path, int busy_ms, Connection &out)
{
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the check, since a failed open usually still yields a handle that
    // must be closed.
    Connection db(raw);
    if (rc != SQLITE_OK)
        return sqlite_failure(raw, rc, "cannot open " + path);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, busy_ms);

    // A database already in WAL mode is only asked, which needs no lock and
    // no write access. Switching a new one to WAL takes an exclusive lock for
    // a moment; when many processes open a fresh machine at once, some see
    // SQLITE_BUSY here even with the busy handler, so retry until the
    // time-out passes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
    // False while only asking for the mode, true once a switch to WAL has been tried; a second
    // answer other than "wal" is then final.
    bool switching = false;
    for (;;) {
        sqlite3_stmt *stmt = nullptr;
        rc = sqlite3_prepare_v2(raw, switching ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode", -1, &stmt,
                                nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                const unsigned char *mode = sqlite3_column_text(stmt, 0);
                // Copied because finalizing the statement frees the column's text.
                std::string got = mode ? reinterpret_cast<const char *>(mode) : "";
                sqlite3_finalize(stmt);
                if (got == "wal")
                    break;
                if (!switching && !sqlite3_db_readonly(raw, "main")) {
                    switching = true;
                    continue;
                }
                return {Errc::io_error, path + ": cannot use write-ahead logging (journal mode " + got + ")"};
            }
            sqlite3_finalize(stmt);
        }
        // The deadline is looked at only after a failed attempt, so a busy_ms of 0 still gets one
        // try.
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return sqlite_failure(raw, rc, "cannot set up " + path);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!sqlite3_db_readonly(raw, "main")) {
        // The -wal and -shm files outlive the writer's connection: a reader
        // that may not create files beside the database needs them.
        int persist = 1;
        sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    // NORMAL in WAL mode loses nothing when a process dies; only a host crash
    // may take the last commits.
    if (Status s = exec(raw, "PRAGMA synchronous=NORMAL", "cannot set up " + path); !s.ok())
        return s;
    // Handed over only when fully set up; each earlier return closes the connection and leaves
    // `out` untouched.
    out = std::move(db);
    return {};
}

Status exec(sqlite3 *db, const char *sql, std::string_view what)
{
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return sqlite_failure(db, rc, what);
    return {};
}

Statement::Statement(sqlite3 *db, const char *sql) : db_(db)
{
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        prepared_ = sqlite_failure(db, rc, "cannot prepare a query");
        stmt_ = nullptr;
    }
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

// Binding to a statement that failed to prepare is a no-op: step() reports
// the preparation failure.
void Statement::bind(int index, int64_t value)
{
    if (stmt_)
        sqlite3_bind_int64(stmt_, index, value);
}

void Statement::bind(int index, std::string_view text)
{
    if (!stmt_)
        return;
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
    // step().
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bind_blob(int index, std::span<const uint8_t> bytes)
{
    if (!stmt_)
        return;
    if (bytes.empty())
        sqlite3_bind_null(stmt_, index);
    else
        sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void Statement::bind_null(int index)
{
    if (stmt_)
        sqlite3_bind_null(stmt_, index);
}

// `status` is written only on failure, so pass in one that is ok to tell the end of the rows from
// an error.
bool Statement::step(Status &status, std::string_view what)
{
    if (!stmt_) {
        status = prepared_;
        return false;
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        status = sqlite_failure(db_, rc, what);
    return false;
}

Status Statement::run(std::string_view what)
{
    Status status;
    if (step(status, what))
        return {Errc::io_error, std::string(what) + ": unexpected result row"};
    return status;
}

void Statement::reset()
{
    if (!stmt_)
        return;
    sqlite3_reset(stmt_);
    // A reset alone keeps the old values; clearing makes a parameter not bound again NULL instead
    // of the previous run's value.
    sqlite3_clear_bindings(stmt_);
}

int64_t Statement::column_int(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const
{
    const unsigned char *text = sqlite3_column_text(stmt_, column);
    // Asked after the text, so the length is that of the UTF-8 form; using it keeps embedded NULs.
    int bytes = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(bytes))
                : std::string();
}

bool Statement::column_is_null(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::span<const uint8_t> Statement::column_blob(int column) const
{
    // The span points into SQLite's memory and is good only until the next step, reset or
    // destruction of the statement.
    const void *blob = sqlite3_column_blob(stmt_, column);
    int bytes = sqlite3_column_bytes(stmt_, column);
    if (!blob || bytes <= 0)
        return {};
    return {static_cast<const uint8_t *>(blob), static_cast<size_t>(bytes)};
}

Transaction::Transaction(sqlite3 *db, Kind kind) : db_(db)
{
    // IMMEDIATE takes the write lock up front, so a writer waits here rather than failing midway
    // when a read lock must be upgraded.
    begun_ = exec(db, kind == Write ? "BEGIN IMMEDIATE" : "BEGIN", "cannot begin a transaction");
    open_ = begun_.ok();
}

Transaction::~Transaction()
{
    if (open_)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit()
{
    Status status = exec(db_, "COMMIT", "cannot commit");
    // After a failed COMMIT the flag stays set, so the destructor rolls back unless a later
    // commit() succeeds.
    if (status.ok())
        open_ = false;
    return status;
}

} // namespace qv::eventlog
