/*
 * Holds the objects behind the MSI handles and the access to the SQLite file that a package is. A
 * mutex guards the handle table, and lookups copy the shared object out, so work on it happens
 * outside the lock. open_database() produces a Database, query() turns its rows into Records, and
 * the summary, table and stream lookups are built on query(). The copy_out() overloads follow the
 * calling convention for returned strings.
 */
#include "package.h"

#include "qv/regstring.h"
#include "qvwin/drive_path.h"
#include "qvwin/winerror.h"

#include <cstring>
#include <filesystem>

namespace qvmsi
{
namespace
{

std::mutex &table_lock()
{
    static std::mutex m;
    return m;
}

// Handles are small numbers, never reused while the process runs, so that a
// stale handle finds nothing.
std::map<MSIHANDLE, Object> &table()
{
    static std::map<MSIHANDLE, Object> t;
    return t;
}
// Read and advanced under the table lock. It starts at 1 because 0 means no handle.
MSIHANDLE next_handle = 1;

// Text and blobs are copied by byte count, so zero bytes inside them survive. Integers are cut to
// the width of an int, and an SQL NULL leaves a default Field.
Field column_field(sqlite3_stmt *s, int i)
{
    Field f;
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
        f.kind = Field::Kind::integer;
        f.integer = static_cast<int>(sqlite3_column_int64(s, i));
        break;
    case SQLITE_TEXT:
        f.kind = Field::Kind::text;
        f.text.assign(reinterpret_cast<const char *>(sqlite3_column_text(s, i)), sqlite3_column_bytes(s, i));
        break;
    case SQLITE_BLOB:
        f.kind = Field::Kind::binary;
        f.text.assign(static_cast<const char *>(sqlite3_column_blob(s, i)), sqlite3_column_bytes(s, i));
        break;
    default:
        break;
    }
    return f;
}

} // namespace

// Integers come back in decimal. A null field and an index out of range both give an empty string,
// so callers cannot tell them apart.
std::string Record::text(size_t i) const
{
    if (i >= fields.size())
        return {};
    const Field &f = fields[i];
    if (f.kind == Field::Kind::integer)
        return std::to_string(f.integer);
    return f.kind == Field::Kind::null ? std::string() : f.text;
}

bool Record::set_text(size_t i, std::string value)
{
    if (i >= fields.size())
        return false;
    Field &f = fields[i];
    // Starts from a fresh Field so that no old integer or read position remains. An empty value
    // stops here, which makes it the same as no value.
    f = Field{};
    if (!value.empty()) {
        f.kind = Field::Kind::text;
        f.text = std::move(value);
    }
    return true;
}

Database::~Database()
{
    // SQLite will not close a connection that still has unfinalized statements; views avoid that
    // by keeping the Database alive until their own statement is finalized.
    if (db)
        sqlite3_close(db);
}

bool Database::table_exists(const std::string &name)
{
    std::vector<Record> rows;
    return query(*this, "SELECT `Name` FROM `_Tables` WHERE `Name`=?", {name}, rows) == ERROR_SUCCESS &&
           !rows.empty();
}

bool Database::stream(const std::string &name, std::string &out)
{
    std::vector<Record> rows;
    if (query(*this, "SELECT `Data` FROM `_Streams` WHERE `Name`=?", {name}, rows) != ERROR_SUCCESS ||
        rows.empty())
        return false;
    // The first selected column is field 1; for a blob its `text` holds the raw bytes.
    out = rows[0].fields[1].text;
    return true;
}

// The body runs before the members are destroyed, so the statement is finalized while the view
// still holds its database.
View::~View()
{
    if (statement)
        sqlite3_finalize(statement);
}

MSIHANDLE handle_insert(Object object)
{
    std::lock_guard<std::mutex> hold(table_lock());
    MSIHANDLE h = next_handle++;
    table().emplace(h, std::move(object));
    return h;
}

bool handle_close(MSIHANDLE handle)
{
    Object keep; // released after the lock: a view's close may reach its database
    std::lock_guard<std::mutex> hold(table_lock());
    auto it = table().find(handle);
    if (it == table().end())
        return false;
    keep = std::move(it->second);
    table().erase(it);
    return true;
}

