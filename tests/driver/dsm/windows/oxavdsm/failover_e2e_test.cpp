// Path health and failover on a booted default machine, as an administrator
// sees them: verified I/O through the pseudo disks over the MPIO disks is
// spread by the volume's policy; a link or an HBA port taken down costs no
// I/O, its paths die after their test and come back once it returns; with
// every path of a volume dead its requests fail, and one path back lets
// them through again; a QRT volume whose processor cannot be reached moves
// to the other one and returns to its default owner afterwards; a hung
// processor moves every volume of its array to the other. One machine
// serves the tests a run selects (the path faults and the processor faults
// run side by side, each on a machine of its own); each test clears the
// faults it set. The machine's array
// modules retest dead paths every few seconds (when the suite runs as an
// administrator), so paths come back without waiting for their bus's test,
// and its reads and path tests time out after 5 s, so a hung processor is
// found sooner.
#include "../../../../platform/sim/machine_harness.h"
#include "../mpx/path_test_interval.h"
#include "qvtest/regex.h"

#include <future>
#include <sqlite3.h>
#include <sstream>

namespace failover_e2e_test
{

namespace
{

const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kMpxParameters = kSystem + "\\Services\\OxavMpx\\Parameters";
constexpr const char *kHost = "FAILHOST";
// Path and volume events of the "Mpx" module (0x1: the processor-hang
// lines), and the platform's I/O errors.
constexpr uint32_t kPathEvents = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100 | 0x400 | 0x1000 | 0x4000;
constexpr uint32_t kPlatformMask = 0x2 | 0x8 | 0x1000 | 0x2000;

bool SetDword(qv::reg::Registry &r, const std::string &key, const std::string &name, uint32_t value)
{
    return r.create_key_path(key) == qv::reg::Status::ok &&
           r.set_dword(key, name, value) == qv::reg::Status::ok;
}

bool Verbose(qv::reg::Registry &r)
{
    return SetDword(r, kSystem + "\\Services\\Disk", "TimeoutValue", 5) &&
           SetDword(r, kMpxParameters, "PassThruTimeout", 5) &&
           SetDword(r, kMpxParameters, "MaximumLogLevel", 4) &&
           SetDword(r, kMpxParameters, "PlatformLogMask", kPlatformMask) &&
           SetDword(r, kMpxParameters, "SbLogMaskLow", kPathEvents) &&
           SetDword(r, kMpxParameters, "MbLogMaskIndex0Low", 1u << 5 | 1u << 6);
}

struct PathView {
    uint32_t port = 0, target = 0;
    std::string state;
    long requests = 0;
};
struct DiskView {
    std::string vendor;
    uint32_t lun = 0;
    std::vector<PathView> paths;
};

std::vector<DiskView> MpioDisks(const std::string &status)
{
    std::vector<DiskView> disks;
    std::istringstream text(status.substr(std::min(status.size(), status.find("MPIO disks:"))));
    const std::string disk(R"(^MPIO disk \d+: (\S+)\s+.*, \d+ paths$)");
    const std::string path(R"(^  path port (\d+) bus \d+ target (\d+) lun (\d+): (\w+), (\d+) requests$)");
    std::string line;
    qvtest::Match m;
    while (std::getline(text, line)) {
        if (qvtest::regex_match(line, disk, &m)) {
            disks.push_back({m[1], 0, {}});
        } else if (!disks.empty() && qvtest::regex_match(line, path, &m)) {
            disks.back().lun = (uint32_t)std::stoul(m[3]);
            disks.back().paths.push_back(
                {(uint32_t)std::stoul(m[1]), (uint32_t)std::stoul(m[2]), m[4], std::stol(m[5])});
        }
    }
    return disks;
}

size_t Count(const std::string &text, const std::string &pattern)
{
    return qvtest::regex_all(text, pattern).size();
}

class Failover : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = kHost, .create = {"--mpio"}, .registry = Verbose});
        if (harness_ == nullptr || !harness_->running())
            return;
        if (machinefix::SetPathTestInterval(kQuickDeadTest))
            deadTestInterval_ = kQuickDeadTest;
        MapDrives();
    }

    void SetUp() override
    {
        QV_REQUIRE_ROOT(
            "the paths come alive on a machine that root boots, and the disks admit administrators only");
        e2e::SuiteMachine::SetUp();
    }

    static std::vector<DiskView> Disks() { return MpioDisks(run_simctl({"status", machine_}).out); }
    static std::string EventLog() { return run_simctl({"eventlog", machine_}).out; }

    // Every path of the fabric alive, as a test leaves the machine.
    static bool AllAlive()
    {
        std::vector<DiskView> disks = Disks();
        return disks.size() == 6 && std::all_of(disks.begin(), disks.end(), [](const DiskView &d) {
                   return d.paths.size() == 4 && std::all_of(d.paths.begin(), d.paths.end(),
                                                             [](auto &p) { return p.state == "active"; });
               });
    }

    // The pseudo disk over each MPIO disk: the one whose paths a small
    // verified I/O through \\.\PhysicalDriveN moved.
    static void MapDrives()
    {
        if (!eventually([] { return AllAlive(); }, std::chrono::seconds(60)))
            return;
        std::vector<DiskView> after = Disks();
        for (int drive = 0; drive < 6; drive++) {
            std::vector<DiskView> before = after;
            if (run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size", "64K"}).exit_code != 0)
                return;
            after = Disks();
            for (size_t d = 0; d < after.size() && d < before.size(); d++) {
                long moved = 0;
                for (size_t p = 0; p < after[d].paths.size() && p < before[d].paths.size(); p++)
                    moved += after[d].paths[p].requests - before[d].paths[p].requests;
                if (moved > 0)
                    drives_[d] = drive;
            }
        }
    }

    // The index of the MPIO disk of a vendor's LUN.
    static int DiskOf(const std::string &vendor, uint32_t lun)
    {
        std::vector<DiskView> disks = Disks();
        for (size_t d = 0; d < disks.size(); d++)
            if (disks[d].vendor == vendor && disks[d].lun == lun)
                return (int)d;
        return -1;
    }

    static std::string Drive(int disk) { return std::to_string(drives_.count(disk) ? drives_[disk] : -1); }

    // Verified I/O on a disk, in the background while a test sets faults.
    static std::future<SimctlRun> IoInBackground(int disk, const std::string &size)
    {
        std::vector<std::string> args = {"io", machine_, "--disk", Drive(disk), "--size", size};
        return std::async(std::launch::async,
                          [args] { return run_simctl(args, {}, std::chrono::seconds(240)); });
    }

    // `simctl fault set|clear` with the rest of `args` on the suite's fabric.
    static SimctlRun Fault(const std::vector<std::string> &args)
    {
        std::vector<std::string> command = {"fault", args[0], "--fabric", fabric_};
        command.insert(command.end(), args.begin() + 1, args.end());
        SimctlRun run = run_simctl(command);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        return run;
    }

    // The owner the array keeps for a LUN in the fabric's state.db; -1 when
    // none was ever saved.
    static int Owner(const qv::san::ArrayConfig &array, uint32_t lun)
    {
        static const char digits[] = "0123456789abcdef";
        std::string key = array.name + "/";
        for (uint8_t b : array.luns[lun].naa) {
            key += digits[b >> 4];
            key += digits[b & 15];
        }
        sqlite3 *db = nullptr;
        int owner = -1;
        if (sqlite3_open_v2((fabric_ + "/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT owner FROM ownership WHERE lun = ?", -1, &s, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(s) == SQLITE_ROW)
                    owner = sqlite3_column_int(s, 0);
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return owner;
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        EXPECT_TRUE(eventually([] { return AllAlive(); }, std::chrono::seconds(90)))
            << run_simctl({"status", machine_}).out;
    }

    static inline std::map<int, int> drives_;
    // Seconds between the tests of a dead path: the driver's own, or the
    // suite's when it could set it.
    static constexpr uint32_t kQuickDeadTest = 5;
    static inline uint32_t deadTestInterval_ = 120;
};

const qv::san::ArrayConfig &Array(const std::string &name)
{
    static qv::san::Topology topology = qv::san::default_topology(kHost);
    for (const auto &a : topology.arrays)
        if (a.name == name)
            return a;
    return topology.arrays[0];
}

} // namespace

TEST_F(Failover, RequestsGoOverThePathsTheirPolicyChooses)
{
    ASSERT_EQ(drives_.size(), 6u) << "a pseudo disk over each MPIO disk";
    int kald = DiskOf("OXA", 0), qrt0 = DiskOf("QRT", 0), qrt1 = DiskOf("QRT", 1);
    std::vector<DiskView> before = Disks();
    for (int disk : {kald, qrt0, qrt1}) {
        SimctlRun run = run_simctl({"io", machine_, "--disk", Drive(disk), "--size", "2M"});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    }
    std::vector<DiskView> after = Disks();
    auto moved = [&](int disk, size_t p) {
        return after[disk].paths[p].requests - before[disk].paths[p].requests;
    };
    // Kalderion is active-active: all four paths carry requests.
    for (size_t p = 0; p < 4; p++)
        EXPECT_GT(moved(kald, p), 0) << "path " << p;
    // A QRT volume's requests go to its owner's two paths only: qrt-vol0
    // belongs to SP A (the lower target of each port), qrt-vol1 to SP B.
    for (size_t p = 0; p < 4; p++) {
        bool spA =
            after[qrt0].paths[p].target == std::min(after[qrt0].paths[0].target, after[qrt0].paths[1].target);
        EXPECT_EQ(moved(qrt0, p) > 0, spA) << "qrt-vol0 path " << p;
        EXPECT_EQ(moved(qrt1, p) > 0, !spA) << "qrt-vol1 path " << p;
    }
}

TEST_F(Failover, ALinkOrAnHbaPortDownCostsNoIoAndItsPathsComeBack)
{
    int kald = DiskOf("OXA", 1);
    static const std::string dead(R"(Path \S+ to .+ is dead\.)"), alive(R"(Path \S+ to .+ is alive\.)");
    auto ioEndsClean = [](std::future<SimctlRun> &io) {
        SimctlRun run = io.get();
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("errors: 0"), std::string::npos) << run.out;
    };

    // One link: the path that uses it is deferred by its error, then dead
    // after its test.
    std::string events = EventLog();
    size_t deadBefore = Count(events, dead), aliveBefore = Count(events, alive);
    std::future<SimctlRun> io = IoInBackground(kald, "24M");
    Fault({"set", "link", "hba0-p0", "FA-1A-0"});
    EXPECT_TRUE(eventually([&] { return Count(events = EventLog(), dead) >= deadBefore + 1; },
                           std::chrono::seconds(60)))
        << events;
    std::string log = debug_log();
    EXPECT_TRUE(qvtest::regex_search(log, R"(Path \S+ to .+ is deferred\.)")) << log;
    EXPECT_TRUE(qvtest::regex_search(log, R"(MpxTestPath: Result path \S+ failed with 1)")) << log;
    std::string deadPath;
    static const std::string deadName(R"(Path (\S+) to .+ is dead\.)");
    for (const qvtest::Match &m : qvtest::regex_all(events, deadName))
        deadPath = m[1];
    const std::string retested("MpxTestPath: Result path " + deadPath + " failed with");
    size_t testsWhenDead = Count(debug_log(), retested);
    auto cleared = std::chrono::steady_clock::now();
    Fault({"clear", "link", "hba0-p0", "FA-1A-0"});
    // Back through its next test (its bus every 30 s, itself every dead-path
    // test interval).
    EXPECT_TRUE(eventually([&] { return Count(events = EventLog(), alive) >= aliveBefore + 1; },
                           std::chrono::seconds(90)))
        << events;
    // Dead, the path was tested by those rules, not on every (1 s) pass.
    auto deadFor =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cleared);
    EXPECT_LE(Count(debug_log(), retested), testsWhenDead + 2 + (size_t)deadFor.count() / deadTestInterval_)
        << deadPath;
    ioEndsClean(io);

    // An HBA port: both paths of the volume through it die and come back.
    deadBefore = Count(EventLog(), dead);
    io = IoInBackground(kald, "24M");
    Fault({"set", "hba", "hba1-p0"});
    EXPECT_TRUE(eventually([&] { return Count(events = EventLog(), dead) >= deadBefore + 2; },
                           std::chrono::seconds(60)))
        << events;
    Fault({"clear", "hba", "hba1-p0"});
    EXPECT_TRUE(eventually([&] { return AllAlive(); }, std::chrono::seconds(90)))
        << run_simctl({"status", machine_}).out;
    ioEndsClean(io);
}

