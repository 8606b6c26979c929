#include "machine_boot.h"

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "qv/machine.h"
#include "qv/registry.h"

#include <chrono>
#include <sstream>
#include <unistd.h>

namespace simhost
{
namespace
{

namespace reg = qv::reg;

std::chrono::steady_clock::time_point g_bootTime;

// The version a machine reports: what its registry says, Windows Server 2019
// (10.0.17763, server) where it says nothing.
void set_version(reg::Registry &r)
{
    const std::string key = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    uint32_t major = 10, minor = 0;
    std::string build = "17763", type = "Server";
    r.get_dword(key, "CurrentMajorVersionNumber", major);
    r.get_dword(key, "CurrentMinorVersionNumber", minor);
    r.get_string(key, "CurrentBuildNumber", build);
    r.get_string(key, "InstallationType", type);
    ULONG buildNumber = static_cast<ULONG>(std::strtoul(build.c_str(), nullptr, 10));
    UCHAR product = type == "Client" ? VER_NT_WORKSTATION : VER_NT_SERVER;
    QvkSetWindowsVersion(major, minor, buildNumber ? buildNumber : 17763, product);
}

std::string hex(NTSTATUS s)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(s));
    return buf;
}

// Waits for another process's registry lock go to the debug log, where the
// boot's other delays are told.
void report_registry_wait(std::string_view line)
{
    DbgPrint("registry: %.*s\n", static_cast<int>(line.size()), line.data());
}

} // namespace

bool boot_kernel(const std::string &driverDirectory, std::string &error)
{
    reg::set_wait_reporter(&report_registry_wait);
    std::shared_ptr<reg::Registry> r;
    reg::Status rs = reg::Registry::local(r);
    if (rs != reg::Status::ok) {
        error = std::string("cannot open the machine's registry: ") + reg::status_name(rs);
        return false;
    }
    r->discard_volatile_keys();
    set_version(*r);
    NTSTATUS s = QvkIoInitialize(driverDirectory.c_str());
    if (!NT_SUCCESS(s)) {
        error = "the I/O manager did not initialise: " + hex(s);
        return false;
    }
    // Drivers that fail are in the debug and event logs; the machine boots on.
    QvkLoadDrivers(SERVICE_BOOT_START);
    s = QvkPnpEnumerateRoot();
    if (!NT_SUCCESS(s))
        DbgPrint("simhost: root enumeration failed with 0x%08X\n", s);
    QvkLoadDrivers(SERVICE_SYSTEM_START);
    QvkLoadDrivers(SERVICE_AUTO_START);
    if (QvkPnpWaitIdle(60000) == STATUS_TIMEOUT)
        DbgPrint("simhost: Plug and Play did not settle within 60 s of the boot\n");
    g_bootTime = std::chrono::steady_clock::now();
    return true;
}

std::string status_text(size_t processes)
{
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_bootTime);
    std::ostringstream out;
    out << "machine " << qv::machine_dir() << ": running (simhost pid " << getpid() << ", up " << up.count()
        << " s, " << processes << " user process" << (processes == 1 ? "" : "es") << ")\n";
    out << "device tree:\n" << QvkPnpDeviceTreeText();
    return out.str();
}

bool shutdown_kernel(std::string &report)
{
    std::string details;
    NTSTATUS s = QvkIoShutdown(&details);
    report = details;
    if (!report.empty() && report.back() != '\n')
        report += '\n';
    bool clean = NT_SUCCESS(s);
    report += clean ? "shutdown clean: no pool left\n" : "shutdown not clean\n";
    return clean;
}

} // namespace simhost
