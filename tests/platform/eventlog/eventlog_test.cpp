/*
 * Exercises the SQLite-backed event log from single entries up to several processes writing at
 * once. Events go in through report, which checks them and hands out record numbers, and come back
 * through read, where a message table registered for the source supplies the text that
 * render_record fills in. The later tests cover what surrounds that path: the computer name,
 * opening and its errors, file permissions, lock waits and sharing between users, processes and
 * threads. Tests that fork close the fixture's log first and reopen it afterwards, since a
 * connection must stay in the process that made it.
 */
#include "qv/eventlog/eventlog.h"

#include "qv/eventlog/render.h"
#include "qv/machine.h"

#include "../unprivileged.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv::eventlog
{
namespace
{

namespace fs = std::filesystem;

// The fixture keeps one open log in a new temporary directory. Tests may close, reopen or replace
// log_, and the helpers use whichever log it holds at the time of the call.
class EventLogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-evt-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        Status s = EventLog::open(dir_, log_);
        ASSERT_TRUE(s.ok()) << s.message();
    }
    void TearDown() override
    {
        // The database is closed before its files are removed. A test that left log_ empty is fine
        // here, as resetting a null pointer does nothing.
        log_.reset();
        fs::remove_all(dir_);
    }

    // Returns the record number the log assigned. The helpers that return values use EXPECT, since
    // a gtest ASSERT needs a void function, so a failed report does not stop the calling test.
    uint64_t report(const Event &e)
    {
        uint64_t record = 0;
        Status s = log_->report(e, &record);
        EXPECT_TRUE(s.ok()) << s.message();
        return record;
    }

    std::vector<Record> read(const ReadOptions &options = {})
    {
        std::vector<Record> records;
        Status s = log_->read(options, records);
        EXPECT_TRUE(s.ok()) << s.message();
        return records;
    }

    // Type, category and data keep the defaults of Event; tests that care about them set them
    // afterwards.
    static Event event(std::string source, uint32_t id, std::vector<std::string> strings = {})
    {
        Event e;
        e.source = std::move(source);
        e.event_id = id;
        e.strings = std::move(strings);
        return e;
    }

    std::string dir_;
    std::unique_ptr<EventLog> log_;
};

TEST_F(EventLogTest, EntryRoundTripsEveryField)
{
    Event e = event("OxaZarSrv", 0xC0001234, {"first", "second \xc3\xa9"});
    e.type = static_cast<uint16_t>(EventType::Error);
    e.category = 3;
    e.data = {0, 1, 2, 0xFF};
    int64_t before = std::time(nullptr);
    uint64_t number = report(e);
    EXPECT_EQ(number, 1u);

    std::vector<Record> records = read();
    ASSERT_EQ(records.size(), 1u);
    const Record &r = records[0];
    EXPECT_EQ(r.number, 1u);
    // Times are whole seconds, so an entry written within the same second as the reading before it
    // is equal, not later; both bounds are therefore inclusive.
    EXPECT_GE(r.time_written, before);
    EXPECT_LE(r.time_written, std::time(nullptr));
    // There is no machine.json in the directory, so the computer name falls back to the
    // directory's own name.
    EXPECT_EQ(r.computer, fs::path(dir_).filename().string());
    EXPECT_EQ(r.source, "OxaZarSrv");
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.category, 3);
    EXPECT_EQ(r.event_id, 0xC0001234u);
    EXPECT_EQ(r.strings, e.strings);
    EXPECT_EQ(r.data, e.data);
    // No message table was registered for this source, so the record carries strings but no
    // message text.
    EXPECT_FALSE(r.message.has_value());
}