TEST_F(Failover, WithEveryPathDeadRequestsFailAndOnePathBackLetsThemThrough)
{
    int kald = DiskOf("OXA", 2);
    for (const char *port : {"FA-1A-0", "FA-1A-1", "FA-2A-0", "FA-2A-1"})
        Fault({"set", "port", port});
    // The paths die as requests fail on them and as they are tested.
    SimctlRun failed;
    std::string events;
    EXPECT_TRUE(eventually(
        [&] {
            failed = run_simctl({"io", machine_, "--disk", Drive(kald), "--size", "64K"});
            return qvtest::regex_search(events = EventLog(), R"(All paths to .+ are dead\.)");
        },
        std::chrono::seconds(90)))
        << events;
    failed = run_simctl({"io", machine_, "--disk", Drive(kald), "--size", "64K"});
    EXPECT_NE(failed.exit_code, 0) << failed.out;
    std::string log = debug_log();
    EXPECT_NE(log.find("All paths to volume "), std::string::npos) << log;
    EXPECT_TRUE(
        qvtest::regex_search(log, R"(ZxDsmInterpretError: fails Irp\(0x[0-9a-f]+\) due to no suitable path)"))
        << log;

    Fault({"clear", "port", "FA-2A-1"});
    EXPECT_TRUE(eventually(
        [&] { return qvtest::regex_search(events = EventLog(), R"(Not all paths to .+ are dead\.)"); },
        std::chrono::seconds(90)))
        << events;
    // On a loaded machine the first requests after the path's return have
    // been seen to fail: what the driver logged then goes to the output.
    SimctlRun run;
    int tries = 0;
    EXPECT_TRUE(eventually(
        [&] {
            run = run_simctl({"io", machine_, "--disk", Drive(kald), "--size", "1M"});
            if (run.exit_code != 0 && tries++ == 0) {
                std::string log = debug_log();
                std::cerr << "I/O after the path's return failed:\n"
                          << run.out << "debug log (end):\n"
                          << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
            }
            return run.exit_code == 0;
        },
        std::chrono::seconds(60)))
        << run.out << run.err;
    EXPECT_NE(debug_log().find("Not all paths to volume "), std::string::npos);
}

