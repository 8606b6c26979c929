// simctl machine account: accounts added with the password on standard
// input, replaced, removed, and the refusals (a bad name, no password, a
// directory that is not a machine, an account that is not there).
#include "run_simctl.h"

#include "qvcom/accounts.h"
#include "qvtest/require.h"

namespace cmd_machine_account_test
{

// simctl with `input` on its standard input; its exit status.
int simctl_with_input(const std::string &input, const std::string &args)
{
    std::string command =
        "printf '%s' '" + input + "' | '" SIMCTL_PATH "' machine account " + args + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MachineAccount, AddsReplacesAndRemovesAccounts)
{
    QV_REQUIRE_ROOT("a machine's accounts are root's");
    TempDir tmp;
    std::string dir = tmp.path + "/m";
    ASSERT_EQ(run_simctl({"machine", "create", dir, "--no-product"}).exit_code, 0);
    struct Case {
        std::string input, args;
        int exit;
    };
    const Case cases[] = {
        {"Opal-Lantern-42\n", "add opsadmin --administrator " + dir, 0},
        {"Quiet-Harbor-7\n", "add viewer " + dir, 0},
        {"Quiet-Harbor-8\n", "add VIEWER " + dir, 0}, // replaces viewer
        {"", "add nopassword " + dir, 2},
        {"x\n", "add bad/name " + dir, 2},
        {"x\n", "add someone " + tmp.path, 1}, // not a machine
        {"", "remove nobody " + dir, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(simctl_with_input(c.input, c.args), c.exit) << c.args;
    std::vector<qvcom::accounts::Account> all;
    std::string error;
    ASSERT_TRUE(qvcom::accounts::load(dir, all, error)) << error;
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "opsadmin");
    EXPECT_TRUE(all[0].administrator);
    EXPECT_EQ(all[1].name, "VIEWER");
    EXPECT_FALSE(all[1].administrator);
    uint8_t key[qvcom::activator::kKeyBytes];
    ASSERT_TRUE(qvcom::accounts::derive_key("Quiet-Harbor-8", all[1].salt, all[1].iterations, key));
    EXPECT_EQ(std::memcmp(key, all[1].key, sizeof key), 0);

    EXPECT_EQ(simctl_with_input("", "remove viewer " + dir), 0);
    ASSERT_TRUE(qvcom::accounts::load(dir, all, error));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "opsadmin");
}

} // namespace cmd_machine_account_test
