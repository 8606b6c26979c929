// OxaZarMig: the host-copy migration service. It publishes its state as text
// in the value "ServiceState" of its service key ("2" while it starts, "4"
// while it serves, "1" once stopped), which the migration tool reads.
#include "hostcopy_service.h"

#include "qv/machine.h"

#include <qvwin/windows.h>
#include <qvwin/winsvc.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

const char kServiceName[] = "OxaZarMig";
const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\OxaZarMig";

SERVICE_STATUS_HANDLE g_status;
hostcopy::PipeServer *g_pipe;
// Guards g_pipe. service_main must clear the pointer under this lock before its pipe is destroyed,
// so that control() cannot still be using it.
std::mutex g_pipeLock;

void publish(const char *state)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    // The size includes the terminating zero, as REG_SZ data should.
    RegSetValueExA(key, "ServiceState", 0, REG_SZ, reinterpret_cast<const BYTE *>(state),
                   static_cast<DWORD>(strlen(state) + 1));
    RegCloseKey(key);
}

void report(DWORD state, DWORD exitCode = NO_ERROR)
{
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
    SetServiceStatus(g_status, &status);
}

// Only ends the serving loop; service_main does the rest of the shutdown once serve() has
// returned.
void control(DWORD code)
{
    if (code != SERVICE_CONTROL_STOP && code != SERVICE_CONTROL_SHUTDOWN)
        return;
    report(SERVICE_STOP_PENDING);
    std::lock_guard<std::mutex> hold(g_pipeLock);
    if (g_pipe)
        g_pipe->stop_serving();
}

// The migrations' progress, beside the migration database, for
// administrators only.
std::string checkpoint_path()
{
    // save_locked() makes only the last directory of this path, so the ones above it must exist
    // already.
    return qv::machine_path("fs/C/Program Files/OXA/Quorvanel/davo/hostcopy/checkpoint");
}

void service_main(DWORD, LPSTR *)
{
    g_status = RegisterServiceCtrlHandlerA(kServiceName, control);
    if (!g_status)
        return;
    publish("2");
    report(SERVICE_START_PENDING);
    hostcopy::Service service(hostcopy::driver_devices(), checkpoint_path());
    if (!service.resume_from_checkpoint())
        fprintf(stderr, "OxaZarMig: parts of the checkpoint did not read\n");
    hostcopy::PipeServer pipe(service);
    if (!pipe.open()) {
        // Restored copies are already running at this point, so they are ended and saved before
        // the failure is reported.
        service.stop();
        publish("1");
        report(SERVICE_STOPPED, ERROR_GEN_FAILURE);
        return;
    }
    {
        // The pointer is set before the running state is reported, because that report is what
        // lets stop requests in.
        std::lock_guard<std::mutex> hold(g_pipeLock);
        g_pipe = &pipe;
    }
    publish("4");
    report(SERVICE_RUNNING);
    pipe.serve();
    {
        std::lock_guard<std::mutex> hold(g_pipeLock);
        g_pipe = nullptr;
    }
    // Comes before the state "1", so whoever reads that value finds the copies ended and the final
    // save already tried.
    service.stop();
    publish("1");
    report(SERVICE_STOPPED);
}

} // namespace

int main()
{
    static char name[sizeof kServiceName];
    // The service table takes a pointer to writable characters, hence the copy of the constant.
    memcpy(name, kServiceName, sizeof kServiceName);
    const SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
    // Blocks until the service has stopped, and fails when the program was not started by the
    // service manager.
    if (!StartServiceCtrlDispatcherA(table)) {
        fprintf(stderr, "OxaZarMig runs as a service only (%lu)\n",
                static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    return 0;
}
