// Which machine a program belongs to when nothing names one: its build
// tree's default machine.
#include "qv/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

namespace fs = std::filesystem;

class BuildTree : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-tree-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "build" / "src" / "cmds" / "zarvomt");
        std::ofstream(root / "build" / "CMakeCache.txt") << "# cache\n";
    }
    void TearDown() override { fs::remove_all(root); }
    std::string program() const { return (root / "build" / "src" / "cmds" / "zarvomt" / "zarvomt").string(); }
    fs::path root;
};

TEST_F(BuildTree, AProgramInsideATreeIsOnItsDefaultMachineOnceItExists)
{
    EXPECT_EQ(qv::build_tree_machine_dir(program()), "");
    fs::create_directories(root / "build" / "machines" / "default");
    EXPECT_EQ(qv::build_tree_machine_dir(program()), (root / "build" / "machines" / "default").string());
}

TEST_F(BuildTree, TheNearestTreeDecides)
{
    fs::create_directories(root / "build" / "machines" / "default");
    // An inner tree without a default machine hides the outer one's.
    std::ofstream(root / "build" / "src" / "CMakeCache.txt") << "# inner\n";
    EXPECT_EQ(qv::build_tree_machine_dir(program()), "");
}

TEST_F(BuildTree, AProgramOutsideEveryTreeHasNoMachine)
{
    fs::create_directories(root / "elsewhere" / "machines" / "default");
    EXPECT_EQ(qv::build_tree_machine_dir((root / "elsewhere" / "tool").string()), "");
    EXPECT_EQ(qv::build_tree_machine_dir(""), "");
}

TEST(MachineDir, ASetDirectoryOrQvMachineComesFirst)
{
    qv::set_machine_dir("/tmp/some-machine");
    EXPECT_EQ(qv::machine_dir(), "/tmp/some-machine");
    EXPECT_EQ(qv::machine_path("registry.db"), "/tmp/some-machine/registry.db");
    qv::set_machine_dir("");
    EXPECT_EQ(qv::machine_dir(), "");
}

// A caller that keeps one string for the path sees the machine it is bound
// to now, whatever the string held before.
TEST(MachineDir, AKeptPathFollowsTheMachine)
{
    std::string path = "left over from an earlier call";
    qv::set_machine_dir("/tmp/first-machine");
    qv::machine_path("run/kernel.sock", path);
    EXPECT_EQ(path, "/tmp/first-machine/run/kernel.sock");
    qv::set_machine_dir("/tmp/second");
    qv::machine_path("run/kernel.sock", path);
    EXPECT_EQ(path, "/tmp/second/run/kernel.sock");
    qv::set_machine_dir("");
    qv::machine_path("run/kernel.sock", path);
    EXPECT_EQ(path, "");
}

} // namespace