TEST_F(EventLogTest, RendersWithRegisteredMessageTable)
{
    const Message table[] = {
        {0x40080002, "Quorvanel %2 driver loaded.\r\n"},
        {0x4008000D, "Quorvanel parameter %2 was changed from %3 to %4\r\n"},
    };
    ASSERT_TRUE(log_->register_source("OxavBase", table).ok());
    report(event("OxavBase", 0x40080002, {"OxavBase", "Framework"}));
    // This entry tests two things at once: the source is spelled in lower case, and it brings
    // three strings to a message that refers to %4.
    report(event("oxavbase", 0x4008000D, {"OxavBase", "MaximumLogLevel", "3"}));
    report(event("OxavBase", 0x00080002, {"OxavBase", "Framework"}));

    std::vector<Record> records = read();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(render_record(records[0]), "Quorvanel Framework driver loaded.\r\n");
    // Source names compare case-insensitively; a missing string stays as %4.
    EXPECT_EQ(render_record(records[1]), "Quorvanel parameter MaximumLogLevel was changed from 3 to %4\r\n");
    EXPECT_EQ(records[1].source, "oxavbase");
    // Matching is on the full 32-bit id: the same code without its severity is unknown.
    EXPECT_EQ(render_record(records[2]), render_missing("OxavBase", 0x00080002, records[2].strings));
}

TEST_F(EventLogTest, RegisterReplacesTheWholeTable)
{
    const Message first[] = {{1, "one"}, {2, "two"}};
    const Message second[] = {{2, "zwei"}};
    ASSERT_TRUE(log_->register_source("Svc", first).ok());
    // "SVC" and "Svc" are the same source, so this call replaces the first table instead of adding
    // a second one. Id 1 is not in the new table and must be gone, while id 2 changes from "two"
    // to "zwei".
    ASSERT_TRUE(log_->register_source("SVC", second).ok());
    std::optional<std::string> text;
    ASSERT_TRUE(log_->message_text("svc", 1, text).ok());
    EXPECT_FALSE(text.has_value());
    ASSERT_TRUE(log_->message_text("svc", 2, text).ok());
    EXPECT_EQ(text, "zwei");

    ASSERT_TRUE(log_->unregister_source("Svc").ok());
    ASSERT_TRUE(log_->message_text("Svc", 2, text).ok());
    EXPECT_FALSE(text.has_value());
    // Unregistering is idempotent: a source that was never registered counts as success.
    EXPECT_TRUE(log_->unregister_source("NeverRegistered").ok());
}

TEST_F(EventLogTest, DuplicateMessageIdIsRefusedAndTableKept)
{
    const Message good[] = {{5, "kept"}};
    // The repeated id 5 is separated by a 6, so a check of neighbours alone would miss it. The
    // refusal must also leave the old table whole, which shows that replacement is all or nothing.
    const Message bad[] = {{5, "a"}, {6, "b"}, {5, "c"}};
    ASSERT_TRUE(log_->register_source("Svc", good).ok());
    Status s = log_->register_source("Svc", bad);
    EXPECT_EQ(s.code(), Errc::invalid_argument);
    // The error names the offending id as eight hex digits.
    EXPECT_NE(s.message().find("0x00000005"), std::string::npos) << s.message();
    std::optional<std::string> text;
    ASSERT_TRUE(log_->message_text("Svc", 5, text).ok());
    EXPECT_EQ(text, "kept");
}

