/*
 * Keeps a machine's event log in an SQLite file, with tables for the entries, their insertion
 * strings and the message texts registered for each source. open() prepares the file and its
 * tables and hands out an EventLog; its methods then share one connection, and those that run
 * statements take the mutex first. Writers check their input before locking, then do their inserts
 * in one write transaction, so an entry and its strings appear together. Message texts are joined
 * to entries when they are read, not when they are written, so registering a source later also
 * gives texts to its older entries.
 */
#include "qv/eventlog/eventlog.h"

#include "computer_name.h"
#include "database.h"
#include "qv/machine.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::eventlog
{
namespace
{

// Generous: a writer holds the write lock only for one small insert, so a
// wait this long means something is stuck rather than busy.
constexpr int kBusyTimeoutMs = 10000;
// Kept in the file's user_version. A new SQLite file has 0 there and gets its tables; 1 is used as
// it stands; a higher number is refused.
constexpr int64_t kSchemaVersion = 1;

// NOCASE makes "Disk" and "disk" one source in filters, joins and the message table's key; SQLite
// folds only ASCII letters this way. AUTOINCREMENT keeps a record number from being used again,
// even after the newest row is deleted. The index on (source, record) serves a read of one source
// in record order, and the key of event_strings keeps an entry's strings together in position
// order.
const char *const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
    record       INTEGER PRIMARY KEY AUTOINCREMENT,
    time_written INTEGER NOT NULL,
    computer     TEXT NOT NULL,
    source       TEXT NOT NULL COLLATE NOCASE,
    type         INTEGER NOT NULL,
    category     INTEGER NOT NULL,
    event_id     INTEGER NOT NULL,
    data         BLOB
);
CREATE INDEX IF NOT EXISTS events_by_source ON events (source, record);
CREATE TABLE IF NOT EXISTS event_strings (
    record   INTEGER NOT NULL,
    position INTEGER NOT NULL,
    text     TEXT NOT NULL,
    PRIMARY KEY (record, position)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS message_tables (
    source     TEXT NOT NULL COLLATE NOCASE,
    message_id INTEGER NOT NULL,
    text       TEXT NOT NULL,
    PRIMARY KEY (source, message_id)
) WITHOUT ROWID;
)sql";

Status invalid(std::string message)
{
    return {Errc::invalid_argument, std::move(message)};
}

// The limit is in bytes, so a name with non-ASCII letters reaches it with fewer characters.
// Reading by source doesn't go through this check; writing and registering do.
Status check_source(std::string_view source)
{
    if (source.empty())
        return invalid("the source name is empty");
    if (source.size() > kMaxSourceBytes)
        return invalid("the source name is longer than " + std::to_string(kMaxSourceBytes) + " bytes");
    if (source.find('\0') != std::string_view::npos)
        return invalid("the source name contains a NUL character");
    return {};
}

Status check_event(const Event &event)
{
    if (Status s = check_source(event.source); !s.ok())
        return s;
    if (!is_valid_type(event.type))
        return invalid("event type " + std::to_string(event.type) + " is not one of 0, 1, 2, 4, 8, 16");
    if (event.strings.size() > kMaxStrings)
        return invalid(std::to_string(event.strings.size()) + " insertion strings, more than " +
                       std::to_string(kMaxStrings));
    // Strings are numbered from 1 in the messages, which matches both their stored positions and
    // the %1, %2 of message text.
    for (size_t k = 0; k < event.strings.size(); ++k) {
        const std::string &s = event.strings[k];
        if (s.size() > kMaxStringBytes)
            return invalid("insertion string " + std::to_string(k + 1) + " is longer than " +
                           std::to_string(kMaxStringBytes) + " bytes");
        if (s.find('\0') != std::string::npos)
            return invalid("insertion string " + std::to_string(k + 1) + " contains a NUL character");
    }
    if (event.data.size() > kMaxDataBytes)
        return invalid(std::to_string(event.data.size()) + " bytes of data, more than " +
                       std::to_string(kMaxDataBytes));
    return {};
}

// Creates the file before SQLite does, readable by every local user and
// writable by its owner (root, on a machine simctl made) only: anyone may
// read the log, but entries come only from its owner's processes. SQLite
// gives the -wal and -shm files the database file's mode and owner. A log
// made when the files were writable by everyone is tightened by its owner's
// next open.
void create_owner_file(const std::string &path)
{
    // O_EXCL makes this succeed only for the process that creates the file. If the file is already
    // there, the open fails and only the loop below has work to do.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The mode given to open() is cut down by the umask: under 077 the file would be 0600 and
    // other users could not read it. fchmod() sets the full 0644.
    if (fd >= 0) {
        (void)::fchmod(fd, 0644);
        ::close(fd);
    }
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::string file = path + suffix;
        struct stat st {
        };
        // Only files this user owns and that group or others can write are changed. The mask
        // removes just those write bits: 0666 & 0755 is 0644, while 0600 has none of them and is
        // left alone.
        if (::stat(file.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022))
            (void)::chmod(file.c_str(), st.st_mode & 0755);
    }
}

