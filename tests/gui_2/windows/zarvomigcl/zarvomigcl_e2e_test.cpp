// zarvomigcl on NODEA of a two-node cluster whose nodes carry the product:
// "Cluster Group" holds the quorum disk, "Disks1" two disks, "Disks2" one
// disk and runs on NODEB. The command line's refusals, the configuration
// with the copy of the library to both nodes, a second configuration, the
// display, an active migration that stops a group, a stale migration
// resource, the unconfiguration, a quorum of a long name, another user, and
// a stopped cluster service.
#include "../../../cmds/zarvomt/run_program.h"
#include "../../../platform/cluster/clusdisk/cluster_service.h"
#include "../../../platform/cluster/clusdisk/two_nodes.h"
#include "../../../platform/sim/machine_harness.h"
#include "../../../platform/unprivileged.h"

#include "oxav_util_clus.h"

#include "qv/cluster/cluster_db.h"
#include "qv/cluster/disks.h"
#include "qvtest/require.h"
#include "qvwin/clusapi.h"
#include "qvwin/errhandlingapi.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace zarvomigcl_e2e_test
{
namespace
{

namespace fs = std::filesystem;

const std::string kLog = "/fs/C/Program Files/OXA/Quorvanel/Quorvanel/Logs/zarvomigcl.log";

// NODEB sees the first array's three LUNs and the second array's first.
qv::san::Topology FourShared(const std::string &host)
{
    qv::san::Topology t = twonodes::SharedTopology(host);
    // A node reaches a LUN only if the array's masking admits the host and a zone joins their
    // ports. The first array already has an entry for NODEB that is widened here; the second needs
    // both a new masking entry and a new zone.
    for (auto &m : t.arrays[0].masking)
        if (m.host == "NODEB")
            m.luns = {0, 1, 2};
    t.arrays[1].masking.push_back({"NODEB", {0}});
    t.zones.push_back({"zone-nodeb-qrt", {twonodes::kNodeBPort, t.arrays[1].controllers[0].ports[0].wwpn}});
    return t;
}

// The node's cluster folder, with the resource library as a fixture leaves
// it (davo.so; the tool copies davo.dll beside it).
bool WithClusterFolder(const std::string &dir)
{
    // With an error code the calls report failure instead of throwing. The second call overwrites
    // the first one's result, but without the folder the link cannot be made either, so the last
    // result covers both.
    std::error_code ec;
    fs::create_directories(dir + "/fs/C/Windows/Cluster", ec);
    fs::create_symlink(DAVO_PATH, dir + "/fs/C/Windows/Cluster/davo.so", ec);
    return !ec;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every test builds its own two machines and cluster, so each starts with no group configured and
// an empty tool log. Members are destroyed in reverse order, so the service goes before the
// directory it works in and before the machines.
class Zarvomigcl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the nodes' control devices and the cluster's changes admit administrators only");
        // NODEA has to start first, since NODEB joins the fabric it creates. The topology is
        // therefore given with NODEA alone.
        ASSERT_TRUE(a.start({.host = "NODEA", .topology = FourShared, .prepare = WithClusterFolder}));
        ASSERT_TRUE(b.start({.host = "NODEB", .joinFabric = a.fabric, .prepare = WithClusterFolder}));
        dir = root.path + "/CL";
        std::string error;
        auto db = qv::cluster::ClusterDb::create(dir, error);
        ASSERT_TRUE(db && db->set_fabric(a.fabric)) << error;
        qv::cluster::NodeRow node;
        for (const std::string &m : {a.dir, b.dir})
            ASSERT_TRUE(qv::cluster::join_machine(*db, m, node, error)) << error;
        std::string disk;
        uint32_t signature = 0;
        // The order decides the names the tests use: Cluster Disk 1 is in "Cluster Group", 2 and 3
        // are in "Disks1" and 4 is in "Disks2". The last flag is set only for the disk that
        // becomes the quorum.
        const qv::cluster::DiskRequest disks[] = {{"Cluster Group", "kald1", 0, false, true},
                                                  {"Disks1", "kald1", 1, false, false},
                                                  {"Disks1", "kald1", 2, false, false},
                                                  {"Disks2", "qrt1", 0, false, false}};
        for (const qv::cluster::DiskRequest &d : disks)
            ASSERT_TRUE(qv::cluster::add_disk(*db, d, disk, signature, error)) << error;
        // The database is let go before the service starts on the same directory.
        db.reset();
        service.dir = dir;
        ASSERT_TRUE(service.start(error)) << error;
        // A null cluster name means the cluster of the local node, so the test process has to be
        // bound to NODEA before it opens one.
        a.bind();
        c = OpenCluster(nullptr);
        ASSERT_NE(c, nullptr) << GetLastError();
        for (const char16_t *name : {u"Cluster Group", u"Disks1", u"Disks2"}) {
            HGROUP g = OpenClusterGroup(c, name);
            ASSERT_NE(g, nullptr);
            // ERROR_IO_PENDING is no failure: the group is still on its way online, and the wait
            // below sees it arrive.
            DWORD online = OnlineClusterGroup(g, nullptr);
            ASSERT_TRUE(online == 0 || online == ERROR_IO_PENDING) << online;
            EXPECT_EQ(twonodes::WaitFor(g, ClusterGroupOnline), ClusterGroupOnline);
            CloseClusterGroup(g);
        }
        // The move comes after all groups are online. It makes "Disks2" the group NODEA does not
        // own, which the skip, -force and -move cases rely on.
        SimctlRun moved = run_simctl({"cluster", "move", dir, "Disks2", "NODEB"});
        ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
    }
    void TearDown() override
    {
        // This also runs when SetUp stopped at a failed assertion, and then the cluster may never
        // have been opened.
        if (c)
            CloseCluster(c);
    }
    zarvomttest::Run Tool(std::vector<std::string> args, const std::string *input = nullptr)
    {
        // The tool is a process of its own and learns its machine from QV_MACHINE, so it runs on
        // NODEA in every test, whoever owns the group.
        return zarvomttest::run_program(ZARVOMIGCL_PATH, args, {{"QV_MACHINE", a.dir}},
                                        std::chrono::seconds(60), input);
    }
    std::string Log() { return read_file(a.dir + kLog); }
    // The names the resource depends on.
    std::vector<std::u16string> DependsOn(const char16_t *resource)
    {
        std::vector<std::u16string> out;
        HRESOURCE r = OpenClusterResource(c, resource);
        if (!r)
            return out;
        // A resource that does not exist and one without dependencies both give an empty list, so
        // a test that must tell them apart asks State as well.
        HRESENUM e = ClusterResourceOpenEnum(r, CLUSTER_RESOURCE_ENUM_DEPENDS);
        for (DWORD i = 0; e; ++i) {
            WCHAR name[256];
            // The call replaces the size with the length of the name it found, so the size is set
            // afresh each round; left alone, a short name would shrink the room for the next. Any
            // non-zero answer, the end of the list included, ends the loop.
            DWORD cch = 256, type = 0;
            if (ClusterResourceEnum(e, i, &type, name, &cch) != 0)
                break;
            out.emplace_back(name, cch);
        }
        if (e)
            ClusterResourceCloseEnum(e);
        CloseClusterResource(r);
        return out;
    }
    CLUSTER_RESOURCE_STATE State(const char16_t *resource)
    {
        HRESOURCE r = OpenClusterResource(c, resource);
        // A resource that cannot be opened is reported as unknown, which the tests read as "there
        // is no such resource".
        CLUSTER_RESOURCE_STATE s =
            r ? GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr) : ClusterResourceStateUnknown;
        if (r)
            CloseClusterResource(r);
        return s;
    }
    e2e::Machine a, b;
    TempDir root;
    std::string dir;
    clusterfix::Service service;
    HCLUSTER c = nullptr;
};

