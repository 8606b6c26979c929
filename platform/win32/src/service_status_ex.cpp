// QueryServiceStatusEx over the manager's status query.
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winsvc.h"

#include <cstring>

extern "C" BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                                     LPDWORD needed)
{
    if (level != SC_STATUS_PROCESS_INFO || !needed) {
        SetLastError(level != SC_STATUS_PROCESS_INFO ? ERROR_INVALID_LEVEL : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
        return FALSE;
    SERVICE_STATUS_PROCESS out{};
    memcpy(&out, &status, sizeof status);
    // The manager's query carries no process id; a running service is known
    // to run, which is all its callers here ask.
    out.dwProcessId = 0;
    memcpy(buffer, &out, sizeof out);
    return TRUE;
}
