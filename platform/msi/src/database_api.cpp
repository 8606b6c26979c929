// The database, view, record and summary information calls.
#include "package.h"

#include "qvwin/winerror.h"

#include <cstring>

using namespace qvmsi;

// Zero is accepted as nothing to close. Otherwise the handle's table entry goes, but the object
// lives on while something else shares it: closing a database handle leaves a view on it working,
// because the view holds its own shared pointer.
extern "C" UINT MsiCloseHandle(MSIHANDLE handle)
{
    return handle == 0 || handle_close(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

extern "C" UINT MsiCloseAllHandles(void)
{
    return 0;
}

extern "C" UINT MsiOpenDatabaseA(LPCSTR path, LPCSTR persist, MSIHANDLE *database)
{
    if (!path || !database)
        return ERROR_INVALID_PARAMETER;
    // `persist` is read as a small number, not as a string: 0 opens read-only, 1 and 2 open an
    // existing file for writing, and 3 also allows creating it. A real string pointer is above 3
    // and is refused.
    uintptr_t mode = reinterpret_cast<uintptr_t>(persist);
    if (mode > 3)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Database> db;
    UINT rc = open_database(path, mode != 0, mode == 3, db);
    if (rc != ERROR_SUCCESS)
        return rc;
    *database = handle_insert(db);
    return ERROR_SUCCESS;
}

// Compiles the query but runs nothing; MsiViewExecute binds the parameters and MsiViewFetch steps
// through the rows. The view shares ownership of the database, which has to outlive the statement.
// When the query does not compile, the new view is dropped and `*view` stays untouched.
extern "C" UINT MsiDatabaseOpenViewA(MSIHANDLE database, LPCSTR query, MSIHANDLE *view)
{
    auto db = handle_get<Database>(database);
    if (!db)
        return ERROR_INVALID_HANDLE;
    if (!query || !view)
        return ERROR_INVALID_PARAMETER;
    auto v = std::make_shared<View>();
    v->database = db;
    if (sqlite3_prepare_v2(db->db, query, -1, &v->statement, nullptr) != SQLITE_OK)
        return ERROR_BAD_QUERY_SYNTAX;
    *view = handle_insert(v);
    return ERROR_SUCCESS;
}

extern "C" UINT MsiDatabaseOpenViewW(MSIHANDLE database, LPCWSTR query, MSIHANDLE *view)
{
    // The temporary string from narrow() lives until the call returns, so its c_str() is valid
    // throughout. A null query is passed on as null so that it is refused as a bad parameter.
    return MsiDatabaseOpenViewA(database, query ? narrow(query).c_str() : nullptr, view);
}

// Starts the view, or starts it again from the top. Parameter i of the query takes field i of the
// record, so field 0 is never bound.
extern "C" UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE parameters)
{
    auto v = handle_get<View>(view);
    if (!v)
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<Record> p;
    if (parameters && !(p = handle_get<Record>(parameters)))
        return ERROR_INVALID_HANDLE;
    // SQLite refuses to bind to a statement that is in the middle of its rows, so the reset comes
    // first. A reset keeps the old bindings, hence the separate clearing.
    sqlite3_reset(v->statement);
    sqlite3_clear_bindings(v->statement);
    int wanted = sqlite3_bind_parameter_count(v->statement);
    for (int i = 1; i <= wanted; ++i) {
        // `fields` has one entry more than the record's field count. A record of one field has
        // size 2, so a query with two parameters fails at i = 2. Without a record, the first
        // parameter already fails.
        if (!p || static_cast<size_t>(i) >= p->fields.size())
            return ERROR_INVALID_PARAMETER;
        const Field &f = p->fields[i];
        // A null field matches none of the branches, and its parameter stays at the SQL NULL that
        // the clearing left.
        if (f.kind == Field::Kind::integer)
            sqlite3_bind_int(v->statement, i, f.integer);
        else if (f.kind == Field::Kind::text)
            sqlite3_bind_text(v->statement, i, f.text.c_str(), static_cast<int>(f.text.size()),
                              SQLITE_TRANSIENT);
        else if (f.kind == Field::Kind::binary)
            sqlite3_bind_blob(v->statement, i, f.text.data(), static_cast<int>(f.text.size()),
                              SQLITE_TRANSIENT);
    }
    v->executed = true;
    v->done = false;
    // A statement that changes the database (not a SELECT) runs now.
    if (!sqlite3_stmt_readonly(v->statement)) {
        if (v->database->read_only)
            return ERROR_FUNCTION_FAILED;
        // Set before the step so that a later fetch reports no more items instead of running the
        // change a second time.
        v->done = true;
        return sqlite3_step(v->statement) == SQLITE_DONE ? ERROR_SUCCESS : ERROR_FUNCTION_FAILED;
    }
    return ERROR_SUCCESS;
}

// Steps the statement once and copies the row into a new record with its own handle. The record
// stays valid after the next fetch or after the view is closed, and the caller has to close it.
extern "C" UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE *record)
{
    auto v = handle_get<View>(view);
    if (!v)
        return ERROR_INVALID_HANDLE;
    if (!record)
        return ERROR_INVALID_PARAMETER;
    if (!v->executed)
        return ERROR_FUNCTION_FAILED;
    if (v->done)
        return ERROR_NO_MORE_ITEMS;
    int rc = sqlite3_step(v->statement);
    if (rc == SQLITE_DONE) {
        // Remembered because another sqlite3_step after SQLITE_DONE can start the statement over
        // and deliver the first row again.
        v->done = true;
        return ERROR_NO_MORE_ITEMS;
    }
    if (rc != SQLITE_ROW)
        return ERROR_FUNCTION_FAILED;
    int n = sqlite3_column_count(v->statement);
    auto r = std::make_shared<Record>(n);
    for (int i = 0; i < n; ++i) {
        // SQLite counts columns from 0 and records count fields from 1, so column 0 lands in field
        // 1. An SQL NULL leaves the field as the new record made it.
        Field &f = r->fields[i + 1];
        switch (sqlite3_column_type(v->statement, i)) {
        case SQLITE_INTEGER:
            f.kind = Field::Kind::integer;
            f.integer = sqlite3_column_int(v->statement, i);
            break;
        case SQLITE_TEXT:
            f.kind = Field::Kind::text;
            f.text = reinterpret_cast<const char *>(sqlite3_column_text(v->statement, i));
            break;
        case SQLITE_BLOB:
            f.kind = Field::Kind::binary;
            f.text.assign(static_cast<const char *>(sqlite3_column_blob(v->statement, i)),
                          sqlite3_column_bytes(v->statement, i));
            break;
        default:
            break;
        }
    }
    *record = handle_insert(r);
    return ERROR_SUCCESS;
}