Status read_only(const std::string &path)
{
    return {Errc::access_denied, path + " is writable by its owner only"};
}

Status format_of(sqlite3 *db, const std::string &path, int64_t &found)
{
    Statement version(db, "PRAGMA user_version");
    Status status;
    // step() returning false with a good status means there was no row, which is told apart here
    // from a failed read.
    if (!version.step(status, "cannot read the format of " + path))
        return status.ok() ? Status(Errc::bad_format, path + " has no format version") : status;
    found = version.column_int(0);
    if (found > kSchemaVersion)
        return {Errc::bad_format, path + " has format " + std::to_string(found) +
                                      "; this program reads up to " + std::to_string(kSchemaVersion)};
    return {};
}

// Creates the tables when they are missing. A log that has them is only
// read, so an open neither needs write access nor waits for a writer.
Status set_up_schema(sqlite3 *db, const std::string &path)
{
    int64_t found = 0;
    // Returns on an error as well as on a finished log; in the second case the status is already
    // the success to report.
    if (Status s = format_of(db, path, found); !s.ok() || found == kSchemaVersion)
        return s;
    // Reached only when the tables are still to be made, so a user without write access can open a
    // finished log but not start a new one.
    if (sqlite3_db_readonly(db, "main"))
        return read_only(path);
    Transaction tx(db, Transaction::Write);
    if (!tx.begun().ok())
        return tx.begun();
    // Another process may have made them while this one waited for the lock.
    if (Status s = format_of(db, path, found); !s.ok() || found == kSchemaVersion)
        return s;
    if (Status s = exec(db, kSchema, "cannot create the tables of " + path); !s.ok())
        return s;
    std::string set = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (Status s = exec(db, set.c_str(), "cannot mark the format of " + path); !s.ok())
        return s;
    return tx.commit();
}

} // namespace

// A type is one single value and not a mask: 3, which would be 1 and 2 together, is refused.
bool is_valid_type(uint16_t type)
{
    switch (type) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        return true;
    default:
        return false;
    }
}

std::string type_name(uint16_t type)
{
    switch (static_cast<EventType>(type)) {
    case EventType::Success:
        return "Success";
    case EventType::Error:
        return "Error";
    case EventType::Warning:
        return "Warning";
    case EventType::Information:
        return "Information";
    case EventType::AuditSuccess:
        return "AuditSuccess";
    case EventType::AuditFailure:
        return "AuditFailure";
    }
    // Values without a name keep their number, so 5 gives "Type5".
    return "Type" + std::to_string(type);
}

struct EventLog::Impl {
    // One connection serves all threads; the mutex keeps their transactions
    // from interleaving on it.
    std::mutex lock;
    // Use it only with the lock held when running statements. The two strings below are set by
    // open() before the log is handed out and don't change afterwards, so their accessors take no
    // lock.
    Connection db;
    std::string path;
    std::string computer;
};

