// A disk group of two booted nodes on one fabric that share a LUN: the test
// library's resource "T" in it, which the disk depends on, comes online
// before the disk and goes offline after it, on NODEA and, after `simctl
// cluster move`, on NODEB; when NODEB shuts down the group is back on NODEA.
// Separate monitors are processes of their own: one killed fails its
// resource alone.
#include "../../sim/machine_harness.h"
#include "cluster_service.h"
#include "two_nodes.h"

#include "qvwin/clusapi.h"
#include "qvwin/errhandlingapi.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace move_e2e_test
{

namespace
{

namespace fs = std::filesystem;

using clusterfix::LogLines;

// Where `line` first stands in `lines` at or after `from`; lines.size() when
// nowhere.
size_t Find(const std::vector<std::string> &lines, const std::string &line, size_t from = 0)
{
    return std::find(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(), line) -
           lines.begin();
}

// The pid of the monitor process of `key` ("" the shared one) of the
// cluster `dir`, or 0.
pid_t MonitorOf(const std::string &dir, const std::string &key)
{
    std::string want = "simresmon" + std::string(1, '\0') + dir + std::string(1, '\0') + key;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::string cmdline = read_file((entry.path() / "cmdline").string());
        size_t at = cmdline.find(want);
        if (at != std::string::npos && cmdline.size() == at + want.size() + 1)
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return 0;
}

// Both nodes carry the test library in their cluster folder.
bool WithTheTestLibrary(const std::string &dir)
{
    std::error_code ec;
    fs::create_directories(dir + "/fs/C/Windows/Cluster", ec);
    fs::create_symlink(QVTESTRES_PATH, dir + "/fs/C/Windows/Cluster/qvtestres.so", ec);
    return !ec;
}

class ClusterOfTwo : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the nodes' disks admit administrators only");
        ASSERT_TRUE(a.start({.host = "NODEA",
                             .create = {"--no-product"},
                             .topology = twonodes::SharedTopology,
                             .prepare = WithTheTestLibrary}));
        ASSERT_TRUE(b.start({.host = "NODEB",
                             .create = {"--no-product"},
                             .joinFabric = a.fabric,
                             .prepare = WithTheTestLibrary}));
        dir = root.path + "/CL";
        std::string error;
        ASSERT_TRUE(twonodes::MakeCluster(dir, a.fabric, {a.dir, b.dir}, error)) << error;
        service.dir = dir;
        ASSERT_TRUE(service.start(error)) << error;
        a.bind();
        c = OpenCluster(nullptr);
        ASSERT_NE(c, nullptr) << GetLastError();
        ASSERT_EQ(CreateClusterResourceType(c, u"Test Type", u"Test", u"qvtestres.dll", 100, 1000), 0u);
    }
    void TearDown() override
    {
        if (c)
            CloseCluster(c);
    }
    // Declared first: the machines go down after the service.
    e2e::Machine a, b;
    TempDir root;
    std::string dir;
    clusterfix::Service service;
    HCLUSTER c = nullptr;
};

