#include "qv/registry.h"
#include "qv/regstring.h"

#include "status_print.h"
#include "temp_machine.h"

#include "../unprivileged.h"

#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

using namespace qv::reg;

extern char **environ;

namespace
{

class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(Registry::local(reg), Status::ok); }

    Key create(std::string_view path, CreateOptions options = {})
    {
        Key key;
        EXPECT_EQ(reg->create_key(path, options, key), Status::ok) << path;
        return key;
    }

    std::vector<std::string> subkeys(const Key &key)
    {
        std::vector<std::string> names;
        SubkeyEntry e;
        for (uint32_t i = 0; reg->enum_key(key, i, e) == Status::ok; ++i)
            names.push_back(e.name);
        return names;
    }

    std::vector<std::string> values(const Key &key)
    {
        std::vector<std::string> names;
        Value v;
        for (uint32_t i = 0; reg->enum_value(key, i, v) == Status::ok; ++i)
            names.push_back(v.name);
        return names;
    }

    TempMachine machine;
    std::shared_ptr<Registry> reg;
};

TEST_F(RegistryTest, FreshMachineHasTheStandardKeys)
{
    for (const char *path :
         {"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
          "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control", "\\Registry\\Machine\\SOFTWARE\\Classes",
          "\\Registry\\Machine\\HARDWARE\\DEVICEMAP",
          "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
          "\\Registry\\User\\.DEFAULT"}) {
        Key key;
        EXPECT_EQ(reg->open_key(path, key), Status::ok) << path;
    }
    EXPECT_EQ(subkeys(reg->root()), (std::vector<std::string>{"MACHINE", "USER"}));
}

TEST_F(RegistryTest, KeysAreCaseInsensitiveAndKeepTheirCase)
{
    Key machine;
    ASSERT_EQ(reg->open_key("\\Registry\\Machine", machine), Status::ok);
    Key created;
    CreateOptions parents;
    parents.create_parents = true;
    ASSERT_EQ(reg->create_key(machine, "Software\\Oxa\\Quorvanel", parents, created), Status::ok);

    Key opened;
    ASSERT_EQ(reg->open_key("\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\QUORVANEL", opened), Status::ok);
    EXPECT_EQ(opened, created);

    Key software;
    ASSERT_EQ(reg->open_key("\\registry\\machine\\software", software), Status::ok);
    auto names = subkeys(software);
    EXPECT_NE(std::find(names.begin(), names.end(), "Oxa"), names.end());

    KeyInfo info;
    ASSERT_EQ(reg->query_key(opened, info), Status::ok);
    EXPECT_EQ(info.name, "Quorvanel");
    EXPECT_EQ(info.path, "\\REGISTRY\\MACHINE\\SOFTWARE\\Oxa\\Quorvanel");

    // Creating it again under another case opens the same key.
    bool made = true;
    Key again;
    ASSERT_EQ(reg->create_key("\\Registry\\Machine\\software\\oxa\\QUORVANEL", {}, again, &made), Status::ok);
    EXPECT_FALSE(made);
    EXPECT_EQ(again, created);
}

TEST_F(RegistryTest, ValueNamesAreCaseInsensitiveAndKeepTheirCase)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Values");
    const uint8_t one[] = {1, 0, 0, 0}, two[] = {2, 0, 0, 0};
    ASSERT_EQ(reg->set_value(key, "HostId", REG_DWORD, one), Status::ok);
    ASSERT_EQ(reg->set_value(key, "HOSTID", REG_DWORD, two), Status::ok);
    Value v;
    ASSERT_EQ(reg->query_value(key, "hostid", v), Status::ok);
    EXPECT_EQ(v.name, "HostId");
    EXPECT_EQ(v.data, std::vector<uint8_t>(two, two + 4));
    EXPECT_EQ(values(key), std::vector<std::string>{"HostId"});
}

TEST_F(RegistryTest, CreateNeedsTheParentUnlessAskedToCreateIt)
{
    Key key;
    EXPECT_EQ(reg->create_key("\\Registry\\Machine\\SOFTWARE\\A\\B", {}, key), Status::not_found);
    EXPECT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE\\A", key), Status::not_found);

    CreateOptions parents;
    parents.create_parents = true;
    bool made = false;
    ASSERT_EQ(reg->create_key("\\Registry\\Machine\\SOFTWARE\\A\\B", parents, key, &made), Status::ok);
    EXPECT_TRUE(made);
    EXPECT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE\\A\\B", key), Status::ok);
}

