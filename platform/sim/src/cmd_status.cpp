// simctl status [DIR]: whether the machine runs, its device tree with each
// device's stack, the MPIO disks with their paths, and the commands each LUN
// of the machine's fabric was given, by operation code.
#include "command.h"
#include "simhost_link.h"

#include "qv/ksock.h"
#include "qv/san/admin.h"
#include "qv/machine.h"
#include "qv/mpio/status.h"
#include "qv/registry.h"
#include "qvwin/windows.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <vector>

namespace simctl
{
namespace
{

// MPIO's disks and paths, when the machine runs MPIO and has any.
void print_mpio_disks(const std::string &dir)
{
    qv::set_machine_dir(dir);
    HANDLE h = CreateFileA("\\\\.\\MPIOControl", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    std::vector<char> buffer(256 * 1024);
    DWORD got = 0;
    if (DeviceIoControl(h, IOCTL_MPIO_DISK_TEXT, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                        &got, nullptr) &&
        got > 0)
        std::cout << "MPIO disks:\n" << std::string(buffer.data(), got);
    CloseHandle(h);
}

// Each LUN of the machine's fabric with the commands it was given, by
// operation code ("28=40 2a=17"), when simsan serves the fabric.
void print_lun_commands(const std::string &dir)
{
    std::string fabric = machine_fabric(dir);
    std::string json, error;
    if (fabric.empty() || !qv::san::command_counts(fabric, &json, &error))
        return;
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (!doc.is_object() || !doc.contains("luns") || !doc["luns"].is_array())
        return;
    std::cout << "LUN commands by operation code:\n";
    for (const auto &lun : doc["luns"]) {
        std::cout << "  " << lun.value("array", "?") << " lun " << lun.value("lun", 0u) << ":";
        if (lun.contains("counts") && lun["counts"].is_object())
            for (const auto &[op, n] : lun["counts"].items())
                std::cout << " " << op << "=" << n.get<uint64_t>();
        std::cout << "\n";
    }
}

// "restart pending" when programs left file operations for the machine's
// next boot (PendingFileRenameOperations).
void print_restart_pending(const std::string &dir)
{
    std::shared_ptr<qv::reg::Registry> r;
    qv::reg::Value v;
    qv::reg::Key key;
    if (qv::reg::Registry::open(dir, r) == qv::reg::Status::ok &&
        r->open_key("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", key) ==
            qv::reg::Status::ok &&
        r->query_value(key, "PendingFileRenameOperations", v) == qv::reg::Status::ok)
        std::cout << "restart pending\n";
}

int run_status(const Invocation &invocation)
{
    if (invocation.args.size() > 1) {
        report_error("status", "takes at most one argument, the machine directory");
        return kExitUsage;
    }
    std::string dir = machine_dir_for(invocation.args.empty() ? std::string() : invocation.args[0]);
    if (!is_machine(dir)) {
        report_error("status", dir + " is not a machine");
        return kExitFailed;
    }
    if (!simhost_pid(dir)) {
        std::cout << "machine " << dir << ": not running\n";
        print_restart_pending(dir);
        return kExitFailed;
    }
    int32_t status = 0;
    std::string text, error;
    if (!control_call(dir, qv::ksock::kStatus, 30, status, text, error)) {
        report_error("status", error);
        return kExitFailed;
    }
    std::cout << text;
    print_restart_pending(dir);
    print_mpio_disks(dir);
    print_lun_commands(dir);
    return status == 0 ? kExitOk : kExitFailed;
}

} // namespace

extern const Command status_command = {
    "status",   "[DIR]", "show whether the machine runs, its device tree and each device's stack",
    run_status, false,
};

} // namespace simctl