TEST_F(Zarvomigcl, TheCommandLineTheQuorumAndTheClusterServiceAreChecked)
{
    zarvomttest::Run alone = Tool({});
    EXPECT_EQ(alone.exitCode, 255);
    EXPECT_NE(alone.out.find("Usage:\n    "), std::string::npos) << alone.out;
    EXPECT_NE(alone.out.find(" display  (-all | -group <group>{,<group>}) [-verbose]\n"), std::string::npos);
    // The log holds the start entry alone, because this is the first run on a fresh machine. The
    // later refusals add to the same file.
    std::string log = Log();
    EXPECT_EQ(Count(log, "\r\n"), 1u) << log;
    EXPECT_NE(log.find(": zarvomigcl started\r\n"), std::string::npos) << log;

    // A command line that does not hold together ends in 255, while an option of the wrong command
    // or a missing group ends in 1.
    zarvomttest::Run both = Tool({"config", "-all", "-group", "x"});
    EXPECT_EQ(both.exitCode, 255);
    EXPECT_EQ(both.out, "ERROR: '-all' and '-group' options could not be used together\n");
    struct Refused {
        std::vector<std::string> args;
        std::string shown;
    } refused[] = {{{"display", "-offline"}, "-offline"}, {{"unconfig", "-copy_dll", "x"}, "-copy_dll"}};
    for (const Refused &r : refused) {
        zarvomttest::Run run = Tool(r.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "Invalid option for command: \"" + r.shown + "\"\n");
    }
    // The command is matched without case. All missing names are reported, not just the first,
    // with the empty one between the commas among them; "Disks1" exists and is not mentioned.
    zarvomttest::Run missing = Tool({"CONFIG", "-group", "Disks1,,X"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "Group \"\" not found in cluster\nGroup \"X\" not found in cluster\n");

    // A disk resource of 200 characters in "Cluster Group" becomes the quorum.
    const std::string longName = "Quorum" + std::string(194, 'q');
    // Copying character by character is a correct widening here because the name is plain ASCII.
    const std::u16string wide(longName.begin(), longName.end());
    HGROUP group = OpenClusterGroup(c, u"Cluster Group");
    ASSERT_NE(group, nullptr);
    HRESOURCE quorum = CreateClusterResource(group, wide.c_str(), u"Physical Disk", 0);
    ASSERT_NE(quorum, nullptr) << GetLastError();
    CloseClusterResource(quorum);
    CloseClusterGroup(group);
    std::string error;
    auto db = qv::cluster::ClusterDb::open(dir, error);
    // The quorum is changed in the database itself. The group still counts as the quorum's, now
    // through the long name, and Cluster Disk 1 turns into an ordinary disk shown as not
    // configured.
    ASSERT_TRUE(db && db->set_quorum_resource(longName)) << error;
    db.reset();
    zarvomttest::Run config = Tool({"config", "-group", "Cluster Group", "-no"});
    EXPECT_EQ(config.exitCode, 0) << config.out;
    EXPECT_NE(config.out.find("Skipped: Group contains quorum resource."), std::string::npos) << config.out;
    zarvomttest::Run shown = Tool({"display", "-group", "Cluster Group", "-verbose"});
    EXPECT_NE(shown.out.find(longName + " | Quorum resource |\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("  Cluster Disk 1 |  Not configured |\n"), std::string::npos) << shown.out;

    // Without the cluster service nothing runs, not even version.
    ASSERT_TRUE(qv::cluster::stop_simclus(dir, 10, error)) << error;
    // This part comes last in the test, as the service is not started again.
    for (const char *command : {"display", "version"}) {
        zarvomttest::Run run = Tool({command});
        EXPECT_EQ(run.exitCode, 1) << command;
        EXPECT_EQ(run.out, "Error: cluster service not started\n") << command;
    }
}

TEST_F(Zarvomigcl, ConfigCopiesTheLibraryMakesAResourcePerDiskAndUnconfigRemovesThem)
{
    zarvomttest::Run config =
        Tool({"config", "-all", "-copy_dll", "C:\\Program Files\\OXA\\Quorvanel", "-no"});
    EXPECT_EQ(config.exitCode, 0) << config.out << Log();
    // Both nodes get the library although NODEB's group is skipped: the copy goes by node, not by
    // the groups configured.
    for (const e2e::Machine *m : {&a, &b})
        EXPECT_TRUE(fs::exists(m->dir + "/fs/C/Windows/Cluster/davo.dll")) << m->dir;
    std::string log = Log();
    EXPECT_EQ(Count(log, "Copy succeded"), 2u) << log;
    for (const char16_t *disk : {u"Cluster Disk 2", u"Cluster Disk 3"}) {
        std::u16string davo = u"DAVO " + std::u16string(disk);
        EXPECT_EQ(State(davo.c_str()), ClusterResourceOnline);
        // The disk depends on the DAVO resource and not the other way round, so the cluster brings
        // the DAVO resource online before the disk.
        EXPECT_EQ(DependsOn(disk), std::vector<std::u16string>{davo});
    }
    // "Disks2" runs on NODEB and -force was not given, so its disk gets no resource.
    EXPECT_EQ(State(u"DAVO Cluster Disk 4"), ClusterResourceStateUnknown);
    EXPECT_NE(config.out.find("\nGroup name: Disks2\nSkipped: Current node is not owner of this group\n"
                              "         Use -force option for configuration.\n"),
              std::string::npos)
        << config.out;
    EXPECT_NE(config.out.find("\nGroup name: Cluster Group\nSkipped: Group contains quorum resource.\n"),
              std::string::npos)
        << config.out;

    zarvomttest::Run again =
        Tool({"config", "-all", "-copy_dll", "C:\\Program Files\\OXA\\Quorvanel", "-no"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(Count(again.out, "Skipped: Resource is already configured.\n"), 2u) << again.out;
    // 80 is the system's code for a file that exists: the library is there from the first run. A
    // failed copy is only logged, and the run still ends in 0.
    EXPECT_NE(Log().find("Copy failed. ErrorCode=80"), std::string::npos);

    zarvomttest::Run shown = Tool({"display", "-all"});
    EXPECT_EQ(shown.exitCode, 0);
    // Searching backwards from position 0 can only match at the start, so the heading must be the
    // very first output.
    EXPECT_EQ(shown.out.rfind("           Group name           |  Current owner  |       Status      |\n", 0),
              0u)
        << shown.out;
    EXPECT_NE(shown.out.find("                         Disks1 |           NODEA |     Configured    |\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("                         Disks2 |           NODEB |    Unconfigured   |\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("                  Cluster Group |           NODEA |    Unconfigured   |\n"),
              std::string::npos)
        << shown.out;
    zarvomttest::Run verbose = Tool({"display", "-group", "Cluster Group", "-verbose"});
    EXPECT_NE(verbose.out.find("  Cluster Disk 1 | Quorum resource |\n"), std::string::npos) << verbose.out;

    zarvomttest::Run removed = Tool({"unconfig", "-all", "-no"});
    EXPECT_EQ(removed.exitCode, 0) << removed.out;
    // The undoing is checked in full: the dependency is gone, the disk is online again and the
    // DAVO resource no longer exists.
    EXPECT_TRUE(DependsOn(u"Cluster Disk 2").empty());
    EXPECT_EQ(State(u"Cluster Disk 2"), ClusterResourceOnline);
    EXPECT_EQ(State(u"DAVO Cluster Disk 2"), ClusterResourceStateUnknown);
    EXPECT_EQ(Count(Log(), "DAVO resource removed"), 2u);
    // The type is gone with its last resource.
    EXPECT_EQ(OxavUtilClus_UnregisterDavoType(), DWORD(ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND));
    // With nothing left to remove, "Disks1" is not reported at all, and the run still succeeds.
    zarvomttest::Run twice = Tool({"unconfig", "-all", "-no"});
    EXPECT_EQ(twice.exitCode, 0);
    EXPECT_EQ(twice.out.find("Group name: Disks1"), std::string::npos) << twice.out;

    // A group skipped for its owner keeps its resource and so the type: the
    // type's removal answers 145, which counts as done.
    zarvomttest::Run forced = Tool({"config", "-group", "Disks2", "-force", "-no"});
    EXPECT_EQ(forced.exitCode, 0) << forced.out;
    EXPECT_EQ(State(u"DAVO Cluster Disk 4"), ClusterResourceOnline);
    zarvomttest::Run kept = Tool({"unconfig", "-all", "-no"});
    EXPECT_EQ(kept.exitCode, 0) << kept.out;
    EXPECT_NE(kept.out.find("\nGroup name: Disks2\nSkipped: Current node is not owner of this group\n"),
              std::string::npos)
        << kept.out;
    EXPECT_EQ(State(u"DAVO Cluster Disk 4"), ClusterResourceOnline);
}

TEST_F(Zarvomigcl, AnActiveMigrationStopsTheGroupAndAStaleResourceIsReplaced)
{
    // The resource type has to be registered first, because the test creates resources of type
    // "davo" itself before the tool has run.
    ASSERT_EQ(OxavUtilClus_RegisterDavoType(), 0u);
    HGROUP g = OpenClusterGroup(c, u"Disks1");
    ASSERT_NE(g, nullptr);
    // A resource of a migration that runs, and a stale one of a disk that
    // does not depend on it.
    HRESOURCE active = CreateClusterResource(g, u"DAVO Cluster Disk 2", u"davo", 0);
    ASSERT_NE(active, nullptr) << GetLastError();
    // mig_state alone makes the resource count as an active migration: 1 stops the tool here, and
    // 0 further down lets it go on.
    ASSERT_EQ(OxavUtilClus_SetPrivPropDword(u"DAVO Cluster Disk 2", u"mig_state", 1), 0u);
    zarvomttest::Run stopped = Tool({"config", "-group", "Disks1", "-offline", "-no"});
    EXPECT_EQ(stopped.exitCode, 1) << stopped.out;
    EXPECT_NE(stopped.out.find("Error code: 2404\nActive cluster migration found.\n"
                               "The device is in use by an active process and cannot be disconnected.\r\n"),
              std::string::npos)
        << stopped.out;
    // The disk is still online although -offline was given, so the migration is found before the
    // group is taken down.
    EXPECT_EQ(State(u"Cluster Disk 2"), ClusterResourceOnline);
    zarvomttest::Run kept = Tool({"unconfig", "-group", "Disks1"});
    EXPECT_EQ(kept.exitCode, 1) << kept.out;
    // The resource outlives the refused removal, offline as it was since its creation.
    EXPECT_EQ(State(u"DAVO Cluster Disk 2"), ClusterResourceOffline);

    // Inactive and nothing depends on it: replaced, and Disks1 is configured.
    ASSERT_EQ(OxavUtilClus_SetPrivPropDword(u"DAVO Cluster Disk 2", u"mig_state", 0), 0u);
    zarvomttest::Run replaced = Tool({"config", "-group", "Disks1", "-no"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.out;
    // The new resource has the name of the old one, so the dependency and the online state are
    // what show the replacement: the old one was offline and no disk depended on it.
    EXPECT_EQ(DependsOn(u"Cluster Disk 2"), std::vector<std::u16string>{u"DAVO Cluster Disk 2"});
    EXPECT_EQ(State(u"DAVO Cluster Disk 2"), ClusterResourceOnline);
    CloseClusterResource(active);

    // Something depends on a stale one: 17001.
    HRESOURCE disk3 = OpenClusterResource(c, u"Cluster Disk 3");
    HRESOURCE davo3 = OpenClusterResource(c, u"DAVO Cluster Disk 3");
    ASSERT_TRUE(disk3 && davo3);
    // Without its disk the resource is stale and would be replaced as in the step before. "Other"
    // depending on it is the only difference, and it turns the replacement into a refusal.
    ASSERT_EQ(RemoveClusterResourceDependency(disk3, davo3), 0u);
    HRESOURCE other = CreateClusterResource(g, u"Other", u"davo", 0);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(AddClusterResourceDependency(other, davo3), 0u);
    zarvomttest::Run refused = Tool({"config", "-group", "Disks1", "-no"});
    EXPECT_EQ(refused.exitCode, 1);
    // The blank line is the failure's message, which is empty here; the explanation is in the
    // error text printed after it.
    EXPECT_NE(refused.out.find("Resource name: Cluster Disk 3\nError code: 17001\n\n"
                               "Some resource already depends on DAVO Cluster Disk 3 resource.\n"),
              std::string::npos)
        << refused.out;
    CloseClusterResource(other);
    CloseClusterResource(davo3);
    CloseClusterResource(disk3);
    CloseClusterGroup(g);
}

TEST_F(Zarvomigcl, AnOfflineConfigurationAsksFirstAndBringsTheGroupBackWhereItIsSent)
{
    // Without -noprompt the question comes first; an empty answer is no.
    const std::string empty = "\n";
    // -force is needed because NODEB owns the group; without it the group would be skipped for its
    // owner. Declining is not an error and ends in 0.
    zarvomttest::Run declined = Tool({"config", "-group", "Disks2", "-force", "-offline"}, &empty);
    EXPECT_EQ(declined.exitCode, 0) << declined.out;
    EXPECT_NE(
        declined.out.find("Warning: Not configured cluster groups will be offline for some time. Do you "
                          "want to continue?\n"),
        std::string::npos)
        << declined.out;
    EXPECT_EQ(State(u"DAVO Cluster Disk 4"), ClusterResourceStateUnknown);

    // -no answers the question in advance. With -move the group comes back on the node the tool
    // runs on, so the owner changes from NODEB to NODEA.
    zarvomttest::Run moved = Tool({"config", "-group", "Disks2", "-force", "-offline", "-move", "-no"});
    EXPECT_EQ(moved.exitCode, 0) << moved.out << Log();
    EXPECT_EQ(DependsOn(u"Cluster Disk 4"), std::vector<std::u16string>{u"DAVO Cluster Disk 4"});
    HGROUP g = OpenClusterGroup(c, u"Disks2");
    ASSERT_NE(g, nullptr);
    std::u16string owner;
    EXPECT_EQ(twonodes::WaitFor(g, ClusterGroupOnline, &owner), ClusterGroupOnline);
    EXPECT_EQ(owner, u"NODEA");
    CloseClusterGroup(g);
    std::string log = Log();
    // The group must go offline before it is brought online again; the positions of the two
    // entries in the log show that order.
    EXPECT_LT(log.find("Offline group"), log.find("Online group")) << log;

    // One of two disks configured: partly.
    zarvomttest::Run one = Tool({"config", "-group", "Disks1", "-no"});
    EXPECT_EQ(one.exitCode, 0) << one.out;
    HRESOURCE disk3 = OpenClusterResource(c, u"Cluster Disk 3"),
              davo3 = OpenClusterResource(c, u"DAVO Cluster Disk 3");
    ASSERT_TRUE(disk3 && davo3);
    // Both disks of "Disks1" were just configured; taking away one dependency leaves one of two.
    // The DAVO resource itself still exists, so the status goes by the dependency and not by the
    // resource.
    ASSERT_EQ(RemoveClusterResourceDependency(disk3, davo3), 0u);
    CloseClusterResource(davo3);
    CloseClusterResource(disk3);
    zarvomttest::Run shown = Tool({"display", "-group", "Disks1"});
    EXPECT_NE(shown.out.find("                         Disks1 |           NODEA | Partly configured |\n"),
              std::string::npos)
        << shown.out;
    // Names of 100 characters and more come whole.
    const std::u16string longName = u"Group" + std::u16string(105, u'g');
    HGROUP created = CreateClusterGroup(c, longName.c_str());
    ASSERT_NE(created, nullptr) << GetLastError();
    CloseClusterGroup(created);
    zarvomttest::Run all = Tool({"display", "-all"});
    // The name has 5 + 105 = 110 characters, more than the 31 the column pads shorter names to, so
    // it is printed uncut and without padding.
    EXPECT_NE(all.out.find("Group" + std::string(105, 'g') + " |           NODEA |    Unconfigured   |\n"),
              std::string::npos)
        << all.out;
    // A resource name of 100 characters and more, found whole and removed.
    const std::u16string longDavo = u"DAVO " + std::u16string(115, u'r');
    HGROUP disks1 = OpenClusterGroup(c, u"Disks1");
    ASSERT_NE(disks1, nullptr);
    // No disk depends on this resource, so its removal shows that unconfig looks through the
    // group's DAVO resources and does not only follow the disks' dependencies.
    HRESOURCE extra = CreateClusterResource(disks1, longDavo.c_str(), u"davo", 0);
    ASSERT_NE(extra, nullptr) << GetLastError();
    CloseClusterResource(extra);
    CloseClusterGroup(disks1);
    zarvomttest::Run removed = Tool({"unconfig", "-group", "Disks1", "-no"});
    EXPECT_EQ(removed.exitCode, 0) << removed.out;
    EXPECT_NE(Log().find("Found DAVO resource:DAVO " + std::string(115, 'r') + "\r\n"), std::string::npos);
    EXPECT_EQ(State(longDavo.c_str()), ClusterResourceStateUnknown);
    zarvomttest::Run version = Tool({"version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(version.out.find(" Version "), std::string::npos) << version.out;
}

TEST_F(Zarvomigcl, AnotherUserIsRefusedByTheClusterWithTheSystemsText)
{
    QV_REQUIRE_OTHER_USER_REACHES(ZARVOMIGCL_PATH);
    // The cluster's socket and the log folder are open to every user here,
    // so that the cluster refuses and the refusal is logged.
    fs::permissions(root.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(a.dir + "/fs/C/Program Files/OXA/Quorvanel/Quorvanel/Logs", fs::perms::all);
    // The check inside hands its outcome back as a number, 0 for the expected refusal, and the
    // expectation is made out here. The log is read afterwards by the test's own user.
    int status = unprivileged::run([&] {
        zarvomttest::Run run = Tool({"config", "-all", "-no"});
        return run.exitCode == 1 && run.out == "Access is denied.\r\n" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    std::string log = Log();
    // Code 5 is "access is denied". The entry names the resource type, so the run already fails at
    // creating the type.
    EXPECT_NE(
        log.find("Error code=5\r\n    Error msg=\r\n    Message=Unable to create cluster resource type."),
        std::string::npos)
        << log;
}

} // namespace
} // namespace zarvomigcl_e2e_test
