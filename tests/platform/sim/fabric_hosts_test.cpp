// The machines made on one fabric find each other by computer name: each
// new machine is listed in the fabric's machine list and every listed
// machine's hosts table names the others; lines of other origins stay, and
// a machine made again elsewhere replaces its old entry.
#include "run_simctl.h"

#include "qv/san/fabric.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fabric_hosts_test
{

namespace
{

std::set<std::string> lines(const std::string &path)
{
    std::set<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.insert(line);
    return out;
}

TEST(FabricHosts, EveryMachineOfAFabricNamesTheOthers)
{
    TempDir root;
    const std::string fabric = root.path + "/fabric";
    qv::san::Topology t = qv::san::default_topology("NODEA");
    t.hosts.push_back({"NODEB", {}});
    t.hosts.push_back({"NODEC", {}});
    std::string error;
    ASSERT_TRUE(qv::san::create_fabric(fabric, t, error)) << error;
    auto create = [&](const std::string &dir, const char *host) {
        SimctlRun run =
            run_simctl({"machine", "create", dir, "--fabric", fabric, "--host", host, "--no-product"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
    };
    const std::string a = root.path + "/a", b = root.path + "/b", c = root.path + "/c";
    create(a, "NODEA");
    create(b, "NODEB");
    // A line the fabric did not write (a cluster's, a test's) stays.
    std::ofstream(a + "/hosts", std::ios::app) << "OTHER /elsewhere\n";
    create(c, "nodec");
    EXPECT_EQ(lines(a + "/hosts"), (std::set<std::string>{"OTHER /elsewhere", "NODEB " + b, "NODEC " + c}));
    EXPECT_EQ(lines(b + "/hosts"), (std::set<std::string>{"NODEA " + a, "NODEC " + c}));
    EXPECT_EQ(lines(c + "/hosts"), (std::set<std::string>{"NODEA " + a, "NODEB " + b}));

    // NODEB made again in another directory: the others follow it there.
    std::filesystem::remove_all(b);
    const std::string b2 = root.path + "/b2";
    create(b2, "NODEB");
    EXPECT_EQ(lines(fabric + "/machines"),
              (std::set<std::string>{"NODEA " + a, "NODEC " + c, "NODEB " + b2}));
    EXPECT_EQ(lines(a + "/hosts"), (std::set<std::string>{"OTHER /elsewhere", "NODEB " + b2, "NODEC " + c}));
    EXPECT_EQ(lines(c + "/hosts"), (std::set<std::string>{"NODEA " + a, "NODEB " + b2}));
}

} // namespace

} // namespace fabric_hosts_test
