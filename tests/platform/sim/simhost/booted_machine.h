// A machine in a temporary directory with the qvsimtest driver registered,
// booted with simctl. Whatever happens in the test, the simhost it started
// is gone when the fixture is: shut down when it still answers, else killed.
#pragma once

#include "../machine_harness.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include "qvsimtest_ioctl.h"

#include <gtest/gtest.h>

// Registers the test driver as a system-start kernel service.
inline bool register_test_driver(qv::reg::Registry &r)
{
    const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QvSimTest";
    return r.set_dword(key, "Type", 1) == qv::reg::Status::ok &&
           r.set_dword(key, "Start", 1) == qv::reg::Status::ok &&
           r.set_dword(key, "ErrorControl", 1) == qv::reg::Status::ok &&
           r.set_string(key, "ImagePath", QVSIMTEST_PATH) == qv::reg::Status::ok;
}

// The options of a machine without a fabric that loads the test driver.
inline e2e::MachineOptions test_driver_machine()
{
    return {.registry = register_test_driver};
}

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
        ASSERT_TRUE(machine.start(test_driver_machine()));
        dir = machine.dir;
        simhost = machine.simhost;
    }
    SimctlRun shutdown() { return machine.shutdown(); }

    e2e::Machine machine;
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
        machine = new e2e::Machine;
        if (!machine->start(test_driver_machine()))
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

    static inline e2e::Machine *machine = nullptr;
    std::string dir;
};
