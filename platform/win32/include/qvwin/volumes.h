// The volumes of the machine, as the volume management calls list them.
// A machine carries no file-system volumes: the walk is empty.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// INVALID_HANDLE_VALUE with ERROR_NO_MORE_FILES when the machine has no
// volume.
HANDLE FindFirstVolumeA(LPSTR name, DWORD size);
// FALSE with ERROR_NO_MORE_FILES after the last volume.
BOOL FindNextVolumeA(HANDLE find, LPSTR name, DWORD size);
BOOL FindVolumeClose(HANDLE find);
// DRIVE_NO_ROOT_DIR for a root that names no volume.
UINT GetDriveTypeA(LPCSTR root);
// FALSE with ERROR_PATH_NOT_FOUND for a root that names no volume.
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize);

#ifdef __cplusplus
}
#endif
