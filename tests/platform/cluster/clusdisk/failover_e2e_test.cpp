// Failover between two booted nodes of one fabric: NODEA and NODEB both see
// the first LUN of the default array, which backs the cluster's disk; when
// NODEA shuts down its disk group comes online on NODEB.
#include "../../sim/machine_harness.h"
#include "cluster_service.h"
#include "two_nodes.h"

#include "qvwin/clusapi.h"
#include "qvwin/errhandlingapi.h"

#include <chrono>
#include <thread>

namespace failover_e2e_test
{

namespace
{

using twonodes::SharedTopology;
using twonodes::WaitFor;

TEST(TwoNodes, TheDiskGroupFailsOverWhenItsOwnerShutsDown)
{
    QV_REQUIRE_ROOT("the nodes' disks admit administrators only");
    e2e::Machine a, b;
    ASSERT_TRUE(a.start({.host = "NODEA", .create = {"--no-product"}, .topology = SharedTopology}));
    ASSERT_TRUE(b.start({.host = "NODEB", .create = {"--no-product"}, .joinFabric = a.fabric}));
    TempDir root;
    std::string dir = root.path + "/CL", error;
    ASSERT_TRUE(twonodes::MakeCluster(dir, a.fabric, {a.dir, b.dir}, error)) << error;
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
