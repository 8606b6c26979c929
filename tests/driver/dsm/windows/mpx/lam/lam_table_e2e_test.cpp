// The array modules on a booted machine whose fabric has an array of every
// family: each LUN is one MPIO disk of four active paths, each path claimed,
// named and tested by its family's module. simsan runs as a child that dies
// with the suite; simhost goes down with it too.
#include "../../../../../platform/sim/machine_harness.h"

#include "qv/registry.h"

#include <regex>
#include <set>
#include <sstream>

namespace
{

const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kMpxParameters = kSystem + "\\Services\\OxavMpx\\Parameters";
constexpr const char *kHost = "LAMHOST";
// OXAV_EVENT_MP_PATH_CONFIG (5) among the Mpx module's masks.
constexpr uint32_t kPathConfig = 1u << 5;

bool SetDword(qv::reg::Registry &r, const std::string &key, const std::string &name, uint32_t value)
{
    return r.create_key_path(key) == qv::reg::Status::ok &&
           r.set_dword(key, name, value) == qv::reg::Status::ok;
}

bool Verbose(qv::reg::Registry &r)
{
    return SetDword(r, kMpxParameters, "MaximumLogLevel", 4) &&
           SetDword(r, kMpxParameters, "SbLogMaskLow", kPathConfig) &&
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
    std::regex disk(
        R"(^MPIO disk \d+: (\S+)\s+(.*?)\s+\S+, (PhysicalDrive(\d+)|no disk driver), \d+ paths$)");
    std::regex path(R"(^  path port \d+ bus \d+ target \d+ lun \d+: (\w+), \d+ requests$)");
    std::string line;
    std::smatch m;
    while (std::getline(text, line)) {
        if (std::regex_match(line, m, disk))
            out.push_back({m[1], m[2], m[4].matched ? std::stoi(m[4]) : -1, {}});
        else if (!out.empty() && std::regex_match(line, m, path))
            out.back().paths.push_back(m[1]);
    }
    return out;
}

class FamiliesMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        Start({.host = kHost,
               .create = {"--mpio"},
               .topology = [](const std::string &host) { return qv::san::families_topology(host); },
               .registry = Verbose});
    }

    static std::vector<DiskView> disks() { return MpioDisks(run_simctl({"status", machine_}).out); }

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
    std::regex added(
        R"(MpxAddPath\(\) lun=\d+ stsys_sn=\[[^\]]*\] stsys_name=\[([^\]]*)\] default_owner=\d+ )"
        R"(port=(.*) ctlr=\d+ lun_state=\d+)");
    std::set<std::string> names, ports;
    for (std::sregex_iterator it(log.begin(), log.end(), added), end; it != end; ++it) {
        names.insert((*it)[1]);
        ports.insert((*it)[2]);
    }
    for (const char *name : {"Malvine", "DORVA", "Fenquil", "BV", "IBM 2810XIV", "HITACHI OPEN", "HP HSV",
                             "COMPAQ", "IBM 2105", "IBM 2107", "HITACHI AMS", "HP OPEN"})
        EXPECT_EQ(names.count(name), 1u) << name << "\n" << log.substr(0, 20000);
    for (const char *port : {"CL1-0A", "X1-C2-i1", "2G", "B 2", "B 1"})
        EXPECT_EQ(ports.count(port), 1u) << port;
}

} // namespace
