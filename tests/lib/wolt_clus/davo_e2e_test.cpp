// DAVO in the monitors of two booted nodes on one fabric: "DAVO Cluster
// Disk 1" in the disk's group, which the disk depends on, opens and comes
// online on NODEA before the disk; a control sent through NODEB opens it
// there without bringing it online; a move takes it offline on NODEA and
// online on NODEB.
#include "../../platform/cluster/clusdisk/cluster_service.h"
#include "../../platform/cluster/clusdisk/two_nodes.h"
#include "../../platform/sim/machine_harness.h"

#include "davo.h"
#include "wolt_clus_util.h"

#include "qvwin/clusapi.h"
#include "qvwin/errhandlingapi.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace davo_e2e_test
{
namespace
{

namespace fs = std::filesystem;

// A node's cluster log without each line's time, pid and level.
std::vector<std::string> LogLines(const std::string &machine)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(machine + "/cluster.log"));
    for (std::string line; std::getline(in, line);) {
        size_t at = 0;
        for (int field = 0; field < 3 && at != std::string::npos; ++field)
            at = line.find(' ', at + 1);
        if (at != std::string::npos)
            out.push_back(line.substr(at + 1));
    }
    return out;
}

// The first line at or after `from` that begins with `prefix`; lines.size() when none.
size_t Starting(const std::vector<std::string> &lines, const std::string &prefix, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return lines.size();
}

// The library in the node's cluster folder, as the configuration tool copies it.
bool WithDavo(const std::string &dir)
{
    std::error_code ec;
    fs::create_directories(dir + "/fs/C/Windows/Cluster", ec);
    fs::create_symlink(DAVO_PATH, dir + "/fs/C/Windows/Cluster/davo.so", ec);
    return !ec;
}

class DavoOnTwoNodes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the nodes' disks admit administrators only");
        ASSERT_TRUE(a.start({.host = "NODEA",
                             .create = {"--no-product"},
                             .topology = twonodes::SharedTopology,
                             .prepare = WithDavo}));
        ASSERT_TRUE(b.start(
            {.host = "NODEB", .create = {"--no-product"}, .joinFabric = a.fabric, .prepare = WithDavo}));
        dir = root.path + "/CL";
        std::string error;
        ASSERT_TRUE(twonodes::MakeCluster(dir, a.fabric, {a.dir, b.dir}, error)) << error;
        service.dir = dir;
        ASSERT_TRUE(service.start(error)) << error;
        a.bind();
        c = OpenCluster(nullptr);
        ASSERT_NE(c, nullptr) << GetLastError();
        ASSERT_EQ(CreateClusterResourceType(c, u"davo", u"OXA Quorvanel Movrexa Resource", u"davo.dll", 300,
                                            100000),
                  0u);
    }
    void TearDown() override
    {
        if (c)
            CloseCluster(c);
    }
    e2e::Machine a, b;
    TempDir root;
    std::string dir;
    clusterfix::Service service;
    HCLUSTER c = nullptr;
};

TEST_F(DavoOnTwoNodes, ComesOnlineBeforeItsDiskAndMovesWithTheGroup)
{
    HGROUP g = OpenClusterGroup(c, u"Disks");
    HRESOURCE disk = OpenClusterResource(c, u"Cluster Disk 1");
    ASSERT_TRUE(g && disk);
    HRESOURCE davo = CreateClusterResource(g, u"DAVO Cluster Disk 1", u"davo", 0);
    ASSERT_NE(davo, nullptr) << GetLastError();
    ASSERT_EQ(AddClusterResourceDependency(disk, davo), 0u);
    std::u16string source(128, u'0');
    OxavUtilClusProp props[] = {{u"mig_type", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 1, nullptr},
                                {u"source_id", CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0, source.c_str()}};
    ASSERT_EQ(OxavUtilClus_SetPrivProps(nullptr, u"DAVO Cluster Disk 1", props, 2), 0u);

    // A control through NODEB opens the resource there; it stays offline.
    HNODE nodeB = OpenClusterNode(c, u"NODEB");
    ASSERT_NE(nodeB, nullptr);
    char16_t version[16] = {};
    DWORD bytes = 0;
    ASSERT_EQ(
        ClusterResourceControl(davo, nodeB, DAVO_GET_VERSION, nullptr, 0, version, sizeof version, &bytes),
        0u)
        << read_file(b.dir + "/cluster.log");
    EXPECT_EQ(std::u16string(version), u"6.4.0.0.0.220");
    std::vector<std::string> linesB;
    // The open request completes on the worker, after the control's answer.
    EXPECT_TRUE(eventually(
        [&] {
            linesB = LogLines(b.dir);
            return Starting(linesB, "DAVO Cluster Disk 1 ClusOpen resource completed for ResourceId = ") <
                   linesB.size();
        },
        std::chrono::seconds(10)))
        << read_file(b.dir + "/cluster.log");
    EXPECT_EQ(Starting(linesB, "DAVO Cluster Disk 1 ClusOnline resource completed"), linesB.size());

    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    std::u16string owner;
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline, &owner), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    EXPECT_EQ(owner, u"NODEA");
    std::vector<std::string> lines = LogLines(a.dir);
    size_t open = Starting(lines, "DAVO Cluster Disk 1 DavoOpen() process Id: "),
           opened = Starting(lines, "DAVO Cluster Disk 1 ClusOpen resource completed for ResourceId = "),
           online = Starting(lines, "DAVO Cluster Disk 1 DavoOnline() process Id: "),
           diskOnline = Starting(lines, "Cluster Disk 1 Online on disk ");
    EXPECT_TRUE(open < opened && opened < online && online < diskOnline) << read_file(a.dir + "/cluster.log");
    // Online was reported through the monitor: pending, then online.
    EXPECT_EQ(GetClusterResourceState(davo, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);

    // The move: offline on NODEA, online on NODEB before the disk.
    size_t before = lines.size();
    SimctlRun run = run_simctl({"cluster", "move", dir, "Disks", "NODEB"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(eventually(
        [&] {
            lines = LogLines(a.dir);
            return Starting(lines,
                            "DAVO Cluster Disk 1 ClusOffline resource completed for ResourceId = ", before) <
                   lines.size();
        },
        std::chrono::seconds(10)))
        << read_file(a.dir + "/cluster.log");
    EXPECT_EQ(twonodes::WaitFor(g, ClusterGroupOnline, &owner), ClusterGroupOnline);
    EXPECT_EQ(owner, u"NODEB");
    linesB = LogLines(b.dir);
    EXPECT_LT(Starting(linesB, "DAVO Cluster Disk 1 DavoOnline() process Id: "),
              Starting(linesB, "Cluster Disk 1 Online on disk "))
        << read_file(b.dir + "/cluster.log");
    CloseClusterNode(nodeB);
    CloseClusterResource(davo);
    CloseClusterResource(disk);
    CloseClusterGroup(g);
}

} // namespace
} // namespace davo_e2e_test
