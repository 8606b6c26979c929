// tracectl on booted machines, run from the install directory as the
// installer leaves it: each command's report and exit code, persistent
// masks across a reboot, settings files, boot-time trace set-up, the version
// checks and a user who is not an administrator; and a machine without the
// drivers.
#include "../../../cmds/zarvomt/run_program.h"
#include "../../../platform/sim/machine_harness.h"
#include "../../../platform/unprivileged.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/evntrace.h"
#include "qvwin/winerror.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tracectl_e2e_test
{
namespace
{

using Output = zarvomttest::Run;

const std::string kProductKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";
// Ends in a backslash so that a service name can be appended directly; the two other keys are used
// whole.
const std::string kServices = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
const std::string kGlobalLogger =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\WMI\\GlobalLogger";

// The machine's C: drive is the fs/C directory below the machine directory. The tests use the same
// mapping when they create C:\Logs from outside.
std::string tool(const std::string &machine)
{
    return machine + "/fs/C/Program Files/OXA/Quorvanel/tracectl.exe";
}

// The tool learns which machine it runs on from QV_MACHINE in its environment. A run is given 60
// seconds.
Output tracectl(const std::string &machine, std::vector<std::string> args)
{
    return zarvomttest::run_program(tool(machine), args, {{"QV_MACHINE", machine}}, std::chrono::seconds(60));
}

// A failed open is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::shared_ptr<qv::reg::Registry> registry(const std::string &machine)
{
    std::shared_ptr<qv::reg::Registry> r;
    EXPECT_EQ(qv::reg::Registry::open(machine, r), qv::reg::Status::ok);
    return r;
}

// A row that gives three values has `part` false and so must match the whole output, final newline
// included.
struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out; // the whole standard output, or with `part` a piece of it
    bool part = false;
};

// Both checks are non-fatal, so one wrong row does not hide the rows after it. Just the exit code
// and standard output are compared; standard error appears in the failure text, which is where to
// look when a row expects empty output.
void expect(const std::string &machine, const Case &c)
{
    Output r = tracectl(machine, c.args);
    std::string line;
    for (const auto &a : c.args)
        line += a + " ";
    EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.out << r.err;
    if (c.part)
        EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\n" << r.out << r.err;
    else
        EXPECT_EQ(r.out, c.out) << line << "\n" << r.err;
}

// The machine is started once for the suite, so log levels, masks, sessions and registry values
// carry over from one test to the next. A test that starts a session or changes the product
// version has to undo that before it ends.
class TracectlMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        // The data migration driver stays unloaded: its module is not
        // registered with the base driver.
        StartAsAdministrator({.host = "TRACEHOST", .registry = [](qv::reg::Registry &r) {
                                  // A Start value of 4 marks a Windows service as disabled. The
                                  // row that expects OxavDm to be called unregistered depends on
                                  // this.
                                  return r.set_dword(kServices + "OxavDm", "Start", 4) == qv::reg::Status::ok;
                              }});
    }
    void SetUp() override
    {
        // Checked ahead of the base class's set-up, so the requirement is dealt with before any
        // work for the test is done.
        QV_REQUIRE_ROOT("the control devices admit administrators only");
        e2e::SuiteMachine::SetUp();
    }
};

