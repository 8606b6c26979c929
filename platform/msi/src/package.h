// Package databases, their views, records and summary information, and the
// handles that name them. A package is a SQLite file: one SQL table per
// installer table (text, integer and binary columns), `_Tables` and
// `_Columns` describing them, `_Streams` (Name, Data) for the streams that
// belong to no table row (the cabinet) and `_SummaryInformation` (PID, Value).
#pragma once

#include "qvwin/msi.h"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace qvmsi
{

struct Field {
    enum class Kind { null, integer, text, binary } kind = Kind::null;
    int integer = 0;
    std::string text;       // text, and binary bytes
    size_t read_offset = 0; // MsiRecordReadStream's position
};

struct Record {
    std::vector<Field> fields; // [0] is the template; size is count + 1
    explicit Record(size_t count = 0) : fields(count + 1) {}
    // Field `i` as text ("" for null, decimal for an integer).
    std::string text(size_t i) const;
    bool set_text(size_t i, std::string value);
};

struct Database {
    sqlite3 *db = nullptr;
    std::string path; // host path
    bool read_only = true;
    ~Database();
    bool table_exists(const std::string &name);
    // The bytes of a `_Streams` entry; false when there is none.
    bool stream(const std::string &name, std::string &out);
};

struct View {
    std::shared_ptr<Database> database;
    sqlite3_stmt *statement = nullptr;
    bool executed = false;
    bool done = false;
    ~View();
};

struct Summary {
    std::map<UINT, Field> values; // by property id
};

class Session;
struct SessionHandle {
    Session *session = nullptr;
    // For an action in the script: its CustomActionData and the phase it runs
    // in (MSIRUNMODE_SCHEDULED, _ROLLBACK or _COMMIT), else 0.
    std::string custom_action_data;
    int phase = 0;
};

using Object = std::variant<std::shared_ptr<Database>, std::shared_ptr<View>, std::shared_ptr<Record>,
                            std::shared_ptr<Summary>, std::shared_ptr<SessionHandle>>;

MSIHANDLE handle_insert(Object object);
bool handle_close(MSIHANDLE handle);
bool handle_lookup(MSIHANDLE handle, Object &out);
template <typename T> std::shared_ptr<T> handle_get(MSIHANDLE handle)
{
    Object o;
    if (!handle_lookup(handle, o))
        return nullptr;
    auto *p = std::get_if<std::shared_ptr<T>>(&o);
    return p ? *p : nullptr;
}

// Opens a package (a drive path or a host path) read-only or, with
// `writable`, for writing (created when `create`). Error codes as
// MsiOpenDatabase gives them.
UINT open_database(const std::string &path, bool writable, bool create, std::shared_ptr<Database> &out);
// Runs a query to its end, collecting the rows.
UINT query(Database &db, const std::string &sql, const std::vector<std::string> &parameters,
           std::vector<Record> &rows);
UINT read_summary(Database &db, Summary &out);

// UTF-16 and UTF-8.
std::string narrow(const WCHAR *text);
std::u16string widen(const std::string &text);
// Copies `value` into a caller's buffer of `*length` characters (with its
// terminator); ERROR_MORE_DATA with the length needed when it does not fit.
UINT copy_out(const std::string &value, LPSTR buffer, LPDWORD length);
UINT copy_out(const std::string &value, LPWSTR buffer, LPDWORD length);

} // namespace qvmsi