TEST_F(ClusterOfTwo, AMoveTakesTheDiskDownBeforeWhatItNeedsAndBringsItUpAfter)
{
    HGROUP g = OpenClusterGroup(c, u"Disks");
    HRESOURCE disk = OpenClusterResource(c, u"Cluster Disk 1");
    ASSERT_TRUE(g && disk);
    HRESOURCE t = CreateClusterResource(g, u"T", u"Test Type", 0);
    ASSERT_NE(t, nullptr) << GetLastError();
    ASSERT_EQ(AddClusterResourceDependency(disk, t), 0u);
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    std::u16string owner;
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline, &owner), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    EXPECT_EQ(owner, u"NODEA");

    SimctlRun run = run_simctl({"cluster", "status", dir});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "node 1 NODEA up\nnode 2 NODEB up\n"
                       "group \"Disks\" NODEA online\n"
                       "  resource \"Cluster Disk 1\" online (Physical Disk)\n"
                       "  resource \"T\" online (Test Type)\n");

    // NODEA: the library starts, opens T and brings it online (pending, then
    // online) before the disk comes online.
    std::vector<std::string> lines = LogLines(a.dir);
    size_t startup = Find(lines, " Startup"), open = Find(lines, "T Open T"),
           pending = Find(lines, "T Online 129"), online = Find(lines, "T Online 2");
    size_t diskOnline = lines.size();
    for (size_t i = 0; i < lines.size() && diskOnline == lines.size(); ++i)
        if (lines[i].rfind("Cluster Disk 1 Online on disk ", 0) == 0)
            diskOnline = i;
    EXPECT_TRUE(startup < open && open < pending && pending < online && online < diskOnline)
        << read_file(a.dir + "/cluster.log");

    // The move: the disk, then T offline on NODEA; T, then the disk online on NODEB.
    size_t before = lines.size();
    run = run_simctl({"cluster", "move", dir, "Disks", "NODEB"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "group \"Disks\" on NODEB\n");
    lines = LogLines(a.dir);
    size_t diskOffline = Find(lines, "Cluster Disk 1 Offline.", before),
           tOffline = Find(lines, "T Offline", before);
    EXPECT_TRUE(diskOffline < tOffline && tOffline < lines.size()) << read_file(a.dir + "/cluster.log");
    lines = LogLines(b.dir);
    online = Find(lines, "T Online 2");
    diskOnline = lines.size();
    for (size_t i = 0; i < lines.size() && diskOnline == lines.size(); ++i)
        if (lines[i].rfind("Cluster Disk 1 Online on disk ", 0) == 0)
            diskOnline = i;
    EXPECT_TRUE(Find(lines, "T Open T") < online && online < diskOnline) << read_file(b.dir + "/cluster.log");
    EXPECT_EQ(twonodes::WaitFor(g, ClusterGroupOnline, &owner), ClusterGroupOnline);
    EXPECT_EQ(owner, u"NODEB");

    // NODEB goes down: the group comes back on NODEA.
    run = b.shutdown();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    a.bind();
    EXPECT_TRUE(eventually(
        [&] {
            return twonodes::WaitFor(g, ClusterGroupOnline, &owner) == ClusterGroupOnline &&
                   owner == u"NODEA";
        },
        std::chrono::seconds(20)))
        << read_file(a.dir + "/cluster.log");
    CloseClusterResource(t);
    CloseClusterResource(disk);
    CloseClusterGroup(g);
}

TEST_F(ClusterOfTwo, AKilledSeparateMonitorFailsItsResourceAlone)
{
    HGROUP g = CreateClusterGroup(c, u"Pair");
    ASSERT_NE(g, nullptr) << GetLastError();
    HRESOURCE t = CreateClusterResource(g, u"T2", u"Test Type", CLUSTER_RESOURCE_SEPARATE_MONITOR);
    HRESOURCE w = CreateClusterResource(g, u"W2", u"Test Type", CLUSTER_RESOURCE_SEPARATE_MONITOR);
    ASSERT_TRUE(t && w);
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    pid_t monitorT = MonitorOf(dir, "T2"), monitorW = MonitorOf(dir, "W2");
    ASSERT_NE(monitorT, 0);
    ASSERT_NE(monitorW, 0);
    EXPECT_NE(monitorT, monitorW) << "one process a separate-monitor resource";
    kill(monitorT, SIGKILL);
    EXPECT_EQ(twonodes::WaitFor(g, ClusterGroupFailed), ClusterGroupFailed);
    EXPECT_EQ(GetClusterResourceState(t, nullptr, nullptr, nullptr, nullptr), ClusterResourceFailed);
    EXPECT_EQ(GetClusterResourceState(w, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);
    EXPECT_TRUE(alive(monitorW));
    CloseClusterResource(t);
    CloseClusterResource(w);
    CloseClusterGroup(g);
}

} // namespace

} // namespace move_e2e_test
