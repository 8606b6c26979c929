/*
 * Checks how machines join and leave a cluster, and what that leaves on each machine. The fixture
 * builds two machine directories and an empty cluster; the tests then call join_machine and
 * evict_node. They look at the results in three places: the database's rows, each machine's hosts
 * file and the NodeNames value in each machine's registry.
 */
#include "qv/cluster/membership.h"

#include "qv/registry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
namespace cl = qv::cluster;

// A cluster directory and two bare machines (machine.json and a computer
// name), all under one temporary directory.
class TwoMachines : public ::testing::Test
{
protected:
    // This work is in SetUp and not in a constructor because the ASSERT macros need a function
    // they can return from.
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-members-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        for (const char *name : {"NODEA", "NODEB"}) {
            std::string dir = root_ + "/" + name;
            fs::create_directories(dir);
            // The stream is a temporary, so the file is written and closed at the end of the
            // statement, before the registry of the directory is opened.
            std::ofstream(dir + "/machine.json") << "{\"name\": \"" << name << "\"}\n";
            // The comment and the foreign entry must outlive both join and evict, which may touch
            // only the lines of nodes.
            std::ofstream(dir + "/hosts") << "# kept\nOTHER /elsewhere\n";
            std::shared_ptr<qv::reg::Registry> reg;
            ASSERT_EQ(qv::reg::Registry::open(dir, reg), qv::reg::Status::ok);
            ASSERT_EQ(reg->set_string(kComputerName, "ComputerName", name), qv::reg::Status::ok);
        }
        std::string error;
        db_ = cl::ClusterDb::create(root_ + "/CL", error);
        ASSERT_TRUE(db_) << error;
    }
    void TearDown() override
    {
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Gives the whole file as one string; a file that cannot be opened reads as empty.
    static std::string read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Opens the machine's registry anew and reads the member list from it. A registry that does
    // not open gives an empty list, which fails any comparison with expected names.
    static std::vector<std::string> node_names(const std::string &machine)
    {
        std::shared_ptr<qv::reg::Registry> reg;
        std::vector<std::string> out;
        if (qv::reg::Registry::open(machine, reg) == qv::reg::Status::ok)
            reg->get_multi_string(kParameters, "NodeNames", out);
        return out;
    }
    static constexpr const char *kComputerName =
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
    static constexpr const char *kParameters =
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters";
    std::string root_;
    std::unique_ptr<cl::ClusterDb> db_;
};

TEST_F(TwoMachines, JoinGivesIdsInOrderAndTellsEveryMember)
{
    cl::NodeRow a, b;
    std::string error;
    ASSERT_TRUE(cl::join_machine(*db_, root_ + "/NODEA", a, error)) << error;
    ASSERT_TRUE(cl::join_machine(*db_, root_ + "/NODEB", b, error)) << error;
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(a.name, "NODEA");
    // Both machines are checked after both joins: NODEA joined when it was alone, so it can name
    // NODEB only if the second join went back and updated it.
    for (const char *m : {"NODEA", "NODEB"}) {
        SCOPED_TRACE(m);
        std::string machine = root_ + "/" + m;
        EXPECT_EQ(cl::cluster_of_machine(machine), root_ + "/CL");
        EXPECT_EQ(read(machine + "/hosts"),
                  "# kept\nOTHER /elsewhere\nNODEA " + root_ + "/NODEA\nNODEB " + root_ + "/NODEB\n");
        EXPECT_EQ(node_names(machine), (std::vector<std::string>{"NODEA", "NODEB"}));
    }
    // Joining again is refused by the name already present, and gives no new id.
    EXPECT_FALSE(cl::join_machine(*db_, root_ + "/NODEA", a, error));
    EXPECT_NE(error.find("already a node"), std::string::npos) << error;
    EXPECT_FALSE(cl::node_up(a)) << "no simhost runs for a bare machine";
}

TEST_F(TwoMachines, EvictForgetsTheNodeEverywhereAndNeverReusesItsId)
{
    cl::NodeRow a, b;
    std::string error;
    ASSERT_TRUE(cl::join_machine(*db_, root_ + "/NODEA", a, error)) << error;
    ASSERT_TRUE(cl::join_machine(*db_, root_ + "/NODEB", b, error)) << error;
    // The 2 is NODEB's id, so the eviction has to clear the group's owner, which reads 0 below.
    ASSERT_TRUE(db_->add_group({"Disks", 2, 1}, error)) << error;
    ASSERT_TRUE(cl::evict_node(*db_, "nodeb", error)) << error;
    EXPECT_EQ(cl::cluster_of_machine(root_ + "/NODEB"), "");
    // The hosts file is back to exactly the text that SetUp wrote.
    EXPECT_EQ(read(root_ + "/NODEB/hosts"), "# kept\nOTHER /elsewhere\n");
    EXPECT_EQ(node_names(root_ + "/NODEA"), (std::vector<std::string>{"NODEA"}));
    cl::GroupRow g;
    ASSERT_TRUE(db_->find_group("disks", g));
    EXPECT_EQ(g.owner, 0u);
    EXPECT_FALSE(cl::evict_node(*db_, "NODEB", error));
    ASSERT_TRUE(cl::join_machine(*db_, root_ + "/NODEB", b, error)) << error;
    // Ids 1 and 2 were given out before, so NODEB comes back as 3. A record that still held 2
    // could not be taken for the new node.
    EXPECT_EQ(b.id, 3u);
}

TEST_F(TwoMachines, RefusesADirectoryThatIsNoMachine)
{
    cl::NodeRow n;
    std::string error;
    EXPECT_FALSE(cl::join_machine(*db_, root_ + "/missing", n, error));
    EXPECT_NE(error.find("is not a machine"), std::string::npos) << error;
    // A refused join must leave no row behind.
    EXPECT_TRUE(db_->nodes().empty());
}

} // namespace
