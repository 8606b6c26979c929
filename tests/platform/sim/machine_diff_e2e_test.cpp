// Two bare machines of one fabric, each booted: Windows alone, the same on
// both but for what names the host (its computer name and its HBA ports).
#include "machine_harness.h"

#include <filesystem>

namespace
{

// The default fabric with HOST2 beside HOST1: HBAs of the same model, each
// port zoned and masked as HOST1's is, under WWPNs of its own.
qv::san::Topology TwoHosts(const std::string &host)
{
    qv::san::Topology t = qv::san::default_topology(host);
    qv::san::HostConfig second = t.hosts[0];
    second.name = "HOST2";
    std::vector<std::pair<qv::san::Wwpn, qv::san::Wwpn>> renamed;
    for (qv::san::HbaConfig &hba : second.hbas)
        for (qv::san::PortConfig &port : hba.ports) {
            renamed.emplace_back(port.wwpn, port.wwpn + 0x10000);
            port.name += "-2";
            port.wwpn += 0x10000;
        }
    t.hosts.push_back(second);
    for (qv::san::ArrayConfig &array : t.arrays)
        for (size_t i = 0, n = array.masking.size(); i < n; ++i)
            if (array.masking[i].host == host)
                array.masking.push_back({"HOST2", array.masking[i].luns});
    for (size_t i = 0, n = t.zones.size(); i < n; ++i) {
        qv::san::ZoneConfig zone = t.zones[i];
        bool ours = false;
        for (qv::san::Wwpn &member : zone.members)
            for (auto [from, to] : renamed)
                if (member == from) {
                    member = to;
                    ours = true;
                }
        if (ours) {
            zone.name += "-2";
            t.zones.push_back(zone);
        }
    }
    return t;
}

TEST(BareMachines, TwoOfAFabricAreEqualOnceBooted)
{
    QV_REQUIRE_ROOT("machines boot as their administrator");
    e2e::Machine a, b;
    ASSERT_TRUE(a.start({.host = "HOST1", .create = {"--no-product"}, .topology = TwoHosts}));
    ASSERT_TRUE(b.start({.host = "HOST2", .create = {"--no-product"}, .joinFabric = a.fabric}));
    // The drivers loaded from their images on C:.
    EXPECT_TRUE(std::filesystem::is_symlink(a.dir + "/fs/C/Windows/System32/drivers/qvstorport.sys"));
    SimctlRun status = run_simctl({"status", a.dir});
    EXPECT_NE(status.out.find("service=QvStorPort"), std::string::npos) << status.out;

    std::string ignore = a.tmp.path + "/ignore";
    std::ofstream(ignore)
        << "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName: ComputerName\n"
        << "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName: "
           "ComputerName\n";
    SimctlRun diff = run_simctl({"machine", "diff", a.dir, b.dir, "--ignore", ignore});
    EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
    EXPECT_EQ(diff.out, "");
}

} // namespace