EventLog::EventLog(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class, because destroying the unique_ptr needs the complete
// Impl.
EventLog::~EventLog() = default;

Status EventLog::open(std::string_view machine_dir, std::unique_ptr<EventLog> &log)
{
    if (machine_dir.empty())
        return {Errc::invalid_argument, "no machine directory given"};
    auto impl = std::make_unique<Impl>();
    impl->path = std::string(machine_dir) + "/eventlog.db";
    struct stat st {
    };
    if (::stat(std::string(machine_dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {Errc::io_error, "machine directory " + std::string(machine_dir) + " does not exist"};
    // Must come before the connection is opened; otherwise SQLite would create the file itself,
    // with a mode of its own choosing.
    create_owner_file(impl->path);
    if (Status s = open_connection(impl->path, kBusyTimeoutMs, impl->db); !s.ok())
        return s;
    if (Status s = set_up_schema(impl->db.get(), impl->path); !s.ok())
        return s;
    impl->computer = computer_name_of(machine_dir);
    // The caller's pointer is set only now, so a failed open leaves it as it was.
    log = std::make_unique<EventLog>(Key{}, std::move(impl));
    return {};
}

Status EventLog::open_bound(std::unique_ptr<EventLog> &log)
{
    std::string dir = qv::machine_dir();
    if (dir.empty())
        return {Errc::not_bound, "this process belongs to no machine (QV_MACHINE is not set)"};
    return open(dir, log);
}

Status EventLog::report(const Event &event, uint64_t *record_number)
{
    if (Status s = check_event(event); !s.ok())
        return s;
    std::lock_guard<std::mutex> hold(impl_->lock);
    sqlite3 *db = impl_->db.get();
    // Gives a reader a plain "access denied" with the path instead of an SQLite error from the
    // insert.
    if (sqlite3_db_readonly(db, "main"))
        return read_only(impl_->path);
    Transaction tx(db, Transaction::Write);
    if (!tx.begun().ok())
        return tx.begun();

    Statement insert(db,
                     "INSERT INTO events (time_written, computer, source, type, category, event_id, data) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING record");
    // The clock is read once the write lock is held, so time spent waiting is not hidden and times
    // rise with record numbers unless the clock is set back. The value is in whole seconds.
    insert.bind(1, static_cast<int64_t>(std::time(nullptr)));
    insert.bind(2, impl_->computer);
    insert.bind(3, event.source);
    insert.bind(4, static_cast<int64_t>(event.type));
    insert.bind(5, static_cast<int64_t>(event.category));
    insert.bind(6, static_cast<int64_t>(event.event_id));
    insert.bind_blob(7, event.data);
    Status status;
    if (!insert.step(status, "cannot write to " + impl_->path))
        return status.ok() ? Status(Errc::io_error, "no record number from " + impl_->path) : status;
    // The number must be read while the statement still stands on its RETURNING row, before run()
    // moves it on.
    int64_t record = insert.column_int(0);
    if (Status s = insert.run("cannot write to " + impl_->path); !s.ok())
        return s;

    Statement add(db, "INSERT INTO event_strings (record, position, text) VALUES (?1, ?2, ?3)");
    for (size_t k = 0; k < event.strings.size(); ++k) {
        add.bind(1, record);
        add.bind(2, static_cast<int64_t>(k + 1));
        add.bind(3, event.strings[k]);
        if (Status s = add.run("cannot write to " + impl_->path); !s.ok())
            return s;
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // second string would fail without this.
        add.reset();
    }
    if (Status s = tx.commit(); !s.ok())
        return s;
    // Set only after the commit, so the caller never gets the number of an entry that was not
    // stored. A null pointer means the number isn't wanted.
    if (record_number)
        *record_number = static_cast<uint64_t>(record);
    return {};
}

// Replaces the source's whole message table: ids missing from the new list are gone afterwards,
// and an empty list leaves the source with no texts. Delete and inserts share one transaction, so
// readers see the old table or the new one.
Status EventLog::register_source(std::string_view source, std::span<const Message> messages)
{
    if (Status s = check_source(source); !s.ok())
        return s;
    std::vector<uint32_t> ids;
    ids.reserve(messages.size());
    for (const Message &m : messages) {
        if (m.text.find('\0') != std::string::npos)
            return invalid("message text contains a NUL character");
        ids.push_back(m.id);
    }
    // Sorting a copy of the ids puts equal ones side by side: 7, 3, 7 becomes 3, 7, 7. A repeat is
    // reported by its id here, before the table's key would reject it in the middle of the
    // inserts.
    std::sort(ids.begin(), ids.end());
    if (auto dup = std::adjacent_find(ids.begin(), ids.end()); dup != ids.end()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", *dup);
        return invalid("message id " + std::string(hex) + " is given twice");
    }

    std::lock_guard<std::mutex> hold(impl_->lock);
    sqlite3 *db = impl_->db.get();
    if (sqlite3_db_readonly(db, "main"))
        return read_only(impl_->path);
    Transaction tx(db, Transaction::Write);
    if (!tx.begun().ok())
        return tx.begun();
    Statement clear(db, "DELETE FROM message_tables WHERE source = ?1");
    clear.bind(1, source);
    if (Status s = clear.run("cannot register source in " + impl_->path); !s.ok())
        return s;
    Statement add(db, "INSERT INTO message_tables (source, message_id, text) VALUES (?1, ?2, ?3)");
    for (const Message &m : messages) {
        add.bind(1, source);
        add.bind(2, static_cast<int64_t>(m.id));
        add.bind(3, m.text);
        if (Status s = add.run("cannot register source in " + impl_->path); !s.ok())
            return s;
        add.reset();
    }
    return tx.commit();
}

Status EventLog::unregister_source(std::string_view source)
{
    if (Status s = check_source(source); !s.ok())
        return s;
    std::lock_guard<std::mutex> hold(impl_->lock);
    if (sqlite3_db_readonly(impl_->db.get(), "main"))
        return read_only(impl_->path);
    // One statement is a transaction by itself in SQLite, so none is opened here. The source's
    // entries stay and are read back without a message text; a source that isn't registered simply
    // matches no rows.
    Statement clear(impl_->db.get(), "DELETE FROM message_tables WHERE source = ?1");
    clear.bind(1, source);
    return clear.run("cannot unregister source in " + impl_->path);
}

Status EventLog::message_text(std::string_view source, uint32_t id, std::optional<std::string> &text)
{
    text.reset();
    std::lock_guard<std::mutex> hold(impl_->lock);
    Statement find(impl_->db.get(), "SELECT text FROM message_tables WHERE source = ?1 AND message_id = ?2");
    find.bind(1, source);
    find.bind(2, static_cast<int64_t>(id));
    Status status;
    // An id without a text is not an error: the status stays good and text stays empty.
    if (find.step(status, "cannot read " + impl_->path))
        text = find.column_text(0);
    return status;
}

Status EventLog::read(const ReadOptions &options, std::vector<Record> &records)
{
    records.clear();
    // The left join keeps entries that have no registered text; their last column is null. "WHERE
    // 1" lets each optional condition be added with AND. The parameters carry fixed numbers, so
    // the limit is ?3 even when ?1 or ?2 is left out.
    std::string sql =
        "SELECT e.record, e.time_written, e.computer, e.source, e.type, e.category, e.event_id, "
        "e.data, m.text FROM events e LEFT JOIN message_tables m "
        "ON m.source = e.source AND m.message_id = e.event_id WHERE 1";
    // Record numbers start at 1, so 0 can mean no starting point. The bound is inclusive both
    // ways: from 10, a backwards read gives 10, 9, 8 and a forward one 10, 11, 12.
    if (options.from_record)
        sql += options.backwards ? " AND e.record <= ?1" : " AND e.record >= ?1";
    if (!options.source.empty())
        sql += " AND e.source = ?2";
    sql += options.backwards ? " ORDER BY e.record DESC" : " ORDER BY e.record ASC";
    sql += " LIMIT ?3";

    std::lock_guard<std::mutex> hold(impl_->lock);
    sqlite3 *db = impl_->db.get();
    // One snapshot for the entries and their strings.
    Transaction tx(db, Transaction::Read);
    if (!tx.begun().ok())
        return tx.begun();
    Statement query(db, sql.c_str());
    if (options.from_record)
        query.bind(1, static_cast<int64_t>(options.from_record));
    if (!options.source.empty())
        query.bind(2, options.source);
    // SQLite takes a negative LIMIT as no limit, which is what a max_records of 0 asks for.
    query.bind(3, options.max_records ? static_cast<int64_t>(options.max_records) : int64_t{-1});
    Statement strings(db, "SELECT text FROM event_strings WHERE record = ?1 ORDER BY position");

    Status status;
    std::string what = "cannot read " + impl_->path;
    while (query.step(status, what)) {
        Record r;
        r.number = static_cast<uint64_t>(query.column_int(0));
        r.time_written = query.column_int(1);
        r.computer = query.column_text(2);
        r.source = query.column_text(3);
        r.type = static_cast<uint16_t>(query.column_int(4));
        r.category = static_cast<uint16_t>(query.column_int(5));
        r.event_id = static_cast<uint32_t>(query.column_int(6));
        auto data = query.column_blob(7);
        r.data.assign(data.begin(), data.end());
        if (!query.column_is_null(8))
            r.message = query.column_text(8);
        strings.bind(1, static_cast<int64_t>(r.number));
        // Shares status with the outer loop, so it has to be checked before query.step() runs
        // again and could overwrite a failure.
        while (strings.step(status, what))
            r.strings.push_back(strings.column_text(0));
        strings.reset();
        if (!status.ok())
            break;
        records.push_back(std::move(r));
    }
    if (!status.ok()) {
        // A failure part way through returns no entries rather than a list cut short.
        records.clear();
        return status;
    }
    return tx.commit();
}

Status EventLog::record_range(uint64_t &oldest, uint64_t &newest)
{
    oldest = newest = 0;
    std::lock_guard<std::mutex> hold(impl_->lock);
    // min and max are null on an empty table; ifnull turns that into 0 and 0, which can't be
    // mistaken for a real record.
    Statement range(impl_->db.get(), "SELECT ifnull(min(record), 0), ifnull(max(record), 0) FROM events");
    Status status;
    if (range.step(status, "cannot read " + impl_->path)) {
        oldest = static_cast<uint64_t>(range.column_int(0));
        newest = static_cast<uint64_t>(range.column_int(1));
    }
    return status;
}

void EventLog::set_busy_timeout(int milliseconds)
{
    std::lock_guard<std::mutex> hold(impl_->lock);
    // Replaces the timeout given at open, for the whole connection and so for every thread using
    // this log. SQLite stops waiting altogether when given zero or less.
    sqlite3_busy_timeout(impl_->db.get(), milliseconds);
}

bool EventLog::writable() const
{
    return !sqlite3_db_readonly(impl_->db.get(), "main");
}

const std::string &EventLog::computer_name() const
{
    return impl_->computer;
}
const std::string &EventLog::path() const
{
    return impl_->path;
}

} // namespace qv::eventlog