TEST_F(RegistryTest, EnumerationFollowsCreationOrderAndStaysStable)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Order");
    for (const char *name : {"zeta", "Alpha", "mid"}) {
        Key sub;
        ASSERT_EQ(reg->create_key(key, name, {}, sub), Status::ok);
    }
    const uint8_t b[] = {0};
    for (const char *name : {"v3", "V1", "v2"})
        ASSERT_EQ(reg->set_value(key, name, REG_BINARY, b), Status::ok);
    // Rewriting a value does not move it.
    ASSERT_EQ(reg->set_value(key, "v3", REG_DWORD, b), Status::ok);

    EXPECT_EQ(subkeys(key), (std::vector<std::string>{"zeta", "Alpha", "mid"}));
    EXPECT_EQ(values(key), (std::vector<std::string>{"v3", "V1", "v2"}));

    SubkeyEntry e;
    EXPECT_EQ(reg->enum_key(key, 3, e), Status::no_more_items);
    Value v;
    EXPECT_EQ(reg->enum_value(key, 3, v), Status::no_more_items);
}

TEST_F(RegistryTest, AnIndexAfterAChangeCountsTheSubkeysAsTheyAreNow)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Steps");
    std::vector<Key> subs(4);
    const char *names[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(reg->create_key(key, names[i], {}, subs[i]), Status::ok);
    SubkeyEntry e;
    ASSERT_EQ(reg->enum_key(key, 0, e), Status::ok);
    ASSERT_EQ(reg->enum_key(key, 1, e), Status::ok);
    EXPECT_EQ(e.name, "b");
    // With "a" gone the next index counts from the keys that are left.
    ASSERT_EQ(reg->delete_key(subs[0]), Status::ok);
    ASSERT_EQ(reg->enum_key(key, 2, e), Status::ok);
    EXPECT_EQ(e.name, "d");
    ASSERT_EQ(reg->enum_key(key, 1, e), Status::ok);
    EXPECT_EQ(e.name, "c");
    ASSERT_EQ(reg->enum_key(key, 2, e), Status::ok);
    EXPECT_EQ(e.name, "d");
    EXPECT_EQ(reg->enum_key(key, 3, e), Status::no_more_items);
}

TEST_F(RegistryTest, DataRoundTripsByteForByte)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Data");
    struct Case {
        const char *name;
        uint32_t type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"empty", REG_BINARY, {}},
        {"odd", REG_SZ, {'a', 0, 'b'}},                        // not a whole number of code units
        {"lone", REG_SZ, {0x00, 0xD8, 0x41, 0x00, 0, 0}},      // unpaired surrogate
        {"bytes", REG_BINARY, {0, 1, 2, 0xFF, 0xFE, 0, 0x80}}, // embedded zeros
        {"custom", 0x12345678, {9}},
    };
    for (const auto &c : cases)
        ASSERT_EQ(reg->set_value(key, c.name, c.type, c.data), Status::ok) << c.name;
    for (const auto &c : cases) {
        Value v;
        ASSERT_EQ(reg->query_value(key, c.name, v), Status::ok) << c.name;
        EXPECT_EQ(v.type, c.type) << c.name;
        EXPECT_EQ(v.data, c.data) << c.name;
    }
}

TEST_F(RegistryTest, DefaultValueHasTheEmptyName)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Default");
    auto data = sz_data("shown");
    ASSERT_EQ(reg->set_value(key, "", REG_SZ, data), Status::ok);
    Value v;
    ASSERT_EQ(reg->query_value(key, "", v), Status::ok);
    EXPECT_EQ(sz_from_data(v.data), "shown");
}

