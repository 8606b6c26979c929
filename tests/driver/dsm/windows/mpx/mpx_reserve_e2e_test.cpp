// Persistent reservations on a booted default machine: an administrator's
// program registers a key through a Kalderion volume's disk; when one of the
// volume's links goes down and comes back, the driver replays the
// registration on the returning path, and the array holds the key for that
// path's I_T nexus.
#include "path_test_interval.h"
#include "reserve_machine.h"
#include "qvtest/regex.h"

#include <algorithm>
#include <vector>

namespace mpx_reserve_e2e_test
{

namespace
{

constexpr const char *kHost = "PRHOST";
constexpr uint64_t kKey = 0x1122334455667788ull;

class ReservationMachine : public e2e::SuiteMachine
{
protected:
    // Path events go to the event log; the cluster lines (event 12) to the
    // debug log.
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.host = kHost, .create = {"--mpio"}, .registry = [](qv::reg::Registry &r) {
                 const std::string key = machinefix::kCurrentControlSet + "\\Services\\OxavMpx\\Parameters";
                 return r.create_key_path(key) == qv::reg::Status::ok &&
                        r.set_dword(key, "SbLogMaskLow", 0x1 | 0x2 | 0x4 | 0x8) == qv::reg::Status::ok &&
                        r.set_dword(key, "MbLogMaskIndex0Low", 1u << 12) == qv::reg::Status::ok;
             }});
        // The returning path is retested within seconds, not at its bus's
        // next test only.
        if (harness_ != nullptr && harness_->running())
            machinefix::SetPathTestInterval(5);
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the disks admit administrators only");
        e2e::SuiteMachine::SetUp();
    }
    void TearDown() override
    {
        if (!IsSkipped())
            run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
    }

    // The nexuses (initiator, target) the fabric's state holds the key for.
    static size_t Registrations(uint64_t key)
    {
        reservefix::PrState pr = reservefix::ReadPrState(fabric_, "");
        return (size_t)std::count_if(pr.registrations.begin(), pr.registrations.end(),
                                     [&](const reservefix::Registration &r) { return r.key == key; });
    }
};

TEST_F(ReservationMachine, TheHostsRegistrationIsReplayedOnAReturningPath)
{
    // The first MPIO disk of a Kalderion volume.
    HANDLE disk = reservefix::FindDisk("OXA     ");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    const uint8_t registerCdb[10] = {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
    uint8_t params[24] = {};
    for (int i = 0; i < 8; i++)
        params[8 + i] = (uint8_t)(kKey >> (56 - 8 * i));
    EXPECT_EQ(reservefix::PassThrough(disk, registerCdb, 10, params, sizeof params, false), 0);
    CloseHandle(disk);
    EXPECT_TRUE(
        eventually([] { return debug_log().find("MpxIodoneUp: PRO register resvkey") != std::string::npos; },
                   std::chrono::seconds(10)))
        << debug_log();
    size_t registered = Registrations(kKey);
    EXPECT_GE(registered, 1u);

    // A link of the volume goes down; its path dies and comes back.
    static const std::string deadPath(R"(Path (\S+) to .+ is dead\.)");
    SimctlRun fault = run_simctl({"fault", "set", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"});
    ASSERT_EQ(fault.exit_code, 0) << fault.out << fault.err;
    // The link carries a path of every Kalderion volume; the registered
    // volume's is one of those that die.
    std::string events;
    std::vector<std::string> paths;
    ASSERT_TRUE(eventually(
        [&] {
            for (int n = 0; n < 6; n++)
                run_simctl({"io", machine_, "--disk", std::to_string(n), "--size", "64K"});
            events = run_simctl({"eventlog", machine_}).out;
            paths.clear();
            for (const qvtest::Match &m : qvtest::regex_all(events, deadPath))
                paths.push_back(m[1]);
            return paths.size() >= 3;
        },
        std::chrono::seconds(90)))
        << events;
    size_t before = debug_log().size();
    fault = run_simctl({"fault", "clear", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"});
    ASSERT_EQ(fault.exit_code, 0);
    const std::string replay = "MpxDefaultRegister: send CDB 5f 46 0 0 0 0 0 0 18 0 on path ";
    std::string log;
    EXPECT_TRUE(eventually(
        [&] {
            log = debug_log();
            return log.size() > before && std::any_of(paths.begin(), paths.end(), [&](const std::string &p) {
                       return log.find(replay + p, before) != std::string::npos;
                   });
        },
        std::chrono::seconds(90)))
        << replay << "\n"
        << log.substr(std::min(log.size(), before));
    EXPECT_NE(log.find("sarkey:0x1122334455667788"), std::string::npos);
    // Every nexus of the volume holds the key, the returning one included.
    EXPECT_GE(Registrations(kKey), registered);
}

} // namespace

} // namespace mpx_reserve_e2e_test
