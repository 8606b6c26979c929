/*
 * Drives simctl's cluster commands from the outside and checks the exit code, the exact output and
 * the error text of each. The first test takes two machines that are never booted through create,
 * join, status, log and evict. The second needs a started fabric, because it adds a LUN as a
 * cluster disk and then tries to move its group. The last runs a table of refused commands and
 * checks that none of them left a cluster database behind. Steps within a test build on each
 * other, so the order matters, and ASSERT ends a test where later steps would have nothing to work
 * on.
 */
#include "run_simctl.h"

#include <gtest/gtest.h>

namespace
{

// Two machines (not booted) joined to a cluster on a fabric.
TEST(SimctlCluster, CreatesJoinsAndShowsTheNodes)
{
    TempDir root;
    const std::string fabric = root.path + "/fabric", cluster = root.path + "/CL";
    SimctlRun run = run_simctl({"fabric", "create", fabric});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const char *name : {"NODEA", "NODEB"}) {
        // The machines are made with --no-fabric although the cluster has a fabric, so join must
        // accept a machine that is not on it.
        run = run_simctl({"machine", "create", root.path + "/" + name, "--no-fabric", "--host", name});
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    run = run_simctl({"cluster", "create", cluster, "--fabric", fabric});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = run_simctl({"cluster", "join", cluster, root.path + "/NODEA"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Node numbers follow the order of joining: NODEA is 1 and NODEB, joined next, is 2 in the
    // status below.
    EXPECT_EQ(run.out, "node 1 NODEA joined\n");
    run = run_simctl({"cluster", "join", cluster, root.path + "/NODEB"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = run_simctl({"cluster", "status", cluster});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "node 1 NODEA down\nnode 2 NODEB down\n");
    // Join also writes to the machine's side: its machine.json names the cluster directory. The
    // match is on text, so the one space after the colon counts.
    EXPECT_NE(read_file(root.path + "/NODEA/machine.json").find("\"cluster\": \"" + cluster + "\""),
              std::string::npos);

    // A known node without a log is no error and gives empty output, while an unknown node name is
    // reported on standard error.
    run = run_simctl({"cluster", "log", cluster, "NODEB"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "") << "no monitor has run on NODEB";
    run = run_simctl({"cluster", "log", cluster, "NODEX"});
    EXPECT_NE(run.err.find("no node NODEX"), std::string::npos) << run.err;

    run = run_simctl({"cluster", "evict", cluster, "NODEB"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Evicting NODEB leaves NODEA with its number 1.
    run = run_simctl({"cluster", "status", cluster});
    EXPECT_EQ(run.out, "node 1 NODEA down\n");
}

// Stops the fabric's simsan however the test ends.
struct RunningFabric {
    std::string dir, cluster;
    // The cluster is stopped before the fabric it was created on. Exit codes are ignored, since
    // the test may have failed before either was started or may have stopped the cluster itself.
    ~RunningFabric()
    {
        run_simctl({"cluster", "stop", cluster});
        run_simctl({"fabric", "stop", dir});
    }
};

TEST(SimctlCluster, AddsALunAsASignedClusterDisk)
{
    TempDir root;
    const std::string fabric = root.path + "/fabric", cluster = root.path + "/CL";
    ASSERT_EQ(run_simctl({"fabric", "create", fabric, "--host", "NODEA"}).exit_code, 0);
    ASSERT_EQ(run_simctl({"machine", "create", root.path + "/NODEA", "--fabric", fabric}).exit_code, 0);
    ASSERT_EQ(run_simctl({"cluster", "create", cluster, "--fabric", fabric}).exit_code, 0);
    ASSERT_EQ(run_simctl({"cluster", "join", cluster, root.path + "/NODEA"}).exit_code, 0);
    // Declared before the start so that a failing ASSERT below still runs the stops, and after
    // root so that it is destroyed first, while the directories still exist.
    RunningFabric running{fabric, cluster};
    SimctlRun run = run_simctl({"fabric", "start", fabric});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    run = run_simctl({"cluster", "disk", "add", cluster, "--group", "Disks", "--array", "kald1", "--lun", "0",
                      "--quorum"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // rfind with position 0 tests for a prefix only. No disk name was given, so "Cluster Disk 1"
    // is simctl's own choice.
    EXPECT_EQ(run.out.rfind("\"Cluster Disk 1\" in \"Disks\", signature ", 0), 0u) << run.out;
    // The output ends with eight signature digits and a newline, so the digits start nine
    // characters from the end.
    std::string signature = run.out.substr(run.out.size() - 9, 8);
    EXPECT_NE(signature, "00000000");
    // The group is listed under NODEA even though that node is down, with both the group and its
    // resource offline.
    run = run_simctl({"cluster", "status", cluster});
    EXPECT_EQ(run.out, "node 1 NODEA down\ngroup \"Disks\" NODEA offline\n"
                       "  resource \"Cluster Disk 1\" offline (Physical Disk)\n");

    // A group moves only to a node that is up; nothing is up here.
    run = run_simctl({"cluster", "move", cluster, "Disks", "NODEA"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("the cluster's service does not answer"), std::string::npos) << run.err;
    // Starting the cluster changes who refuses the move: before, nothing answered; now the answer
    // carries an error number, 5005 for a node that is not up and 5013 for a group that does not
    // exist.
    ASSERT_EQ(run_simctl({"cluster", "start", cluster}).exit_code, 0);
    run = run_simctl({"cluster", "move", cluster, "Disks", "NODEA"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("cannot move \"Disks\": error 5005"), std::string::npos) << run.err;
    run = run_simctl({"cluster", "move", cluster, "None"});
    EXPECT_NE(run.err.find("error 5013"), std::string::npos) << run.err;
    ASSERT_EQ(run_simctl({"cluster", "stop", cluster}).exit_code, 0);

    // The LUN keeps its signature: it is the same disk, refused a second time.
    run =
        run_simctl({"cluster", "disk", "add", cluster, "--group", "Disks", "--array", "kald1", "--lun", "0"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Cluster Disk 1 is that disk already"), std::string::npos) << run.err;
    run =
        run_simctl({"cluster", "disk", "add", cluster, "--group", "Disks", "--array", "none", "--lun", "0"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("no array none"), std::string::npos) << run.err;
}

TEST(SimctlCluster, RefusesWhatItCannotDoAndChangesNothing)
{
    TempDir root;
    const std::string cluster = root.path + "/CL";
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char *err;
    };
    // Exit code 2 goes with a command line of the wrong form and prints the usage; 1 goes with a
    // well-formed command that is refused. The join row names a directory that is no machine
    // either, yet expects the complaint about the cluster.
    const Case cases[] = {
        {{"cluster", "create", cluster, "--fabric", root.path + "/none"}, 1, "is not a fabric"},
        {{"cluster", "status", cluster}, 1, "is not a cluster"},
        {{"cluster", "join", cluster, root.path}, 1, "is not a cluster"},
        {{"cluster", "frob", cluster}, 2, "usage"},
        {{"cluster", "create", cluster}, 2, "usage"},
        {{"cluster", "disk", "add", cluster, "--group", "G", "--lun", "x"}, 2, "usage"},
        {{"cluster", "disk", "add", cluster, "--group", "G", "--array", "A", "--lun", "1"},
         1,
         "is not a cluster"},
    };
    for (const Case &c : cases) {
        SimctlRun run = run_simctl(c.args);
        EXPECT_EQ(run.exit_code, c.exit) << c.args[1];
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(cluster + "/cluster.db"));
}

} // namespace