TEST_F(RegistryTest, DeleteRefusesKeysWithSubkeysAndRoots)
{
    Key parent = create("\\Registry\\Machine\\SOFTWARE\\Parent");
    Key child;
    ASSERT_EQ(reg->create_key(parent, "Child", {}, child), Status::ok);
    EXPECT_EQ(reg->delete_key(parent), Status::has_subkeys);

    const uint8_t b[] = {7};
    ASSERT_EQ(reg->set_value(child, "v", REG_BINARY, b), Status::ok);
    ASSERT_EQ(reg->delete_key(child), Status::ok);
    ASSERT_EQ(reg->delete_key(parent), Status::ok);

    // Handles to deleted keys keep failing; identities are not reused.
    Value v;
    EXPECT_EQ(reg->query_value(child, "v", v), Status::key_deleted);
    EXPECT_EQ(reg->set_value(parent, "v", REG_BINARY, b), Status::key_deleted);
    Key fresh = create("\\Registry\\Machine\\SOFTWARE\\Parent");
    EXPECT_NE(fresh.id(), parent.id());

    Key software;
    ASSERT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE", software), Status::ok);
    Key user;
    ASSERT_EQ(reg->open_key("\\Registry\\User\\.Default", user), Status::ok);
    EXPECT_EQ(reg->delete_key(user), Status::access_denied);
    EXPECT_EQ(reg->delete_key(reg->root()), Status::access_denied);
}

TEST_F(RegistryTest, DeleteValueReportsAnAbsentOne)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Del");
    const uint8_t b[] = {1};
    ASSERT_EQ(reg->set_value(key, "x", REG_BINARY, b), Status::ok);
    EXPECT_EQ(reg->delete_value(key, "X"), Status::ok);
    EXPECT_EQ(reg->delete_value(key, "x"), Status::not_found);
    Value v;
    EXPECT_EQ(reg->query_value(key, "x", v), Status::not_found);
}

TEST_F(RegistryTest, LastWriteTimeFollowsChanges)
{
    Filetime before = filetime_now();
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Times");
    KeyInfo info;
    ASSERT_EQ(reg->query_key(key, info), Status::ok);
    EXPECT_GE(info.last_write, before);
    EXPECT_LE(info.last_write, filetime_now());
    // A real date: after 2020-01-01 in 100 ns units since 1601.
    EXPECT_GT(info.last_write, 132223104000000000ULL);

    Filetime created = info.last_write;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (filetime_now() == created && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const uint8_t b[] = {1};
    ASSERT_EQ(reg->set_value(key, "v", REG_BINARY, b), Status::ok);
    ASSERT_EQ(reg->query_key(key, info), Status::ok);
    EXPECT_GT(info.last_write, created);

    Key parent;
    ASSERT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE", parent), Status::ok);
    SubkeyEntry e;
    for (uint32_t i = 0; reg->enum_key(parent, i, e) == Status::ok; ++i)
        if (e.name == "Times")
            break;
    EXPECT_EQ(e.last_write, info.last_write);
}

TEST_F(RegistryTest, QueryKeyCountsAndLongestNames)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Info");
    CreateOptions with_class;
    with_class.class_name = "ClassName";
    Key sub;
    ASSERT_EQ(reg->create_key(key, "short", {}, sub), Status::ok);
    ASSERT_EQ(reg->create_key(key, "\xC3\xA9t\xC3\xA9", with_class, sub), Status::ok); // "été"
    ASSERT_EQ(reg->set_value(key, "a", REG_BINARY, std::vector<uint8_t>(10)), Status::ok);
    ASSERT_EQ(reg->set_value(key, "longer", REG_SZ, sz_data("\xC3\xA9\xC3\xA9")), Status::ok);

    KeyInfo info;
    ASSERT_EQ(reg->query_key(key, info), Status::ok);
    EXPECT_EQ(info.subkeys, 2u);
    EXPECT_EQ(info.max_subkey_name_u16, 5u); // "short"
    EXPECT_EQ(info.max_subkey_name_u8, 5u);
    EXPECT_EQ(info.max_subkey_class_u16, 9u);
    EXPECT_EQ(info.values, 2u);
    EXPECT_EQ(info.max_value_name_u16, 6u);
    EXPECT_EQ(info.max_value_data, 10u);
    EXPECT_EQ(info.max_value_data_u8, 10u);

    SubkeyEntry e;
    ASSERT_EQ(reg->enum_key(key, 1, e), Status::ok);
    EXPECT_EQ(e.class_name, "ClassName");
}

