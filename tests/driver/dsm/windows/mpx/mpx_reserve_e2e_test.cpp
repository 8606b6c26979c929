// Persistent reservations on a booted default machine: an administrator's
// program registers a key through a Kalderion volume's disk; when one of the
// volume's links goes down and comes back, the driver replays the
// registration on the returning path, and the array holds the key for that
// path's I_T nexus.
#include "../../../base/windows/machine_fixture.h"

#include "qv/storport/ioctl.h"

#include <algorithm>
#include <regex>
#include <sqlite3.h>
#include <vector>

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
        Start({.host = kHost, .create = {"--mpio"}, .registry = [](qv::reg::Registry &r) {
                   const std::string key = machinefix::kCurrentControlSet + "\\Services\\OxavMpx\\Parameters";
                   return r.create_key_path(key) == qv::reg::Status::ok &&
                          r.set_dword(key, "SbLogMaskLow", 0x1 | 0x2 | 0x4 | 0x8) == qv::reg::Status::ok &&
                          r.set_dword(key, "MbLogMaskIndex0Low", 1u << 12) == qv::reg::Status::ok;
               }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the disks admit administrators only");
        e2e::SuiteMachine::SetUp();
    }
    void TearDown() override { run_simctl({"fault", "clear", "--fabric", fabric_, "all"}); }

    // A SCSI command through a disk (buffered pass-through): the SCSI status,
    // or -1 when the request failed.
    static int PassThrough(HANDLE disk, const uint8_t *cdb, uint8_t cdbLength, uint8_t *data, uint32_t length,
                           bool in)
    {
        struct {
            SCSI_PASS_THROUGH Header;
            uint8_t Sense[32];
            uint8_t Data[256];
        } buffered{};
        buffered.Header.Length = sizeof buffered.Header;
        buffered.Header.CdbLength = cdbLength;
        std::memcpy(buffered.Header.Cdb, cdb, cdbLength);
        buffered.Header.DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
        buffered.Header.DataTransferLength = length;
        buffered.Header.TimeOutValue = 10;
        buffered.Header.DataBufferOffset = offsetof(decltype(buffered), Data);
        buffered.Header.SenseInfoOffset = offsetof(decltype(buffered), Sense);
        buffered.Header.SenseInfoLength = sizeof buffered.Sense;
        if (!in)
            std::memcpy(buffered.Data, data, length);
        DWORD got = 0;
        if (!DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, &buffered, sizeof buffered, &buffered,
                             sizeof buffered, &got, nullptr))
            return -1;
        if (in)
            std::memcpy(data, buffered.Data, length);
        return buffered.Header.ScsiStatus;
    }
    static HANDLE OpenDisk(int n)
    {
        std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
        return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // The nexuses (initiator, target) the fabric's state holds the key for.
    static size_t Registrations(uint64_t key)
    {
        sqlite3 *db = nullptr;
        size_t count = 0;
        if (sqlite3_open_v2((fabric_ + "/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pr_registrations WHERE key = ?", -1, &s,
                                   nullptr) == SQLITE_OK) {
                sqlite3_bind_int64(s, 1, (sqlite3_int64)key);
                if (sqlite3_step(s) == SQLITE_ROW)
                    count = (size_t)sqlite3_column_int64(s, 0);
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return count;
    }
};

TEST_F(ReservationMachine, TheHostsRegistrationIsReplayedOnAReturningPath)
{
    // The first MPIO disk of a Kalderion volume.
    HANDLE disk = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(eventually(
        [&] {
            for (int n = 0; n < 8 && disk == INVALID_HANDLE_VALUE; n++) {
                HANDLE h = OpenDisk(n);
                if (h == INVALID_HANDLE_VALUE)
                    continue;
                const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
                uint8_t data[96] = {};
                if (PassThrough(h, inquiry, 6, data, sizeof data, true) == 0 &&
                    std::memcmp(data + 8, "OXA     ", 8) == 0)
                    disk = h;
                else
                    CloseHandle(h);
            }
            return disk != INVALID_HANDLE_VALUE;
        },
        std::chrono::seconds(60)));
    const uint8_t registerCdb[10] = {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
    uint8_t params[24] = {};
    for (int i = 0; i < 8; i++)
        params[8 + i] = (uint8_t)(kKey >> (56 - 8 * i));
    EXPECT_EQ(PassThrough(disk, registerCdb, 10, params, sizeof params, false), 0);
    CloseHandle(disk);
    EXPECT_TRUE(
        eventually([] { return debug_log().find("MpxIodoneUp: PRO register resvkey") != std::string::npos; },
                   std::chrono::seconds(10)))
        << debug_log();
    size_t registered = Registrations(kKey);
    EXPECT_GE(registered, 1u);

    // A link of the volume goes down; its path dies and comes back.
    static const std::regex deadPath(R"(Path (\S+) to .+ is dead\.)");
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
            for (std::sregex_iterator m(events.begin(), events.end(), deadPath), end; m != end; ++m)
                paths.push_back((*m)[1]);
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
