// The base driver on the default machine of the default fabric, booted with
// simctl: its load messages, its control device and who may open it, the
// kernel/user lock name it publishes, its filters on the SCSI adapters, I/O
// through a filtered disk, and a clean shutdown. simsan runs as a child that
// dies with this test; simhost goes down with it too (QV_SIMHOST_EXIT_WITH).
#include "machine_fixture.h"
#include "qvtest/regex.h"

#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"
#include "qv/registry.h"
#include "qvtest/require.h"

#include <sstream>
#include <sys/wait.h>

namespace boot_e2e_test
{

namespace
{

constexpr const char *kHost = "BASEHOST";
const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

// One machine for the suite, with a debug log level of 4 and the QRT entries
// of the product's list made disk level: those disks keep the disk class,
// with the native-disk filter under it, so I/O can go through a filtered disk
// before the multipath layer exists.
class BaseDriverMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        Start({.host = kHost, .registry = [](qv::reg::Registry &r) {
                   return machinefix::DiskLevel(r, "QRT\\") &&
                          machinefix::SetParameter(r, "MaximumLogLevel", 4);
               }});
    }
};

TEST_F(BaseDriverMachine, LogsItsLoadInTheEventLogAndTheDebugLog)
{
    std::string rendered;
    EXPECT_TRUE(eventually([&] {
        std::unique_ptr<qv::eventlog::EventLog> log;
        if (!qv::eventlog::EventLog::open(machine_, log).ok())
            return false;
        std::vector<qv::eventlog::Record> records;
        if (!log->read({}, records).ok())
            return false;
        for (const auto &r : records)
            if (r.event_id == 0x40080002u && r.source == "OxavBase")
                rendered = qv::eventlog::format_record_line(r);
        return !rendered.empty();
    }));
    EXPECT_NE(rendered.find("Quorvanel Framework driver loaded."), std::string::npos) << rendered;
    EXPECT_TRUE(eventually([] {
        return debug_log().find("Quorvanel driver is loaded successfully.") != std::string::npos;
    })) << debug_log();
}

TEST_F(BaseDriverMachine, PublishesTheKernelUserLockName)
{
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    std::string lock;
    ASSERT_EQ(r->get_string(kSystem + "\\Control\\OxaQuorvanel", "KmdLock", lock), qv::reg::Status::ok);
    EXPECT_TRUE(qvtest::regex_match(lock, "KULock[0-9a-f]{4}")) << lock;
}

TEST_F(BaseDriverMachine, ControlDeviceOpensForRootAndRefusesOthers)
{
    QV_REQUIRE_ROOT("to open the control device and to become another user");
    HANDLE h =
        CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        HANDLE other =
            CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (other != INVALID_HANDLE_VALUE)
            _exit(3);
        _exit(GetLastError() == ERROR_ACCESS_DENIED ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot change user, 3: opened, 4: another error";
}

// `simctl status`: each instance line, and under it (indented deeper, with
// "flags=") its device stack from the top.
std::vector<std::pair<std::string, std::string>> device_stacks(const std::string &status)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream text(status);
    std::string line;
    while (std::getline(text, line)) {
        if (line.find("flags=") == std::string::npos) {
            out.push_back({line, ""});
            continue;
        }
        if (!out.empty())
            out.back().second += line + "\n";
    }
    return out;
}

TEST_F(BaseDriverMachine, EverySCSIAdapterHasThePortFilter)
{
    SimctlRun run = run_simctl({"status", machine_});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    int adapters = 0;
    for (auto &[instance, stack] : device_stacks(run.out)) {
        if (instance.find("Root\\SCSIADAPTER\\") == std::string::npos)
            continue;
        adapters++;
        // The filter is above the port driver's adapter device.
        size_t filter = stack.find("OxavBase");
        EXPECT_NE(filter, std::string::npos) << instance << "\n" << stack;
        EXPECT_LT(filter, stack.find("QvStorPort")) << instance << "\n" << stack;
    }
    EXPECT_EQ(adapters, 2) << run.out;
}

TEST_F(BaseDriverMachine, ListedLunsGetTheirFilterKind)
{
    SimctlRun run = run_simctl({"status", machine_});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    int kalderion = 0, qrt = 0;
    for (auto &[instance, stack] : device_stacks(run.out)) {
        if (instance.find("Ven_OXA&Prod_KALDERION") != std::string::npos) {
            // LUN level: a LUN filter, and the disk class kept off it (the
            // class driver stub takes the stack of its rewritten id).
            kalderion++;
            EXPECT_NE(stack.find("OxavBase"), std::string::npos) << instance << "\n" << stack;
            EXPECT_NE(instance.find("service=OxavClass"), std::string::npos) << instance << "\n" << stack;
            EXPECT_EQ(stack.find("Disk "), std::string::npos) << instance << "\n" << stack;
        } else if (instance.find("Ven_QRT") != std::string::npos &&
                   instance.find("LUNZ") == std::string::npos &&
                   instance.find("[failed]") == std::string::npos) {
            // Disk level: the disk class with the native-disk filter below it.
            // (A path to the processor that does not own the volume cannot
            // tell its capacity, so its native-disk start fails.)
            qrt++;
            size_t disk = stack.find("Disk ");
            EXPECT_NE(disk, std::string::npos) << instance << "\n" << stack;
            EXPECT_GT(stack.find("OxavBase"), disk) << instance << "\n" << stack;
        }
    }
    EXPECT_GT(kalderion, 0) << run.out;
    EXPECT_GT(qrt, 0) << run.out;
}

TEST_F(BaseDriverMachine, DataWrittenThroughAFilteredDiskReadsBack)
{
    QV_REQUIRE_ROOT("the disks admit administrators only");
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int n = 0; n < 40 && h == INVALID_HANDLE_VALUE; n++) {
        std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
        h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "no disk";
    std::vector<uint8_t> data(4096), back(4096);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    // Synchronous calls at an explicit offset.
    OVERLAPPED at{};
    at.u.s.Offset = 1u << 20;
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, &at)) << GetLastError();
    EXPECT_EQ(done, data.size());
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &done, &at)) << GetLastError();
    EXPECT_EQ(done, back.size());
    EXPECT_EQ(back, data);
    CloseHandle(h);
}

// Last of the suite (tests run in the order written): the shutdown unloads
// the driver with nothing of it left behind.
TEST_F(BaseDriverMachine, ShutdownLeavesNoPoolNoDeviceAndNoLink)
{
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown clean"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(eventually([] { return !alive(simhost_); }));
    std::string log = debug_log();
    EXPECT_EQ(log.find("pool still allocated since OxavBase"), std::string::npos) << log;
    EXPECT_EQ(log.find("Driver OxavBase left devices behind"), std::string::npos) << log;
    EXPECT_NE(log.find("loader: unloaded OxavBase"), std::string::npos) << log;
}

} // namespace
} // namespace boot_e2e_test