// Ends the run but keeps the compiled statement and the handle, so the view can be executed again.
// Fetching before that fails, because `executed` is cleared.
extern "C" UINT MsiViewClose(MSIHANDLE view)
{
    auto v = handle_get<View>(view);
    if (!v)
        return ERROR_INVALID_HANDLE;
    sqlite3_reset(v->statement);
    v->executed = false;
    return ERROR_SUCCESS;
}

extern "C" UINT MsiDatabaseCommit(MSIHANDLE database)
{
    // Every change is written when its statement runs.
    return handle_get<Database>(database) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// A bad handle or null name gives MSICONDITION_ERROR. An absent table gives MSICONDITION_NONE, and
// so does a lookup query that fails, since table_exists() returns false for both.
extern "C" MSICONDITION MsiDatabaseIsTablePersistentA(MSIHANDLE database, LPCSTR table)
{
    auto db = handle_get<Database>(database);
    if (!db || !table)
        return MSICONDITION_ERROR;
    return db->table_exists(table) ? MSICONDITION_TRUE : MSICONDITION_NONE;
}

extern "C" MSICONDITION MsiDatabaseIsTablePersistentW(MSIHANDLE database, LPCWSTR table)
{
    return table ? MsiDatabaseIsTablePersistentA(database, narrow(table).c_str()) : MSICONDITION_ERROR;
}

// Returns 0, which is no handle, for more than 65535 fields. A count of 0 is accepted and leaves a
// record with just field 0.
extern "C" MSIHANDLE MsiCreateRecord(UINT fields)
{
    if (fields > 65535)
        return 0;
    return handle_insert(std::make_shared<Record>(fields));
}

extern "C" UINT MsiRecordGetFieldCount(MSIHANDLE record)
{
    auto r = handle_get<Record>(record);
    // Field 0 is not counted. A bad handle gives the largest UINT, as the function has no separate
    // error code.
    return r ? static_cast<UINT>(r->fields.size() - 1) : static_cast<UINT>(-1);
}

// A bad handle and a field out of range also count as null, so TRUE alone does not prove that the
// field exists.
extern "C" BOOL MsiRecordIsNull(MSIHANDLE record, UINT field)
{
    auto r = handle_get<Record>(record);
    return !r || field >= r->fields.size() || r->fields[field].kind == Field::Kind::null;
}

extern "C" UINT MsiRecordClearData(MSIHANDLE record)
{
    auto r = handle_get<Record>(record);
    if (!r)
        return ERROR_INVALID_HANDLE;
    // The fields are emptied in place, so the record keeps its field count.
    for (Field &f : r->fields)
        f = Field{};
    return ERROR_SUCCESS;
}

extern "C" int MsiRecordGetInteger(MSIHANDLE record, UINT field)
{
    auto r = handle_get<Record>(record);
    if (!r || field >= r->fields.size())
        return static_cast<int>(MSI_NULL_INTEGER);
    const Field &f = r->fields[field];
    if (f.kind == Field::Kind::integer)
        return f.integer;
    if (f.kind == Field::Kind::text) {
        char *end = nullptr;
        long v = std::strtol(f.text.c_str(), &end, 10);
        // The whole text has to be a number: "12" gives 12, while "12a" stops at the 'a' and
        // yields the null integer. Empty text needs its own check, since strtol ends on the
        // terminator there too.
        if (end && *end == 0 && !f.text.empty())
            return static_cast<int>(v);
    }
    return static_cast<int>(MSI_NULL_INTEGER);
}

extern "C" UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value)
{
    auto r = handle_get<Record>(record);
    if (!r)
        return ERROR_INVALID_HANDLE;
    if (field >= r->fields.size())
        return ERROR_INVALID_PARAMETER;
    Field f;
    // The null integer is the marker for "no value", so storing it empties the field and
    // MsiRecordGetInteger returns the same marker again.
    if (value != static_cast<int>(MSI_NULL_INTEGER)) {
        f.kind = Field::Kind::integer;
        f.integer = value;
    }
    r->fields[field] = f;
    return ERROR_SUCCESS;
}

