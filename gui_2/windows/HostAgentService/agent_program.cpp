// OxavhostAgent's switches and registration (see agent_service.h).
#include "agent_service.h"

#include "agent_binding.h"

#include "qvwin/windows.h"
#include "qvwin/winsvc.h"

#include <stdio.h>
#include <strings.h>

// Registers the agent with the service control manager, removes it, or runs it, as the first
// argument chooses. Registering stores the path of the running executable, so the file has to stay
// where it was at that moment. A start without a known switch is taken as one made by the service
// control manager, which is handed AgentServiceMain to call.
void AgentRegisterService(void)
{
    char path[AGENT_PATH_CHARS];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A length equal to the buffer size means the path was cut short; it is refused, since the
    // service would be registered with a wrong path.
    if (length == 0 || length >= sizeof path) {
        printf("Cannot install service (%d)\n", static_cast<int>(GetLastError()));
        return;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
        return;
    }
    // Quoted: a path with blanks unquoted would run a planted
    // "C:\Program.exe" as the local system.
    char quoted[AGENT_PATH_CHARS + 2];
    // The path has at most AGENT_PATH_CHARS - 1 characters, so two quotes and the terminator just
    // fit.
    snprintf(quoted, sizeof quoted, "\"%s\"", path);
    SC_HANDLE service = CreateServiceA(manager, AGENT_SERVICE_NAME, AGENT_DISPLAY_NAME, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       quoted, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) {
        printf("CreateService failed (%d)\n", static_cast<int>(GetLastError()));
    } else {
        printf("Service installed successfully\n");
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

void AgentUnregisterService(void)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager) {
        SC_HANDLE service = OpenServiceA(manager, AGENT_SERVICE_NAME, DELETE);
        if (service) {
            // This only marks the service for deletion; Windows removes it once it has stopped and
            // its open handles are closed.
            DeleteService(service);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    Sleep(1000);
}

int AgentProgramMain(int argc, char **argv)
{
    const char *word = argc > 1 ? argv[1] : "";
    if (strcasecmp(word, "-REGISTER") == 0) {
        AgentRegisterService();
    } else if (strcasecmp(word, "-UNREGISTER") == 0) {
        AgentUnregisterService();
    } else if (strcasecmp(word, "-RUNASEXE") == 0) {
        RunAsConsole();
    } else {
        // The table takes a writable string, hence the local copy, and the null pair ends it. Once
        // connected, the dispatcher returns only after the service has stopped, so both locals
        // last long enough.
        char name[] = AGENT_SERVICE_NAME;
        SERVICE_TABLE_ENTRYA table[] = {{name, AgentServiceMain}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherA(table);
    }
    return 0;
}
