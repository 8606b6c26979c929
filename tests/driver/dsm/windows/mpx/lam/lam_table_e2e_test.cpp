// The array modules on a booted machine whose fabric has an array of every
// family: each LUN is one MPIO disk of four active paths, each path claimed,
// named and tested by its family's module; I/O on every disk goes on while a
// link of each family's array is down, and the paths it kills come back.
// simsan runs as a child that dies with the suite; simhost goes down with it
// too.
#include "../../../../../platform/sim/machine_harness.h"
#include "../path_test_interval.h"
#include "qvtest/regex.h"

#include "qv/registry.h"

#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>

namespace lam_table_e2e_test
{

namespace
{

const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kMpxParameters = kSystem + "\\Services\\OxavMpx\\Parameters";
constexpr const char *kHost = "LAMHOST";
// OXAV_EVENT_MP_PATH_CONFIG (5) among the Mpx module's masks.
constexpr uint32_t kPathConfig = 1u << 5;
// OXAV_EVENT_MP_PATH_IS_DEAD and OXAV_EVENT_MP_PATH_IS_ALIVE: the event
// log's path lines.
constexpr uint32_t kPathState = 0x2 | 0x4;

bool SetDword(qv::reg::Registry &r, const std::string &key, const std::string &name, uint32_t value)
{
    return r.create_key_path(key) == qv::reg::Status::ok &&
           r.set_dword(key, name, value) == qv::reg::Status::ok;
}

bool Verbose(qv::reg::Registry &r)
{
    return SetDword(r, kMpxParameters, "MaximumLogLevel", 4) &&
           SetDword(r, kMpxParameters, "SbLogMaskLow", kPathConfig | kPathState) &&
           SetDword(r, kMpxParameters, "MbLogMaskIndex0Low", kPathConfig);
}

struct DiskView {
    std::string vendor, product;
    int drive = -1;
    std::vector<std::string> paths;
};

// The "MPIO disks:" part of `simctl status`.
std::vector<DiskView> MpioDisks(const std::string &status)
{
    std::vector<DiskView> out;
    std::istringstream text(status.substr(std::min(status.size(), status.find("MPIO disks:"))));
    const std::string disk(
        R"(^MPIO disk \d+: (\S+)\s+(.*?)\s+\S+, (PhysicalDrive(\d+)|no disk driver), \d+ paths$)");
    const std::string path(R"(^  path port \d+ bus \d+ target \d+ lun \d+: (\w+), \d+ requests$)");
    std::string line;
    qvtest::Match m;
    while (std::getline(text, line)) {
        if (qvtest::regex_match(line, disk, &m))
            out.push_back({m[1], m[2], m.matched(4) ? std::stoi(m[4]) : -1, {}});
        else if (!out.empty() && qvtest::regex_match(line, path, &m))
            out.back().paths.push_back(m[1]);
    }
    return out;
}

class FamiliesMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.host = kHost,
             .create = {"--mpio"},
             .topology = [](const std::string &host) { return qv::san::families_topology(host); },
             .registry = Verbose});
        // Dead paths are retested every few seconds (as an administrator),
        // not at their buses' next tests only.
        if (harness_ != nullptr && harness_->running())
            machinefix::SetPathTestInterval(5);
    }

    void SetUp() override
    {
        QV_REQUIRE_ROOT(
            "the paths come alive on a machine that root boots, and the disks admit administrators only");
        e2e::SuiteMachine::SetUp();
    }

    static std::vector<DiskView> disks() { return MpioDisks(run_simctl({"status", machine_}).out); }

    // The pseudo disks (\\.\PhysicalDriveN) in the device tree of `simctl
    // status`: one for each MPIO disk once the bus has offered it.
    static size_t drives(const std::string &status)
    {
        size_t n = 0;
        for (size_t at = status.find("Disk \\Device\\Harddisk"); at != std::string::npos;
             at = status.find("Disk \\Device\\Harddisk", at + 1))
            ++n;
        return n;
    }

    // Every LUN of the fabric a disk of four active paths.
    static bool all_active(const std::vector<DiskView> &d)
    {
        return d.size() == 21 && std::all_of(d.begin(), d.end(), [](const DiskView &v) {
                   return v.paths.size() == 4 &&
                          std::all_of(v.paths.begin(), v.paths.end(),
                                      [](const std::string &s) { return s == "active"; });
               });
    }
};

TEST_F(FamiliesMachine, EveryLunIsAnMpioDiskOfFourActivePaths)
{
    std::vector<DiskView> d;
    EXPECT_TRUE(eventually([&] { return all_active(d = disks()); }, std::chrono::seconds(120)))
        << run_simctl({"status", machine_}).out;
}

