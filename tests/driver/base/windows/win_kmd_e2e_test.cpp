// KMD records and the kernel/user lock on a booted default machine: a tool
// killed while it holds the lock leaves it free for the next one, and the
// dev_conf records are found unchanged after the machine shut down clean and
// booted again. simsan and simhost go down with the suite.
#include "machine_fixture.h"

#include "oxav_mpapi/iocmd.h"
#include "qv/registry.h"

#include <cstring>
#include <map>

namespace win_kmd_e2e_test
{

namespace
{

constexpr const char *kHost = "KMDHOST";
const std::string kControlKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel";

uint32_t Command(HANDLE control, uint32_t command, void *data, int32_t length)
{
    return machinefix::Iocmd(control, "oxav", command, data, length);
}

// A child process that opens the control device, sends `command` for the
// lock and writes the status to its pipe; with `hold` it then waits to be
// killed, else it exits.
struct LockChild : machinefix::CommandChild {
    LockChild(const char *lock, uint32_t command, bool hold)
        : CommandChild({[name = std::string(lock), command](HANDLE control) {
                           char record[32] = {};
                           strncpy(record, name.c_str(), sizeof record - 1);
                           return Command(control, command, record, 32);
                       }},
                       hold)
    {
    }
};

class KmdMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot(kHost); }
    static void TearDownTestSuite() { Halt(); }

    static std::shared_ptr<qv::reg::Registry> Registry()
    {
        std::shared_ptr<qv::reg::Registry> r;
        EXPECT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        return r;
    }
    // The dev_conf records of the current set: key name to fields.
    static std::map<std::string, std::vector<std::string>> DevConf()
    {
        auto r = Registry();
        std::map<std::string, std::vector<std::string>> records;
        uint32_t current = 0;
        r->get_dword(kControlKey, "KmdCurrentControl", current);
        std::string property = kControlKey + (current ? "\\KMD_1" : "\\KMD_0") + "\\dev_conf";
        qv::reg::Key key;
        if (r->open_key(property, key) != qv::reg::Status::ok)
            return records;
        qv::reg::SubkeyEntry entry;
        for (uint32_t i = 0; r->enum_key(key, i, entry) == qv::reg::Status::ok; i++) {
            uint32_t keyType = 0;
            r->get_dword(property + "\\" + entry.name, "KeyType", keyType);
            std::vector<std::string> fields{"KeyType=" + std::to_string(keyType)};
            std::vector<std::string> more;
            r->get_multi_string(property + "\\" + entry.name, "Fields", more);
            fields.insert(fields.end(), more.begin(), more.end());
            records[entry.name] = fields;
        }
        return records;
    }
    static std::string LockName()
    {
        std::string name;
        Registry()->get_string(kControlKey, "KmdLock", name);
        return name;
    }
};

TEST_F(KmdMachine, ALockHeldByAKilledToolIsFreeForTheNext)
{
    std::string lock = LockName();
    ASSERT_FALSE(lock.empty());
    LockChild holder(lock.c_str(), 1024, true);
    uint32_t status = 0xFFFF;
    ASSERT_TRUE(holder.Answer(&status, 20000));
    ASSERT_EQ(status, 0u);

    // The next taker waits while the holder lives ...
    LockChild next(lock.c_str(), 1024, false);
    EXPECT_FALSE(next.Answer(&status, 300));
    // ... and gets the lock once the holder is killed without releasing it.
    holder.Kill();
    ASSERT_TRUE(next.Answer(&status, 20000));
    EXPECT_EQ(status, 0u);

    // Whoever holds no unit cannot give one back.
    char name[32] = {};
    strncpy(name, lock.c_str(), sizeof name - 1);
    EXPECT_EQ(Command(control_, 1025, name, 32), OXS_STATUS_NOT_ALLOWED);
}

// Last of the suite: a record written as the product's tools write them
// (under the kernel/user lock) is what the driver reads at its next start;
// the machine shuts down clean on the way.
TEST_F(KmdMachine, DevConfRecordsSurviveARebootAndAreNotWrittenAgain)
{
    std::string lock = LockName();
    char name[32] = {};
    strncpy(name, lock.c_str(), sizeof name - 1);
    ASSERT_EQ(Command(control_, 1024, name, 32), 0u);
    auto r = Registry();
    uint32_t current = 0;
    r->get_dword(kControlKey, "KmdCurrentControl", current);
    std::string record = kControlKey + (current ? "\\KMD_1" : "\\KMD_0") +
                         "\\dev_conf\\did=" + std::string(16, '0') + "0100000000000000" +
                         std::string(48, 'A');
    ASSERT_EQ(r->create_key_path(record), qv::reg::Status::ok);
    ASSERT_EQ(r->set_dword(record, "KeyType", 1), qv::reg::Status::ok);
    ASSERT_EQ(r->set_multi_string(record, "Fields", {"uid_attop=7fff"}), qv::reg::Status::ok);
    uint32_t sequence = 0;
    r->get_dword(kControlKey, "KmdSeqNo", sequence);
    ASSERT_EQ(r->set_dword(kControlKey, "KmdSeqNo", ++sequence), qv::reg::Status::ok);
    ASSERT_EQ(Command(control_, 1025, name, 32), 0u);
    auto before = DevConf();
    ASSERT_FALSE(before.empty());
    for (auto &[key, fields] : before) {
        EXPECT_EQ(key.rfind("did=", 0), 0u) << key;
        EXPECT_EQ(key.size(), 84u) << key;
        EXPECT_EQ(fields[0], "KeyType=1") << key;
    }

    CloseHandle(control_);
    control_ = INVALID_HANDLE_VALUE;
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown clean"), std::string::npos) << run.out << run.err;
    machinefix::Eventually([] { return !machinefix::Alive(simhost_); });
    ASSERT_FALSE(machinefix::Alive(simhost_));
    EXPECT_EQ(DebugLog().find("pool still allocated since OxavBase"), std::string::npos);

    run = run_simctl({"boot", machine_}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::ifstream(machine_ + "/" + qv::ksock::kPidPath) >> simhost_;
    ASSERT_TRUE(machinefix::Alive(simhost_));
    EXPECT_EQ(DevConf(), before);
    uint32_t after = 0;
    ASSERT_EQ(Registry()->get_dword(kControlKey, "KmdSeqNo", after), qv::reg::Status::ok);
    EXPECT_EQ(after, sequence);
    EXPECT_FALSE(LockName().empty());
}

} // namespace
} // namespace win_kmd_e2e_test
