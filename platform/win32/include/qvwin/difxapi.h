// Driver packages installed as one: preinstalled into the store, installed
// on the present devices they match, uninstalled with what they brought.
#pragma once

#include "qvwin/wintypes.h"

#define DRIVER_PACKAGE_REPAIR 0x00000001
#define DRIVER_PACKAGE_SILENT 0x00000002
#define DRIVER_PACKAGE_FORCE 0x00000004
#define DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT 0x00000008
#define DRIVER_PACKAGE_LEGACY_MODE 0x00000010
#define DRIVER_PACKAGE_DELETE_FILES 0x00000020

typedef enum { DIFXAPI_SUCCESS, DIFXAPI_INFO, DIFXAPI_WARNING, DIFXAPI_ERROR } DIFXAPI_LOG;
typedef void (*DIFXAPILOGCALLBACK_A)(DIFXAPI_LOG event, DWORD error, PCSTR text, PVOID context);

#ifdef __cplusplus
extern "C" {
#endif

// Each step of the functions below is told to the callback (null: none).
void SetDifxLogCallbackA(DIFXAPILOGCALLBACK_A callback, PVOID context);
// The package into the store (SetupCopyOEMInf). With
// DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT and no matching device present:
// ERROR_NO_MORE_ITEMS, nothing stored. Returns a Windows error, 0 for success.
DWORD DriverPackagePreinstallA(PCSTR infPath, DWORD flags);
// Preinstalls, then installs the package on every present device one of its
// models lines names; ERROR_NO_MORE_ITEMS when none is present (the package
// stays in the store). *reboot when a device needs the restart.
DWORD DriverPackageInstallA(PCSTR infPath, DWORD flags, PVOID installerInfo, PBOOL reboot);
// Takes the package out: the files it copied, the services it added, the
// critical device database entries of its ids and its store copy.
// ERROR_DRIVER_PACKAGE_NOT_IN_STORE for a package the store does not hold;
// devices still using it: ERROR_INF_IN_USE_BY_DEVICES unless
// DRIVER_PACKAGE_FORCE, which removes them first.
DWORD DriverPackageUninstallA(PCSTR infPath, DWORD flags, PVOID installerInfo, PBOOL reboot);
// The path of the package's INF in the store; *count characters with the
// terminator (ERROR_INSUFFICIENT_BUFFER when `path` is shorter).
DWORD DriverPackageGetPathA(PCSTR infPath, PSTR path, PDWORD count);

#ifdef __cplusplus
}
#endif

#define SetDifxLogCallback SetDifxLogCallbackA
#define DriverPackagePreinstall DriverPackagePreinstallA
#define DriverPackageInstall DriverPackageInstallA
#define DriverPackageUninstall DriverPackageUninstallA
#define DriverPackageGetPath DriverPackageGetPathA
