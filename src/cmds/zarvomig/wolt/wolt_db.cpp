// The migration state database over Berkeley DB.
//
// Invariant: g_umdOpenCount counts this process's opens not yet closed; while
// it is above 0 the process holds the exclusive lock of the lock file and both
// tables, the environment and the sequence are open. Processes exclude one
// another through that lock; within a process callers use the database from
// one thread at a time.
#include "wolt_db.h"
#include "wolt_detail.h"
#include "wolt_options.h"

#include "oxav_core.h"
#include "oxav_log.h"
#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/qv_lockfile.h"
#include "qvwin/drive_path.h"
#include "qvwin/windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Stores migration records and hands out migration handles, using two Berkeley DB tables in one
// shared environment. Wolt_DbOpen must succeed first: the outermost open takes the file lock,
// recovers the environment and opens both tables, nested opens only count, and the last close
// shuts the tables, then the environment, then the lock. Record writes and deletes run through
// in_transaction, reads by key go straight to the table, and searches by handle or device scan it
// with walk. A new handle is drawn from the sequence and then checked against the stored records.
UmdTable g_umdTable;
UmdTable g_umdSequenceTable;
int32_t g_umdOpenCount;

using wolt::engine_error;
using wolt::or_local;

namespace
{

// INVALID_HANDLE_VALUE marks the lock file as not open; umd_OpenDbase and unlock_file both decide
// by it.
QvLockFile g_umdLock = {nullptr, INVALID_HANDLE_VALUE};
char g_umdLockPath[WOLT_DB_PATH_BYTES];

// Takes errno values as well as Berkeley DB's own negative codes. The cast keeps the bits, so a
// caller compares the code with, say, DB_KEYEXIST after casting it back to int.
uint32_t db_fail(int error, uint32_t *err)
{
    *err = static_cast<uint32_t>(error);
    return WOLT_DB_ERROR;
}

// The installation directory's drive path + `relative`.
bool install_path(const char *relative, char *out, size_t size)
{
    char dir[WOLT_DB_PATH_BYTES];
    if (!OxavGetInstallDir(dir, sizeof dir))
        return false;
    // Nothing is put between the two parts, so dir has to end in a separator. snprintf returns the
    // length it needed: with 1024 bytes, 1023 characters pass and 1024 fail, and a negative error
    // becomes a huge size_t and fails too.
    return static_cast<size_t>(snprintf(out, size, "%s%s", dir, relative)) < size;
}

// The host path of a drive path whose last component may be missing.
bool host_of(const char *drivePath, char *out, size_t size)
{
    DWORD error = 0;
    std::string host = qvwin::host_path(drivePath, true, error);
    // An equal size is refused as well, because the copy below needs one more byte for the NUL.
    if (host.empty() || host.size() >= size)
        return false;
    memcpy(out, host.c_str(), host.size() + 1);
    return true;
}

// Also serves a half-finished open, so each handle is tested before it is closed. Tables and
// sequence must go before the environment they live in. *result is written only on failure, so the
// caller sets it to 0 first.
void close_tables(uint32_t *result, uint32_t *err)
{
    // The later failure wins, as each close is attempted.
    if (g_umdTable.db) {
        int rc = g_umdTable.db->close(g_umdTable.db, 0);
        if (rc != 0)
            *result = db_fail(rc, err);
        // Cleared even when the close failed, since Berkeley DB forbids any use of a handle after
        // close.
        g_umdTable.db = nullptr;
    }
    // The sequence is stored inside the sequence table, so it is closed while that table is still
    // open.
    if (g_umdSequenceTable.sequence) {
        int rc = g_umdSequenceTable.sequence->close(g_umdSequenceTable.sequence, 0);
        if (rc != 0)
            *result = db_fail(rc, err);
        g_umdSequenceTable.sequence = nullptr;
    }
    if (g_umdSequenceTable.db) {
        int rc = g_umdSequenceTable.db->close(g_umdSequenceTable.db, 0);
        if (rc != 0)
            *result = db_fail(rc, err);
        g_umdSequenceTable.db = nullptr;
    }
    // Both tables hold the same environment pointer; it is closed once and then cleared in both.
    DB_ENV *env = g_umdTable.env ? g_umdTable.env : g_umdSequenceTable.env;
    if (env) {
        int rc = env->close(env, 0);
        if (rc != 0)
            *result = db_fail(rc, err);
    } else {
        *result = engine_error(WOLT_E_NO_DB, err);
    }
    g_umdTable.env = nullptr;
    g_umdSequenceTable.env = nullptr;
}

// Passes `result` through unless unlocking or closing the file fails, which replaces it with -1
// and the Win32 error. If both fail, the error of CloseHandle is the one left in *err.
uint32_t unlock_file(uint32_t result, uint32_t *err)
{
    uint32_t lockError = 0;
    if (g_umdLock.handle != INVALID_HANDLE_VALUE) {
        // A lock that is not held counts as unlocked.
        if (QvLockFileUnlock(&g_umdLock, &lockError) != 0 && lockError != ERROR_NOT_LOCKED) {
            *err = lockError;
            result = static_cast<uint32_t>(-1);
        }
        if (!CloseHandle(g_umdLock.handle)) {
            *err = GetLastError();
            result = static_cast<uint32_t>(-1);
        }
        g_umdLock.handle = INVALID_HANDLE_VALUE;
    }
    return result;
}

// Walks every record without a transaction; `visit` returns true to stop.
// The data copy of each record is released before the next is read.
template <typename Visit> uint32_t walk(Visit visit, uint32_t *err)
{
    if (!g_umdTable.db)
        return engine_error(WOLT_E_NO_DB, err);
    DBC *cursor = nullptr;
    int rc = g_umdTable.db->cursor(g_umdTable.db, nullptr, &cursor, 0);
    if (rc != 0)
        return db_fail(rc, err);
    DBT key, data;
    memset(&key, 0, sizeof key);
    memset(&data, 0, sizeof data);
    // With DB_DBT_REALLOC the library resizes these buffers for each record, so a visitor must
    // copy what it wants to keep; the final contents are freed once after the loop.
    key.flags = DB_DBT_REALLOC;
    data.flags = DB_DBT_REALLOC;
    uint32_t result = 0;
    for (;;) {
        rc = cursor->get(cursor, &key, &data, DB_NEXT);
        if (rc == DB_NOTFOUND)
            break;
        if (rc != 0) {
            result = db_fail(rc, err);
            break;
        }
        // A stop by the visitor still ends with result 0, so a visitor that stops because of an
        // error has to record that itself.
        if (visit(key, data))
            break;
    }
    free(key.data);
    free(data.data);
    rc = cursor->close(cursor);
    // A failed close is reported only if the scan succeeded, so the first error is kept.
    if (rc != 0 && result == 0)
        result = db_fail(rc, err);
    return result;
}

// Runs one change of the migration table in a transaction of its own: a
// failed change aborts it; a failed begin or commit is returned.
template <typename Change> uint32_t in_transaction(Change change, uint32_t *err)
{
    DB_TXN *txn = nullptr;
    int rc = g_umdTable.env->txn_begin(g_umdTable.env, nullptr, &txn, 0);
    if (rc != 0)
        return db_fail(rc, err);
    rc = change(txn);
    if (rc != 0) {
        txn->abort(txn);
        return db_fail(rc, err);
    }
    // Commit ends the transaction handle even when it fails, so no abort may follow.
    rc = txn->commit(txn, 0);
    return rc != 0 ? db_fail(rc, err) : 0;
}

// Gives 0 for a record too short to hold the field; the sequence starts at 1, so this is no handle
// it draws. memcpy avoids relying on the alignment of the buffer.
uint32_t record_handle(const DBT &data)
{
    uint32_t handle = 0;
    if (data.size >= offsetof(WoltMigrationRecord, handle) + sizeof handle)
        memcpy(&handle, static_cast<const uint8_t *>(data.data) + offsetof(WoltMigrationRecord, handle),
               sizeof handle);
    return handle;
}

bool identity_at(const DBT &data, size_t offset, const OxsDevIdUnion *identity)
{
    // The size test comes first so that a short record counts as no match instead of being read
    // past its end.
    return data.size >= offset + sizeof *identity &&
           memcmp(static_cast<const uint8_t *>(data.data) + offset, identity, sizeof *identity) == 0;
}

} // namespace