TEST_F(TracectlMachine, CommandsReportTheirResultsAndExitCodes)
{
    // The rows run in order on one machine, and some rely on earlier ones: each bare perf_log
    // reports what the row before it switched. The last row also shows that the log command given
    // both -f and -off, which printed its usage, started no session.
    const Case cases[] = {
        {{"version"}, 0, "Detected Quorvanel version: 6.4.0.0.0.220\n"},
        {{"query"}, 0, "Logging session is not started\n"},
        {{"query", "-all", "-def"}, 0, "Logging session is not started\n"},
        {{"query", "-def"}, 0, "Querying default logging mode...\nExtension name: NULL\n", true},
        {{"query", "-mod", "nosuch"},
         255,
         "Querying logging mode for module nosuch...\nERROR: Module nosuch is not supported\n"},
        {{"query", "-mod", "oxav", "-l", "3"},
         0,
         "Usage:\n    tracectl query [-mod<ule> module_name | -all | -def]\n"},
        {{"-l", "3"}, 255, "ERROR: Command is missing\n"},
        {{"query", "-mod"}, 255, ""},
        {{"set", "-l", "3"}, 0, ""},
        {{"set", "-mod", "Mpx", "-ms", "1"},
         255,
         "ERROR: Mpx module specific mask (MpxLogMask) is not supported by current version of Quorvanel\n"},
        {{"set", "-mod", "oxav", "-l", "5"},
         255,
         "ERROR: Log level value must be a decimal number in the range from 0 to 4\n"},
        {{"set", "-mod", "oxav", "-m", "FFFFFFFFFFFFFFFF"},
         255,
         "ERROR: Log mask value must be a hexadecimal number of up to 16 digits\n"},
        {{"set", "-mod", "OxavDm", "-l", "2"},
         255,
         "ERROR: Cannot set logging mode on the unregistered module OxavDm\n"},
        {{"set", "-def", "-l", "2", "-p"},
         0,
         "WARNING: Module Default does not support persistent logging parameters\n"
         "Settings have been successfully applied to Default\n",
         true},
        {{"set", "-mod", "MPIO", "-m", "100000000", "-p"},
         0,
         "WARNING: Only lower 32 bits will be retained from 64 bit persistent log mask\n"
         "Settings have been successfully applied to MPIO\n",
         true},
        {{"set", "-mod", "oxav", "-ms", "40", "-mp", "8"},
         0,
         "  Module-specific log mask: 0000000000000040\n  Platform-specific log mask: 00000008\n",
         true},
        {{"perf_log", "-on"}, 0, "Logging in performance path has been enabled successfully\n"},
        {{"perf_log"}, 0, "Logging in performance path is enabled\n"},
        {{"perf_log", "-off"}, 0, "Logging in performance path has been disabled successfully\n"},
        {{"perf_log"}, 0, "Logging in performance path is disabled\n"},
        {{"log", "-f", "C:\\Logs\\q.etl", "-off"},
         0,
         "Usage:\n    tracectl log {-file log_file [-p]} | -off\n"},
        {{"help"}, 0, "               [[-mbi xxx] -mblm xxx]\n", true},
        {{"help", "query", "-mod"}, 0, "Logging session is not started\n"},
    };
    for (const Case &c : cases)
        expect(machine_, c);
    // Run outside the table because this message goes to standard error, which expect() does not
    // compare. Searching backwards from position 0 can match only at the very start, so this is a
    // prefix test that allows more text to follow.
    Output r = tracectl(machine_, {"query", "-mod"});
    EXPECT_EQ(r.err.rfind("ERROR: <-mod> without a value. Should be:     \"-module | -mod <name>\"", 0), 0u)
        << r.err;
    auto reg = registry(machine_);
    uint32_t mask = 0;
    // The status is what proves that the MPIO row stored a value: mask starts at 0, which is also
    // the value expected, so a failed read would otherwise pass unnoticed.
    ASSERT_EQ(reg->get_dword(kServices + "OxavMpx\\Parameters", "PlatformLogMask", mask),
              qv::reg::Status::ok);
    EXPECT_EQ(mask, 0u); // the low 32 bits of 0x100000000
}

