/*
 * Answers volume queries as a system with no volumes. Enumeration ends at once, no drive has a
 * root directory, and volume information reports a missing path. Text buffers of nonzero size are
 * emptied before the failure, so a caller that ignores the result still reads a terminated string.
 */
#include "qvwin/volumes.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/winerror.h"

HANDLE FindFirstVolumeA(LPSTR name, DWORD size)
{
    if (name && size)
        name[0] = '\0';
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
}

BOOL FindNextVolumeA(HANDLE, LPSTR name, DWORD size)
{
    if (name && size)
        name[0] = '\0';
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

BOOL FindVolumeClose(HANDLE find)
{
    // FindFirstVolumeA returns only the invalid handle, so closing its result fails here.
    if (find == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

UINT GetDriveTypeA(LPCSTR)
{
    return DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR, LPSTR volumeName, DWORD volumeNameSize, LPDWORD, LPDWORD, LPDWORD,
                           LPSTR fileSystemName, DWORD fileSystemNameSize)
{
    if (volumeName && volumeNameSize)
        volumeName[0] = '\0';
    if (fileSystemName && fileSystemNameSize)
        fileSystemName[0] = '\0';
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
}