TEST_F(FamiliesMachine, AddedPathsAreNamedByTheirModules)
{
    std::string log = debug_log();
    const std::string added(
        R"(MpxAddPath\(\) lun=\d+ stsys_sn=\[[^\]]*\] stsys_name=\[([^\]]*)\] default_owner=\d+ )"
        R"(port=(.*) ctlr=\d+ lun_state=\d+)");
    std::set<std::string> names, ports;
    for (const qvtest::Match &m : qvtest::regex_all(log, added)) {
        names.insert(m[1]);
        ports.insert(m[2]);
    }
    for (const char *name : {"Malvine", "DORVA", "Fenquil", "BV", "IBM 2810XIV", "HITACHI OPEN", "HP HSV",
                             "COMPAQ", "IBM 2105", "IBM 2107", "HITACHI AMS", "HP OPEN"})
        EXPECT_EQ(names.count(name), 1u) << name << "\n" << log.substr(0, 20000);
    for (const char *port : {"CL1-0A", "X1-C2-i1", "2G", "B 2", "B 1"})
        EXPECT_EQ(ports.count(port), 1u) << port;
}

// The link from the first HBA port to the owning controller's port of every
// array of another maker (its LUN's I/O goes there), down while verified I/O
// runs on every disk: no request fails, each such link's path dies and is
// alive again once the link is back.
TEST_F(FamiliesMachine, IoGoesOnWhileALinkOfEachFamilyIsDownAndItsPathReturns)
{
    // The reads below go to every pseudo disk, which the bus offers after
    // the paths have come up.
    ASSERT_TRUE(eventually(
        [&] {
            std::string status = run_simctl({"status", machine_}).out;
            return all_active(MpioDisks(status)) && drives(status) == 21;
        },
        std::chrono::seconds(120)))
        << run_simctl({"status", machine_}).out;
    qv::san::Topology fabric = qv::san::families_topology(kHost);
    std::vector<std::string> links;
    for (const qv::san::ArrayConfig &a : fabric.arrays) {
        if (a.family == "kalderion" || a.family == "qrt")
            continue;
        for (const qv::san::PortConfig &p : a.controllers[a.luns[0].owner].ports)
            if (fabric.zoned(fabric.resolve_port("hba0-p0"), p.wwpn))
                links.push_back(p.name);
    }
    ASSERT_EQ(links.size(), 15u);
    struct ClearFaults {
        ~ClearFaults() { run_simctl({"fault", "clear", "--fabric", fabric_, "all"}); }
    } clearFaults;

    auto eventLog = [&] { return run_simctl({"eventlog", machine_}).out; };
    static const std::string dead(R"(Path (\S+) to .+ is dead\.)"), alive(R"(Path (\S+) to .+ is alive\.)");
    // Each path's lines since the test began, by the path's name.
    auto lines = [&](const std::string &log, const std::string &pattern, size_t from) {
        std::map<std::string, size_t> last;
        for (const qvtest::Match &m : qvtest::regex_all(log, pattern, from))
            last[m[1]] = m.position;
        return last;
    };
    size_t start = eventLog().size();

    // The commands of each step run side by side.
    auto together = [](size_t n, const std::function<std::vector<std::string>(size_t)> &args) {
        std::vector<std::future<SimctlRun>> runs;
        for (size_t i = 0; i < n; i++)
            runs.push_back(std::async(std::launch::async, [&args, i] {
                return run_simctl(args(i), {}, std::chrono::seconds(240));
            }));
        std::vector<SimctlRun> done;
        for (std::future<SimctlRun> &r : runs)
            done.push_back(r.get());
        return done;
    };
    for (const SimctlRun &run : together(links.size(), [&](size_t i) {
             return std::vector<std::string>{"fault", "set",     "--fabric", fabric_,
                                             "link",  "hba0-p0", links[i]};
         }))
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Every pseudo disk: each is one LUN's.
    std::vector<SimctlRun> io = together(disks().size(), [&](size_t drive) {
        return std::vector<std::string>{"io", machine_, "--disk", std::to_string(drive), "--size", "1M"};
    });
    for (size_t drive = 0; drive < io.size(); drive++) {
        EXPECT_EQ(io[drive].exit_code, 0) << "PhysicalDrive" << drive << "\n"
                                          << io[drive].out << io[drive].err;
        EXPECT_NE(io[drive].out.find("errors: 0"), std::string::npos) << "PhysicalDrive" << drive;
    }
    std::string log;
    std::map<std::string, size_t> died;
    EXPECT_TRUE(
        eventually([&] { return (died = lines(log = eventLog(), dead, start)).size() >= links.size(); },
                   std::chrono::seconds(60)))
        << log.substr(start);
    EXPECT_EQ(died.size(), links.size()) << log.substr(start);

    SimctlRun run = run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Back through their tests (their buses' or their own).
    auto returned = [&] {
        std::map<std::string, size_t> back = lines(log = eventLog(), alive, start);
        return std::all_of(died.begin(), died.end(), [&](const auto &d) {
            auto b = back.find(d.first);
            return b != back.end() && b->second > d.second;
        });
    };
    EXPECT_TRUE(eventually(returned, std::chrono::seconds(90))) << log.substr(start);
    EXPECT_TRUE(eventually([&] { return all_active(disks()); })) << run_simctl({"status", machine_}).out;
}

} // namespace

} // namespace lam_table_e2e_test
