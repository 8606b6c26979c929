// The crash storm: SIGKILLs at random instants of setup, sync, abort and
// cleanup on a booted default machine; after each the next open recovers the
// database, a pending step is finished by recovery, and the record, the
// driver and the KMD records agree.
#include "migration_fixture.h"

#include <algorithm>
#include <map>
#include <random>
#include <thread>

namespace wolt_storm_e2e_test
{

namespace
{

// SIGKILLs of the crash storm: enough to land in every step of the four
// operations many times while the suite stays well under a minute on a
// two-processor machine.
constexpr int kStormKills = 100;

class Storm : public woltfix::Migration
{
};

// The driver's settings and the KMD records agree with the stored record:
// none without one; the target limited (and the copy cloned while syncing)
// with one.
TEST_F(Storm, EveryKilledStepIsRecoveredAndLeavesARecordWholeAndTheDriverMatching)
{
    uint32_t code = 0;
    ASSERT_EQ(WoltApi_StartupTransitions(1, &code), 0u) << Wolt_ErrorText(100, code);
    setenv("WOLT_SHIM_PCT_INSYNC", "10", 1);
    const std::string table = machine_ + "/fs/C/Program Files/OXA/Quorvanel/davo/db/umdDB";
    std::mt19937 random(20261219);
    int recovered = 0;
    std::map<std::string, int> limits;
    for (int kill = 0; kill < kStormKills; ++kill) {
        // The next operation of the setup, sync, abort, cleanup loop.
        uint32_t count = 0, detail = 0;
        WoltSessionInfo *sessions = nullptr;
        ASSERT_EQ(Wolt_GetSessions(&count, &sessions, 0, &detail), 0u) << Wolt_ErrorText(100, detail);
        ASSERT_LE(count, 1u);
        std::vector<std::string> args;
        if (count == 0)
            args = {"setup", Name(Current(source_)), Name(Current(target_))};
        else if (sessions[0].state == WOLT_STATE_SETUP && sessions[0].previousState == WOLT_STATE_ABORT)
            args = {"cleanup", std::to_string(sessions[0].handle)};
        else if (sessions[0].state == WOLT_STATE_SETUP)
            args = {"sync", std::to_string(sessions[0].handle)};
        else
            args = {"abort", std::to_string(sessions[0].handle)};
        free(sessions);
        // The instant is drawn from the time the operation takes, learnt as
        // the storm goes: a client that ended before it shortens the next
        // draws of its operation, one killed while running lengthens them.
        int &limit = limits[args[0]];
        if (limit == 0)
            limit = 120;
        const auto instant = std::chrono::milliseconds(random() % limit);
        int out = -1;
        const int processes = user_processes(machine_);
        pid_t client = Client(WOLT_CLIENT_PATH, args, &out);
        const auto start = std::chrono::steady_clock::now();
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() - start < instant) {
            ended = waitpid(client, nullptr, WNOHANG) == client;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ended) {
            close(out);
            limit = std::max(10, limit * 4 / 5);
        } else {
            KillClient(client, out);
            limit = std::min(1000, limit * 11 / 10 + 1);
        }
        // The machine closes a killed client's handles once it has noticed
        // the exit, which comes after the exit itself: until then the
        // client's opens still count as users of its devices.
        ASSERT_TRUE(
            eventually([&] { return user_processes(machine_) <= processes; }, std::chrono::seconds(15)))
            << "the machine still counts the client after kill " << kill;

        // The next open recovers the database, which then verifies.
        ASSERT_EQ(Wolt_DbOpen(&detail), 0u) << detail;
        ASSERT_EQ(Wolt_DbClose(&detail), 0u);
        ASSERT_EQ(system(("db5.3_verify -q '" + table + "'").c_str()), 0) << "after kill " << kill;
        count = 0;
        sessions = nullptr;
        ASSERT_EQ(Wolt_GetSessions(&count, &sessions, 0, &detail), 0u) << Wolt_ErrorText(100, detail);
        ASSERT_LE(count, 1u);
        uint32_t handle = count ? sessions[0].handle : 0;
        bool pending = count && sessions[0].state == WOLT_STATE_NEEDS_RECOVERY;
        free(sessions);
        if (pending) {
            uint32_t rc = WoltApi_Recover(&handle, &code);
            ASSERT_EQ(rc, 0u) << Wolt_ErrorText(rc, code) << " after kill " << kill;
            recovered++;
        }
        ASSERT_EQ(Wolt_DbOpen(&detail), 0u);
        OxsDevIdUnion key;
        uint32_t keys = 1;
        WoltMigrationRecord *record = nullptr;
        if (handle && Wolt_GetKeysByHandle(handle, &keys, &key, &detail) == 0 && keys == 1) {
            ASSERT_EQ(Wolt_GetRecord(&key, &record, &detail), 0u);
        }
        Wolt_DbClose(&detail);
        if (!record) {
            EXPECT_EQ(AccessMask(target_.identity), 0u) << "after kill " << kill;
            EXPECT_EQ(DmRecords(source_.identity) + DmRecords(target_.identity), 0) << "after kill " << kill;
            continue;
        }
        EXPECT_EQ(memcmp(&key, &source_.identity, sizeof key), 0);
        EXPECT_EQ(record->techLength, WOLT_TEST_AREA_BYTES);
        EXPECT_EQ(record->pendingOp, 0u);
        EXPECT_EQ(AccessMask(target_.identity), 3u) << "after kill " << kill;
        DmCloneWritesBlock cloning = {};
        cloning.source = source_.identity;
        EXPECT_EQ(Status(DM_IOCMD_CLONE_WRITES_STATUS, cloning).on,
                  record->state == WOLT_STATE_SYNCING ? 1u : 0u)
            << "after kill " << kill << " in state " << record->state;
        free(record);
    }
    EXPECT_GT(recovered, 0);
    unsetenv("WOLT_SHIM_PCT_INSYNC");
}

} // namespace

} // namespace wolt_storm_e2e_test
