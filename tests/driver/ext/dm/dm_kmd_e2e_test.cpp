// DM's KMD records across restarts of a default machine: records the
// migration engine left in the registry are applied when their devices are
// recognised at the next boot, stay for the boot after, and the clean-shutdown
// record is consumed.
#include "dm_fixture.h"

#include "qv/ksock.h"

#include <fstream>

namespace dm_kmd_e2e_test
{

namespace
{

using dmfix::Dm;
using machinefix::Eventually;

const std::string kControlKey = machinefix::kCurrentControlSet + "\\Control\\OxaQuorvanel";

class DmKmd : public dmfix::DmMachine
{
protected:
    static void SetUpTestSuite() { BootLogging("DMKMDHOST"); }
    static void TearDownTestSuite() { Halt(); }

    std::shared_ptr<qv::reg::Registry> Registry()
    {
        std::shared_ptr<qv::reg::Registry> r;
        EXPECT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        return r;
    }
    std::string Property(qv::reg::Registry &r, const std::string &name)
    {
        uint32_t current = 0;
        r.get_dword(kControlKey, "KmdCurrentControl", current);
        return kControlKey + (current ? "\\KMD_1\\" : "\\KMD_0\\") + name;
    }
    // A record as the engine's KMD store writes it: one key, its fields.
    void WriteRecord(const std::string &property, const std::string &key,
                     const std::vector<std::string> &fields)
    {
        auto r = Registry();
        std::string record = Property(*r, property) + "\\" + key;
        ASSERT_EQ(r->create_key_path(record), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword(record, "KeyType", 1), qv::reg::Status::ok);
        ASSERT_EQ(r->set_multi_string(record, "Fields", fields), qv::reg::Status::ok);
    }
    bool RecordsOf(const std::string &property)
    {
        auto r = Registry();
        qv::reg::Key key;
        qv::reg::SubkeyEntry entry;
        return r->open_key(Property(*r, property), key) == qv::reg::Status::ok &&
               r->enum_key(key, 0, entry) == qv::reg::Status::ok;
    }
    // Shuts the machine down and boots it again.
    void Restart()
    {
        CloseHandle(control_);
        control_ = INVALID_HANDLE_VALUE;
        SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        ASSERT_TRUE(Eventually([] { return !machinefix::Alive(simhost_); }));
        run = run_simctl({"boot", machine_}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        std::ifstream(machine_ + "/" + qv::ksock::kPidPath) >> simhost_;
        ASSERT_TRUE(machinefix::Alive(simhost_));
        control_ =
            CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE);
    }
    uint32_t Mask(size_t disk, uint64_t *key = nullptr)
    {
        DmLimitAccessBlock b = {Id(disk), 0, 0, 0};
        EXPECT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS_STATUS, b), 0u);
        if (key)
            *key = b.key;
        return b.mask;
    }
    DmRedirectIoBlock Redirection(size_t disk)
    {
        DmRedirectIoBlock b = {};
        b.source = Id(disk);
        EXPECT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO_STATUS, b), 0u);
        return b;
    }
    uint32_t CleanShutdown(uint32_t clear)
    {
        DmShutdownStateBlock b = {0xFF, clear};
        EXPECT_EQ(Dm(control_, DM_IOCMD_WIN_SHUTDOWN_STATE, b), 0u);
        return b.cleanShutdown;
    }
};

TEST_F(DmKmd, RecordsAreAppliedAtTheNextBootAndKept)
{
    ASSERT_GE(disks_.size(), 5u);
    using dmfix::IdText;
    WriteRecord("dm_ac", "src=" + IdText(Id(0)), {"src=" + IdText(Id(0)), "bm=2", "key=7"});
    WriteRecord("dm_ac", "src=" + IdText(Id(1)), {"src=" + IdText(Id(1)), "bm=4", "key=8"});
    WriteRecord("dm_rd", "src=" + IdText(Id(2)), {"src=" + IdText(Id(2)), "tgt=" + IdText(Id(3)), "key=9"});
    WriteRecord("dm_rd", "src=" + IdText(Id(4)),
                {"src=" + IdText(Id(4)), "tgt=" + IdText(dmfix::AbsentId()), "key=a"});
    WriteRecord("dm_control_io_to_clones", "bEnableReads=1", {"bEnableReads=1", "bEnableWrites=1"});
    Restart();
    if (HasFatalFailure())
        return;

    std::string log = DebugLog();
    EXPECT_NE(log.find("Dm clean shutdown detected"), std::string::npos);
    uint64_t key = 0;
    EXPECT_EQ(Mask(0, &key), DM_ACCESS_NO_WRITES);
    EXPECT_EQ(key, 7u);
    EXPECT_EQ(Mask(1), 0u); // bm=4 gives no command
    DmRedirectIoBlock both = Redirection(2);
    EXPECT_EQ(both.on, 1u);
    EXPECT_EQ(both.key, 9u);
    EXPECT_EQ(memcmp(&both.target, &Id(3), sizeof both.target), 0);
    // A redirection whose target never came keeps its source marked and waits.
    EXPECT_NE(log.find("DmRecognize: unable to manage device (deferred)."), std::string::npos);
    DmRedirectIoBlock half = Redirection(4);
    EXPECT_EQ(half.on, 1u);
    EXPECT_EQ(half.key, 0xAu);

    // The clean-shutdown record went; the others stay for the next boot.
    EXPECT_FALSE(RecordsOf("dm_control_io_to_clones"));
    EXPECT_TRUE(RecordsOf("dm_ac"));
    EXPECT_TRUE(RecordsOf("dm_rd"));
    EXPECT_EQ(CleanShutdown(1), 1u);
    EXPECT_EQ(CleanShutdown(0), 0u);
}

// A column the base configures for an absent identity on DM's request (a
// pending command waits for it) is still there at shutdown: the base lets
// go of its extension devices before their driver unloads.
TEST_F(DmKmd, AGhostColumnOfAPendingCommandGoesCleanlyAtShutdown)
{
    DmLimitAccessBlock limit = {dmfix::AbsentId(), DM_ACCESS_NO_WRITES, 0, 0x5};
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, limit), 0u);
    ASSERT_EQ(Dm(control_, DM_IOCMD_CONFIG_GHOSTS, nullptr, 0), 0u);
    EXPECT_NE(DebugLog().find("DmConfigDeviceIdCallout: Configuring pDeviceIdState"), std::string::npos)
        << DebugLog();
    Restart();
}

// Last of the suite: the machine shuts down clean while DM holds devices.
TEST_F(DmKmd, AKeptRecordIsAppliedAgainAfterTheNextRestart)
{
    Restart();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(Mask(0), DM_ACCESS_NO_WRITES);
    EXPECT_EQ(Redirection(2).on, 1u);
    EXPECT_EQ(CleanShutdown(0), 0u);
    ShutDownClean();
}

} // namespace

} // namespace dm_kmd_e2e_test
