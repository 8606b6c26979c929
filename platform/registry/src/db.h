// The SQLite side of the registry: one connection, its cached statements and
// its transactions. Not thread-safe by itself; Registry serialises callers.
#pragma once

#include "qv/registry.h"

#include <sqlite3.h>

#include <chrono>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::reg::detail
{

// Runs body with the bad_alloc of any std allocation turned into no_memory, so
// that no exception leaves the registry.
// Sends one line about a lock wait to the reporter set_wait_reporter chose.
void report_wait(const std::string &line);

template <typename F> Status guarded(F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return Status::no_memory;
    } catch (...) {
        return Status::io_error;
    }
}

// A prepared statement borrowed from the connection's cache: bound on the way
// in, reset (bindings cleared) when the borrower goes out of scope.
class Stmt
{
public:
    Stmt(sqlite3 *db, sqlite3_stmt *stmt) : db_(db), stmt_(stmt) {}
    ~Stmt();
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Stmt &bind(int index, int64_t value);
    Stmt &bind(int index, std::string_view text);
    Stmt &bind_blob(int index, std::span<const uint8_t> data);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Runs a statement that returns no rows; ok or io_error.
    Status run();

    int64_t int64(int column) const;
    std::string text(int column) const;
    std::span<const uint8_t> blob(int column) const;

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_;
};

class Db
{
public:
    Db() = default;
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    // Opens (creating when absent) the database at path: WAL journal, busy
    // time-out, the schema and the standard keys.
    Status open(const std::string &path);

    // Forgets the connection without closing it: a forked child must not
    // close (and so release or disturb) the locks of its parent's connection.
    void abandon();

    sqlite3 *handle() const { return db_; }
    // The file refused this process writing, so the connection only reads.
    bool read_only() const { return db_ == nullptr || sqlite3_db_readonly(db_, "main") == 1; }
    Stmt prepare(const char *sql);
    Status exec(const char *sql);

    // Transactions nest: only the outermost begins and ends the SQLite
    // transaction. A write begins IMMEDIATE so that it holds the write lock
    // from the start (a deferred upgrade could fail without waiting).
    Status begin(bool write);
    Status end(bool commit);
    int depth() const { return depth_; }
    bool writing() const { return writing_; }

    // The time a database lock is waited for before a call gives up, and the
    // wait after which it is reported as a wait for another process.
    static constexpr int busy_timeout_ms = 15000;
    static constexpr int busy_report_ms = 1000;

private:
    Status init_schema();
    Status read_schema_version(int64_t &version);
    // SQLite's busy handler: naps until the lock is free or busy_timeout_ms
    // have passed, reporting a wait that lasts.
    static int on_busy(void *self, int attempt);

    sqlite3 *db_ = nullptr;
    std::unordered_map<const char *, sqlite3_stmt *> stmts_;
    int depth_ = 0;
    bool writing_ = false;
    bool failed_ = false; // an inner level asked for rollback
    std::string path_;
    std::chrono::steady_clock::time_point wait_start_;
    bool wait_reported_ = false;
};

} // namespace qv::reg::detail
