// The base driver on the default machine of the default fabric, booted with
// simctl: its load messages, its control device and who may open it, the
// kernel/user lock name it publishes, its filters on the SCSI adapters, I/O
// through a filtered disk, and a clean shutdown. simsan runs as a child that
// dies with this test; simhost goes down with it too (QV_SIMHOST_EXIT_WITH).
#include "../../../platform/sim/run_simctl.h"

#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"
#include "qv/ksock.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/san/fabric.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace
{

constexpr const char *kHost = "BASEHOST";
const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls `done` until it holds or 20 s pass.
bool eventually(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The QRT entries of the product's list made disk level (flags 1): those
// disks keep the disk class, with the native-disk filter under it, so I/O
// can go through a filtered disk before the multipath layer exists.
bool disk_level_qrt(qv::reg::Registry &r)
{
    const std::string control = kSystem + "\\Control\\OxaQuorvanel";
    std::vector<std::string> list;
    if (r.get_multi_string(control, "SupportedDeviceList", list) != qv::reg::Status::ok)
        return false;
    for (std::string &entry : list)
        if (entry.rfind("QRT\\", 0) == 0 && entry.size() > 1 && entry.back() == '5')
            entry.back() = '1';
    return r.set_multi_string(control, "SupportedDeviceList", list) == qv::reg::Status::ok;
}

// One machine for the suite: simsan, then machine create with the product's
// entries (QRT disk level) and a debug log level of 4,
// then boot.
class BaseDriverMachine : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tmp_ = new TempDir;
        chmod(tmp_->path.c_str(), 0755);
        fabric_ = tmp_->path + "/fabric";
        machine_ = tmp_->path + "/machine";
        std::string error;
        if (!qv::san::create_fabric(fabric_, qv::san::default_topology(kHost), error)) {
            ADD_FAILURE() << error;
            return;
        }
        int ready[2];
        if (pipe(ready) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        simsan_ = fork();
        if (simsan_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            execl(SIMSAN_PATH, SIMSAN_PATH, fabric_.c_str(), "--ready-fd", fd.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char answer[64] = {};
        ssize_t got = read(ready[0], answer, sizeof answer - 1);
        close(ready[0]);
        if (got <= 0 || std::string(answer).substr(0, 5) != "ready") {
            ADD_FAILURE() << "simsan did not start";
            return;
        }
        SimctlRun run = run_simctl({"machine", "create", machine_, "--fabric", fabric_, "--host", kHost});
        if (run.exit_code != 0) {
            ADD_FAILURE() << run.err;
            return;
        }
        chmod(machine_.c_str(), 0755);
        {
            std::shared_ptr<qv::reg::Registry> r;
            if (qv::reg::Registry::open(machine_, r) != qv::reg::Status::ok || !disk_level_qrt(*r) ||
                r->set_dword(kSystem + "\\Services\\OxavBase\\Parameters", "MaximumLogLevel", 4) !=
                    qv::reg::Status::ok ||
                r->flush() != qv::reg::Status::ok) {
                ADD_FAILURE() << "cannot set MaximumLogLevel";
                return;
            }
        }
        run = run_simctl({"boot", machine_}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
        std::ifstream(machine_ + "/" + qv::ksock::kPidPath) >> simhost_;
        if (run.exit_code != 0 || simhost_ <= 0)
            ADD_FAILURE() << "boot failed: " << run.out << run.err;
    }

    static void TearDownTestSuite()
    {
        if (simhost_ > 0 && alive(simhost_)) {
            run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
            if (!eventually([] { return !alive(simhost_); }))
                kill(simhost_, SIGKILL);
        }
        if (simsan_ > 0) {
            kill(simsan_, SIGTERM);
            int status;
            waitpid(simsan_, &status, 0);
        }
        delete tmp_;
        tmp_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(simhost_ > 0 && alive(simhost_)) << "the machine is not running";
        qv::set_machine_dir(machine_);
    }

    static std::string debug_log() { return read_file(machine_ + "/debug.log"); }

    static inline TempDir *tmp_ = nullptr;
    static inline std::string fabric_, machine_;
    static inline pid_t simsan_ = 0, simhost_ = 0;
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
            if (r.event_id == 0x40080002u)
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
    EXPECT_TRUE(std::regex_match(lock, std::regex("KULock[0-9a-f]{4}"))) << lock;
}

TEST_F(BaseDriverMachine, ControlDeviceOpensForRootAndRefusesOthers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to open the control device and to become another user";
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
            // LUN level: a LUN filter, and the disk class kept off it.
            kalderion++;
            EXPECT_NE(stack.find("OxavBase"), std::string::npos) << instance << "\n" << stack;
            EXPECT_NE(instance.find("[no driver]"), std::string::npos) << instance << "\n" << stack;
        } else if (instance.find("Ven_QRT") != std::string::npos &&
                   instance.find("LUNZ") == std::string::npos && instance.find("[failed]") == std::string::npos) {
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
