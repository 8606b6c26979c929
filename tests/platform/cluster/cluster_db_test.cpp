/*
 * Checks the cluster database by writing groups, resources, types, nodes and dependencies and
 * reading them back. TempCluster gives each test a database in a fresh directory, so no test sees
 * another's rows. Many calls name a row in another letter case than it was stored in: the lookup
 * must match it all the same and a second insert must be refused.
 */
#include "qv/cluster/cluster_db.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
namespace cl = qv::cluster;

struct TempCluster {
    TempCluster()
    {
        // An empty TMPDIR counts as unset; otherwise the directory would be made under the root.
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-clusterdb-XXXXXX";
        // mkdtemp writes the chosen name over the X's in the string itself, so root is taken only
        // after it succeeds.
        if (::mkdtemp(templ.data()))
            root = templ;
        std::string error;
        db = cl::ClusterDb::create(root + "/CL", error);
        EXPECT_TRUE(db) << error;
    }
    ~TempCluster()
    {
        // The database is released before the directory that holds it is removed.
        db.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string root;
    std::unique_ptr<cl::ClusterDb> db;
};

TEST(ClusterDb, CreatesOnceWithTheDiskTypeAndThePendingTimeout)
{
    TempCluster t;
    ASSERT_TRUE(t.db);
    cl::TypeRow disk;
    EXPECT_TRUE(t.db->find_type("physical disk", disk));
    EXPECT_EQ(disk.name, cl::kDiskType);
    EXPECT_EQ(t.db->setting(cl::kPendingTimeoutSetting, 0), cl::kDefaultPendingTimeoutMs);
    std::string error;
    // A second create in the same directory must fail and say why, while opening that directory
    // still works.
    EXPECT_FALSE(cl::ClusterDb::create(t.root + "/CL", error));
    EXPECT_NE(error.find("already holds a cluster"), std::string::npos) << error;
    EXPECT_FALSE(cl::ClusterDb::open(t.root + "/none", error));
    EXPECT_TRUE(cl::ClusterDb::open(t.root + "/CL", error)) << error;
}

TEST(ClusterDb, NamesAreUniqueWithoutRegardToCase)
{
    TempCluster t;
    ASSERT_TRUE(t.db);
    std::string error;
    ASSERT_TRUE(t.db->add_group({"Disks", 1, 0}, error)) << error;
    EXPECT_FALSE(t.db->add_group({"DISKS", 1, 0}, error));
    ASSERT_TRUE(t.db->add_resource({"T", "Disks", "Physical Disk", true, 3}, error)) << error;
    EXPECT_FALSE(t.db->add_resource({"t", "Disks", "Physical Disk", false, 3}, error));
    EXPECT_FALSE(t.db->add_type({"PHYSICAL DISK", "", "", 0, 0}, error));
    uint32_t id = 0;
    ASSERT_TRUE(t.db->add_node("NODEA", "/m/a", id, error)) << error;
    // The machine directory differs, so only the name can be the reason for the refusal.
    EXPECT_FALSE(t.db->add_node("nodea", "/m/b", id, error));
}

TEST(ClusterDb, DependenciesReadBothWaysAndGoWithTheResource)
{
    TempCluster t;
    ASSERT_TRUE(t.db);
    std::string error;
    ASSERT_TRUE(t.db->add_group({"Disks", 1, 0}, error));
    for (const char *r : {"Cluster Disk 1", "T", "U"})
        ASSERT_TRUE(t.db->add_resource({r, "Disks", "Physical Disk", false, 3}, error)) << error;
    ASSERT_TRUE(t.db->add_dependency("Cluster Disk 1", "T", error)) << error;
    ASSERT_TRUE(t.db->add_dependency("Cluster Disk 1", "U", error)) << error;
    // The same pair in another case is a duplicate, not a second dependency.
    EXPECT_FALSE(t.db->add_dependency("cluster disk 1", "t", error));
    EXPECT_EQ(t.db->depends_on("cluster disk 1"), (std::vector<std::string>{"T", "U"}));
    EXPECT_EQ(t.db->provides_for("T"), (std::vector<std::string>{"Cluster Disk 1"}));
    // Removing U takes its dependency along, so T alone is left below.
    ASSERT_TRUE(t.db->remove_resource("U"));
    EXPECT_EQ(t.db->depends_on("Cluster Disk 1"), (std::vector<std::string>{"T"}));
    EXPECT_TRUE(t.db->remove_dependency("Cluster Disk 1", "T"));
    EXPECT_FALSE(t.db->remove_dependency("Cluster Disk 1", "T"));
    ASSERT_TRUE(t.db->set_quorum_resource("Cluster Disk 1"));
    EXPECT_EQ(t.db->quorum_resource(), "Cluster Disk 1");
}

} // namespace
