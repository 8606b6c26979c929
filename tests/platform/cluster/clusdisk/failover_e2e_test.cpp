// Failover between two booted nodes of one fabric: NODEA and NODEB both see
// the first LUN of the default array, which backs the cluster's disk; when
// NODEA shuts down its disk group comes online on NODEB.
#include "../../sim/machine_harness.h"
#include "cluster_service.h"

#include "qv/cluster/daemon.h"
#include "qv/cluster/disks.h"
#include "qv/cluster/membership.h"
#include "qv/san/fabric.h"
#include "qvwin/clusapi.h"
#include "qvwin/errhandlingapi.h"

#include <chrono>
#include <thread>

namespace failover_e2e_test
{

namespace
{

namespace cl = qv::cluster;

constexpr qv::san::Wwpn kNodeBPort = 0x21000051ab000100ull;

// The default fabric with NODEB added: one HBA port zoned to one port of the
// first array, which shows it LUN 0.
qv::san::Topology SharedTopology(const std::string &host)
{
    qv::san::Topology t = qv::san::default_topology(host);
    t.hosts.push_back({"NODEB", {{"hba0", "QV-FC8", {{"nodeb-p0", kNodeBPort}}}}});
    t.arrays[0].masking.push_back({"NODEB", {0}});
    t.zones.push_back({"zone-nodeb", {kNodeBPort, t.arrays[0].controllers[0].ports[0].wwpn}});
    return t;
}

// The state of the group once it is `want` or failed, polled until a deadline.
CLUSTER_GROUP_STATE WaitFor(HGROUP g, CLUSTER_GROUP_STATE want, std::u16string *owner = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    CLUSTER_GROUP_STATE state;
    WCHAR node[32];
    for (;;) {
        DWORD cch = 32;
        state = GetClusterGroupState(g, node, &cch);
        if (owner)
            *owner = state == ClusterGroupStateUnknown ? u"" : std::u16string(node, cch);
        if (state == want || state == ClusterGroupFailed || std::chrono::steady_clock::now() >= deadline)
            return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(TwoNodes, TheDiskGroupFailsOverWhenItsOwnerShutsDown)
{
    QV_REQUIRE_ROOT("the nodes' disks admit administrators only");
    e2e::Machine a, b;
    ASSERT_TRUE(a.start({.host = "NODEA", .create = {"--no-product"}, .topology = SharedTopology}));
    ASSERT_TRUE(b.start({.host = "NODEB", .create = {"--no-product"}, .joinFabric = a.fabric}));
    TempDir root;
    std::string dir = root.path + "/CL", error, disk;
    {
        auto db = cl::ClusterDb::create(dir, error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(db->set_fabric(a.fabric));
        cl::NodeRow node;
        ASSERT_TRUE(cl::join_machine(*db, a.dir, node, error)) << error;
        ASSERT_TRUE(cl::join_machine(*db, b.dir, node, error)) << error;
        uint32_t signature = 0;
        ASSERT_TRUE(cl::add_disk(*db, {"Disks", "kald1", 0, false, true}, disk, signature, error)) << error;
    }
    // The service goes down however the test ends, before the machines.
    clusterfix::Service service{dir};
    ASSERT_TRUE(service.start(error)) << error;

    // NODEB's programs speak to the cluster throughout: NODEA goes away.
    b.bind();
    HCLUSTER c = OpenCluster(nullptr);
    ASSERT_NE(c, nullptr) << GetLastError();
    HGROUP g = OpenClusterGroup(c, u"Disks");
    ASSERT_NE(g, nullptr) << GetLastError();
    std::u16string owner;
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitFor(g, ClusterGroupOnline, &owner), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    EXPECT_EQ(owner, u"NODEA");

    SimctlRun run = a.shutdown();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    b.bind();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (owner != u"NODEB" && std::chrono::steady_clock::now() < deadline) {
        WaitFor(g, ClusterGroupOnline, &owner);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(WaitFor(g, ClusterGroupOnline, &owner), ClusterGroupOnline)
        << read_file(b.dir + "/cluster.log");
    EXPECT_EQ(owner, u"NODEB");
    CloseClusterGroup(g);
    CloseCluster(c);
}

} // namespace

} // namespace failover_e2e_test
