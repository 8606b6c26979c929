// The service of the installer's service test: runs until it is stopped.
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winsvc.h"

namespace
{

char name[] = "QvMsiTestSvc";
SERVICE_STATUS_HANDLE handle = nullptr;
HANDLE stop = nullptr;

void report(DWORD state)
{
    SERVICE_STATUS status{};
    status.dwServiceType = 0x10; // SERVICE_WIN32_OWN_PROCESS
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(handle, &status);
}

void control(DWORD code)
{
    if (code == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING);
        SetEvent(stop);
    }
}

void service_main(DWORD, LPSTR *)
{
    handle = RegisterServiceCtrlHandlerA(name, control);
    report(SERVICE_RUNNING);
    WaitForSingleObject(stop, INFINITE);
    report(SERVICE_STOPPED);
}

} // namespace

int main()
{
    stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