TEST_F(RegistryTest, BadNamesAreRefused)
{
    Key base = create("\\Registry\\Machine\\SOFTWARE\\Names");
    struct Case {
        std::string path;
        Status status;
    } cases[] = {
        {"\\Leading", Status::invalid_name},
        {"a\\\\b", Status::invalid_name},
        {std::string("nul\0inside", 10), Status::invalid_name},
        {std::string(256, 'k'), Status::invalid_name},
        {"bad\xC3", Status::invalid_name},
        {std::string(255, 'k'), Status::ok},
        {"trailing\\", Status::ok},
    };
    for (const auto &c : cases) {
        Key key;
        EXPECT_EQ(reg->create_key(base, c.path, {}, key), c.status) << c.path.size();
    }
    Key key;
    EXPECT_EQ(reg->open_key("\\Elsewhere\\Machine", key), Status::path_not_found);
    EXPECT_EQ(reg->open_key("Registry\\Machine", key), Status::path_not_found);
    const uint8_t b[] = {1};
    EXPECT_EQ(reg->set_value(base, std::string(16384, 'v'), REG_BINARY, b), Status::invalid_name);
    EXPECT_EQ(reg->set_value(base, std::string(16383, 'v'), REG_BINARY, b), Status::ok);
}

TEST_F(RegistryTest, VolatileKeysGoAtBootAndHoldOnlyVolatileChildren)
{
    CreateOptions vol;
    vol.volatile_key = true;
    Key key = create("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\Scsi", vol);
    Key sub;
    EXPECT_EQ(reg->create_key(key, "Port0", {}, sub), Status::child_must_be_volatile);
    ASSERT_EQ(reg->create_key(key, "Port0", vol, sub), Status::ok);
    Key stays = create("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\Stays");

    KeyInfo info;
    ASSERT_EQ(reg->query_key(key, info), Status::ok);
    EXPECT_TRUE(info.is_volatile);

    ASSERT_EQ(reg->discard_volatile_keys(), Status::ok);
    EXPECT_EQ(reg->open_key("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\Scsi", key), Status::not_found);
    EXPECT_EQ(reg->open_key("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\Stays", key), Status::ok);
}

TEST_F(RegistryTest, AtomicallyRollsBackOnFailure)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Atomic");
    const uint8_t b[] = {1};
    Status st = reg->atomically([&]() -> Status {
        EXPECT_EQ(reg->set_value(key, "first", REG_BINARY, b), Status::ok);
        Key sub;
        EXPECT_EQ(reg->create_key(key, "Sub", {}, sub), Status::ok);
        return Status::invalid_parameter;
    });
    EXPECT_EQ(st, Status::invalid_parameter);
    Value v;
    EXPECT_EQ(reg->query_value(key, "first", v), Status::not_found);
    EXPECT_TRUE(subkeys(key).empty());

    // A failed lookup inside a transaction does not spoil the rest of it.
    st = reg->atomically([&]() -> Status {
        Value absent;
        EXPECT_EQ(reg->query_value(key, "absent", absent), Status::not_found);
        return reg->set_value(key, "second", REG_BINARY, b);
    });
    EXPECT_EQ(st, Status::ok);
    EXPECT_EQ(reg->query_value(key, "second", v), Status::ok);
}

TEST_F(RegistryTest, ChangesAreSharedAndFlushable)
{
    Key key = create("\\Registry\\Machine\\SOFTWARE\\Shared");
    const uint8_t b[] = {5};
    ASSERT_EQ(reg->set_value(key, "v", REG_BINARY, b), Status::ok);
    ASSERT_EQ(reg->flush(), Status::ok);

    std::shared_ptr<Registry> same;
    ASSERT_EQ(Registry::open(machine.dir(), same), Status::ok);
    EXPECT_EQ(same, reg);
    // The database runs with a write-ahead log beside it.
    EXPECT_TRUE(std::filesystem::exists(machine.dir() + "/registry.db-wal"));
}

TEST_F(RegistryTest, ARecreatedMachineGetsAFreshRegistry)
{
    create("\\Registry\\Machine\\SOFTWARE\\Old");
    reg.reset();
    std::filesystem::remove(machine.dir() + "/registry.db");
    std::filesystem::remove(machine.dir() + "/registry.db-wal");
    std::filesystem::remove(machine.dir() + "/registry.db-shm");

    ASSERT_EQ(Registry::local(reg), Status::ok);
    Key key;
    EXPECT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE\\Old", key), Status::not_found);
    EXPECT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE", key), Status::ok);
}

