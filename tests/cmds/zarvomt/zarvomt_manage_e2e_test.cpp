// zarvomt's changing commands on the booted default machine: a policy that
// display then shows, the persistence warning, whole-device removal, the
// question before a volume's last live path goes and its answers, check's
// questions about dead paths, and restore bringing paths back.
//
// MPIO holds every path's device on this machine, so a removal the
// administrator lets through is refused by the library as in use: that
// refusal is how a test sees that the request was sent.
#include "qvtest/regex.h"
#include "zarvomt_machine.h"

#include <gtest/gtest.h>

namespace zarvomt_manage_e2e_test
{

namespace
{

const char kQuestion[] = "Do you want to remove it (y/n/a/q)? ";

class ManageMachine : public zarvomttest::ZarvomtMachine
{
protected:
    // The driver's own test interval: a path comes back by restore, not by
    // its next test.
    static void SetUpTestSuite() { StartDefault(0); }

    static bool fault(const std::vector<std::string> &what)
    {
        std::vector<std::string> args = {"fault", "set", "--fabric", fabric_};
        args.insert(args.end(), what.begin(), what.end());
        return run_simctl(args).exit_code == 0;
    }
    static bool clear_faults()
    {
        return run_simctl({"fault", "clear", "--fabric", fabric_, "all"}).exit_code == 0;
    }

    // harddisk0 with every path dead but `live`: HBA port 0 down and the
    // link of the other dead path, found by I/O.
    static bool one_live_path(std::string &live)
    {
        Output shown = display_until(settled);
        std::vector<qvtest::Match> rows = qvtest::regex_all(
            shown.out.substr(0, shown.out.find("Pseudo name=", shown.out.find("Pseudo name=harddisk0") + 1)),
            R"(\n +1 port1\\path\d+\\tgt\d+\\lun\d+ +(c\d+t\d+d\d+) +FA +(\d)([a-z]):0*(\d+) )");
        if (rows.size() != 2) {
            ADD_FAILURE() << "two paths of harddisk0 on HBA port 1: " << shown.out;
            return false;
        }
        live = rows[0][1];
        std::string port = "FA-" + rows[1][2] + static_cast<char>(toupper(rows[1][3][0])) + "-" + rows[1][4];
        if (!fault({"hba", "hba0-p0"}) || !fault({"link", "hba1-p0", port})) {
            ADD_FAILURE() << "faults of hba0-p0 and the link hba1-p0 to " << port;
            return false;
        }
        Output r;
        return eventually(
            [&] {
                run_simctl({"io", machine_, "--disk", "0", "--size", "64K"});
                r = zarvomt({"display", "dev=harddisk0"});
                return count(r.out, " dead ") == 3;
            },
            std::chrono::seconds(30));
    }
    void TearDown() override { clear_faults(); }
};

TEST_F(ManageMachine, APolicySetOnADeviceIsWhatDisplayShows)
{
    Output set = zarvomt({"set", "policy=rr", "dev=harddisk1"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    Output shown = zarvomt({"display", "dev=harddisk1"});
    EXPECT_NE(shown.out.find("policy=RoundRobin"), std::string::npos) << shown.out;
}

TEST_F(ManageMachine, PersistingPathInformationAsksForASave)
{
    Output r = zarvomt({"set", "persist_path_info=on"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "\nWARNING: Please run zarvomt save to persist Quorvanel settings in custom file \n\n");
}

TEST_F(ManageMachine, ADeviceNamedByItsPseudoNameIsRemovedWholeWithoutAQuestion)
{
    Output r = answering("", {"remove", "dev=harddisk2"});
    EXPECT_EQ(r.out.find("Do you want"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Cannot remove device that is in use"), std::string::npos) << r.err;
}

TEST_F(ManageMachine, TheLastLivePathIsRemovedOnlyWhenTheAdministratorSaysSo)
{
    std::string live;
    ASSERT_TRUE(one_live_path(live)) << zarvomt({"display", "dev=harddisk0"}).out;
    const std::string warning = "Warning:Removing last active path to Volume harddisk0 of kald storage array";
    const std::string inUse = "Cannot remove device that is in use: " + live;

    Output no = answering("n\n", {"remove", "dev=" + live});
    EXPECT_EQ(no.exitCode, 0) << no.err;
    EXPECT_NE(no.out.find(warning), std::string::npos) << no.out;
    EXPECT_EQ(count(no.out, kQuestion), 1);
    EXPECT_EQ(no.err, "");

    Output yes = answering("y\n", {"remove", "dev=" + live});
    EXPECT_EQ(count(yes.out, kQuestion), 1);
    EXPECT_NE(yes.err.find(inUse), std::string::npos) << yes.err;

    Output forced = answering("", {"remove", "dev=" + live, "force"});
    EXPECT_NE(forced.out.find(warning), std::string::npos) << forced.out;
    EXPECT_EQ(count(forced.out, kQuestion), 0);
    EXPECT_NE(forced.err.find(inUse), std::string::npos) << forced.err;

    // check offers each dead path and asks again until it gets a short y,
    // n, a or q.
    Output check = answering("yes\n\nx\nn\nn\nn\n", {"check", "dev=harddisk0"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(count(check.out, "Warning: kald device path "), 3) << check.out;
    EXPECT_EQ(count(check.out, " is currently dead.\n"), 3);
    EXPECT_EQ(count(check.out, kQuestion), 6);

    // With the faults gone, restore brings the paths back at once.
    ASSERT_TRUE(clear_faults());
    Output restore = zarvomt({"restore", "dev=harddisk0"});
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    Output after = zarvomt({"display", "dev=harddisk0"});
    EXPECT_EQ(count(after.out, " dead "), 0) << after.out;
    EXPECT_EQ(count(after.out, " alive "), 4) << after.out;
}

} // namespace
} // namespace zarvomt_manage_e2e_test