// Needs table->env set beforehand and must run before umd_OpenTable, as the page size cannot be
// set on an open table. If setting it fails, table->db stays set and close_tables releases it.
uint32_t umd_CreateTable(UmdTable *table, uint32_t *err)
{
    int rc = db_create(&table->db, table->env, 0);
    if (rc != 0) {
        table->db = nullptr;
        return rc == ENOMEM ? engine_error(WOLT_E_NO_MEMORY, err) : db_fail(rc, err);
    }
    table->errorPrefix = WOLT_DB_ERROR_PREFIX;
    table->db->set_errpfx(table->db, table->errorPrefix);
    rc = table->db->set_pagesize(table->db, 4096);
    return rc != 0 ? db_fail(rc, err) : 0;
}

uint32_t umd_OpenTable(UmdTable *table, uint32_t *err)
{
    // Without a transaction argument, DB_AUTO_COMMIT wraps the open in its own one; a table opened
    // outside a transaction could not be used in the later transactional writes.
    int rc =
        table->db->open(table->db, nullptr, table->path, nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0);
    return rc != 0 ? db_fail(rc, err) : 0;
}

// Leaves g_umdOpenCount alone; Wolt_DbOpen sets it after success. sequencePath must have room for
// WOLT_DB_PATH_BYTES bytes. After the lock is taken, each step runs only while result is 0, and
// the first failure falls through to the cleanup at the end.
uint32_t umd_OpenDbase(const char *tablePath, uint32_t *err, char *sequencePath)
{
    uint32_t local = 0;
    err = or_local(err, local);
    if (!g_umdLockPath[0] && !install_path(WOLT_DB_LOCK_FILE, g_umdLockPath, sizeof g_umdLockPath)) {
        *err = MPAPI_ERR_INVALID_ARG;
        return static_cast<uint32_t>(-2);
    }
    if (g_umdLock.handle == INVALID_HANDLE_VALUE) {
        // Sharing lets other processes open the file too; exclusion comes from the lock taken
        // below, not from this open.
        HANDLE file =
            CreateFileA(g_umdLockPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            *err = GetLastError();
            return static_cast<uint32_t>(-1);
        }
        g_umdLock.handle = file;
    }
    if (QvLockFileLock(&g_umdLock, err) != 0) {
        CloseHandle(g_umdLock.handle);
        g_umdLock.handle = INVALID_HANDLE_VALUE;
        return static_cast<uint32_t>(-1);
    }

    char homeDrive[WOLT_DB_PATH_BYTES];
    uint32_t result = 0;
    // Gives the cleanup null pointers for whatever was not opened. It would also lose live
    // handles, so this function must not run while the database is open.
    memset(&g_umdTable, 0, sizeof g_umdTable);
    memset(&g_umdSequenceTable, 0, sizeof g_umdSequenceTable);
    if (!install_path(WOLT_DB_DIR, homeDrive, sizeof homeDrive) ||
        !host_of(homeDrive, g_umdTable.home, sizeof g_umdTable.home) ||
        !host_of(tablePath, g_umdTable.path, sizeof g_umdTable.path)) {
        result = db_fail(ENOENT, err);
    }
    DB_ENV *env = nullptr;
    if (result == 0) {
        int rc = db_env_create(&env, 0);
        if (rc != 0)
            result = rc == ENOMEM ? engine_error(WOLT_E_NO_MEMORY, err) : db_fail(rc, err);
    }
    if (result == 0) {
        // Published before the environment is opened, because a handle whose open failed must
        // still be closed, and close_tables finds it here.
        g_umdTable.env = env;
        g_umdSequenceTable.env = env;
        int rc = env->set_lk_detect(env, DB_LOCK_DEFAULT);
        // DB_RECOVER runs recovery on every such open and requires that nobody else is using the
        // environment. The file lock held since above guarantees that among processes that take
        // it.
        if (rc == 0)
            rc = env->open(env, g_umdTable.home,
                           DB_CREATE | DB_RECOVER | DB_THREAD | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL |
                               DB_INIT_TXN,
                           0);
        if (rc != 0)
            result = db_fail(rc, err);
    }
    if (result == 0)
        result = umd_CreateTable(&g_umdTable, err);
    if (result == 0)
        result = umd_OpenTable(&g_umdTable, err);
    if (result == 0) {
        size_t used = strlen(homeDrive);
        // The name with its NUL takes 12 of the 1024 bytes, so at most 1012 directory bytes are
        // copied and the write stays inside sequencePath.
        if (used + sizeof WOLT_DB_SEQUENCE_TABLE > WOLT_DB_PATH_BYTES)
            used = WOLT_DB_PATH_BYTES - sizeof WOLT_DB_SEQUENCE_TABLE;
        memcpy(sequencePath, homeDrive, used);
        memcpy(sequencePath + used, WOLT_DB_SEQUENCE_TABLE, sizeof WOLT_DB_SEQUENCE_TABLE);
        memcpy(g_umdSequenceTable.home, g_umdTable.home, sizeof g_umdTable.home);
        if (!host_of(sequencePath, g_umdSequenceTable.path, sizeof g_umdSequenceTable.path))
            result = db_fail(ENOENT, err);
    }
    if (result == 0)
        result = umd_CreateTable(&g_umdSequenceTable, err);
    if (result == 0)
        result = umd_OpenTable(&g_umdSequenceTable, err);
    if (result == 0) {
        DB_SEQUENCE *sequence = nullptr;
        int rc = db_sequence_create(&sequence, g_umdSequenceTable.db, 0);
        if (rc == 0) {
            // Stored before the sequence is configured and opened, so that a failure in any later
            // step still gets it closed.
            g_umdSequenceTable.sequence = sequence;
            // Range, start value and wrap flag have to be set before the open. They shape the
            // sequence when it is first created; later opens continue from the stored value.
            rc = sequence->set_range(sequence, 1, WOLT_HANDLE_MAX);
        }
        if (rc == 0)
            rc = sequence->initial_value(sequence, 1);
        // After 30000 the next value is 1 again, so handles of deleted migrations come back into
        // use.
        if (rc == 0)
            rc = sequence->set_flags(sequence, DB_SEQ_WRAP);
        if (rc == 0) {
            char name[] = WOLT_DB_SEQUENCE_KEY;
            DBT key;
            memset(&key, 0, sizeof key);
            key.data = name;
            // The NUL is part of the stored key; leaving it out would create a second sequence
            // that starts again at 1.
            key.size = sizeof name;
            rc = sequence->open(sequence, nullptr, &key, DB_CREATE | DB_THREAD);
        }
        if (rc != 0)
            result = db_fail(rc, err);
    }
    if (result != 0) {
        // Separate variables keep the cleanup from overwriting the failure that is returned.
        uint32_t closeResult = 0, closeErr = 0;
        if (g_umdTable.env)
            close_tables(&closeResult, &closeErr);
        unlock_file(0, &closeErr);
    }
    return result;
}