namespace
{

// Shared by the A and W calls; the type of `buffer` selects the copy_out() overload. Binary fields
// are refused, but a field out of range succeeds with an empty string, because Record::text()
// returns one.
template <typename Char> UINT record_string(MSIHANDLE record, UINT field, Char *buffer, LPDWORD length)
{
    auto r = handle_get<Record>(record);
    if (!r)
        return ERROR_INVALID_HANDLE;
    if (field < r->fields.size() && r->fields[field].kind == Field::Kind::binary)
        return ERROR_INVALID_DATATYPE;
    return copy_out(r->text(field), buffer, length);
}

} // namespace

extern "C" UINT MsiRecordGetStringA(MSIHANDLE record, UINT field, LPSTR buffer, LPDWORD length)
{
    return record_string(record, field, buffer, length);
}

extern "C" UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, LPWSTR buffer, LPDWORD length)
{
    return record_string(record, field, buffer, length);
}

extern "C" UINT MsiRecordSetStringA(MSIHANDLE record, UINT field, LPCSTR value)
{
    auto r = handle_get<Record>(record);
    if (!r)
        return ERROR_INVALID_HANDLE;
    // A null pointer is treated as an empty string, which set_text() stores as an empty field.
    // Failure here means that the field is out of range.
    return r->set_text(field, value ? value : "") ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

extern "C" UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value)
{
    auto r = handle_get<Record>(record);
    if (!r)
        return ERROR_INVALID_HANDLE;
    return r->set_text(field, narrow(value)) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// Text and binary fields give their length in stored bytes, without a terminator; for text that is
// the narrow form, not UTF-16 units. A bad handle or field gives 0.
extern "C" UINT MsiRecordDataSize(MSIHANDLE record, UINT field)
{
    auto r = handle_get<Record>(record);
    if (!r || field >= r->fields.size())
        return 0;
    const Field &f = r->fields[field];
    return f.kind == Field::Kind::integer ? sizeof(int) : static_cast<UINT>(f.text.size());
}

// Reads a binary field piece by piece, with the position kept in the field itself. Ten bytes read
// with a length of 4 come back as 4, 4, 2 and then 0, which tells the caller that the data has
// ended.
extern "C" UINT MsiRecordReadStream(MSIHANDLE record, UINT field, char *buffer, LPDWORD length)
{
    auto r = handle_get<Record>(record);
    if (!r)
        return ERROR_INVALID_HANDLE;
    if (!length || field >= r->fields.size())
        return ERROR_INVALID_PARAMETER;
    Field &f = r->fields[field];
    if (f.kind == Field::Kind::integer || f.kind == Field::Kind::text)
        return ERROR_INVALID_DATATYPE;
    size_t left = f.text.size() - std::min(f.read_offset, f.text.size());
    // Without a buffer the call only reports how many bytes are left, and the position does not
    // move.
    if (!buffer) {
        *length = static_cast<DWORD>(left);
        return ERROR_SUCCESS;
    }
    size_t n = std::min<size_t>(*length, left);
    std::memcpy(buffer, f.text.data() + f.read_offset, n);
    f.read_offset += n;
    *length = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
}

// Takes either an open database or, with a handle of 0, a path that is opened read-only for this
// call. A nonzero handle that is not a database fails even when a path is given. The summary holds
// copied values, so it does not depend on the database afterwards.
extern "C" UINT MsiGetSummaryInformationA(MSIHANDLE database, LPCSTR path, UINT, MSIHANDLE *summary)
{
    if (!summary)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Database> db = handle_get<Database>(database);
    if (!db) {
        if (database || !path)
            return ERROR_INVALID_HANDLE;
        UINT rc = open_database(path, false, false, db);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    auto s = std::make_shared<Summary>();
    UINT rc = read_summary(*db, *s);
    if (rc != ERROR_SUCCESS)
        return rc;
    *summary = handle_insert(s);
    return ERROR_SUCCESS;
}

extern "C" UINT MsiSummaryInfoGetPropertyA(MSIHANDLE summary, UINT property, UINT *type, INT *integer,
                                           FILETIME *time, LPSTR buffer, LPDWORD length)
{
    auto s = handle_get<Summary>(summary);
    if (!s)
        return ERROR_INVALID_HANDLE;
    auto it = s->values.find(property);
    // A property that is not in the summary is a success with type VT_EMPTY; the other outputs
    // stay as they were.
    if (it == s->values.end()) {
        if (type)
            *type = VT_EMPTY;
        return ERROR_SUCCESS;
    }
    const Field &f = it->second;
    if (property == PID_CREATE_DTM || property == 13 /* last saved */ || property == 11 /* last printed */) {
        // Kept as the FILETIME's decimal value.
        uint64_t ft = std::strtoull(f.text.c_str(), nullptr, 10);
        if (f.kind == Field::Kind::integer)
            ft = static_cast<uint64_t>(f.integer);
        if (type)
            *type = VT_FILETIME;
        if (time) {
            // The 64-bit value is split into halves: 0x01D9000000000001 gives a low part of 1 and
            // a high part of 0x01D90000.
            time->dwLowDateTime = static_cast<DWORD>(ft);
            time->dwHighDateTime = static_cast<DWORD>(ft >> 32);
        }
        return ERROR_SUCCESS;
    }
    if (f.kind == Field::Kind::integer) {
        // Property 1 is reported as a 16-bit type, but its value still goes out through the same
        // INT.
        if (type)
            *type = property == 1 ? VT_I2 : VT_I4;
        if (integer)
            *integer = f.integer;
        return ERROR_SUCCESS;
    }
    // The type is set before the copy, so a caller whose buffer is too small still learns the type
    // along with the length it needs.
    if (type)
        *type = VT_LPSTR;
    return copy_out(f.text, buffer, length);
}

extern "C" UINT MsiSummaryInfoGetPropertyCount(MSIHANDLE summary, UINT *count)
{
    auto s = handle_get<Summary>(summary);
    if (!s)
        return ERROR_INVALID_HANDLE;
    if (count)
        *count = static_cast<UINT>(s->values.size());
    return ERROR_SUCCESS;
}
