// The little of SQLite the event log needs, with RAII for connections,
// statements and transactions and one mapping of SQLite failures to Status.
#pragma once

#include "qv/eventlog/status.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::eventlog
{

struct ConnectionCloser {
    void operator()(sqlite3 *db) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Status for a failed SQLite call: `what` names the step, SQLite's message
// the cause. Busy and locked map to Errc::busy, read-only to
// Errc::access_denied, a file that is not a database
// or is corrupt to Errc::bad_format, the rest to Errc::io_error.
Status sqlite_failure(sqlite3 *db, int rc, std::string_view what);

// Opens (creating when missing) the database at `path` in WAL mode with a
// busy time-out of `busy_ms`; read-only when the file is not writable by
// this process.
Status open_connection(const std::string &path, int busy_ms, Connection &out);

// Runs SQL that returns no rows.
Status exec(sqlite3 *db, const char *sql, std::string_view what);

class Statement
{
public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // The result of preparing; every other call is harmless after a failure.
    const Status &prepared() const { return prepared_; }

    void bind(int index, int64_t value);
    void bind(int index, std::string_view text);
    void bind_blob(int index, std::span<const uint8_t> bytes); // NULL when empty
    void bind_null(int index);

    // Steps once: true with a row, false when done (check `status`).
    bool step(Status &status, std::string_view what);
    // Steps a statement that returns no rows.
    Status run(std::string_view what);
    void reset();

    int64_t column_int(int column) const;
    std::string column_text(int column) const;
    bool column_is_null(int column) const;
    std::span<const uint8_t> column_blob(int column) const;

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    Status prepared_;
};

// BEGIN IMMEDIATE (writers) or BEGIN (readers, for one snapshot); rolls back
// unless commit() succeeded.
class Transaction
{
public:
    enum Kind { Read, Write };
    Transaction(sqlite3 *db, Kind kind);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    const Status &begun() const { return begun_; }
    Status commit();

private:
    sqlite3 *db_;
    Status begun_;
    bool open_ = false;
};

} // namespace qv::eventlog
