// DAVO in the monitors of two booted nodes on one fabric: "DAVO Cluster
// Disk 1" in the disk's group, which the disk depends on, opens and comes
// online on NODEA before the disk; a control sent through NODEB opens it
// there without bringing it online; a move takes it offline on NODEA and
// online on NODEB. With the product's drivers on both nodes, a TEST
// migration of the cluster disk S to the unclustered T, driven from NODEA
// as the migration node drives it (private properties and
// DAVO_STATE_CHANGED), is followed on NODEB up to the swap, across a move
// of the group and through the cleanup.
#include "../../platform/cluster/clusdisk/cluster_service.h"
#include "../../platform/cluster/clusdisk/two_nodes.h"
#include "../../cmds/zarvomig/core/kmd_fields.h"
#include "../../driver/base/windows/machine_fixture.h"

#include "davo.h"
#include "oxav_util_clus.h"

#include "kmd.h"
#include "oxav_ident.h"
#include "oxav_mpapi/lam.h"
#include "wolt_api.h"
#include "wolt_record.h"
#include "wolt_qv.h"

#include "qvwin/clusapi.h"
#include "qvwin/errhandlingapi.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

namespace davo_e2e_test
{
namespace
{

namespace fs = std::filesystem;

using clusterfix::LogLines;

// The first line at or after `from` that begins with `prefix`; lines.size() when none.
size_t Starting(const std::vector<std::string> &lines, const std::string &prefix, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return lines.size();
}

// The library in the node's cluster folder, as the configuration tool copies it.
std::function<bool(const std::string &)> WithDavo(const char *library = DAVO_PATH)
{
    return [library](const std::string &dir) {
        std::error_code ec;
        fs::create_directories(dir + "/fs/C/Windows/Cluster", ec);
        fs::create_symlink(library, dir + "/fs/C/Windows/Cluster/davo.so", ec);
        return !ec;
    };
}

// NODEB also sees LUN 1 of the first array: T, outside the cluster.
qv::san::Topology SharedWithTarget(const std::string &host)
{
    qv::san::Topology t = twonodes::SharedTopology(host);
    for (auto &m : t.arrays[0].masking)
        if (m.host == "NODEB")
            m.luns = {0, 1};
    return t;
}

class DavoOnTwoNodes : public ::testing::Test
{
protected:
    void SetUp() override { Start(false); }
    // Two nodes (with the product's drivers or without), their cluster and
    // the "davo" type.
    void Start(bool product, const char *nodeALibrary = DAVO_PATH)
    {
        QV_REQUIRE_ROOT("the nodes' disks and control devices admit administrators only");
        std::vector<std::string> create;
        if (!product)
            create.push_back("--no-product");
        ASSERT_TRUE(a.start({.host = "NODEA",
                             .create = create,
                             .topology = product ? SharedWithTarget : twonodes::SharedTopology,
                             .prepare = WithDavo(nodeALibrary)}));
        ASSERT_TRUE(
            b.start({.host = "NODEB", .create = create, .joinFabric = a.fabric, .prepare = WithDavo()}));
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
    ASSERT_EQ(OxavUtilClus_SetPrivProps(u"DAVO Cluster Disk 1", props, 2), 0u);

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

// A pseudo disk of the bound machine: its identity and disk number.
struct Disk {
    OxsDevIdUnion identity{};
    int32_t number = -1;
};

std::string Hex(const OxsDevIdUnion &identity)
{
    char text[OXS_DEVICE_ID_HEX_CHARS];
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&identity), text);
    return text;
}

// The first sector of a disk of the bound machine, read or written.
bool Sector0(int32_t disk, uint8_t (&sector)[512], bool write)
{
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    bool ok = write ? WriteFile(h, sector, sizeof sector, &done, nullptr)
                    : ReadFile(h, sector, sizeof sector, &done, nullptr);
    CloseHandle(h);
    return ok && done == sizeof sector;
}

// The disk signature in the first sector of a disk of the bound machine.
uint32_t Signature(int32_t disk)
{
    uint8_t sector[512] = {};
    uint32_t signature = 0;
    if (Sector0(disk, sector, false))
        std::memcpy(&signature, sector + 440, sizeof signature);
    return signature;
}

bool CopySector0(int32_t from, int32_t to)
{
    uint8_t sector[512] = {};
    return Sector0(from, sector, false) && Sector0(to, sector, true);
}

std::string Fields(const char *property, const char *name, const std::string &value)
{
    return kmdfix::Fields(property, name, value.c_str());
}

// The "did" text a device's mapping records are keyed by.
std::string Did(const OxsDevIdUnion &identity)
{
    std::string did = Hex(identity).substr(48, 80);
    std::transform(did.begin(), did.end(), did.begin(), [](char c) { return char(std::toupper(c)); });
    return did;
}

class DavoMigrationOnTwoNodes : public DavoOnTwoNodes
{
protected:
    // The library NODEA, the migration node, runs.
    virtual const char *NodeALibrary() const { return DAVO_PATH; }
    void SetUp() override
    {
        Start(true, NodeALibrary());
        if (HasFatalFailure() || IsSkipped())
            return;
        g = OpenClusterGroup(c, u"Disks");
        disk = OpenClusterResource(c, u"Cluster Disk 1");
        ASSERT_TRUE(g && disk);
        davo = CreateClusterResource(g, u"DAVO Cluster Disk 1", u"davo", 0);
        ASSERT_NE(davo, nullptr) << GetLastError();
        ASSERT_EQ(AddClusterResourceDependency(disk, davo), 0u);
        nodeB = OpenClusterNode(c, u"NODEB");
        ASSERT_NE(nodeB, nullptr);
        // S and T as NODEB sees them: S carries the cluster disk's signature.
        b.bind();
        HANDLE control =
            CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
        std::vector<machinefix::PseudoDisk> disks = machinefix::PseudoDisks(control);
        CloseHandle(control);
        ASSERT_EQ(disks.size(), 2u);
        bool firstIsS = Signature(disks[0].disk) != 0;
        const machinefix::PseudoDisk &s = disks[firstIsS ? 0 : 1], &t = disks[firstIsS ? 1 : 0];
        ASSERT_NE(Signature(s.disk), 0u);
        source = {s.identity, s.disk};
        target = {t.identity, t.disk};
        a.bind();
    }
    void TearDown() override
    {
        if (nodeB)
            CloseClusterNode(nodeB);
        if (davo)
            CloseClusterResource(davo);
        if (disk)
            CloseClusterResource(disk);
        if (g)
            CloseClusterGroup(g);
        a.bind();
        DavoOnTwoNodes::TearDown();
    }
    // Writes mig_state (with the migration's other properties the first
    // time) as the migration node does, and tells NODEB's resource.
    void Announce(DWORD state, const char16_t *handle = u"7", const char16_t *excluded = u"0")
    {
        const std::string srcHex = Hex(source.identity), tgtHex = Hex(target.identity);
        std::u16string src(srcHex.begin(), srcHex.end()), tgt(tgtHex.begin(), tgtHex.end());
        OxavUtilClusProp props[] = {{u"mig_type", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 1, nullptr},
                                    {u"source_id", CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0, src.c_str()},
                                    {u"target_id", CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0, tgt.c_str()},
                                    {u"mig_handle", CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0, handle},
                                    {u"mig_node_id", CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0, u"1"},
                                    {u"mig_state", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, state, nullptr},
                                    {u"exclude_nodes", CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0, excluded}};
        DWORD set = OxavUtilClus_SetPrivProps(u"DAVO Cluster Disk 1", props, 7);
        ASSERT_TRUE(set == 0 || set == ERROR_RESOURCE_PROPERTIES_STORED) << set;
        DWORD bytes = 0;
        ASSERT_EQ(ClusterResourceControl(davo, nodeB, DAVO_STATE_CHANGED, nullptr, 0, nullptr, 0, &bytes), 0u)
            << read_file(b.dir + "/cluster.log");
    }
    // A DWORD private property of the resource; 0xFFFFFFFF when unreadable.
    DWORD Property(const char16_t *name)
    {
        HKEY key = GetClusterResourceKey(davo, KEY_READ);
        HKEY parameters = nullptr;
        DWORD value = 0xFFFFFFFF, type = 0, size = sizeof value;
        if (key && ClusterRegOpenKey(key, u"Parameters", KEY_READ, &parameters) == 0) {
            if (ClusterRegQueryValue(parameters, name, &type, reinterpret_cast<LPBYTE>(&value), &size) != 0)
                value = 0xFFFFFFFF;
            ClusterRegCloseKey(parameters);
        }
        if (key)
            ClusterRegCloseKey(key);
        return value;
    }
    // Waits until NODEB's status word is `word`.
    bool NodeBReaches(DWORD word)
    {
        return eventually([&] { return Property(u"mig_node_2_status") == word; }, std::chrono::seconds(20));
    }
    SimctlRun Io(const Disk &d, const char *mode)
    {
        return run_simctl({"io", b.dir, "--disk", std::to_string(d.number), "--offset", "1048576", "--size",
                           "65536", "--seed", "5", mode},
                          {}, std::chrono::seconds(60));
    }
    HGROUP g = nullptr;
    HRESOURCE disk = nullptr, davo = nullptr;
    HNODE nodeB = nullptr;
    Disk source, target;
};

TEST_F(DavoMigrationOnTwoNodes, NodeBFollowsATestMigrationToTheSwapAcrossAMoveAndThroughTheCleanup)
{
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    // T is the copy of S that the migration would have made: S's first
    // sector (the cluster disk's signature), and a pattern that NODEB reads
    // through S's disk after the swap.
    b.bind();
    ASSERT_TRUE(CopySector0(source.number, target.number));
    a.bind();
    SimctlRun written = Io(target, "--write-only");
    ASSERT_EQ(written.exit_code, 0) << written.out << written.err;

    // Active: NODEB funnels both devices, keeps their first mappings and
    // blocks T.
    Announce(WoltClusActive);
    ASSERT_TRUE(NodeBReaches(1)) << read_file(b.dir + "/cluster.log");
    std::string logB = read_file(b.dir + "/cluster.log");
    EXPECT_NE(logB.find("Detected migration state change: current node state 0, migration state 1."),
              std::string::npos)
        << logB;
    EXPECT_NE(logB.find("Initial device mapping for src '" + Hex(source.identity) + "' was saved"),
              std::string::npos)
        << logB;
    SimctlRun blocked = Io(target, "--read-only");
    EXPECT_NE(blocked.exit_code, 0) << blocked.out;
    b.bind();
    EXPECT_NE(Fields(WOLT_KMD_ACCESS, "src", Hex(target.identity)), "");
    EXPECT_NE(Fields(WOLT_KMD_FUNNEL, "tgt", Hex(source.identity)), "");
    EXPECT_NE(Fields(WOLT_KMD_FUNNEL, "tgt", Hex(target.identity)), "");
    EXPECT_NE(Fields("umd_dev_conf", "did", Did(source.identity)), "");
    EXPECT_NE(Fields("umd_dev_conf", "did", Did(target.identity)), "");
    a.bind();

    // Committed: NODEB swaps the mappings.
    Announce(WoltClusCommitted);
    ASSERT_TRUE(NodeBReaches(2)) << read_file(b.dir + "/cluster.log");
    EXPECT_NE(read_file(b.dir + "/cluster.log").find("WoltQV_SwapMappings() Succeeded."), std::string::npos);

    // The move: DAVO comes online on NODEB before the disk, and S's disk
    // there reads T's blocks.
    size_t before = LogLines(b.dir).size();
    SimctlRun run = run_simctl({"cluster", "move", dir, "Disks", "NODEB"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err << read_file(b.dir + "/cluster.log");
    std::u16string owner;
    EXPECT_EQ(twonodes::WaitFor(g, ClusterGroupOnline, &owner), ClusterGroupOnline)
        << read_file(b.dir + "/cluster.log");
    EXPECT_EQ(owner, u"NODEB");
    std::vector<std::string> lines = LogLines(b.dir);
    EXPECT_LT(Starting(lines, "DAVO Cluster Disk 1 ClusOnline resource completed", before),
              Starting(lines, "Cluster Disk 1 Online on disk ", before))
        << read_file(b.dir + "/cluster.log");
    SimctlRun swapped = Io(source, "--read-only");
    EXPECT_EQ(swapped.exit_code, 0) << swapped.out << swapped.err;

    // Cleanup: the saved mappings and the funnel go, once.
    Announce(WoltClusCleanup);
    ASSERT_TRUE(NodeBReaches(3)) << read_file(b.dir + "/cluster.log");
    b.bind();
    EXPECT_EQ(Fields("umd_dev_conf", "did", Did(source.identity)), "");
    EXPECT_EQ(Fields("umd_dev_conf", "did", Did(target.identity)), "");
    EXPECT_EQ(Fields(WOLT_KMD_FUNNEL, "tgt", Hex(source.identity)), "");
    EXPECT_EQ(Fields(WOLT_KMD_ACCESS, "src", Hex(target.identity)), "");
    a.bind();
    // A second cleanup, and the group's offline, find the cleanup done: it
    // is logged once.
    Announce(WoltClusCleanup);
    size_t mark = LogLines(b.dir).size();
    DWORD offline = OfflineClusterGroup(g);
    ASSERT_TRUE(offline == 0 || offline == ERROR_IO_PENDING) << offline;
    EXPECT_EQ(twonodes::WaitFor(g, ClusterGroupOffline), ClusterGroupOffline);
    lines = LogLines(b.dir);
    EXPECT_LT(Starting(lines, "DAVO Cluster Disk 1 DavoResTypeOn_Offline: ", mark),
              Starting(lines, "DAVO Cluster Disk 1 ClusOffline resource completed", mark))
        << read_file(b.dir + "/cluster.log");
    size_t cleaned = 0;
    for (const std::string &line : lines)
        cleaned +=
            line.find("Migration state was changed from 2 to 3 on failover node 2.") != std::string::npos;
    EXPECT_EQ(cleaned, 1u) << read_file(b.dir + "/cluster.log");
    // The migration node then deletes the resource.
    ASSERT_EQ(RemoveClusterResourceDependency(disk, davo), 0u);
    offline = OfflineClusterResource(davo);
    ASSERT_TRUE(offline == 0 || offline == ERROR_IO_PENDING) << offline;
    EXPECT_TRUE(eventually(
        [&] {
            return GetClusterResourceState(davo, nullptr, nullptr, nullptr, nullptr) ==
                   ClusterResourceOffline;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(DeleteClusterResource(davo), 0u);
}

// Gives a disk of the bound machine a partition table the engine accepts,
// keeping its signature.
bool WithPartition(int32_t disk)
{
    uint8_t sector[512] = {};
    if (!Sector0(disk, sector, false))
        return false;
    sector[450] = 0x07;
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return Sector0(disk, sector, true);
}

// The disk of the bound machine that shows the identity; -1 when none.
int32_t DiskOf(const OxsDevIdUnion &identity)
{
    HANDLE control =
        CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    int32_t found = -1;
    for (const machinefix::PseudoDisk &d : machinefix::PseudoDisks(control))
        if (std::memcmp(&d.identity, &identity, sizeof identity) == 0)
            found = d.disk;
    CloseHandle(control);
    return found;
}

TEST_F(DavoMigrationOnTwoNodes, TheMigrationNodeAbortsWhenTheGroupLeavesItAndRecoversACommit)
{
    // A TEST migration of S to T set up on NODEA, the migration node.
    const int32_t s = DiskOf(source.identity), t = DiskOf(target.identity);
    ASSERT_TRUE(s >= 0 && t >= 0);
    ASSERT_TRUE(WithPartition(s) && WithPartition(t)) << GetLastError();
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    const char *modules[] = {"managed:kald", "managed:vortagen", nullptr};
    ASSERT_EQ(LamWriteLamsFile(modules), 0u);
    std::filesystem::create_directories(a.dir + "/fs/C/Program Files/OXA/Quorvanel/ZarvoCommon/logs");
    MigCliSetupParams params = {};
    uint32_t handle = 0, code = 0;
    std::string srcName = "harddisk" + std::to_string(s), tgtName = "harddisk" + std::to_string(t);
    EXPECT_TRUE(eventually([&] {
        return WoltApi_Setup(WOLT_TECH_TEST, srcName.c_str(), tgtName.c_str(), &params, &handle, &code) == 0;
    })) << Wolt_ErrorText(100, code);
    std::string text = std::to_string(handle);
    std::u16string handleText(text.begin(), text.end());

    // Active, and the group moves away: NODEA's DAVO goes offline and aborts.
    Announce(WoltClusActive, handleText.c_str());
    SimctlRun run = run_simctl({"cluster", "move", dir, "Disks", "NODEB"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(b.dir + "/cluster.log");
    EXPECT_NE(read_file(a.dir + "/cluster.log")
                  .find("Migration was aborted or is in invalid state to perform abort. hd: " + text),
              std::string::npos)
        << read_file(a.dir + "/cluster.log");

    // Committed, and the group comes back: nothing is left to recover.
    Announce(WoltClusCommitted, handleText.c_str());
    run = run_simctl({"cluster", "move", dir, "Disks", "NODEA"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    EXPECT_NE(read_file(a.dir + "/cluster.log").find("Migration is in RFF state. hd: " + text),
              std::string::npos)
        << read_file(a.dir + "/cluster.log");
    a.bind();
    WoltApi_Cleanup(&handle, 0, 1, &code);
}

TEST_F(DavoMigrationOnTwoNodes, TheOtherNodesPeriodicCheckSetsAFaultWhenTheSourceDiskChangesItsDavoResource)
{
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    Announce(WoltClusActive);
    ASSERT_TRUE(NodeBReaches(1)) << read_file(b.dir + "/cluster.log");
    const std::string changed =
        "Detected that source disk's dependant DAVO resource was changed. Setting device fault.";
    EXPECT_NE(Property(u"dev_fault"), 2u);
    EXPECT_EQ(read_file(b.dir + "/cluster.log").find(changed), std::string::npos);
    // The disk now depends on a second "davo" resource as well.
    HRESOURCE second = CreateClusterResource(g, u"DAVO Second", u"davo", 0);
    ASSERT_NE(second, nullptr) << GetLastError();
    ASSERT_EQ(AddClusterResourceDependency(disk, second), 0u);
    EXPECT_TRUE(eventually([&] { return Property(u"dev_fault") == 2; }, std::chrono::seconds(20)))
        << read_file(b.dir + "/cluster.log");
    EXPECT_NE(read_file(b.dir + "/cluster.log").find(changed), std::string::npos);
    CloseClusterResource(second);
}

TEST_F(DavoMigrationOnTwoNodes, ATargetThisNodeHasNoMappingForIsBlockedInItsRecordsOnly)
{
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    // NODEB has no "dev_conf" record of T.
    b.bind();
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    ASSERT_EQ(Kmd_Open(&kmd, &error), 0) << error;
    const std::string did = Did(target.identity);
    KmdPair key = {const_cast<char *>("did"), const_cast<char *>(did.c_str())};
    ASSERT_EQ(Kmd_DeleteRecord(kmd, "dev_conf", &key, &error), 0) << std::hex << error;
    ASSERT_EQ(Kmd_Close(kmd, &error), 0);
    a.bind();

    Announce(WoltClusCommitted);
    DWORD word = 0xFFFFFFFF;
    EXPECT_TRUE(eventually(
        [&] {
            word = Property(u"mig_node_2_status");
            return word != 0xFFFFFFFF && word >> 16 != 0;
        },
        std::chrono::seconds(20)))
        << read_file(b.dir + "/cluster.log");
    EXPECT_EQ(word & 0xFFFF, 0u);
    EXPECT_NE(read_file(b.dir + "/cluster.log").find("' is not connected to this server yet: error:1:"),
              std::string::npos)
        << read_file(b.dir + "/cluster.log");
    b.bind();
    EXPECT_NE(Fields(WOLT_KMD_ACCESS, "src", Hex(target.identity)), "");
    // The driver still lets T be read.
    uint8_t sector[512] = {};
    EXPECT_TRUE(Sector0(target.number, sector, false));
    a.bind();
}

TEST_F(DavoMigrationOnTwoNodes, AnExcludedNodeTakesNoPartAlsoWhenItsGroupComesOnlineThere)
{
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    // Bit 1: the node with id 2, NODEB.
    Announce(WoltClusActive, u"7", u"2");
    size_t before = LogLines(b.dir).size();
    SimctlRun run = run_simctl({"cluster", "move", dir, "Disks", "NODEB"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(b.dir + "/cluster.log");
    // Online on NODEB read the properties and left the migration alone.
    std::vector<std::string> lines = LogLines(b.dir);
    EXPECT_LT(Starting(lines,
                       "DAVO Cluster Disk 1 DavoResTypeOn_Offline: DAVO Cluster Disk 1:mig_node_id (1:2)",
                       before),
              Starting(lines, "DAVO Cluster Disk 1 ClusOnline resource completed", before))
        << read_file(b.dir + "/cluster.log");
    EXPECT_EQ(read_file(b.dir + "/cluster.log").find("Detected migration state change"), std::string::npos);
    EXPECT_EQ(Property(u"mig_node_2_status"), 0xFFFFFFFFu);
    b.bind();
    EXPECT_EQ(Fields(WOLT_KMD_FUNNEL, "tgt", Hex(source.identity)), "");
    a.bind();
}

TEST_F(DavoMigrationOnTwoNodes, TheOtherNodesPeriodicCheckSetsAFaultWhenTheSourceBecomesASharedVolume)
{
    ASSERT_EQ(OnlineClusterGroup(g, nullptr), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline)
        << read_file(a.dir + "/cluster.log");
    // The disk is a shared volume where it is opened from now on: on NODEB,
    // whose checks ask there once the group has moved.
    DWORD set = OxavUtilClus_SetPrivPropDword(u"Cluster Disk 1", u"SharedVolume", 1);
    ASSERT_TRUE(set == 0 || set == ERROR_RESOURCE_PROPERTIES_STORED) << set;
    Announce(WoltClusActive);
    ASSERT_TRUE(NodeBReaches(1)) << read_file(b.dir + "/cluster.log");
    EXPECT_NE(Property(u"dev_fault"), 2u);
    SimctlRun run = run_simctl({"cluster", "move", dir, "Disks", "NODEB"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(eventually([&] { return Property(u"dev_fault") == 2; }, std::chrono::seconds(20)))
        << read_file(b.dir + "/cluster.log");
    EXPECT_NE(
        read_file(b.dir + "/cluster.log")
            .find(
                "WoltOnlinePeriodicCheck failed.Detected that source cluster resource type was changed: "
                "error: 13; mig_handle: '7'; ResourceName: 'DAVO Cluster Disk 1'; src_type: 2; mig_type: 1."),
        std::string::npos)
        << read_file(b.dir + "/cluster.log");
}

// NODEA, the migration node, runs an older release of the library.
class DavoOlderMigrationNode : public DavoMigrationOnTwoNodes
{
protected:
    const char *NodeALibrary() const override { return OLDER_DAVO_PATH; }
};

TEST_F(DavoOlderMigrationNode, TheOtherNodeDoesNothingForAMigrationNodeOfAnOlderRelease)
{
    Announce(WoltClusActive);
    EXPECT_TRUE(eventually(
        [&] {
            return read_file(b.dir + "/cluster.log").find("Migration node has old DAVO dll version.") !=
                   std::string::npos;
        },
        std::chrono::seconds(20)))
        << read_file(b.dir + "/cluster.log");
    EXPECT_EQ(Property(u"mig_node_2_status"), 0xFFFFFFFFu);
    b.bind();
    EXPECT_EQ(Fields(WOLT_KMD_FUNNEL, "tgt", Hex(source.identity)), "");
    EXPECT_EQ(Fields("umd_dev_conf", "did", Did(source.identity)), "");
    a.bind();
}

} // namespace
} // namespace davo_e2e_test
