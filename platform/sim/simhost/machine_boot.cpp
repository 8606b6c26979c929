/*
 * Brings the simulated kernel up, describes it while it runs and takes it down. Booting opens the
 * machine's registry, settles what must be in place before drivers exist (volatile keys, pending
 * renames, reported version), then starts the I/O manager, tracing and the drivers by start type.
 * Only a registry that won't open or an I/O manager that won't initialise fails the boot; later
 * trouble is logged. The status text measures uptime from a time stored at the end of the boot, so
 * it has meaning only after a successful one.
 */
#include "machine_boot.h"
#include "pending_renames.h"

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "nt/qvk_trace.h"
#include "qv/machine.h"
#include "qv/registry.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace simhost
{
namespace
{

namespace reg = qv::reg;

// Set as the last step of a successful boot, so uptime leaves out the time the boot itself took.
std::chrono::steady_clock::time_point g_bootTime;

// The version a machine reports: what its registry says, Windows Server 2019
// (10.0.17763, server) where it says nothing.
void set_version(reg::Registry &r)
{
    const std::string key = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // These defaults stand for values the registry doesn't supply, each independently of the
    // others.
    uint32_t major = 10, minor = 0;
    std::string build = "17763", type = "Server";
    r.get_dword(key, "CurrentMajorVersionNumber", major);
    r.get_dword(key, "CurrentMinorVersionNumber", minor);
    r.get_string(key, "CurrentBuildNumber", build);
    r.get_string(key, "InstallationType", type);
    // The build is stored as text; strtoul gives 0 when it doesn't begin with a number, and 0
    // falls back to 17763 below.
    ULONG buildNumber = static_cast<ULONG>(std::strtoul(build.c_str(), nullptr, 10));
    // Only the exact text "Client" makes a workstation; other values count as a server.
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
    // A string_view need not end in a null, so the precision bounds what is printed.
    DbgPrint("registry: %.*s\n", static_cast<int>(line.size()), line.data());
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in either case.
bool parse_guid(const std::string &text, GUID &g)
{
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    // %n isn't counted among the 11 conversions and is reached only if the closing brace matched.
    // Otherwise `used` stays 0 and the size comparison rejects the text, as it does when
    // characters follow the brace.
    int used = 0;
    if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
        static_cast<size_t>(used) != text.size())
        return false;
    // `g` is written only once the whole text has been accepted.
    g.Data1 = static_cast<ULONG>(d1);
    g.Data2 = static_cast<USHORT>(d2);
    g.Data3 = static_cast<USHORT>(d3);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<UCHAR>(b[i]);
    return true;
}

// The host path of a drive path ("C:\Logs\b.etl"), or empty.
std::string host_path_of(const std::string &drivePath)
{
    if (drivePath.size() < 3 || !std::isalpha(static_cast<unsigned char>(drivePath[0])) ||
        drivePath[1] != ':' || (drivePath[2] != '\\' && drivePath[2] != '/'))
        return {};
    // Keeps the separator after the colon, so "c:\Logs\b.etl" becomes <machine>/fs/C/Logs/b.etl.
    std::string rest = drivePath.substr(2);
    for (char &c : rest)
        if (c == '\\')
            c = '/';
    return qv::machine_dir() + "/fs/" +
           static_cast<char>(std::toupper(static_cast<unsigned char>(drivePath[0]))) + rest;
}

// The boot-time trace session, before any driver loads: "GlobalLogger"
// writes FileName and enables each provider named by a subkey as the
// logging tool enables them (flags 1, level 5). A missing folder or a
// malformed setting leaves it out; the machine boots on.
void start_global_logger(reg::Registry &r)
{
    const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\WMI\\GlobalLogger";
    uint32_t start = 0;
    std::string file;
    // Both values are required: Start must be exactly 1 and FileName must be readable, or no
    // session is started.
    if (r.get_dword(key, "Start", start) != reg::Status::ok || start != 1 ||
        r.get_string(key, "FileName", file) != reg::Status::ok)
        return;
    uint64_t handle = 0;
    ULONG st = QvkTraceStartSession("GlobalLogger", file.c_str(), host_path_of(file).c_str(), &handle);
    if (st != 0) {
        DbgPrint("simhost: the GlobalLogger session did not start (%lu)\n", static_cast<unsigned long>(st));
        return;
    }
    reg::Key k;
    if (r.open_key(key, k) != reg::Status::ok)
        return;
    reg::SubkeyEntry sub;
    // The index counts subkeys, not providers, so a name that isn't a GUID is skipped without
    // ending the loop; the first status other than ok ends it.
    for (uint32_t i = 0; r.enum_key(k, i, sub) == reg::Status::ok; ++i) {
        GUID control;
        if (parse_guid(sub.name, control))
            QvkTraceEnableProvider(handle, &control, 1, 5, TRUE);
    }
}

} // namespace

bool boot_kernel(const std::string &driverDirectory, std::string &error)
{
    // Installed before the registry is opened, so the reporter is already there for that first
    // access.
    reg::set_wait_reporter(&report_registry_wait);
    std::shared_ptr<reg::Registry> r;
    reg::Status rs = reg::Registry::local(r);
    if (rs != reg::Status::ok) {
        error = std::string("cannot open the machine's registry: ") + reg::status_name(rs);
        return false;
    }
    // Comes before the reads and driver loads below, so they don't see volatile keys left from an
    // earlier run.
    r->discard_volatile_keys();
    apply_pending_renames(*r);
    set_version(*r);
    NTSTATUS s = QvkIoInitialize(driverDirectory.c_str());
    if (!NT_SUCCESS(s)) {
        error = "the I/O manager did not initialise: " + hex(s);
        return false;
    }
    // Needs the I/O manager up and must precede the first driver load, or the session would miss
    // what boot drivers trace as they start.
    start_global_logger(*r);
    // Drivers that fail are in the debug and event logs; the machine boots on.
    QvkLoadDrivers(SERVICE_BOOT_START);
    s = QvkPnpEnumerateRoot();
    if (!NT_SUCCESS(s))
        DbgPrint("simhost: root enumeration failed with 0x%08X\n", s);
    QvkLoadDrivers(SERVICE_SYSTEM_START);
    QvkLoadDrivers(SERVICE_AUTO_START);
    // Waits at most 60000 ms for device work set off by the loads above; a timeout is logged and
    // the boot still succeeds.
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
    // Runs whether or not the I/O shutdown succeeded, and after it, so trace sessions stay open
    // while that shutdown is under way.
    QvkTraceStopAll();
    // Replaces what the caller had in `report`; the newline added below keeps the verdict on a
    // line of its own.
    report = details;
    if (!report.empty() && report.back() != '\n')
        report += '\n';
    bool clean = NT_SUCCESS(s);
    report += clean ? "shutdown clean: no pool left\n" : "shutdown not clean\n";
    return clean;
}

} // namespace simhost
