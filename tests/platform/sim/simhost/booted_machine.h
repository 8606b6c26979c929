// A machine in a temporary directory with the qvsimtest driver registered,
// booted with simctl. Whatever happens in the test, the simhost it started
// is gone when the fixture is: shut down when it still answers, else killed.
#pragma once

#include "../run_simctl.h"

#include "qv/ksock.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include "qvsimtest_ioctl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

// True while pid lives (a zombie has ended).
inline bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls `done` until it holds or 20 s pass.
inline bool eventually(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Registers the test driver as a system-start kernel service.
inline void register_test_driver(const std::string &dir)
{
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
    const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QvSimTest";
    ASSERT_EQ(r->set_dword(key, "Type", 1), qv::reg::Status::ok);
    ASSERT_EQ(r->set_dword(key, "Start", 1), qv::reg::Status::ok);
    ASSERT_EQ(r->set_dword(key, "ErrorControl", 1), qv::reg::Status::ok);
    ASSERT_EQ(r->set_string(key, "ImagePath", QVSIMTEST_PATH), qv::reg::Status::ok);
    ASSERT_EQ(r->flush(), qv::reg::Status::ok);
}

// A booted machine in a temporary directory. Whatever happens, the simhost
// it started is gone when it is: shut down when it still answers, else
// killed; and simhost itself goes down with this test process.
struct Machine {
    TempDir tmp;
    std::string dir;
    pid_t simhost = 0;

    // Creates, registers the test driver and boots; false with a failure
    // recorded when a step fails.
    bool boot()
    {
        dir = tmp.path + "/m";
        SimctlRun run = run_simctl({"machine", "create", dir});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (run.exit_code != 0)
            return false;
        register_test_driver(dir);
        // Callers of other uids must reach the socket.
        chmod(tmp.path.c_str(), 0755);
        chmod(dir.c_str(), 0755);
        run = run_simctl({"boot", dir}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
        std::ifstream(dir + "/" + qv::ksock::kPidPath) >> simhost;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_GT(simhost, 0);
        qv::set_machine_dir(dir);
        return run.exit_code == 0 && simhost > 0;
    }

    // Shuts down with simctl and waits for simhost to end.
    SimctlRun shutdown()
    {
        SimctlRun run = run_simctl({"shutdown", dir});
        EXPECT_TRUE(eventually([&] { return !alive(simhost); }));
        return run;
    }

    ~Machine()
    {
        if (simhost <= 0 && !dir.empty())
            std::ifstream(dir + "/" + qv::ksock::kPidPath) >> simhost;
        if (simhost > 0 && alive(simhost)) {
            run_simctl({"shutdown", dir}, {}, std::chrono::seconds(60));
            if (!eventually([&] { return !alive(simhost); })) {
                kill(simhost, SIGKILL);
                eventually([&] { return !alive(simhost); });
            }
        }
    }
};

inline HANDLE open_device(const char *name, DWORD flags = 0)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

inline QvSimTestCounters counters(HANDLE h)
{
    QvSimTestCounters c{};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_QVSIMTEST_COUNTERS, nullptr, 0, &c, sizeof c, &n, nullptr))
        << GetLastError();
    return c;
}

// A machine of its own for each test.
class BootedMachine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machine.boot());
        dir = machine.dir;
        simhost = machine.simhost;
    }
    SimctlRun shutdown() { return machine.shutdown(); }

    Machine machine;
    std::string dir;
    pid_t simhost = 0;
};

// One machine for all tests of a suite; its shutdown at the end of the suite
// must be clean, whatever the tests did to it.
class SharedMachine : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        machine = new Machine;
        if (!machine->boot())
            ADD_FAILURE() << "the shared machine did not boot";
    }
    static void TearDownTestSuite()
    {
        if (machine->simhost > 0 && alive(machine->simhost)) {
            SimctlRun run = machine->shutdown();
            EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("shutdown clean"), std::string::npos) << run.out;
        }
        delete machine;
        machine = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(machine && machine->simhost > 0 && alive(machine->simhost));
        dir = machine->dir;
        qv::set_machine_dir(dir);
    }

    static inline Machine *machine = nullptr;
    std::string dir;
};