// Closes only when the count reaches 0: after two opens the first call goes from 2 to 1 and
// returns, the second closes. The count is already 0 if closing fails, so the next Wolt_DbOpen
// does a full open.
uint32_t umd_CloseDbase(uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    if (g_umdOpenCount <= 0)
        return 0;
    if (--g_umdOpenCount > 0)
        return 0;
    uint32_t result = 0;
    // The tables and environment go before the lock; otherwise another process could start
    // recovery while this one still has them open.
    close_tables(&result, err);
    result = unlock_file(result, err);
    if (result != 0)
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "UMD", -1, 4003, "umd_CloseDbase failed rc = %x  errCode = %x",
                 result, *err);
    return result;
}

uint32_t Wolt_DbOpen(uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    *err = 0;
    char tablePath[WOLT_DB_PATH_BYTES];
    if (!install_path(WOLT_DB_DIR WOLT_DB_TABLE, tablePath, sizeof tablePath)) {
        *err = MPAPI_ERR_INVALID_ARG;
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "UMD", -1, 4001, "umd_OpenDbase failed rc = %x  errCode = %x", -2,
                 *err);
        return static_cast<uint32_t>(-2);
    }
    if (g_umdOpenCount > 0) {
        g_umdOpenCount++;
        return 0;
    }
    char sequencePath[WOLT_DB_PATH_BYTES];
    uint32_t result = umd_OpenDbase(tablePath, err, sequencePath);
    if (result != 0) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "UMD", -1, 4001, "umd_OpenDbase failed rc = %x  errCode = %x",
                 result, *err);
        return result;
    }
    // Set only after a complete open, so a failed one needs no matching close.
    g_umdOpenCount = 1;
    return 0;
}

