/*
 * Answers whether the current process runs under WOW64; only the QV_CURRENT_PROCESS value that
 * GetCurrentProcess returns is accepted as the handle.
 */
#include "qvwin/wow64apiset.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/qvsim.h"
#include "qvwin/winerror.h"

HANDLE GetCurrentProcess(void)
{
    return QV_CURRENT_PROCESS;
}

BOOL IsWow64Process(HANDLE process, PBOOL wow64)
{
    if (!wow64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != QV_CURRENT_PROCESS) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *wow64 = QvIsWow64Process();
    return TRUE;
}
