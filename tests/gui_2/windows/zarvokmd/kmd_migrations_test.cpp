// Whether migrations are pending: the answers that say none, and the
// install directory's migration tool run through a pipe, with the answers
// that count as pending (one that cannot be told included).
#include "zarvokmd.h"

#include "qv/machine.h"
#include "qv/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kmd_migrations_test
{

namespace
{

TEST(KmdAnswerSaysNone, OnlyTheNoMigrationAnswersAtTheStart)
{
    struct Case {
        std::string answer;
        bool none;
    };
    const std::string warning =
        "\r\nWarning: OXA Quorvanel Migration Service was found not to be running\r\n\r\n";
    const Case cases[] = {
        {"\r\nNo migrations found.\r\n\r\n", true},
        {"\r\nno MIGRATIONS found.", true},
        {warning + "\r\nNo migrations found.\r\n\r\n", true},
        {"\r\nWarning: Oxa Quorvanel Migration Service was found not to be running\r\n\r\n\r\nNo migrations "
         "found.\r\n",
         true},
        {"\nNo migrations found.\n", false},
        {"\r\nNo migrations found", false},
        {"\r\n=====\r\nHnd  Source\r\n", false},
        {warning + "\r\n=====\r\n", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KmdAnswerSaysNone(c.answer.data(), c.answer.size()), c.none) << c.answer;
}

class Migrations : public testing::Test
{
protected:
    void SetUp() override
    {
        dir = (std::filesystem::temp_directory_path() / "qv-kmd-mig-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        const std::string key = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";
        ASSERT_EQ(r->create_key_path(key), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string(key, "InstallDir", "C:\\Program Files\\OXA\\Quorvanel\\"),
                  qv::reg::Status::ok);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
        install = dir + "/fs/C/Program Files/OXA/Quorvanel";
        std::filesystem::create_directories(install);
        // Found first on the search path, it must never be the one run.
        std::filesystem::create_directories(dir + "/fs/C/Windows/System32");
        std::filesystem::create_symlink("/bin/false", dir + "/fs/C/Windows/System32/zarvomig.exe");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        unsetenv("ZARVOMIG_STANDIN");
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    std::string dir, install;
};

TEST_F(Migrations, TheInstalledToolsAnswerDecides)
{
    // No tool in the install directory: nobody can tell, so pending.
    EXPECT_TRUE(KmdMigrationsPending());
    std::filesystem::create_symlink(ZARVOMIG_STANDIN_PATH, install + "/zarvomig.exe");
    struct Case {
        const char *mode;
        bool pending;
    };
    for (const Case &c :
         {Case{"none", false}, Case{"stopped", false}, Case{"pending", true}, Case{"failed", true}}) {
        setenv("ZARVOMIG_STANDIN", c.mode, 1);
        EXPECT_EQ(KmdMigrationsPending(), c.pending) << c.mode;
    }
}

} // namespace

} // namespace kmd_migrations_test