TEST_F(EventLogTest, InvalidEntriesAreRefusedWhole)
{
    struct Case {
        const char *name;
        Event event;
    };
    Event base = event("Svc", 1);
    std::vector<Case> cases;
    cases.push_back({"EmptySource", event("", 1)});
    cases.push_back({"LongSource", event(std::string(kMaxSourceBytes + 1, 's'), 1)});
    // The explicit length of 3 keeps the NUL and the b; built from the bare literal, the string
    // would end at "a" and be valid.
    cases.push_back({"NulInSource", event(std::string("a\0b", 3), 1)});
    Case type{"BadType", base};
    type.event.type = 3;
    cases.push_back(type);
    cases.push_back({"TooManyStrings", event("Svc", 1, std::vector<std::string>(kMaxStrings + 1, "x"))});
    cases.push_back({"LongString", event("Svc", 1, {std::string(kMaxStringBytes + 1, 'x')})});
    // A valid first string does not save the entry: the second one alone gets it refused.
    cases.push_back({"NulInString", event("Svc", 1, {"ok", std::string("a\0b", 3)})});
    Case data{"TooMuchData", base};
    data.event.data.resize(kMaxDataBytes + 1);
    cases.push_back(data);

    for (const Case &c : cases) {
        Status s = log_->report(c.event);
        EXPECT_EQ(s.code(), Errc::invalid_argument) << c.name;
        EXPECT_FALSE(s.message().empty()) << c.name;
    }
    // Not one of the refused entries left a record, even in part.
    EXPECT_TRUE(read().empty());

    // At the limits the entry is accepted.
    Event full = event(std::string(kMaxSourceBytes, 's'), 1, std::vector<std::string>(kMaxStrings, "x"));
    // The limits apply separately: the largest source, string count, single string and data block
    // are accepted together in one entry.
    full.strings[0] = std::string(kMaxStringBytes, 'y');
    full.data.resize(kMaxDataBytes, 7);
    full.type = static_cast<uint16_t>(EventType::AuditFailure);
    report(full);
    std::vector<Record> records = read();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].strings, full.strings);
    EXPECT_EQ(records[0].data, full.data);
}

TEST_F(EventLogTest, ReadsSinceRecordBackwardsAndBySource)
{
    // Records are numbered from 1, so k = 0 to 5 gives records 1 to 6, with "Even" at 1, 3, 5 and
    // "Odd" at 2, 4, 6.
    for (int k = 0; k < 6; ++k)
        report(event(k % 2 ? "Odd" : "Even", static_cast<uint32_t>(k)));
    auto numbers = [](const std::vector<Record> &records) {
        std::vector<uint64_t> out;
        for (const Record &r : records)
            out.push_back(r.number);
        return out;
    };
    auto options = [](uint64_t from, bool backwards, std::string source, size_t max) {
        ReadOptions o;
        o.from_record = from;
        o.backwards = backwards;
        o.source = std::move(source);
        o.max_records = max;
        return o;
    };
    // A from_record of 0 starts at the oldest record, or at the newest when reading backwards;
    // other values are inclusive. A max_records of 0 sets no limit. The limit counts matches, not
    // records passed over: "Even" from 2 with a limit of 1 skips record 2, which is "Odd", and
    // returns 3.
    struct Case {
        const char *name;
        ReadOptions options;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"All", options(0, false, "", 0), {1, 2, 3, 4, 5, 6}},
        {"Since4", options(4, false, "", 0), {4, 5, 6}},
        {"SincePastEnd", options(7, false, "", 0), {}},
        {"Backwards", options(0, true, "", 0), {6, 5, 4, 3, 2, 1}},
        {"BackwardsFrom3", options(3, true, "", 0), {3, 2, 1}},
        {"SourceAnyCase", options(0, false, "oDD", 0), {2, 4, 6}},
        {"SourceSinceLimited", options(2, false, "Even", 1), {3}},
        {"Limited", options(0, false, "", 2), {1, 2}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(numbers(read(c.options)), c.expected) << c.name;

    uint64_t oldest = 0, newest = 0;
    ASSERT_TRUE(log_->record_range(oldest, newest).ok());
    EXPECT_EQ(oldest, 1u);
    EXPECT_EQ(newest, 6u);
}

TEST_F(EventLogTest, EmptyLogHasNoRange)
{
    // Both start at 9 to show that an empty log really writes 0 to them, and does not just leave
    // them alone.
    uint64_t oldest = 9, newest = 9;
    ASSERT_TRUE(log_->record_range(oldest, newest).ok());
    EXPECT_EQ(oldest, 0u);
    EXPECT_EQ(newest, 0u);
}

TEST_F(EventLogTest, EntriesOutliveTheConnection)
{
    report(event("Svc", 1, {"kept"}));
    log_.reset();
    ASSERT_TRUE(EventLog::open(dir_, log_).ok());
    // Numbering continues from what is stored, so the first entry after reopening is 2.
    EXPECT_EQ(report(event("Svc", 2)), 2u);
    std::vector<Record> records = read();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].strings, std::vector<std::string>{"kept"});
}