uint32_t Wolt_DbClose(uint32_t *err)
{
    return umd_CloseDbase(err);
}

// Draws values until one is in no stored record. The draw is committed before the check, so a
// value found in use is skipped for good until the sequence wraps. Nothing is reserved in the
// table; the handle counts as used once a record carrying it is stored.
uint32_t Wolt_AllocHandle(uint32_t *handle, uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    *err = 0;
    if (!g_umdSequenceTable.sequence || !g_umdSequenceTable.env)
        return engine_error(WOLT_E_NO_DB, err);
    DB_ENV *env = g_umdSequenceTable.env;
    db_seq_t first = 0;
    for (;;) {
        DB_TXN *txn = nullptr;
        db_seq_t value = 0;
        int rc = env->txn_begin(env, nullptr, &txn, 0);
        if (rc == 0)
            rc = g_umdSequenceTable.sequence->get(g_umdSequenceTable.sequence, txn, 1, &value, 0);
        if (rc == 0) {
            rc = txn->commit(txn, 0);
            // Cleared whether or not the commit worked, so the abort below runs only when the draw
            // itself failed.
            txn = nullptr;
        }
        if (rc != 0) {
            if (txn)
                txn->abort(txn);
            return db_fail(rc, err);
        }
        // 0 can mean "none yet" because values start at 1. If the first draw is 29999 and it is in
        // use, the loop tries 30000, 1, 2 and so on; seeing 29999 again means that the whole range
        // is taken.
        if (first == 0)
            first = value;
        else if (value == first)
            return engine_error(WOLT_E_NO_MEMORY, err);
        // A scan that cannot be completed is a database failure, not a value
        // in use: counting it as in use would draw every value and report
        // the table full.
        bool used = false;
        uint32_t result = walk(
            [&](const DBT &, const DBT &data) {
                used = record_handle(data) == static_cast<uint32_t>(value);
                return used;
            },
            err);
        // A database error is passed on with its code; another scan failure, such as a closed
        // table, is turned into 200 with EINVAL.
        if (result != 0)
            return result == WOLT_DB_ERROR ? result : db_fail(EINVAL, err);
        if (!used) {
            if (handle)
                *handle = static_cast<uint32_t>(value);
            return 0;
        }
    }
}