TEST_F(TracectlMachine, APersistentMaskOfTheMultipathModuleSurvivesAReboot)
{
    // The mask is hexadecimal and needs 33 bits, so it cannot fit one DWORD and both halves of the
    // stored value get exercised.
    expect(machine_, {{"set", "-mod", "Mpx", "-m", "123456789", "-p"},
                      0,
                      "Settings have been successfully applied to Mpx\n",
                      true});
    auto reg = registry(machine_);
    uint32_t low = 0, high = 0;
    // 0x123456789 is stored as two DWORDs: the low 32 bits are 0x23456789 and what remains above
    // them is 1.
    ASSERT_EQ(reg->get_dword(kServices + "OxavMpx\\Parameters", "SbLogMaskLow", low), qv::reg::Status::ok);
    ASSERT_EQ(reg->get_dword(kServices + "OxavMpx\\Parameters", "SbLogMaskHigh", high), qv::reg::Status::ok);
    EXPECT_EQ(low, 0x23456789u);
    EXPECT_EQ(high, 1u);
    harness_->shutdown();
    ASSERT_TRUE(harness_->boot());
    // The fixture keeps its own copy of the harness's simhost, which has to be taken again after a
    // boot or it would still be the one from before the shutdown.
    simhost_ = harness_->simhost;
    // The driver adds the persistent mask to its own default bits at start.
    Output r = tracectl(machine_, {"query", "-mod", "Mpx"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The label is 12 characters long, counting its two leading spaces and the one after the
    // colon, hence at + 12 for the 16 hexadecimal digits. The capital L keeps the search from
    // stopping at the "Persistent log mask" line.
    size_t at = r.out.find("  Log mask: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    uint64_t current = std::stoull(r.out.substr(at + 12, 16), nullptr, 16);
    // Tests that the stored bits are all present instead of testing equality, since the driver's
    // default bits may be set as well.
    EXPECT_EQ(current & 0x123456789ull, 0x123456789ull) << r.out;
    EXPECT_NE(r.out.find("  Persistent log mask: 0000000123456789\n"), std::string::npos) << r.out;
}

TEST_F(TracectlMachine, ASettingsFileRunsEveryLineAndNamesTheFirstThatFailed)
{
    std::filesystem::create_directories(machine_ + "/fs/C/Logs");
    // Each line holds the options of one set command without the command word. The sample mixes a
    // CRLF ending, a leading tab and trailing blanks, none of which may upset the parsing. Success
    // prints nothing, so the two queries below check the effect.
    std::ofstream(machine_ + "/fs/C/Logs/good.txt") << "-mod oxav -l 4\r\n\t-mod Mpx -l 2  \n";
    expect(machine_, {{"set", "-f", "C:\\Logs\\good.txt"}, 0, ""});
    expect(machine_, {{"query", "-mod", "oxav"}, 0, "  Log level: 4\n", true});
    expect(machine_, {{"query", "-mod", "Mpx"}, 0, "  Log level: 2\n", true});
    // A failing line, a line that would run this file again, then one that
    // still runs.
    std::ofstream(machine_ + "/fs/C/Logs/bad.txt")
        << "-mod nosuch -l 1\n-f C:\\Logs\\bad.txt\n-mod oxav -l 3\n";
    expect(machine_,
           {{"set", "-file", "C:\\Logs\\bad.txt"}, 255, "ERROR: Error executing line 1 of input file\n"});
    expect(machine_, {{"query", "-mod", "oxav"}, 0, "  Log level: 3\n", true});
    std::ofstream(machine_ + "/fs/C/Logs/loop.txt") << "-mod oxav -l 3\n-file C:\\Logs\\loop.txt\n";
    expect(machine_,
           {{"set", "-f", "C:\\Logs\\loop.txt"}, 255, "ERROR: Error executing line 2 of input file\n"});
    // A file that cannot be opened has its own message, with no line number.
    expect(machine_, {{"set", "-f", "C:\\Logs\\none.txt"}, 255, "ERROR: Cannot open input file\n"});
}

// The records of a session's log file as simctl prints them.
std::string trace_records(const std::string &machine, const std::string &file)
{
    // The file is given by its path on the machine, such as C:\Logs\q.etl, not by its place below
    // the machine directory.
    SimctlRun run = run_simctl({"trace", file, machine});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

TEST_F(TracectlMachine, ASessionRecordsTheDriversLinesUntilItStops)
{
    std::filesystem::create_directories(machine_ + "/fs/C/Logs");
    expect(machine_, {{"log", "-f", "C:\\Logs\\q.etl"}, 0, "Logging session has started successfully\n"});
    expect(machine_, {{"query"}, 0, "Logging session is in progress to log file C:\\Logs\\q.etl\n"});
    // For these failures the exit code is the Windows error code itself, not 255. 183 is
    // ERROR_ALREADY_EXISTS, as the session above is still running.
    expect(machine_, {{"log", "-f", "C:\\Logs\\q.etl"},
                      183,
                      "ERROR: Failed to start the logging session (error code: 183)\n"});
    // 3 is ERROR_PATH_NOT_FOUND. It comes back although a session is running, so the bad directory
    // is reported ahead of the existing session.
    expect(machine_, {{"log", "-f", "C:\\Nowhere\\q.etl"},
                      3,
                      "ERROR: Failed to start the logging session (error code: 3)\n"});
    // The base driver's debug lines of its control requests.
    expect(machine_, {{"set", "-mod", "oxav", "-l", "4", "-mp", "7FFFE"},
                      0,
                      "Settings have been successfully applied",
                      true});
    // Takes the base driver back to level 3 with an empty platform mask, so the debug output does
    // not carry on into later tests.
    expect(
        machine_,
        {{"set", "-mod", "oxav", "-l", "3", "-mp", "0"}, 0, "Settings have been successfully applied", true});
    expect(machine_, {{"log", "-off"}, 0, "Logging session has stopped successfully\n"});
    std::string records = trace_records(machine_, "C:\\Logs\\q.etl");
    // The text searched for starts at the two GUIDs and ends at the colon, which leaves the start
    // of the record and the wording of the message open.
    EXPECT_NE(records.find(" {5D3363FA-D2FD-41AF-AB13-F6802FBB84B7} {18F04321-B8C7-31BA-CDA7-D18FF6B187ED} "
                           "10 ZX-oxav Debug:"),
              std::string::npos)
        << records;
    // Stopped: nothing more is written.
    expect(machine_, {{"query", "-mod", "oxav"}, 0, "Extension name: oxav\n", true});
    // Compares the whole file with what was read just after the stop, so even one added record
    // would show.
    EXPECT_EQ(trace_records(machine_, "C:\\Logs\\q.etl"), records);
    // 206 is ERROR_FILENAME_EXCED_RANGE, the Windows code for a file name that is too long. The
    // query after it shows that the refused start left no session behind.
    expect(machine_, {{"log", "-f", std::string(1025, 'x')},
                      206,
                      "ERROR: Failed to start the logging session (error code: 206)\n"});
    expect(machine_, {{"query"}, 0, "Logging session is not started\n"});
}

TEST_F(TracectlMachine, ABootTimeSessionStartsAtTheNextBootAndIsCancelled)
{
    std::filesystem::create_directories(machine_ + "/fs/C/Logs");
    // With -p nothing starts now: the set-up is kept in the GlobalLogger key and takes effect at
    // the next boot. The query that follows tells this state apart from both a running session and
    // none.
    expect(machine_, {{"log", "-f", "C:\\Logs\\b.etl", "-p"},
                      0,
                      "Logging session has been set up successfully\n"
                      "WARNING: A reboot is required to start the logging session\n"});
    expect(machine_,
           {{"query"}, 0, "Logging session is prepared to start after reboot to log file C:\\Logs\\b.etl\n"});
    auto reg = registry(machine_);
    std::string name;
    // Reads the key directly, so the file name is known to be stored in the registry before the
    // reboot has to rely on it.
    EXPECT_EQ(reg->get_string(kGlobalLogger, "FileName", name), qv::reg::Status::ok);
    EXPECT_EQ(name, "C:\\Logs\\b.etl");
    harness_->shutdown();
    ASSERT_TRUE(harness_->boot());
    simhost_ = harness_->simhost;
    expect(machine_, {{"query"}, 0, "Logging session is in progress to log file C:\\Logs\\b.etl\n"});
    // No command has touched a driver's settings since the boot, so finding driver lines here
    // shows that the session was recording by itself.
    EXPECT_NE(trace_records(machine_, "C:\\Logs\\b.etl").find(" 10 ZX-"), std::string::npos);
    expect(machine_, {{"log", "-off"}, 0, "Logging session has stopped successfully\n"});
    uint32_t start = 0;
    // Stopping a boot-time session also removes its Start and FileName values; if they stayed, the
    // next boot would be set up to log again.
    EXPECT_EQ(reg->get_dword(kGlobalLogger, "Start", start), qv::reg::Status::not_found);
    EXPECT_EQ(reg->get_string(kGlobalLogger, "FileName", name), qv::reg::Status::not_found);
    expect(machine_, {{"query"}, 0, "Logging session is not started\n"});
    // A second -off finds neither a session nor a boot-time set-up to cancel, and ends with 2,
    // ERROR_FILE_NOT_FOUND.
    expect(machine_,
           {{"log", "-off"}, 2, "ERROR: Failed to disable the Global Logger session (error code: 2)\n"});
}

TEST_F(TracectlMachine, TheProductVersionIsCheckedBeforeTheAdministrator)
{
    // The tool is executed as another user below, so that user must be able to reach its path.
    QV_REQUIRE_OTHER_USER_REACHES(tool(machine_).c_str());
    auto reg = registry(machine_);
    auto version = [&](const char *v) {
        ASSERT_EQ(reg->set_string(kProductKey, "FullVersion", v), qv::reg::Status::ok);
        // The tool reads the version in a process of its own, so the change is flushed before the
        // next run.
        ASSERT_EQ(reg->flush(), qv::reg::Status::ok);
    };
    // Runs the version command as a user who is not an administrator and returns the exit code, a
    // space and the standard output as one string, such as "255 ERROR: ...", so one comparison
    // covers both.
    auto asOtherUser = [&] {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        int code = unprivileged::run([&] {
            dup2(fds[1], 1);
            close(fds[0]);
            setenv("QV_MACHINE", machine_.c_str(), 1);
            std::string path = tool(machine_);
            // On success execl does not return, and the tool inherits both the pipe as its
            // standard output and QV_MACHINE. The 127 below is therefore seen only when the tool
            // could not be started.
            execl(path.c_str(), path.c_str(), "version", static_cast<char *>(nullptr));
            return 127;
        });
        // The parent's copy of the write end must be closed before reading; while it is open, read
        // would wait for more data instead of reporting the end.
        close(fds[1]);
        std::string out;
        char buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        return std::to_string(code) + " " + out;
    };
    // The same user gets two different errors: with a supported version the administrator check
    // refuses him, with an unsupported one the version check does. That fixes the order of the two
    // checks.
    EXPECT_EQ(asOtherUser(), "255 ERROR: Only an administrator can run this utility\n");
    version("5.3.0.0.0.143");
    EXPECT_EQ(asOtherUser(), "255 ERROR: Detected Quorvanel version is not supported\n");
    expect(machine_, {{"version"}, 255, "ERROR: Detected Quorvanel version is not supported\n"});
    // The oldest accepted version: build 143 was refused just above and build 144 passes.
    version("5.3.0.0.0.144");
    expect(machine_, {{"version"}, 0, "Detected Quorvanel version: 5.3.0.0.0.144\n"});
    // The last version without multi-bit event masks. The help text leaves the options out and set
    // refuses them, while 5.8.0.0.0.19 below already lists them.
    version("5.8.0.0.0.18");
    Output older = tracectl(machine_, {"help"});
    EXPECT_EQ(older.out.find("[[-mbi xxx] -mblm xxx]"), std::string::npos) << older.out;
    EXPECT_NE(older.out.find("               [-mp xxx] [-ms xxx]\n    tracectl set -f<ile> xxx\n"),
              std::string::npos)
        << older.out;
    expect(machine_,
           {{"set", "-mod", "oxav", "-mblm", "1"},
            255,
            "ERROR: Multi-bit event ID masks are not supported  by current version verion of Quorvanel\n"});
    version("5.8.0.0.0.19");
    expect(machine_, {{"help"}, 0, "               [[-mbi xxx] -mblm xxx]\n", true});
    // Puts back the version the machine was installed with, since the other tests of the suite
    // share this registry.
    version("6.4.0.0.0.220");
}

// Only an administrator starts or stops a session; anyone may ask whether
// one runs.
TEST_F(TracectlMachine, AnotherUserMayQueryButNotStartASession)
{
    QV_REQUIRE_OTHER_USER();
    std::filesystem::create_directories(machine_ + "/fs/C/Logs");
    // The child's exit code tells which call went wrong: 1 for the start, 2 for the stop, 3 for
    // the query, 0 when all three answered as expected.
    int code = unprivileged::run([&] {
        qv::set_machine_dir(machine_);
        // The block holds the properties followed by two name areas of 1025 bytes each: 120 to
        // 1145 for the session name and 1145 to 2170 for the log file name. The vector zeroes it,
        // so the fields not set here are 0.
        std::vector<unsigned char> block(2170);
        auto *p = reinterpret_cast<EVENT_TRACE_PROPERTIES *>(block.data());
        p->Wnode.BufferSize = 2170;
        p->LoggerNameOffset = 120;
        p->LogFileNameOffset = 1145;
        std::strcpy(reinterpret_cast<char *>(block.data()) + 1145, "C:\\Logs\\u.etl");
        TRACEHANDLE h = 0;
        if (StartTraceA(&h, "Oxav", p) != ERROR_ACCESS_DENIED)
            return 1;
        if (ControlTraceA(0, "Oxav", p, EVENT_TRACE_CONTROL_STOP) != ERROR_ACCESS_DENIED)
            return 2;
        // Being told that no such session exists, and not that access is denied, shows that the
        // query was let through. It also needs earlier tests to have stopped their sessions.
        return ControlTraceA(0, "Oxav", p, EVENT_TRACE_CONTROL_QUERY) == ERROR_WMI_INSTANCE_NOT_FOUND ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << unprivileged::kCannotDrop << ": cannot become another user";
    // The machine's installer left the boot-time session's key, empty.
    qv::reg::Key key;
    EXPECT_EQ(registry(machine_)->open_key(kGlobalLogger, key), qv::reg::Status::ok);
}

// A machine without the storage network loads none of the product's drivers.
class DriverlessMachine : public e2e::SuiteMachine
{
protected:
    // Takes the default options, so the missing drivers come from the kind of machine and not from
    // a registry change as in the other suite.
    static void SetUpTestSuite() { StartAsAdministrator({}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the tool admits administrators only");
        e2e::SuiteMachine::SetUp();
    }
};

TEST_F(DriverlessMachine, TheVersionIsShownAndTheDriverIsNotDetected)
{
    // The version is still reported with no driver loaded, while the two commands after it need
    // the driver and end with 255.
    expect(machine_, {{"version"}, 0, "Detected Quorvanel version: 6.4.0.0.0.220\n"});
    expect(machine_, {{"query", "-mod", "oxav"},
                      255,
                      "Querying logging mode for module oxav...\nERROR: Quorvanel driver is not detected\n"});
    expect(machine_, {{"perf_log"}, 255, "ERROR: Quorvanel driver is not detected\n"});
}

} // namespace
} // namespace tracectl_e2e_test