TEST_F(EventLogTest, ComputerIsTheMachineHostName)
{
    std::ofstream(dir_ + "/machine.json") << R"({"name": "NODE-A", "fabric": "/f"})";
    std::unique_ptr<EventLog> named;
    ASSERT_TRUE(EventLog::open(dir_, named).ok());
    EXPECT_EQ(named->computer_name(), "NODE-A");
    ASSERT_TRUE(named->report(event("Svc", 1)).ok());
    // This reads through log_, which was opened before machine.json existed, so the name comes
    // from the log that wrote the entry and not from the one reading it.
    EXPECT_EQ(read()[0].computer, "NODE-A");

    std::ofstream(dir_ + "/machine.json") << "{ not json";
    // A file that does not parse is no error for open; the directory name is used again. The
    // trailing slash matters because the last component of such a path is empty, yet the name must
    // not be.
    ASSERT_TRUE(EventLog::open(dir_ + "/", named).ok());
    EXPECT_EQ(named->computer_name(), fs::path(dir_).filename().string());
}

TEST_F(EventLogTest, OpenFailsClearly)
{
    std::unique_ptr<EventLog> other;
    // A missing machine directory is reported, with its path in the message.
    Status missing = EventLog::open(dir_ + "/absent", other);
    EXPECT_EQ(missing.code(), Errc::io_error);
    EXPECT_NE(missing.message().find("absent"), std::string::npos) << missing.message();

    fs::create_directory(dir_ + "/junk");
    // The file exists but does not begin with a SQLite header, so it is rejected as a bad format.
    // The output pointer must stay null after a failed open.
    std::ofstream(dir_ + "/junk/eventlog.db") << std::string(4096, 'j');
    EXPECT_EQ(EventLog::open(dir_ + "/junk", other).code(), Errc::bad_format);
    EXPECT_EQ(other, nullptr);

    EXPECT_EQ(EventLog::open("", other).code(), Errc::invalid_argument);
}

TEST_F(EventLogTest, OpenBoundUsesTheProcessMachine)
{
    // The machine directory is state of the whole process, so the test clears it first to reach
    // the unbound case and clears it again at the end, before TearDown deletes the directory it
    // named.
    qv::set_machine_dir("");
    std::unique_ptr<EventLog> bound;
    EXPECT_EQ(EventLog::open_bound(bound).code(), Errc::not_bound);
    qv::set_machine_dir(dir_);
    ASSERT_TRUE(EventLog::open_bound(bound).ok());
    EXPECT_EQ(bound->path(), dir_ + "/eventlog.db");
    qv::set_machine_dir("");
}

fs::perms mode_of(const std::string &path)
{
    // The mask drops the set-id and sticky bits, leaving the nine permission bits to compare.
    return fs::status(path).permissions() & fs::perms::all;
}

// This is mode 0644.
constexpr fs::perms kOwnerWrites =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