bool handle_lookup(MSIHANDLE handle, Object &out)
{
    std::lock_guard<std::mutex> hold(table_lock());
    auto it = table().find(handle);
    if (it == table().end())
        return false;
    // The copy shares ownership, so the object stays alive for the caller even if another thread
    // closes the handle right after.
    out = it->second;
    return true;
}

// Opens a package by drive or host path. `create` lets the file be missing and skips the check for
// a package's tables, as a new file has none. `out` is assigned only on success.
UINT open_database(const std::string &path, bool writable, bool create, std::shared_ptr<Database> &out)
{
    std::string host = path;
    if (qvwin::is_drive_path(path)) {
        DWORD error = ERROR_SUCCESS;
        host = qvwin::host_path(path, create, error);
        if (host.empty())
            return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    }
    std::error_code ec;
    if (!create && !std::filesystem::is_regular_file(host, ec))
        return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    auto db = std::make_shared<Database>();
    db->path = host;
    db->read_only = !writable;
    int flags = writable ? SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) : SQLITE_OPEN_READONLY;
    // SQLite usually hands back a connection even when opening fails; it is stored in `db`, whose
    // destructor closes it.
    if (sqlite3_open_v2(host.c_str(), &db->db, flags, nullptr) != SQLITE_OK)
        return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db->db, 5000);
    // A file that is not a package (or not a database at all) is refused
    // here rather than at its first query.
    if (!create) {
        sqlite3_stmt *s = nullptr;
        bool ok =
            sqlite3_prepare_v2(db->db, "SELECT count(*) FROM `_Tables`", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW;
        // Also correct when the prepare failed, since finalizing a null statement does nothing.
        sqlite3_finalize(s);
        if (!ok)
            return ERROR_INSTALL_PACKAGE_INVALID;
    }
    out = std::move(db);
    return ERROR_SUCCESS;
}

// Runs one statement to its end. Parameters are bound as text, with the first at SQLite's index 1.
// Rows are appended to `rows`, which is not cleared first, and those read before an error stay in
// it.
UINT query(Database &db, const std::string &sql, const std::vector<std::string> &parameters,
           std::vector<Record> &rows)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        return ERROR_BAD_QUERY_SYNTAX;
    for (size_t i = 0; i < parameters.size(); ++i)
        sqlite3_bind_text(s, static_cast<int>(i + 1), parameters[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        int n = sqlite3_column_count(s);
        Record r(n);
        for (int i = 0; i < n; ++i)
            r.fields[i + 1] = column_field(s, i);
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_FUNCTION_FAILED;
}

UINT read_summary(Database &db, Summary &out)
{
    std::vector<Record> rows;
    UINT rc = query(db, "SELECT `PID`, `Value` FROM `_SummaryInformation`", {}, rows);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Field 1 is the property number and field 2 its value. If a number occurs twice, the later
    // row wins.
    for (Record &r : rows)
        out.values[static_cast<UINT>(r.fields[1].integer)] = r.fields[2];
    return ERROR_SUCCESS;
}

std::string narrow(const WCHAR *text)
{
    return text ? qv::reg::to_utf8(std::u16string_view(text)) : std::string();
}

std::u16string widen(const std::string &text)
{
    return qv::reg::to_utf16(text);
}

// `length` goes in as the buffer's size with the terminator and comes back as the text's length
// without it. For "abc", a size of 4 succeeds; a size of 3 sets the length to 3, empties the
// buffer and returns ERROR_MORE_DATA, with no part of the text copied. A null buffer asks for the
// length alone.
UINT copy_out(const std::string &value, LPSTR buffer, LPDWORD length)
{
    if (!length)
        return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD have = *length;
    *length = static_cast<DWORD>(value.size());
    if (!buffer)
        return ERROR_SUCCESS;
    if (value.size() + 1 > have) {
        if (have)
            buffer[0] = 0;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return ERROR_SUCCESS;
}

// Follows the same rules, with lengths counted in UTF-16 units: a character outside the basic
// plane counts as 2 here but as 4 bytes in the narrow version.
UINT copy_out(const std::string &value, LPWSTR buffer, LPDWORD length)
{
    std::u16string w = widen(value);
    if (!length)
        return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD have = *length;
    *length = static_cast<DWORD>(w.size());
    if (!buffer)
        return ERROR_SUCCESS;
    if (w.size() + 1 > have) {
        if (have)
            buffer[0] = 0;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

} // namespace qvmsi
