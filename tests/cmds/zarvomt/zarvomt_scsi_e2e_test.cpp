// zarvomt scsi and version on the booted default machine: an INQUIRY of a
// pseudo device with its data and the event that records it, a vital
// product data page, a command down one path by its "c%dt%dd%d" name, and
// an unknown device.
#include "qvtest/regex.h"
#include "zarvomt_machine.h"

#include <gtest/gtest.h>

namespace zarvomt_scsi_e2e_test
{

namespace
{

class ScsiMachine : public zarvomttest::ZarvomtMachine
{
protected:
    static void SetUpTestSuite() { StartDefault(0); }

    // The bytes of a dump of "%02x " cells.
    static std::vector<int> dumped(const std::string &text)
    {
        std::vector<int> bytes;
        for (const qvtest::Match &m : qvtest::regex_all(text, R"(([0-9a-f]{2}) )"))
            bytes.push_back(std::stoi(m[1], nullptr, 16));
        return bytes;
    }
};

TEST_F(ScsiMachine, AnInquiryPrintsItsStatusAndTheLunsDataAndIsLogged)
{
    Output r = zarvomt({"scsi", "dev=harddisk0", "cdb=inq"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = "SCSI status is valid.\nSCSI status:0x00.\nSCSI data:\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    std::vector<int> data = dumped(r.out.substr(head.size()));
    ASSERT_EQ(data.size(), 255u) << r.out;
    // The standard data's vendor, bytes 8 to 15.
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "OXA     ");
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
    std::string log = run_simctl({"eventlog", machine_}).out;
    EXPECT_TRUE(qvtest::regex_search(
        log, R"(Information Quorvanel .*Succeeded sending SCSI CDB\(h\):12 00 00 00 ff 00, )"
             R"(flag\(h\):1; status\(h\):0 to harddisk0")"))
        << log;
}

TEST_F(ScsiMachine, TheNameOfAPageIsTakenInAnyCase)
{
    Output r = zarvomt({"scsi", "dev=harddisk3", "cdb=EVPD83"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    size_t at = r.out.find("SCSI data:\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::vector<int> data = dumped(r.out.substr(at));
    ASSERT_GE(data.size(), 4u);
    EXPECT_EQ(data[1], 0x83);
}

// The command goes down the path its name gives: with that path's link down
// it times out while its volume's other paths still answer.
TEST_F(ScsiMachine, ACtdNameSendsDownThatPathOnly)
{
    Output shown = display_until(settled);
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    std::vector<qvtest::Match> rows = qvtest::regex_all(
        shown.out,
        R"(Pseudo name=harddisk0\n[\s\S]*?\n +(\d+) port\d+\\path\d+\\tgt\d+\\lun\d+ +(c\d+t\d+d\d+) +FA +(\d)([a-z]):0*(\d+) )");
    ASSERT_EQ(rows.size(), 1u) << shown.out;
    const std::string path = rows[0][2];
    std::string port = "FA-" + rows[0][3] + static_cast<char>(toupper(rows[0][4][0])) + "-" + rows[0][5];
    std::string hba = "hba" + rows[0][1] + "-p0";
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "link", hba, port}).exit_code, 0)
        << hba << " " << port;
    Output down = zarvomt({"scsi", "dev=" + path, "cdb=inq"});
    Output pseudo = zarvomt({"scsi", "dev=harddisk0", "cdb=inq"});
    EXPECT_EQ(run_simctl({"fault", "clear", "--fabric", fabric_, "all"}).exit_code, 0);
    EXPECT_EQ(down.exitCode, 0) << down.err;
    EXPECT_EQ(down.out.find("SCSI status is valid."), std::string::npos) << down.out;
    EXPECT_EQ(down.err, "SCSI command timed out.\n");
    Output up = zarvomt({"scsi", "dev=" + path, "cdb=inq"});
    EXPECT_EQ(up.exitCode, 0) << up.err;
    EXPECT_NE(up.out.find("SCSI status:0x00.\n"), std::string::npos) << up.out << up.err;
    std::string log = run_simctl({"eventlog", machine_}).out;
    EXPECT_NE(log.find("status(h):0 to " + path), std::string::npos) << log;
}

TEST_F(ScsiMachine, AnUnknownDeviceIsRefusedOnStandardError)
{
    Output r = zarvomt({"scsi", "dev=harddisk99", "cdb=inq"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Bad dev value harddisk99, or not under Quorvanel control."), std::string::npos)
        << r.err;
}

TEST_F(ScsiMachine, VersionPrintsItsBannerBeforeAnyLibraryIsBound)
{
    Output r = zarvomt({"version"}, {{"QVMT_DEBUG", "1"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(count(r.out, "\n"), 1) << r.out;
    EXPECT_NE(r.out.find("zarvomt"), std::string::npos);
    EXPECT_NE(r.out.find("Version 6.4 (build 220)\n"), std::string::npos) << r.out;
}

} // namespace
} // namespace zarvomt_scsi_e2e_test
