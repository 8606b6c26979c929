// End-to-end machines: a machine in a temporary directory, on a default
// fabric of its own served by a simsan child, made and booted with simctl as
// an administrator would; a machine without a host is on no fabric (never on
// the build tree's default one). A second machine may join the fabric of a
// first as another of its hosts (its own computer name and HBA ports, so its
// own I_T nexuses). Whatever happens in the test, the processes a Machine
// started are gone when it is: simhost is shut down while it answers and
// killed when it does not, every simsan on a fabric it made is stopped, and
// both also go down with the test program (the simsan child's parent-death
// signal, QV_SIMHOST_EXIT_WITH for simhost).
#pragma once

#include "run_simctl.h"

#include "qv/ksock.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/san/daemon.h"
#include "qv/san/fabric.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// True while pid lives (a zombie has ended).
inline bool alive(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The threads of a process (simhost serves each call in progress on one of
// its own); 0 when it has ended.
inline size_t thread_count(pid_t pid)
{
    size_t count = 0;
    if (DIR *tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent *entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The names of a process's threads with their counts ("name x2, other"),
// for a failure's message.
inline std::string thread_names(pid_t pid)
{
    std::map<std::string, int> names;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *tasks = opendir(base.c_str())) {
        while (dirent *entry = readdir(tasks)) {
            std::string name;
            if (entry->d_name[0] != '.' &&
                std::getline(std::ifstream(base + "/" + entry->d_name + "/comm"), name))
                names[name]++;
        }
        closedir(tasks);
    }
    std::string out;
    for (const auto &[name, count] : names)
        out += (out.empty() ? "" : ", ") + name + (count > 1 ? " x" + std::to_string(count) : "");
    return out;
}

// The user processes a running machine serves, as `simctl status` tells
// them; -1 when it does not answer. A process counts until its exit is
// dealt with, which waits for its calls to end.
inline int user_processes(const std::string &machine)
{
    SimctlRun run = run_simctl({"status", machine});
    size_t at = run.out.find(" user process");
    size_t from = run.out.rfind(' ', at == std::string::npos || at == 0 ? 0 : at - 1);
    if (run.exit_code != 0 || at == std::string::npos || from == std::string::npos)
        return -1;
    return std::atoi(run.out.c_str() + from + 1);
}

// Polls `done` until it holds or `limit` passes. The pause between polls
// doubles from 10 ms to 500 ms: most polls run simctl (a start of a
// sanitized program costs a few hundred milliseconds of processor time) or
// read a machine's log, and a long wait need not poll as often as a short
// one.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(10);
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
    return true;
}

namespace e2e
{

// What a machine is made with before it boots.
struct MachineOptions {
    // The host of the default fabric the machine is on; empty for a machine
    // without a fabric.
    std::string host = {};
    // More arguments of `simctl machine create` (--no-product, --mpio).
    std::vector<std::string> create = {};
    // The fabric's topology for the host (empty: the default fabric).
    std::function<qv::san::Topology(const std::string &host)> topology = {};
    // The fabric of another, running Machine to join as `host`, which its
    // topology lists: nothing is created or started for the fabric, and its
    // owner stops it (so this machine goes down first).
    std::string joinFabric = {};
    // Changes to the new machine's directory before its first boot; false
    // fails the start.
    std::function<bool(const std::string &dir)> prepare = {};
    // Changes to the new machine's registry before its first boot (the
    // harness flushes them); false fails the start.
    std::function<bool(qv::reg::Registry &)> registry = {};
    // More arguments and environment of `simctl boot` (QV_SIMHOST_EXIT_WITH
    // is this process unless given here).
    std::vector<std::string> boot = {};
    std::map<std::string, std::optional<std::string>> bootEnv = {};
};

class Machine
{
public:
    Machine() = default;
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;
    ~Machine() { halt(); }

    // Creates the fabric and starts its simsan, creates the machine, changes
    // its registry and boots it. False, with the failure recorded, when a
    // step fails.
    bool start(MachineOptions options)
    {
        options_ = std::move(options);
        if (tmp.path.empty()) {
            ADD_FAILURE() << "no temporary directory";
            return false;
        }
        // Callers of other uids must reach the machine's socket.
        chmod(tmp.path.c_str(), 0755);
        dir = tmp.path + "/machine";
        std::vector<std::string> create{"machine", "create", dir};
        if (!options_.host.empty() && !options_.joinFabric.empty()) {
            fabric = options_.joinFabric;
            std::string error;
            if (!qv::san::load_topology(fabric, topology, error)) {
                ADD_FAILURE() << error;
                return false;
            }
            create.insert(create.end(), {"--fabric", fabric, "--host", options_.host});
        } else if (!options_.host.empty()) {
            ownsFabric_ = true;
            fabric = tmp.path + "/fabric";
            topology = options_.topology ? options_.topology(options_.host)
                                         : qv::san::default_topology(options_.host);
            std::string error;
            if (!qv::san::create_fabric(fabric, topology, error)) {
                ADD_FAILURE() << error;
                return false;
            }
            if (!start_simsan())
                return false;
            create.insert(create.end(), {"--fabric", fabric, "--host", options_.host});
        }
        create.insert(create.end(), options_.create.begin(), options_.create.end());
        SimctlRun run = run_simctl(create);
        if (run.exit_code != 0) {
            ADD_FAILURE() << "machine create failed: " << run.err;
            return false;
        }
        chmod(dir.c_str(), 0755);
        if (options_.prepare && !options_.prepare(dir)) {
            ADD_FAILURE() << "cannot prepare the machine";
            return false;
        }
        if (options_.registry) {
            std::shared_ptr<qv::reg::Registry> r;
            if (qv::reg::Registry::open(dir, r) != qv::reg::Status::ok || !options_.registry(*r) ||
                r->flush() != qv::reg::Status::ok) {
                ADD_FAILURE() << "cannot prepare the registry";
                return false;
            }
        }
        return boot();
    }

    // Boots the machine (again, after a shutdown) and reads simhost's pid.
    bool boot()
    {
        std::vector<std::string> args{"boot", dir};
        args.insert(args.end(), options_.boot.begin(), options_.boot.end());
        auto env = options_.bootEnv;
        env.try_emplace("QV_SIMHOST_EXIT_WITH", std::to_string(getpid()));
        SimctlRun run = run_simctl(args, env);
        simhost = 0;
        std::ifstream(dir + "/" + qv::ksock::kPidPath) >> simhost;
        qv::set_machine_dir(dir);
        if (run.exit_code != 0 || simhost <= 0) {
            ADD_FAILURE() << "boot failed: " << run.out << run.err;
            return false;
        }
        return true;
    }

    // Shuts the machine down with simctl and waits for simhost to end.
    SimctlRun shutdown()
    {
        SimctlRun run = run_simctl({"shutdown", dir}, {}, std::chrono::seconds(150));
        EXPECT_TRUE(eventually([&] { return !alive(simhost); }));
        return run;
    }

    // Brings down what runs: simhost (also one a test booted again) with a
    // shutdown, killed when it does not end in time, then simsan. A shutdown
    // that is not clean (pool left, devices still referenced, a driver that
    // would not unload, a machine that would not end) fails the test that
    // left the machine so.
    void halt()
    {
        pid_t pid = 0;
        if (!dir.empty())
            std::ifstream(dir + "/" + qv::ksock::kPidPath) >> pid;
        if (pid <= 0)
            pid = simhost;
        if (alive(pid)) {
            // simctl bounds its own call and simhost's exit (60 s each): its
            // own error, and the report, say what the machine waited for.
            SimctlRun run = run_simctl({"shutdown", dir}, {}, std::chrono::seconds(150));
            EXPECT_EQ(run.exit_code, 0) << "simctl shutdown of " << dir << ": " << run.out << run.err;
            if (!eventually([&] { return !alive(pid); })) {
                ADD_FAILURE() << "simhost (pid " << pid << ") did not end after its shutdown; killed";
                kill(pid, SIGKILL);
                eventually([&] { return !alive(pid); });
            }
        }
        simhost = 0;
        report_simhost_log();
        if (simsan > 0) {
            kill(simsan, SIGTERM);
            if (!eventually([&] { return waitpid(simsan, nullptr, WNOHANG) != 0; })) {
                kill(simsan, SIGKILL);
                waitpid(simsan, nullptr, 0);
            }
            simsan = 0;
        }
        // A boot after the child was gone (a test that stops the storage
        // network) started a simsan of its own on the fabric: the fabric is
        // this machine's alone, so whatever serves it goes too.
        if (pid_t other = !ownsFabric_ ? 0 : qv::san::simsan_pid(fabric)) {
            std::string error;
            if (!qv::san::stop_simsan(fabric, 30, &error)) {
                kill(other, SIGKILL);
                eventually([&] { return !alive(other); });
            }
        }
    }

    bool running() const { return alive(simhost); }
    // Makes this machine the one the process's Windows calls go to (a boot
    // does it too). Handles opened on another machine are no longer usable.
    void bind() const { qv::set_machine_dir(dir); }
    std::string debug_log() const { return read_file(dir + "/debug.log"); }

    TempDir tmp;
    std::string dir, fabric;
    qv::san::Topology topology;
    pid_t simhost = 0, simsan = 0;

private:
    // When a test of this program failed, the end of simhost's own log (a
    // bug check, a sanitizer report) goes to the test's output before the
    // machine directory is removed with it.
    void report_simhost_log() const
    {
        // A suite's own set-up or tear-down failing counts as much as a test.
        const ::testing::UnitTest *unit = ::testing::UnitTest::GetInstance();
        const ::testing::TestSuite *suite = unit->current_test_suite();
        if (dir.empty() || (unit->failed_test_count() == 0 && !(suite && suite->Failed()) &&
                            !unit->ad_hoc_test_result().Failed()))
            return;
        std::string log = read_file(dir + "/run/simhost.log");
        if (log.empty())
            return;
        size_t from = log.size() > 8192 ? log.size() - 8192 : 0;
        std::cerr << "---- simhost log (" << dir << "/run/simhost.log, last " << log.size() - from
                  << " bytes) ----\n"
                  << log.substr(from) << "---- end of simhost log ----\n";
    }

    // simsan as a child that dies with this thread, answering once it serves.
    bool start_simsan()
    {
        int ready[2];
        if (pipe(ready) != 0) {
            ADD_FAILURE() << "pipe";
            return false;
        }
        std::string fd = std::to_string(ready[1]);
        simsan = fork();
        if (simsan == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            execl(SIMSAN_PATH, SIMSAN_PATH, fabric.c_str(), "--ready-fd", fd.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char answer[64] = {};
        ssize_t got = simsan > 0 ? read(ready[0], answer, sizeof answer - 1) : -1;
        close(ready[0]);
        if (got <= 0 || std::string(answer).substr(0, 5) != "ready") {
            ADD_FAILURE() << "simsan did not start";
            return false;
        }
        return true;
    }

    MachineOptions options_;
    bool ownsFabric_ = false;
};

// One machine for all tests of a suite: its SetUpTestSuite calls Start, and
// the machine goes down after the suite's last test. Suites of one program
// run one after another, so they share these members.
class SuiteMachine : public ::testing::Test
{
protected:
    static void Start(MachineOptions options)
    {
        harness_ = std::make_unique<Machine>();
        harness_->start(std::move(options));
        machine_ = harness_->dir;
        fabric_ = harness_->fabric;
        simhost_ = harness_->simhost;
    }
    // The machine of a suite whose tests only an administrator (root) may
    // run: none without root, where each test's SetUp skips with
    // QV_REQUIRE_ROOT (a skip here would not reach the tests).
    static void StartAsAdministrator(MachineOptions options)
    {
        if (qvtest::is_root())
            Start(std::move(options));
    }
    static void Stop() { harness_.reset(); }
    static void TearDownTestSuite() { Stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(alive(simhost_)) << "the machine is not running";
        qv::set_machine_dir(machine_);
    }

    static std::string debug_log() { return read_file(machine_ + "/debug.log"); }

    static inline std::unique_ptr<Machine> harness_;
    static inline std::string machine_, fabric_;
    static inline pid_t simhost_ = 0;
};

} // namespace e2e
