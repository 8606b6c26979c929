// RestartHostAgentService: stop the agent's service, wait for it, start it.
#include "agent_config.h"

#include <chrono>

namespace
{

// Stops the agent's service through the service control manager, waits until it reports stopped,
// then starts it. A step that fails writes a line to `out` and ends the attempt, and Handles
// closes whatever was opened by then, the service before the manager. Only a service that was sent
// the stop control here is started again; one already stopped, or whose pending stop completes
// during the first wait, is left stopped. One clock, begun on entry, measures both waits against
// limitMs.
struct Handles {
    SC_HANDLE manager = nullptr, service = nullptr;
    ~Handles()
    {
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
    }
};

// Writes the error line itself, so a caller only has to return on false.
bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS &status, FILE *out)
{
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                             sizeof status, &needed))
        return true;
    fprintf(out, "QueryServiceStatusEx failed (%d)\n", static_cast<int>(GetLastError()));
    return false;
}

DWORD clamp_wait(DWORD hint)
{
    // A tenth of the service's hint, kept between 1 and 10 seconds: a hint of 0 waits 1000 ms,
    // 30000 waits 3000 and 200000 waits 10000.
    DWORD wait = hint / 10;
    return wait < 1000 ? 1000 : wait > 10000 ? 10000 : wait;
}

} // namespace

void RestartHostAgentService(FILE *out, DWORD limitMs)
{
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
    };
    Handles h;
    h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h.manager) {
        fprintf(out, "OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
        return;
    }
    h.service =
        OpenServiceA(h.manager, AGENT_CONFIG_SERVICE, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
    if (!h.service) {
        fprintf(out, "OpenService failed (%d)\n", static_cast<int>(GetLastError()));
        return;
    }
    SERVICE_STATUS_PROCESS status{};
    if (!query(h.service, status, out))
        return;
    if (status.dwCurrentState == SERVICE_STOPPED) {
        fprintf(out, "Service is already stopped.\n");
        return;
    }
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
        fprintf(out, "Service stop pending...\n");
        Sleep(clamp_wait(status.dwWaitHint));
        if (!query(h.service, status, out))
            return;
        if (status.dwCurrentState == SERVICE_STOPPED) {
            fprintf(out, "Service stopped successfully.\n");
            return;
        }
        // Tested after the sleep and the query, so a stop that completed during the last sleep
        // still counts, and the total can pass the limit by about one sleep.
        if (elapsed() > limitMs) {
            fprintf(out, "Service stop timed out.\n");
            return;
        }
    }
    SERVICE_STATUS plain{};
    // Success means the request was delivered, not that the service has stopped, hence the polling
    // below.
    if (!ControlService(h.service, SERVICE_CONTROL_STOP, &plain)) {
        fprintf(out, "ControlService failed (%d)\n", static_cast<int>(GetLastError()));
        return;
    }
    if (!query(h.service, status, out))
        return;
    while (status.dwCurrentState != SERVICE_STOPPED) {
        // The service's own hint; one that gives none is asked again after
        // a tenth of a second rather than in a busy loop.
        Sleep(status.dwWaitHint ? status.dwWaitHint : 100);
        if (!query(h.service, status, out))
            return;
        if (status.dwCurrentState == SERVICE_STOPPED)
            break;
        if (elapsed() > limitMs) {
            fprintf(out, "Wait timed out\n");
            return;
        }
    }
    fprintf(out, "Service stopped successfully\n");
    // Reached only once the state is SERVICE_STOPPED, as Windows refuses to start a service that
    // is still running. Success here means the start was accepted; the service may still be
    // starting.
    if (!StartServiceA(h.service, 0, nullptr))
        fprintf(out, "StartService failed (%d)\n", static_cast<int>(GetLastError()));
}