uint32_t Wolt_PutRecord(const void *key, const WoltMigrationRecord *record, uint32_t length, int update,
                        uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    *err = 0;
    if (!g_umdTable.db || !g_umdTable.env)
        return engine_error(WOLT_E_NO_DB, err);
    DBT k, d;
    memset(&k, 0, sizeof k);
    memset(&d, 0, sizeof d);
    k.data = const_cast<void *>(key);
    k.size = sizeof(OxsDevIdUnion);
    d.data = const_cast<WoltMigrationRecord *>(record);
    d.size = length;
    return in_transaction(
        [&](DB_TXN *txn) {
            // The whole `||` is the condition. Flag 0 overwrites or inserts, so an update of a
            // missing key creates it; with DB_NOOVERWRITE an existing key makes put fail and the
            // transaction aborts.
            return g_umdTable.db->put(g_umdTable.db, txn, &k, &d,
                                      update || g_woltBuildOptions.dbWritesReplace ? 0 : DB_NOOVERWRITE);
        },
        err);
}

// A missing key comes back as 200 with DB_NOTFOUND, unlike Wolt_GetRecord, which reports it as an
// engine error.
uint32_t Wolt_DbDeleteRecord(const void *key, uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    *err = 0;
    if (!g_umdTable.db || !g_umdTable.env)
        return engine_error(WOLT_E_NO_DB, err);
    DBT k;
    memset(&k, 0, sizeof k);
    k.data = const_cast<void *>(key);
    k.size = sizeof(OxsDevIdUnion);
    return in_transaction([&](DB_TXN *txn) { return g_umdTable.db->del(g_umdTable.db, txn, &k, 0); }, err);
}

uint32_t Wolt_GetRecord(const void *key, WoltMigrationRecord **record, uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    *err = 0;
    if (!record)
        return engine_error(WOLT_E_INVALID_ARG, err);
    *record = nullptr;
    if (!g_umdTable.db)
        return engine_error(WOLT_E_NO_DB, err);
    DBT k, d;
    memset(&k, 0, sizeof k);
    memset(&d, 0, sizeof d);
    k.data = const_cast<void *>(key);
    k.size = sizeof(OxsDevIdUnion);
    // The library allocates the data with malloc, so each path after a successful get has to free
    // it.
    d.flags = DB_DBT_MALLOC;
    int rc = g_umdTable.db->get(g_umdTable.db, nullptr, &k, &d, 0);
    if (rc == DB_NOTFOUND)
        return engine_error(WOLT_E_NO_HANDLE, err);
    if (rc != 0)
        return db_fail(rc, err);
    // The copy is at least a whole record, whatever was stored: readers take
    // the fixed part and the area its length names.
    int32_t techLength = 0;
    if (d.size >= offsetof(WoltMigrationRecord, techLength) + sizeof techLength)
        memcpy(&techLength, static_cast<uint8_t *>(d.data) + offsetof(WoltMigrationRecord, techLength),
               sizeof techLength);
    // Takes the larger of both lengths. If the computed length is 600 and 500 bytes were stored,
    // the copy has 600 with the last 100 zero from calloc; with 700 stored it has 700.
    size_t length = Wolt_RecordAllocLength(techLength);
    if (length < d.size)
        length = d.size;
    auto *copy = static_cast<WoltMigrationRecord *>(calloc(1, length));
    if (!copy) {
        free(d.data);
        return engine_error(WOLT_E_NO_MEMORY, err);
    }
    memcpy(copy, d.data, d.size);
    free(d.data);
    *record = copy;
    return 0;
}