TEST_F(EventLogTest, DatabaseAndJournalsAreWritableByTheirOwnerOnly)
{
    // A write comes first so that the WAL and shared-memory files are there to be checked.
    report(event("Src", 1));
    for (const char *suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(mode_of(dir_ + "/eventlog.db" + suffix), kOwnerWrites) << suffix;
    // A log left writable by everyone is tightened by its owner's next open;
    // the journals outlive the connection, for readers that cannot make them.
    log_.reset();
    // Taking the three execute bits from 0777 leaves 0666. fs::permissions throws if a file is
    // missing, so this loop also checks that the journals are still there after the close.
    for (const char *suffix : {"", "-wal", "-shm"})
        fs::permissions(dir_ + "/eventlog.db" + suffix, fs::perms::all & ~fs::perms::owner_exec &
                                                            ~fs::perms::group_exec & ~fs::perms::others_exec);
    ASSERT_TRUE(EventLog::open(dir_, log_).ok());
    for (const char *suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(mode_of(dir_ + "/eventlog.db" + suffix), kOwnerWrites) << suffix;
}

TEST_F(EventLogTest, OpeningNeedsNoWriteLockAndAWriteWaitIsBounded)
{
    // Another connection holds the write lock, as a writer in another process would.
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(log_->path().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first change.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<EventLog> other;
    Status s = EventLog::open(dir_, other);
    EXPECT_TRUE(s.ok()) << s.message();
    // An open that needed the write lock could not succeed here, because the holder does not let
    // go until the end of the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (other) {
        // The wait is set to 200 ms, so report gives up with busy well inside the 3 second bound.
        other->set_busy_timeout(200);
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(other->report(event("Src", 1)).code(), Errc::busy);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        std::vector<Record> records;
        // In WAL mode a held write lock does not block readers.
        EXPECT_TRUE(other->read({}, records).ok());
    }
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(holder);
}

// What another local user may do with root's log: read it all, change nothing.
TEST_F(EventLogTest, AnotherUserReadsTheLogButCannotChangeIt)
{
    QV_REQUIRE_OTHER_USER();
    report(event("Src", 7, {"kept"}));
    ASSERT_TRUE(log_->register_source("Src", std::vector<Message>{{7, "Entry %1."}}).ok());
    // Readers of the other uid reach the directory; no SQLite connection
    // crosses the fork.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    log_.reset();
    std::string dir = dir_;
    // The child reports through its exit code, with a different number for each stage, because a
    // gtest failure recorded in a forked process would not reach the parent.
    int result = unprivileged::run([dir] {
        std::unique_ptr<EventLog> log;
        if (!EventLog::open(dir, log).ok())
            return 1;
        std::vector<Record> records;
        if (!log->read({}, records).ok() || records.size() != 1 || render_record(records[0]) != "Entry kept.")
            return 2;
        // Each kind of change is tried on its own and must answer access_denied, so a general
        // failure such as busy does not pass for a refusal.
        if (log->writable() || log->report(event("Forged", 1)).code() != Errc::access_denied ||
            log->register_source("Src", {}).code() != Errc::access_denied ||
            log->unregister_source("Src").code() != Errc::access_denied)
            return 3;
        log.reset();
        // Nor around the library: no file of the log opens for writing, and
        // the database refuses to delete.
        for (const char *suffix : {"", "-wal", "-shm"}) {
            int fd = ::open((dir + "/eventlog.db" + suffix).c_str(), O_WRONLY);
            // Only EACCES counts. A missing file would give ENOENT and fail the test, so both
            // journals must still exist after the owner closed the log.
            if (fd >= 0 || errno != EACCES)
                return 4;
        }
        sqlite3 *db = nullptr;
        // SQLite may open a write-protected file read-only even when asked for read-write, so a
        // successful open proves nothing; the DELETE is what has to fail.
        bool opened =
            sqlite3_open_v2((dir + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        bool deleted =
            opened && sqlite3_exec(db, "DELETE FROM events", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close_v2(db);
        // Unlinking depends on write permission for the directory, not the file, so this checks
        // the directory mode set above.
        if (deleted || ::unlink((dir + "/eventlog.db").c_str()) == 0)
            return 5;
        return 0;
    });
    EXPECT_EQ(result, 0) << "100: cannot become another user; 1: no open; 2: no read; 3: a change was "
                            "accepted; 4: a file opened for writing; 5: deleted";
    ASSERT_TRUE(EventLog::open(dir_, log_).ok());
    std::vector<Record> records = read();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(render_record(records[0]), "Entry kept.");
}

// Two processes, started together, each write many entries: all arrive, with
// distinct numbers, each process's in its own order.
TEST_F(EventLogTest, TwoProcessesWriteConcurrently)
{
    constexpr int kPerProcess = 150;
    // A SQLite connection must not be carried across fork(): the children
    // would inherit its in-memory lock bookkeeping.
    log_.reset();
    // The pipe is a starting gate: each child blocks until it has read one byte, so neither starts
    // before both have been forked.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // With its own write end closed, a child sees end of file and exits with 2 if the
            // parent goes away without opening the gate.
            close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1)
                _exit(2);
            std::unique_ptr<EventLog> mine;
            if (!EventLog::open(dir_, mine).ok())
                _exit(3);
            for (int k = 0; k < kPerProcess; ++k) {
                Event e = event(c ? "Writer1" : "Writer0", static_cast<uint32_t>(k), {std::to_string(k)});
                if (!mine->report(e).ok())
                    _exit(4);
            }
            // _exit leaves without running the fixture's TearDown or exit handlers; otherwise a
            // child would delete the directory its sibling is still using.
            _exit(0);
        }
        children[c] = pid;
    }
    close(go[0]);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ASSERT_TRUE(EventLog::open(dir_, log_).ok());

    std::vector<Record> records = read();
    ASSERT_EQ(records.size(), 2u * kPerProcess);
    std::set<uint64_t> numbers;
    // next[c] is the id expected from writer c. Its entries may be interleaved with the other's,
    // but must count 0, 1, 2 and so on among themselves.
    int next[2] = {0, 0};
    for (const Record &r : records) {
        numbers.insert(r.number);
        int c = r.source == "Writer1" ? 1 : 0;
        EXPECT_EQ(r.event_id, static_cast<uint32_t>(next[c]));
        EXPECT_EQ(r.strings, std::vector<std::string>{std::to_string(next[c])});
        ++next[c];
    }
    // 300 distinct numbers with 1 as the lowest and 300 as the highest leave no room for a gap.
    EXPECT_EQ(numbers.size(), records.size());
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), 2u * kPerProcess);
}

