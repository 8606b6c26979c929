// The product service's switches and registration (see qvsvc_shell.h).
#include "qvsvc_shell.h"

#include "qvsvc_log.h"

#include "mpapi_client.h"
#include "qvwin/windows.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// Handles the service program's command line, creates and deletes the service with its event
// source, and otherwise hands the process to the control dispatcher. QvsvcProgramMain looks for
// the switches in a fixed order and calls the registration functions itself. The version text and
// its flag are globals filled there and read by QvsvcRegisterService, so they must be set before
// registration runs. Registry, service manager and path failures mostly end a step early without
// reaching the exit code, which is 0 on every path.
char QvsvcVersionText[QVSVC_VERSION_CHARS + 1];
bool QvsvcVersionGiven;

namespace
{

// Whether the argument, in upper case, contains the switch.
bool has_switch(const char *argument, const char *name)
{
    // Only the first 511 characters are compared, which leaves room for the terminator. The match
    // is a search, not an equality test: "--register" also matches "-REGISTER", but "-unregister"
    // does not, because "UN" stands between the hyphen and the R.
    char upper[512];
    size_t i = 0;
    for (; argument[i] && i + 1 < sizeof upper; ++i)
        upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(argument[i])));
    upper[i] = '\0';
    return strstr(upper, name) != nullptr;
}

// A string value as UTF-16 with its whole terminator.
LSTATUS set_wide(HKEY key, const char *name, DWORD type, const char *text)
{
    WCHAR wide[1024];
    // Length -1 makes the count include the terminator, so "2.1" gives 4 characters and 8 bytes
    // are stored. Text that does not fit in the 1024 characters makes the call return 0, and
    // nothing is written.
    int chars = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, wide, 1024);
    if (chars <= 0)
        return ERROR_INVALID_PARAMETER;
    WCHAR wideName[64];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wideName, 64) <= 0)
        return ERROR_INVALID_PARAMETER;
    return RegSetValueExW(key, wideName, 0, type, reinterpret_cast<const BYTE *>(wide),
                          static_cast<DWORD>(chars * sizeof(WCHAR)));
}

} // namespace

void QvsvcRegisterEventSource(void)
{
    char path[QVSVC_PATH_CHARS];
    // A path that does not fit is cut and the buffer size returned, so a length of sizeof path or
    // more means the path cannot be used.
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return;
    char *file = strstr(path, "OxaZarSrv.exe");
    if (!file)
        return;
    strcpy(file, "OxavSvcErr.dll");
    HKEY key = nullptr;
    // An existing key is opened rather than refused, so QvsvcServiceMain can repeat this at each
    // start and simply rewrite the two values.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, QVSVC_SOURCE_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    set_wide(key, "EventMessageFile", REG_EXPAND_SZ, path);
    DWORD types = 7;
    RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types), sizeof types);
    RegCloseKey(key);
}

void QvsvcRegisterService(void)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
    if (!manager)
        return;
    char path[QVSVC_PATH_CHARS];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // Quoted: a path with blanks ("C:\Program Files\...") unquoted would
    // start a planted "C:\Program.exe" as the local system.
    char quoted[QVSVC_PATH_CHARS + 2];
    snprintf(quoted, sizeof quoted, "\"%s\"", length > 0 && length < sizeof path ? path : "");
    SC_HANDLE service =
        length == 0 || length >= sizeof path
            ? nullptr
            : CreateServiceA(manager, QVSVC_SERVICE_NAME, QVSVC_SERVICE_NAME, SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
    // The handle is null when the path was unusable or the creation failed, for instance because
    // the name is already registered. The version, the event source and the success message are
    // then all left out.
    if (service) {
        if (QvsvcVersionGiven) {
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, QVSVC_SERVICE_KEY, 0, KEY_WRITE, &key) != ERROR_SUCCESS) {
                printf("Could not create the registry key to register event source.\n");
            } else {
                set_wide(key, "Version", REG_EXPAND_SZ, QvsvcVersionText);
                RegCloseKey(key);
            }
        }
        QvsvcRegisterEventSource();
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_SERVICE, "Service installed successfully");
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

void QvsvcUnregisterService(void)
{
    const char *failed = "Could not remove service. Make sure the service has been stopped.";
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        QvsvcLog(QVSVC_LOG_ERROR, QVSVC_CAT_SERVICE, "%s", failed);
    } else {
        // DELETE is the one right DeleteService needs. The service manager removes the entry only
        // after the last open handle to the service is closed, hence the close below even after a
        // successful delete.
        SC_HANDLE service = OpenServiceA(manager, QVSVC_SERVICE_NAME, DELETE);
        if (service) {
            if (DeleteService(service))
                QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_SERVICE, "Service uninstalled successfully");
            else
                QvsvcLog(QVSVC_LOG_ERROR, QVSVC_CAT_SERVICE, "%s", failed);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    Sleep(1000);
    // Reached on every path, so the event source is removed even if the service manager could not
    // be opened or the service could not be deleted.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, QVSVC_SOURCE_KEY);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, QVSVC_SOURCE_KEY);
}

int QvsvcProgramMain(int argc, char **argv)
{
    // Each switch has its own pass over the arguments, so their order on the command line does not
    // matter: "-REGISTER -VERSION 2.1" still has the version text ready before the service is
    // registered.
    for (int i = 1; i < argc; ++i)
        if (has_switch(argv[i], "-VERSION")) {
            if (i + 1 < argc) {
                snprintf(QvsvcVersionText, sizeof QvsvcVersionText, "%s", argv[i + 1]);
                QvsvcVersionGiven = true;
            }
            break;
        }
    for (int i = 1; i < argc; ++i)
        if (has_switch(argv[i], "-REGISTER")) {
            QvsvcRegisterService();
            break;
        }
    for (int i = 1; i < argc; ++i)
        if (has_switch(argv[i], "-UNREGISTER")) {
            QvsvcUnregisterService();
            break;
        }
    for (int i = 1; i < argc; ++i)
        if (has_switch(argv[i], "-RUNASEXE")) {
            // Runs the start-up configuration once in the foreground, between opening and closing
            // the library, and returns without ever reaching the dispatcher.
            qvmp_StatusMsg_t status;
            MpapiLibraryOpen(&status);
            QvsvcStartupConfig();
            MpapiLibraryClose(&status);
            return 0;
        }
    char name[] = QVSVC_SERVICE_NAME;
    SERVICE_TABLE_ENTRYA table[] = {{name, QvsvcServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped. Started from a console, also after -REGISTER or
    // -UNREGISTER, the call fails at once and the program just ends.
    StartServiceCtrlDispatcherA(table);
    return 0;
}