uint32_t Wolt_GetKeysByHandle(uint32_t handle, uint32_t *count, void *keys, uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    *err = 0;
    if (!count)
        return engine_error(WOLT_E_INVALID_ARG, err);
    // The capacity is saved because *count is written only at the end and stays unchanged on
    // failure. With room for 2 and 3 matches, two keys are copied and *count becomes 3, which
    // tells the caller to retry with more space.
    uint32_t room = *count, found = 0;
    uint32_t result = walk(
        [&](const DBT &key, const DBT &data) {
            if (record_handle(data) != handle)
                return false;
            found++;
            if (keys && found <= room && key.size >= sizeof(OxsDevIdUnion))
                memcpy(static_cast<uint8_t *>(keys) + (found - 1) * sizeof(OxsDevIdUnion), key.data,
                       sizeof(OxsDevIdUnion));
            return false;
        },
        err);
    if (result != 0)
        return result;
    *count = found;
    return 0;
}

// Gives one entry per record, so a handle carried by several records appears several times. *count
// becomes the full number even when fewer fitted, and is left alone on failure.
uint32_t Wolt_ListHandles(uint32_t *count, int32_t *handles, uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    *err = 0;
    if (!count)
        return engine_error(WOLT_E_INVALID_ARG, err);
    // The handles kept in ascending order: a new one goes before the first
    // kept one that is not smaller.
    struct Node {
        int32_t handle;
        Node *next;
    };
    Node *head = nullptr;
    uint32_t total = 0;
    bool outOfMemory = false;
    uint32_t result = walk(
        [&](const DBT &, const DBT &data) {
            Node *node = static_cast<Node *>(malloc(sizeof(Node)));
            if (!node) {
                // Stopping makes walk return 0, so this flag is what carries the failure out.
                outOfMemory = true;
                return true;
            }
            node->handle = static_cast<int32_t>(record_handle(data));
            // `at` points to the link to change, so the head needs no special case: with 3 and 7
            // kept, 5 stops at the link to 7 and goes in there.
            Node **at = &head;
            while (*at && (*at)->handle < node->handle)
                at = &(*at)->next;
            node->next = *at;
            *at = node;
            total++;
            return false;
        },
        err);
    uint32_t written = 0;
    // Runs before the error checks so that the list is freed on every path; after a failure,
    // handles may therefore already hold some entries.
    for (Node *node = head; node;) {
        if (handles && written < *count)
            handles[written++] = node->handle;
        Node *next = node->next;
        free(node);
        node = next;
    }
    if (result != 0)
        return result;
    if (outOfMemory)
        return engine_error(WOLT_E_NO_MEMORY, err);
    *count = total;
    return 0;
}

uint32_t Wolt_FindHandleByDevices(const OxsDevIdUnion *source, const OxsDevIdUnion *target, uint32_t *handle,
                                  uint32_t *err)
{
    uint32_t local = 0;
    err = or_local(err, local);
    *err = 0;
    if (!source)
        return engine_error(WOLT_E_INVALID_ARG, err);
    bool matched = false;
    uint32_t result = walk(
        [&](const DBT &, const DBT &data) {
            const size_t src = offsetof(WoltMigrationRecord, sourceId),
                         tgt = offsetof(WoltMigrationRecord, targetId);
            // A pair must match in its roles: source and target swapped do not count. Without a
            // target, the one identity may stand on either side.
            if (target)
                matched = identity_at(data, src, source) && identity_at(data, tgt, target);
            else
                matched = identity_at(data, src, source) || identity_at(data, tgt, source);
            if (matched && handle)
                *handle = record_handle(data);
            // Stopping at the first match keeps matched true; going on would let the next record
            // overwrite it.
            return matched;
        },
        err);
    if (result != 0)
        return result;
    return matched ? 0 : engine_error(WOLT_E_NO_HANDLE, err);
}