TEST_F(Failover, AQrtVolumeMovesToTheOtherProcessorAndBack)
{
    const qv::san::ArrayConfig &qrt = Array("qrt1");
    int disk = DiskOf("QRT", 0);
    ASSERT_NE(Owner(qrt, 0), 1) << "qrt-vol0 starts on its default SP A";
    std::future<SimctlRun> io = IoInBackground(disk, "32M");
    Fault({"set", "port", "SPA-0"});
    Fault({"set", "port", "SPA-1"});
    std::string log;
    EXPECT_TRUE(eventually([&] { return Owner(qrt, 0) == 1; }, std::chrono::seconds(90))) << debug_log();
    EXPECT_TRUE(
        eventually([&] { return qvtest::regex_search(log = debug_log(), R"(Trespassed volume .+ to B)"); },
                   std::chrono::seconds(30)))
        << log;
    EXPECT_TRUE(qvtest::regex_search(log, R"(MpxPeriodicCallout: Trespass is scheduled on volume .+\.)"))
        << log;
    std::string events = EventLog();
    EXPECT_TRUE(qvtest::regex_search(events, R"(Trespassed volume .+ to B\.)")) << events;
    SimctlRun run = io.get();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("errors: 0"), std::string::npos) << run.out;

    // SP A reachable again: the volume goes home once its paths test good.
    Fault({"clear", "port", "SPA-0"});
    Fault({"clear", "port", "SPA-1"});
    EXPECT_TRUE(eventually(
        [&] { return qvtest::regex_search(log = debug_log(), R"(Restored volume .+ to default: A)"); },
        std::chrono::seconds(90)))
        << log;
    EXPECT_EQ(Owner(qrt, 0), 0);
}

