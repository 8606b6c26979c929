// A default machine of its own default fabric, booted with simctl for one
// suite, and the control device "\\.\Zarvo2" opened for each test. simsan and
// simhost go down with the suite (and with the test program).
#pragma once

#include "../../../platform/sim/run_simctl.h"

#include "qv/ksock.h"
#include "qv/machine.h"
#include "qv/san/daemon.h"
#include "qv/san/fabric.h"
#include "qvwin/qvsim.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace machinefix
{

inline bool Alive(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == 0 &&
           read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// Polls `done` until it holds or 30 s pass.
inline bool Eventually(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class BootedMachine : public ::testing::Test
{
protected:
    // Creates the fabric and the machine of `host`, lets `prepare` (when
    // given) change the machine directory before it boots, and boots it;
    // failures are reported and leave simhost_ at 0.
    static void Boot(const char *host, bool (*prepare)(const std::string &machine) = nullptr)
    {
        tmp_ = new TempDir;
        chmod(tmp_->path.c_str(), 0755);
        fabric_ = tmp_->path + "/fabric";
        machine_ = tmp_->path + "/machine";
        std::string error;
        if (!qv::san::create_fabric(fabric_, qv::san::default_topology(host), error) ||
            !qv::san::start_simsan(fabric_, SIMSAN_PATH, 30, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        SimctlRun run = run_simctl({"machine", "create", machine_, "--fabric", fabric_, "--host", host});
        if (run.exit_code != 0) {
            ADD_FAILURE() << run.err;
            return;
        }
        chmod(machine_.c_str(), 0755);
        if (prepare && !prepare(machine_)) {
            ADD_FAILURE() << "cannot prepare the machine";
            return;
        }
        run = run_simctl({"boot", machine_}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
        std::ifstream(machine_ + "/" + qv::ksock::kPidPath) >> simhost_;
        if (run.exit_code != 0 || simhost_ <= 0)
            ADD_FAILURE() << "boot failed: " << run.out << run.err;
    }

    static void Halt()
    {
        if (Alive(simhost_)) {
            run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (Alive(simhost_) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Alive(simhost_))
                kill(simhost_, SIGKILL);
        }
        std::string error;
        qv::san::stop_simsan(fabric_, 30, &error);
        delete tmp_;
        tmp_ = nullptr;
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the control device admits administrators only";
        ASSERT_TRUE(Alive(simhost_)) << "the machine is not running";
        qv::set_machine_dir(machine_);
        QvSetWow64Process(FALSE);
        control_ =
            CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override
    {
        if (control_ != INVALID_HANDLE_VALUE)
            CloseHandle(control_);
        QvSetWow64Process(FALSE);
    }

    static std::string DebugLog() { return read_file(machine_ + "/debug.log"); }

    HANDLE control_ = INVALID_HANDLE_VALUE;
    static inline TempDir *tmp_ = nullptr;
    static inline std::string fabric_, machine_;
    static inline pid_t simhost_ = 0;
};

} // namespace machinefix