// Processes that find no eventlog.db all race to create it, switch it to WAL
// and lay out its tables; every one must succeed.
TEST_F(EventLogTest, FreshLogOpenedByManyProcessesAtOnce)
{
    constexpr int kProcesses = 6;
    log_.reset();
    // SetUp has already created the database, so its files are removed to give the children a
    // truly fresh start.
    for (const char *suffix : {"", "-wal", "-shm"})
        fs::remove(dir_ + "/eventlog.db" + suffix);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kProcesses; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1)
                _exit(2);
            std::unique_ptr<EventLog> mine;
            if (!EventLog::open(dir_, mine).ok())
                _exit(3);
            // Each child also writes one entry, which shows that the log it opened is usable and
            // not merely open.
            _exit(mine->report(event("P" + std::to_string(c), 1)).ok() ? 0 : 4);
        }
        children.push_back(pid);
    }
    close(go[0]);
    // One byte per child goes out in a single write, which releases them nearly together.
    ASSERT_EQ(write(go[1], std::string(kProcesses, 'g').data(), kProcesses), kProcesses);
    close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ASSERT_TRUE(EventLog::open(dir_, log_).ok());
    // Six records mean that all the children ended up in the same database and none replaced
    // another's.
    EXPECT_EQ(read().size(), static_cast<size_t>(kProcesses));
}

TEST_F(EventLogTest, ThreadsShareOneLog)
{
    constexpr int kPerThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k)
                EXPECT_TRUE(log_->report(event("T" + std::to_string(t), static_cast<uint32_t>(k))).ok());
        });
    for (std::thread &t : threads)
        t.join();
    std::vector<Record> records = read();
    EXPECT_EQ(records.size(), 4u * kPerThread);
    ReadOptions only2;
    only2.source = "T2";
    // Filtering by source shows that no thread's 50 entries were lost or stored under another's
    // name.
    EXPECT_EQ(read(only2).size(), static_cast<size_t>(kPerThread));
}

} // namespace
} // namespace qv::eventlog