TEST_F(Failover, AHungProcessorMovesEveryVolumeOfItsArrayToTheOther)
{
    const qv::san::ArrayConfig &qrt = Array("qrt1");
    // qrt-vol1 belongs to SP B; its reads wait for the processor, then go
    // through SP A once every volume moved there.
    std::future<SimctlRun> io = IoInBackground(DiskOf("QRT", 1), "1M");
    Fault({"set", "controller", "qrt1", "SPB", "hung"});
    std::string log;
    // SP A's page 0x25 tells the test of an SP B path that its processor
    // hangs. Reads to SP B must first time out, and a loaded machine
    // stretches that chain: the limits bound a failure, not the normal case.
    EXPECT_TRUE(eventually(
        [&] {
            log = debug_log();
            return qvtest::regex_search(log, R"(MpxTestPath: \S+-SPB \S+ is dead)") &&
                   qvtest::regex_search(log, R"(MpxAssignAllVolumes: SPB Hang on .+: Trespassing volumes\.)");
        },
        std::chrono::seconds(180)))
        << log;
    // One mode-2 MODE SELECT through SP A moved every LUN of the array
    // there (the LUNs never moved have no saved owner: their default, A).
    EXPECT_TRUE(eventually(
        [&] {
            return qvtest::regex_search(log = debug_log(),
                                        R"(MpxAssignAllVolumes: SP Hang on .+, SPB: Trespass complete\.)");
        },
        std::chrono::seconds(60)))
        << log;
    EXPECT_EQ(Owner(qrt, 1), 0);
    EXPECT_NE(Owner(qrt, 0), 1);
    EXPECT_NE(Owner(qrt, 2), 1);
    SimctlRun run = io.get();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("errors: 0"), std::string::npos) << run.out;
}

} // namespace failover_e2e_test
