// The base driver's machines: a default machine of its own default fabric,
// booted with simctl for one suite, and the control device "\\.\Zarvo2"
// opened for each test; and the registry changes such machines are made
// with. simsan and simhost go down with the suite (and with the test program).
#pragma once

#include "../../../platform/sim/machine_harness.h"

#include "oxav_mpapi/iocmd.h"
#include "qvwin/qvsim.h"
#include "qvwin/windows.h"
#include "qvtest/require.h"

#include <cstring>
#include <string_view>

namespace machinefix
{

inline const std::string kCurrentControlSet = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

inline bool Alive(pid_t pid)
{
    return alive(pid);
}

// Polls `done` until it holds or 30 s pass.
inline bool Eventually(const std::function<bool()> &done)
{
    return eventually(done);
}

// Makes the entries of the product's supported-device list that begin with
// `prefix` (all of them for "") disk level (flags 1: the disk class with the
// native-disk filter under it) where they are LUN level (flags 5).
inline bool DiskLevel(qv::reg::Registry &r, std::string_view prefix)
{
    const std::string control = kCurrentControlSet + "\\Control\\OxaQuorvanel";
    std::vector<std::string> list;
    if (r.get_multi_string(control, "SupportedDeviceList", list) != qv::reg::Status::ok)
        return false;
    for (std::string &entry : list)
        if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0 &&
            entry.back() == '5')
            entry.back() = '1';
    return r.set_multi_string(control, "SupportedDeviceList", list) == qv::reg::Status::ok;
}

// Installs `hardwareId` with the null driver, so that PnP starts the stacks
// of its devices raw (the pseudo disks need their paths started).
inline bool StartRaw(qv::reg::Registry &r, const std::string &hardwareId)
{
    const std::string cdd = kCurrentControlSet + "\\Control\\CriticalDeviceDatabase\\" + hardwareId;
    return r.create_key_path(cdd) == qv::reg::Status::ok &&
           r.set_string(cdd, "Service", "") == qv::reg::Status::ok;
}

// Sets a DWORD of the base driver's Parameters key (MaximumLogLevel,
// PlatformLogMask).
inline bool SetParameter(qv::reg::Registry &r, const std::string &name, uint32_t value)
{
    return r.set_dword(kCurrentControlSet + "\\Services\\OxavBase\\Parameters", name, value) ==
           qv::reg::Status::ok;
}

// One named-module command through the control device: the block's status
// word, or 0xFFFFFFFF when the device control itself failed.
inline uint32_t Iocmd(HANDLE control, const char *module, uint32_t command, void *data, int32_t length)
{
    IocmdRequest block{};
    strncpy(block.module, module, sizeof block.module - 1);
    block.command = command;
    block.status = 0xFFFF;
    block.data = (uint64_t)(uintptr_t)data;
    block.length = length;
    DWORD returned = 0;
    if (!DeviceIoControl(control, IOCTL_OXAV_IOCMD, &block, sizeof block, &block, sizeof block, &returned,
                         nullptr))
        return 0xFFFFFFFFu;
    return block.status;
}

class BootedMachine : public e2e::SuiteMachine
{
protected:
    // Creates the fabric and the machine of `host`, lets `prepare` (when
    // given) change the machine directory before it boots, and boots it;
    // failures are reported and leave simhost_ at 0.
    static void Boot(const char *host, bool (*prepare)(const std::string &machine) = nullptr)
    {
        e2e::MachineOptions options;
        if (prepare)
            options.prepare = prepare;
        Boot(host, std::move(options));
    }
    static void Boot(const char *host, e2e::MachineOptions options)
    {
        options.host = host;
        Start(std::move(options));
    }
    static void Halt() { Stop(); }

    void SetUp() override
    {
        QV_REQUIRE_ROOT("the control device admits administrators only");
        e2e::SuiteMachine::SetUp();
        if (HasFatalFailure())
            return;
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

    static std::string DebugLog() { return debug_log(); }

    HANDLE control_ = INVALID_HANDLE_VALUE;
};

} // namespace machinefix