TEST(RegistryOpen, NeedsAnExistingMachineDirectory)
{
    std::shared_ptr<Registry> reg;
    EXPECT_EQ(Registry::open("", reg), Status::no_machine);
    EXPECT_EQ(Registry::open("/nonexistent/qv-machine", reg), Status::no_machine);
}

TEST(RegistryOwner, OnlyTheFilesOwnerChangesIt)
{
    QV_REQUIRE_OTHER_USER();
    TempMachine machine;
    ASSERT_EQ(::chmod(machine.dir().c_str(), 0755), 0);
    // Made by a child, so that this process has no connection to it when the
    // other user's child (a fork) opens its own.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::shared_ptr<Registry> made;
        ::_exit(Registry::open(machine.dir(), made) == Status::ok &&
                        made->set_dword("\\Registry\\Machine\\SOFTWARE", "v", 7) == Status::ok
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string dir = machine.dir();
    int code = unprivileged::run([dir] {
        std::shared_ptr<Registry> reg;
        uint32_t v = 0;
        if (Registry::open(dir, reg) != Status::ok || !reg->read_only())
            return 1;
        if (reg->get_dword("\\Registry\\Machine\\SOFTWARE", "v", v) != Status::ok || v != 7)
            return 2;
        return reg->set_dword("\\Registry\\Machine\\SOFTWARE", "v", 8) == Status::io_error ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "100: cannot become another user; 1: not read-only; 2: not read; 3: changed";

    std::shared_ptr<Registry> reg;
    ASSERT_EQ(Registry::open(dir, reg), Status::ok);
    EXPECT_FALSE(reg->read_only());
    uint32_t v = 0;
    EXPECT_EQ(reg->get_dword("\\Registry\\Machine\\SOFTWARE", "v", v), Status::ok);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(reg->set_dword("\\Registry\\Machine\\SOFTWARE", "v", 9), Status::ok);
}

TEST(RegistryFork, AForkedChildIsRefusedTheParentsConnection)
{
    TempMachine machine;
    std::shared_ptr<Registry> reg;
    ASSERT_EQ(Registry::local(reg), Status::ok);
    Key key;
    ASSERT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE", key), Status::ok);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Key k;
        std::shared_ptr<Registry> again;
        bool refused = reg->open_key("\\Registry\\Machine\\SOFTWARE", k) == Status::io_error &&
                       Registry::open(machine.dir(), again) == Status::io_error;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's connection is untouched.
    const uint8_t b[] = {1};
    EXPECT_EQ(reg->set_value(key, "after", REG_BINARY, b), Status::ok);
}

// Another process's write transaction on registry.db: a connection of its
// own that holds the write lock from construction until commit().
class ForeignWriter
{
public:
    explicit ForeignWriter(const std::string &dir)
    {
        std::string path = dir + "/registry.db";
        ok_ =
            sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db_, "BEGIN IMMEDIATE; PRAGMA user_version", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ForeignWriter() { sqlite3_close_v2(db_); }
    bool ok() const { return ok_; }
    bool commit() { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3 *db_ = nullptr;
    bool ok_ = false;
};

std::atomic<int> waits_reported{0};
void count_wait(std::string_view)
{
    ++waits_reported;
}

TEST(RegistryBusy, OpeningAnExistingRegistryDoesNotWaitForAWriter)
{
    TempMachine machine;
    // The registry is made by another process, so that this one's first open
    // of it is still to come.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::shared_ptr<Registry> made;
        ::_exit(Registry::open(machine.dir(), made) == Status::ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ForeignWriter writer(machine.dir());
    ASSERT_TRUE(writer.ok());
    WaitReporter before = set_wait_reporter(&count_wait);
    waits_reported = 0;
    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<Registry> reg;
    EXPECT_EQ(Registry::open(machine.dir(), reg), Status::ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(waits_reported, 0);
    ASSERT_NE(reg, nullptr);
    Key key;
    EXPECT_EQ(reg->open_key("\\Registry\\Machine\\SYSTEM\\CurrentControlSet", key), Status::ok);

    // A write waits for the writer, says so, and goes through once it commits.
    std::thread commit([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waits_reported == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        writer.commit();
    });
    EXPECT_EQ(reg->set_dword("\\Registry\\Machine\\SOFTWARE", "after", 1), Status::ok);
    commit.join();
    EXPECT_EQ(waits_reported, 1);
    set_wait_reporter(before);
}

// Two processes write into one key at once: each its own values, and both a
// shared counter through read-modify-write. Nothing may be lost.
constexpr int writes_per_process = 150;
constexpr const char *race_key = "\\Registry\\Machine\\SOFTWARE\\Race";

Status bump_counter(Registry &reg, const Key &key)
{
    return reg.atomically([&]() -> Status {
        Value v;
        uint32_t count = 0;
        Status st = reg.query_value(key, "count", v);
        if (st == Status::ok)
            std::memcpy(&count, v.data.data(), 4);
        else if (st != Status::not_found)
            return st;
        ++count;
        uint8_t data[4];
        std::memcpy(data, &count, 4);
        return reg.set_value(key, "count", REG_DWORD, data);
    });
}

bool wait_for_value(Registry &reg, const char *name)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        Value v;
        if (reg.get_value(race_key, name, v) == Status::ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void write_share(Registry &reg, const std::string &prefix)
{
    CreateOptions parents;
    parents.create_parents = true;
    Key key;
    ASSERT_EQ(reg.create_key(race_key, parents, key), Status::ok);
    for (int i = 0; i < writes_per_process; ++i) {
        auto data = sz_data(prefix + std::to_string(i));
        ASSERT_EQ(reg.set_value(key, prefix + std::to_string(i), REG_SZ, data), Status::ok);
        ASSERT_EQ(bump_counter(reg, key), Status::ok);
    }
}

// The writer half that runs in the child process (started by the test below
// through this same executable); disabled in an ordinary run.
TEST(RegistryConcurrency, DISABLED_ChildWriter)
{
    const char *dir = std::getenv("QV_REG_RACE_DIR");
    ASSERT_NE(dir, nullptr) << "runs only as the child of TwoProcessesLoseNothing";
    qv::set_machine_dir(dir);
    std::shared_ptr<Registry> reg;
    ASSERT_EQ(Registry::local(reg), Status::ok);
    ASSERT_EQ(reg->set_dword(race_key, "child-ready", 1), Status::ok);
    ASSERT_TRUE(wait_for_value(*reg, "go"));
    write_share(*reg, "child-");
}

TEST(RegistryConcurrency, TwoProcessesLoseNothing)
{
    TempMachine machine;
    std::shared_ptr<Registry> reg;
    ASSERT_EQ(Registry::local(reg), Status::ok);

    std::string env_dir = "QV_REG_RACE_DIR=" + machine.dir();
    std::vector<char *> envp;
    envp.push_back(env_dir.data());
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QV_REG_RACE_DIR=", 16) != 0)
            envp.push_back(*e);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=RegistryConcurrency.DISABLED_ChildWriter";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    // Start together: the child announces itself, then both write.
    bool ready = wait_for_value(*reg, "child-ready");
    EXPECT_TRUE(ready);
    if (ready) {
        ASSERT_EQ(reg->set_dword(race_key, "go", 1), Status::ok);
        write_share(*reg, "parent-");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child writer failed";

    Key key;
    ASSERT_EQ(reg->open_key(race_key, key), Status::ok);
    std::set<std::string> names;
    Value v;
    for (uint32_t i = 0; reg->enum_value(key, i, v) == Status::ok; ++i) {
        if (v.type == REG_SZ) {
            EXPECT_EQ(sz_from_data(v.data), v.name);
        }
        names.insert(v.name);
    }
    for (int i = 0; i < writes_per_process; ++i) {
        EXPECT_TRUE(names.count("parent-" + std::to_string(i))) << i;
        EXPECT_TRUE(names.count("child-" + std::to_string(i))) << i;
    }
    uint32_t count = 0;
    ASSERT_EQ(reg->get_dword(race_key, "count", count), Status::ok);
    EXPECT_EQ(count, 2u * writes_per_process);
}

} // namespace
