// simctl service list|status|start|stop|control [DIR] [NAME] [CODE]: the
// machine's Win32 services through its service control manager.
#include "command.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winsvc.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace simctl
{
namespace
{

// Lists, queries and controls a machine's services by way of the Win32 service API. run_service
// checks the argument count for the operation, selects the machine and opens the manager. Listing
// takes its names from the registry through service_names and asks the manager for each state; the
// other operations open one service, act on it, wait where a start or stop needs time, and print
// the final status. Failures of the API calls on the manager or a named service go through
// error_text.
constexpr const char *kUsage = "list [DIR] | status|start|stop NAME [DIR] | control NAME CODE [DIR]";

// The array is indexed by the Win32 state values, which run from 1 (stopped) to 7 (paused); 0 and
// anything from 8 up read as "unknown".
const char *state_name(DWORD state)
{
    static const char *const kNames[] = {"unknown", "stopped",          "start pending", "stop pending",
                                         "running", "continue pending", "pause pending", "paused"};
    return state < 8 ? kNames[state] : "unknown";
}

// Owns one manager or service handle and closes it on every return path. It accepts a null handle,
// so callers test h after construction. Copying is disabled because two owners would close the
// same handle twice.
struct ScHandle {
    SC_HANDLE h;
    explicit ScHandle(SC_HANDLE handle) : h(handle) {}
    ~ScHandle()
    {
        if (h)
            CloseServiceHandle(h);
    }
    ScHandle(const ScHandle &) = delete;
    ScHandle &operator=(const ScHandle &) = delete;
};

// Codes without a wording of their own are shown by number, so no failure is hidden.
std::string error_text(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
        return "access denied (changes and controls are for administrators)";
    case ERROR_SERVICE_DOES_NOT_EXIST:
        return "no such service";
    case ERROR_SERVICE_ALREADY_RUNNING:
        return "the service is already running";
    case ERROR_SERVICE_NOT_ACTIVE:
        return "the service is not running";
    case ERROR_INVALID_SERVICE_CONTROL:
        return "the service does not accept that control";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
        return "the service cannot accept controls now";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "the service did not connect to the service control manager";
    case ERROR_SERVICE_DISABLED:
        return "the service is disabled";
    case RPC_S_SERVER_UNAVAILABLE:
        return "the machine is not running";
    default:
        return "error " + std::to_string(error);
    }
}

void print_status(const std::string &name, const SERVICE_STATUS &s)
{
    // std::hex stays in force on the stream, so std::dec must follow the mask or the exit code
    // would print in hexadecimal too.
    std::cout << name << ": " << state_name(s.dwCurrentState) << " (accepts 0x" << std::hex
              << s.dwControlsAccepted << std::dec << ", exit code " << s.dwWin32ExitCode << ")\n";
}

// The Win32 services of the machine's registry, as the manager would list them.
std::vector<std::string> service_names(const std::string &dir)
{
    namespace reg = qv::reg;
    std::vector<std::string> names;
    std::shared_ptr<reg::Registry> r;
    // A registry that cannot be opened gives an empty list, so the caller prints no services and
    // reports no error.
    if (reg::Registry::open(dir, r) != reg::Status::ok)
        return names;
    const std::string base = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";
    reg::Key services;
    reg::SubkeyEntry sub;
    if (r->open_key(base, services) != reg::Status::ok)
        return names;
    for (uint32_t i = 0; r->enum_key(services, i, sub) == reg::Status::ok; ++i) {
        uint32_t type = 0;
        // Keeps a subkey when its Type has either Win32 process bit. A Type of 0x110 contains 0x10
        // and is kept; a kernel driver's 0x1 is left out, as is a subkey whose Type cannot be
        // read.
        if (r->get_dword(base + "\\" + sub.name, "Type", type) == reg::Status::ok &&
            (type & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)))
            names.push_back(sub.name);
    }
    return names;
}

int run_service(const Invocation &invocation)
{
    const auto &args = invocation.args;
    auto usage = [] {
        report_error("service", std::string("usage: simctl service ") + kUsage);
        return kExitUsage;
    };
    if (args.empty())
        return usage();
    const std::string &op = args[0];
    // The number of required words, counting the operation itself, and so also the index of the
    // optional directory. For "control NAME CODE DIR" it is 3, and args[3] is the directory.
    size_t named = op == "list" ? 1 : op == "control" ? 3 : 2;
    if ((op != "list" && op != "status" && op != "start" && op != "stop" && op != "control") ||
        args.size() < named || args.size() > named + 1)
        return usage();
    std::string dir = machine_dir_for(args.size() > named ? args[named] : std::string());
    qv::set_machine_dir(dir);
    ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.h) {
        report_error("service", error_text(GetLastError()));
        return kExitFailed;
    }
    if (op == "list") {
        // A service that cannot be opened or queried is left out, and the listing still succeeds.
        for (const std::string &name : service_names(dir)) {
            ScHandle service(OpenServiceA(manager.h, name.c_str(), SERVICE_QUERY_STATUS));
            SERVICE_STATUS s{};
            if (service.h && QueryServiceStatus(service.h, &s))
                print_status(name, s);
        }
        return kExitOk;
    }
    const std::string &name = args[1];
    ScHandle service(OpenServiceA(manager.h, name.c_str(), SERVICE_ALL_ACCESS));
    SERVICE_STATUS s{};
    bool ok = service.h != nullptr;
    if (ok && op == "start") {
        ok = StartServiceA(service.h, 0, nullptr);
    } else if (ok && op != "status") {
        DWORD code = SERVICE_CONTROL_STOP;
        if (op == "control") {
            char *end = nullptr;
            // Base 0 accepts decimal, 0x and leading-zero octal forms: "128" and "0x80" both give
            // 128. Characters left over after the number lead to the usage message.
            code = static_cast<DWORD>(std::strtoul(args[2].c_str(), &end, 0));
            if (!end || *end)
                return usage();
        }
        ok = ControlService(service.h, code, &s);
    }
    if (!ok) {
        report_error("service", name + ": " + error_text(GetLastError()));
        return kExitFailed;
    }
    // A stop is done once the service has stopped (bounded by the manager's
    // own wait for it).
    if (op == "stop" || op == "start") {
        // Polls up to 600 times with 50 ms pauses, about 30 seconds. A start settles on any state
        // but start pending, so a service that stops right away also ends the wait. A failed query
        // ends it too and is reported by the query below.
        for (int i = 0; i < 600 && QueryServiceStatus(service.h, &s); ++i) {
            bool settled = op == "stop" ? s.dwCurrentState == SERVICE_STOPPED
                                        : s.dwCurrentState != SERVICE_START_PENDING;
            if (settled)
                break;
            Sleep(50);
        }
    }
    // Queried again so the line shows the current state, which may still be a pending one if the
    // wait ran out.
    if (!QueryServiceStatus(service.h, &s)) {
        report_error("service", name + ": " + error_text(GetLastError()));
        return kExitFailed;
    }
    print_status(name, s);
    return kExitOk;
}

} // namespace

extern const Command service_command = {
    "service",   kUsage, "list, query, start, stop and control the machine's Win32 services",
    run_service, false,
};

} // namespace simctl
