// zarvomt display on a booted default machine: one block per fabric LUN with
// its four paths, the paths of a downed HBA port dead and back, one device or
// one class, an unknown device, and a user who is not an administrator.
#include "../../platform/unprivileged.h"
#include "qvtest/regex.h"
#include "zarvomt_machine.h"

#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/wait.h>

namespace zarvomt_e2e_test
{

namespace
{

class DisplayMachine : public zarvomttest::ZarvomtMachine
{
protected:
    // Dead paths are retested every few seconds, not at their bus's next
    // test only.
    static void SetUpTestSuite() { StartDefault(5); }
    void SetUp() override
    {
        ZarvomtMachine::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The library lists the volumes and the driver answers its commands:
        // a missing piece says which.
        Output r = display({"display", "dev=all"});
        ASSERT_EQ(r.err.find("Operation not supported"), std::string::npos)
            << "the management library's volume information and demultiplexer: " << r.err;
        ASSERT_EQ(r.err.find("Unable to open file or library"), std::string::npos)
            << "the management library: " << r.err;
        ASSERT_EQ(r.exitCode, 0) << "the multipath driver's volumes: " << r.err;
    }

    static Output display(std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::string>> env = {})
    {
        return zarvomt(std::move(args), std::move(env));
    }

    static bool fault(const char *verb)
    {
        return run_simctl({"fault", verb, "--fabric", fabric_, "hba", "hba0-p0"}).exit_code == 0;
    }
};

TEST_F(DisplayMachine, EveryLunIsOneBlockWithFourAlivePaths)
{
    Output r = display_until(settled);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(count(r.out, "Pseudo name=harddisk"), 6);
    EXPECT_EQ(count(r.out, "Kalderion ID="), 3);
    EXPECT_EQ(count(r.out, "Vortagen ID="), 3);
    EXPECT_EQ(count(r.out, "state=alive; policy="), 6);
    EXPECT_LT(r.out.find("Kalderion ID="), r.out.find("Vortagen ID=")); // class order
    const std::string row(R"(\n +\d+ port\d+\\path\d+\\tgt\d+\\lun\d+ +\S+ +\S.* active +alive +\d+ +\d+)");
    EXPECT_EQ(qvtest::regex_all(r.out, row).size(), 24u);
    // Each block: its state line, four header lines of 78 characters, four
    // rows and a blank line; within a class the disks go by number.
    const std::string block(R"(Pseudo name=harddisk(\d+)\n(Kalderion|Vortagen) ID=[\s\S]*?\n)"
                            R"(state=alive; policy=.*\n(?:Owner: .*\n)?((?:.{78}\n){4}))"
                            R"(((?:.*port\d+\\path\d+\\tgt\d+\\lun\d+.*\n){4})\n)");
    std::map<std::string, std::vector<int>> disks;
    int blocks = 0;
    for (const qvtest::Match &m : qvtest::regex_all(r.out, block)) {
        ++blocks;
        disks[m[2]].push_back(std::stoi(m[1]));
    }
    EXPECT_EQ(blocks, 6) << r.out;
    for (const auto &[family, numbers] : disks)
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << family;
    EXPECT_EQ(count(r.out, "\n" + std::string(78, '=') + "\n"), 12);
    // The XML road prints the same bytes.
    Output xml = display({"display", "dev=all"}, {{"QVMT_DISABLE_XML", "0"}});
    EXPECT_EQ(xml.exitCode, 0) << xml.err;
    EXPECT_EQ(xml.out, r.out);
}

TEST_F(DisplayMachine, KalderionVolumesShowTheirWwnAndQrtVolumesTheirOwners)
{
    Output r = display_until(settled);
    auto matches = [&](const char *pattern) {
        return (std::ptrdiff_t)qvtest::regex_all(r.out, pattern).size();
    };
    // Each volume is of its array-class family: the Kalderion ones with
    // their device numbers (0x100 up) and world-wide names, the QRT ones
    // with the owning processors.
    EXPECT_EQ(matches(R"(\nKalderion ID=\S+\nLogical device ID=0010[0-2]\nDevice WWN=[0-9A-F]{32}\n)"
                      R"(state=alive; policy=KaldOpt;)"),
              3)
        << r.out;
    for (const char *number : {"00100", "00101", "00102"})
        EXPECT_EQ(count(r.out, std::string("\nLogical device ID=") + number + "\n"), 1) << number;
    EXPECT_EQ(
        matches(R"(\nstate=alive; policy=VORTOpt; queued-IOs=\d+\nOwner: default=SP [AB], current=SP [AB])"),
        3)
        << r.out;
}

TEST_F(DisplayMachine, ADownedHbaPortKillsTwoPathsOfEveryDeviceUntilCleared)
{
    // The disks the reads below go to are up.
    ASSERT_TRUE(settled(display_until(settled)));
    ASSERT_TRUE(fault("set"));
    // Without I/O a live path waits for its next periodic test: a small read
    // on every disk lets the driver find the dead paths now.
    Output down = display_until([](const Output &run) {
        if (count(run.out, " dead ") == 12)
            return true;
        for (int drive = 0; drive < 6; drive++)
            run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size", "4K"}, {},
                       std::chrono::seconds(60));
        return false;
    });
    bool cleared = fault("clear");
    EXPECT_EQ(count(down.out, " dead "), 12) << down.out;
    EXPECT_EQ(count(down.out, "state=alive;"), 6);
    ASSERT_TRUE(cleared);
    // A dead path is retested by rule: by its bus's periodic test (every
    // 30 s) or its own (every 5 s on this machine).
    Output up = display_until(settled, std::chrono::seconds(150));
    EXPECT_EQ(count(up.out, " dead "), 0) << up.out;
}

TEST_F(DisplayMachine, OneDeviceOneClassAndAnUnknownDevice)
{
    Output all = display_until(settled);
    qvtest::Match name;
    ASSERT_TRUE(qvtest::regex_search(all.out, "Pseudo name=(harddisk\\d+)", &name));
    Output one = display({"display", "dev=" + name[1]});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(count(one.out, "Pseudo name="), 1);
    Output qrt = display({"display", "dev=all", "class=vortagen"});
    EXPECT_EQ(qrt.exitCode, 0) << qrt.err;
    EXPECT_EQ(count(qrt.out, "Vortagen ID="), 3);
    EXPECT_EQ(count(qrt.out, "Kalderion ID="), 0);
    Output unknown = display({"display", "dev=harddisk99"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err, "\nERROR: Bad dev value harddisk99, or not under Quorvanel control.\n\n");
}

// The machine's event log lines after the first `skip` of them.
std::vector<std::string> log_lines_after(size_t skip, const std::string &machine)
{
    SimctlRun run = run_simctl({"eventlog", machine});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(run.out.substr(at, end - at));
    if (skip >= lines.size())
        return {};
    return std::vector<std::string>(lines.begin() + static_cast<long>(skip), lines.end());
}

// The audit entries among `lines`: the tool's own and the library's.
std::vector<std::string> audits(const std::vector<std::string> &lines)
{
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.find("oxavAudit: Info: cmd=") != std::string::npos)
            found.push_back(line);
    return found;
}

struct AuditCase {
    std::vector<std::string> args;
    int exitCode;      // -1: whichever
    const char *entry; // the arguments the entry names, or null for none
};

// Runs each command and checks the audit entries it left: none, or the
// tool's one (an information entry of its source whose one string is the
// text), and never one of the library's own.
void expect_audits(const std::vector<AuditCase> &cases, const std::string &machine,
                   const std::function<zarvomttest::Run(std::vector<std::string>)> &run)
{
    for (const AuditCase &k : cases) {
        SCOPED_TRACE(k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : ""));
        size_t before = log_lines_after(0, machine).size();
        zarvomttest::Run r = run(k.args);
        if (k.exitCode >= 0) {
            EXPECT_EQ(r.exitCode, k.exitCode) << r.err;
        }
        std::vector<std::string> entries = audits(log_lines_after(before, machine));
        for (const std::string &line : entries)
            EXPECT_EQ(line.find("cmd=MPAPI:"), std::string::npos) << line;
        if (!k.entry) {
            EXPECT_TRUE(entries.empty()) << entries.front();
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_NE(entries[0].find(" Information QVMT 0x41110002 "), std::string::npos) << entries[0];
        const std::string text = std::string("\"oxavAudit: Info: cmd=zarvomt: ") + k.entry +
                                 " hostname: ZARVOHOST SUCCEEDED Time Elapsed: ";
        EXPECT_NE(entries[0].find(text), std::string::npos) << entries[0];
        EXPECT_TRUE(qvtest::regex_search(
            entries[0],
            R"re(Time Elapsed: \d+\.\d{3} seconds \(user ID real=3735928559 effective=3735928559\)"\.?$)re"))
            << entries[0];
    }
}

TEST_F(DisplayMachine, DisplayHelpAndARefusedCommandLeaveNoAuditEntry)
{
    ASSERT_TRUE(settled(display_until(settled)));
    expect_audits({{{"display", "dev=all"}, 0, nullptr},
                   {{"help", "display"}, 0, nullptr},
                   {{"version"}, -1, nullptr},
                   {{"set", "policy=xx", "dev=all"}, 1, nullptr}},
                  machine_, [](std::vector<std::string> args) { return display(std::move(args)); });
}

TEST_F(DisplayMachine, EachSuccessfulChangingCommandLeavesOneAuditEntry)
{
    Output all = display_until(settled);
    qvtest::Match name;
    ASSERT_TRUE(qvtest::regex_search(all.out, "Pseudo name=(harddisk\\d+)", &name));
    const std::string scsi = "scsi dev=" + name[1] + " cdb=inq ";
    expect_audits(
        {{{"set", "policy=rr", "dev=all"}, 0, "set policy=rr dev=all "},
         {{"set", "policy=rr", "dev=all", "password=Secret"}, 0, "set policy=rr dev=all password=****** "},
         {{"set", "policy=rr", "dev=all", "PASSWORD=ab"}, 0, "set policy=rr dev=all PASSWORD=** "},
         {{"scsi", "dev=" + name[1], "cdb=inq"}, 0, scsi.c_str()}},
        machine_, [](std::vector<std::string> args) { return display(std::move(args)); });
}

TEST_F(DisplayMachine, AUserWhoIsNotAnAdministratorGetsAnErrorAndSendsNothing)
{
    QV_REQUIRE_OTHER_USER_REACHES(ZARVOMT_PATH);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The tool's refusal is a few lines: the pipe holds them until the
    // child has ended.
    int code = unprivileged::run([&] {
        dup2(fds[1], 2);
        close(fds[0]);
        setenv("QV_MACHINE", machine_.c_str(), 1);
        // In the sanitizer build the refused start must leave nothing behind.
        setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
        execl(ZARVOMT_PATH, ZARVOMT_PATH, "display", "dev=all", static_cast<char *>(nullptr));
        return 127;
    });
    close(fds[1]);
    std::string err;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(code, 1) << unprivileged::kCannotDrop << ": cannot become another user; 127: not started\n"
                       << err;
    EXPECT_EQ(err.rfind("\nERROR: ", 0), 0u) << err;
    EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
}

} // namespace
} // namespace zarvomt_e2e_test
