// The driver installation library: the layer between qvinstall's commands
// and the system's device installation (SetupAPI, the configuration
// manager, DIFx, newdev).
//
// Status convention: every operation returns 0 or a negative kind and puts a
// code into its `code` out-parameter: -1 a Windows error (Win32 or SetupAPI),
// -2 a library error (OXAVWI_E_...), -5 a configuration-manager result.
// Single-threaded but for the device handle's reference count.
#pragma once

#include "qvwin/cfgmgr32.h"
#include "qvwin/difxapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/setupapi_devices.h"
#include "qvwin/setupapi_inf.h"
#include "qvwin/wintypes.h"

#include <stddef.h>
#include <stdint.h>

#define OXAVWI_E_WRONG_TYPE 0x0EBAD000u
#define OXAVWI_E_NOT_FOUND 0x0EBAD002u
#define OXAVWI_E_NO_MEMORY 0x0EBAD003u
#define OXAVWI_E_NO_MATCH 0x0EBAD005u
#define OXAVWI_E_BAD_INF_PAIR 0x0EBAD00Fu
#define OXAVWI_E_HELD 0x0EBAD012u
#define OXAVWI_E_READ 0x0EBAD014u
#define OXAVWI_E_BUFFER 0x0EBAD01Cu

#define OXAVWI_WINDOWS (-1)
#define OXAVWI_LIBRARY (-2)
#define OXAVWI_CONFIGRET (-5)

// Log levels.
#define OXAVWI_LOG_ERROR 0
#define OXAVWI_LOG_WARNING 1
#define OXAVWI_LOG_SUCCESS 2
#define OXAVWI_LOG_INFO 3
#define OXAVWI_LOG_DETAIL 4

#ifdef __cplusplus
extern "C" {
#endif

// The mode, read from the environment once: limited unless
// "OxavWinInstallModeNormal" exists ("OxavWinInstallModeLimited" alone is
// limited too). 1 limited, 0 normal.
int OxavWinInstallIsLimitedMode(void);
// Forgets the mode and the verbosity read so far (a new run in one process).
void OxavWinInstallResetMode(void);

typedef void (*OxavWinInstallLogSinkFn)(int level, int errorKind, uint32_t code, const char *text,
                                        void *context);
// The sink every log line goes to; null: lines are dropped.
void OxavWinInstallSetLogSink(OxavWinInstallLogSinkFn sink, void *context);
// Drops lines above level 3 (4 with "OxavWinInstallVerbose" in the
// environment); else formats at most 2047 characters and calls the sink.
void OxavWinInstallLog(int level, int errorKind, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Registered with DIFx in normal mode.
void OxavWinInstallDifxLogCallback(DIFXAPI_LOG event, DWORD error, const char *text, void *context);

// A device: a set holding it alone, its element, its instance id and, during
// a non-disruptive update, its physical device object held open.
typedef struct OxavWinInstallDevice {
    volatile int32_t references;
    HDEVINFO set;
    SP_DEVINFO_DATA data;
    char instanceId[201];
    HANDLE pdo;
} OxavWinInstallDevice;

// Which devices a command works on; every list a double-NUL list or null,
// matched as case-insensitive prefixes.
typedef struct DeviceQuery {
    GUID classGuid; // zero: every class
    const char *enumerators, *excludedEnumerators;
    const char *hardwareIds, *excludedHardwareIds;
    const char *instanceIds, *excludedInstanceIds;
    uint32_t deviceFlags, excludedDeviceFlags; // DN_ masks, 0: not used
    int present;                               // 0 any, 1 present only, 2 phantom only
} DeviceQuery;

// The devices held open during a non-disruptive update.
typedef struct QvNduList {
    OxavWinInstallDevice **devices;
    size_t count, capacity;
} QvNduList;

// 0 to go on with the next device.
typedef int (*OxavWinInstallDeviceCallback)(OxavWinInstallDevice *device, void *context);

int OxavWinInstallCreateDeviceHandle(DEVINST instance, OxavWinInstallDevice **device, uint32_t *code);
void OxavWinInstallAddRef(OxavWinInstallDevice *device);
void OxavWinInstallRelease(OxavWinInstallDevice *device);
int OxavWinInstallEnumerateDevices(const DeviceQuery *query, OxavWinInstallDeviceCallback callback,
                                   void *context, uint32_t *code);
// The first match, with a reference the caller releases.
int OxavWinInstallSelectFirstDevice(const DeviceQuery *query, OxavWinInstallDevice **device, uint32_t *code);
int OxavWinInstallCreateDevice(const GUID *classGuid, const char *hardwareId, const char *name,
                               uint32_t *code);
int OxavWinInstallRemoveDevice(OxavWinInstallDevice *device, int withChildren, int withRelations, int *reboot,
                               uint32_t *code);
int OxavWinInstallRemoveRelations(OxavWinInstallDevice *device, int withChildren, int *reboot,
                                  uint32_t *code);
int OxavWinInstallChangeDeviceState(OxavWinInstallDevice *device, DWORD stateChange, int *reboot,
                                    uint32_t *code);
int OxavWinInstallEnableDevice(OxavWinInstallDevice *device, int *reboot, uint32_t *code);
int OxavWinInstallDisableDevice(OxavWinInstallDevice *device, int *reboot, uint32_t *code);
int OxavWinInstallRestartDevice(OxavWinInstallDevice *device, int *reboot, uint32_t *code);
// A null device: the root of the tree.
int OxavWinInstallReenumerateDevice(OxavWinInstallDevice *device, uint32_t *code);
int OxavWinInstallGetDeviceInstalledDriver(OxavWinInstallDevice *device, SP_DRVINFO_DATA_A *driver,
                                           uint32_t *code);
int OxavWinInstallOpenPdo(OxavWinInstallDevice *device, HANDLE *handle, uint32_t *code);
int OxavWinInstallHoldDevice(OxavWinInstallDevice *device, void *list);
QvNduList *OxavWinInstallPrepareNdu(const char *infPath);
void OxavWinInstallReleaseNdu(QvNduList *list);

// Whether the list holds an entry that is a case-insensitive prefix of
// `value`; of any of the double-NUL `values`.
int OxavWinInstallListMatches(const char *list, const char *value);
int OxavWinInstallListMatchesAny(const char *list, const char *values);

// Package side.

// Setup flags (the DIFx flags where DIFx is used).
#define OXAVWI_SETUP_REPAIR 0x01
#define OXAVWI_SETUP_SILENT 0x02
#define OXAVWI_SETUP_FORCE 0x04
#define OXAVWI_SETUP_ONLY_IF_PRESENT 0x08
#define OXAVWI_SETUP_LEGACY 0x10
#define OXAVWI_SETUP_NDU 0x20

// Service states of OxavWinInstallGetServiceState.
#define OXAVWI_SERVICE_INSTALLED 0
#define OXAVWI_SERVICE_NOT_INSTALLED 1
#define OXAVWI_SERVICE_MARKED 2

// Which INF files a package command works on; lists as in DeviceQuery.
typedef struct DriverPackageQuery {
    const char *directory;   // null: the current folder
    const char *namePattern; // null: "*.inf"
    const char *excludedInf; // full path, or null
    GUID classGuid;          // zero: every class
    const char *providers, *excludedProviders;
    const char *driverVersions, *excludedDriverVersions;
    const char *hardwareIds, *excludedHardwareIds;
    const char *services, *excludedServices;
    int recursive;
} DriverPackageQuery;

// What an INF's [Version] states.
typedef struct InfVersionInfo {
    char signature[257], className[257], classGuid[257], provider[257], catalogFile[257], driverDate[257],
        driverVersion[257];
} InfVersionInfo;

// The matching INF paths as a double-NUL list (freed with free()).
int OxavWinInstallEnumerateDriverPackages(const DriverPackageQuery *query, char **list, uint32_t *code);
int OxavWinInstallGetInfVersionSection(const char *infPath, InfVersionInfo *info, uint32_t *code);
int OxavWinInstallGetInfHardwareId(const char *infPath, char *out, size_t size, uint32_t *code);
int OxavWinInstallGetInfServiceList(const char *infPath, char *list, size_t size, uint32_t *code);
int OxavWinInstallCompareInfFiles(const char *path1, const char *path2, int *equal, uint32_t *code);
int OxavWinInstallFindOemInf(const char *infPath, char *oemName, uint32_t *code);
int OxavWinInstallGetServiceState(const char *service, int *state, uint32_t *code);
int OxavWinInstallSetupDriver(const char *infPath, uint32_t flags, int install, int *reboot, uint32_t *code);
int OxavWinInstallRemoveDriver(const char *infPath, int force, int silent, int ndu, int *reboot,
                               uint32_t *code);
int OxavWinInstallEnforceDriverVersion(const char *infPath, uint32_t *code);
uint32_t OxavWinInstallGetFileVersion(const char *path);
int OxavWinInstallProcessHinfSection(const char *infPath, uint32_t *code);
// Deletes a service (the manager opened with all access, the service for
// deletion).
int OxavWinInstallRemoveService(const char *service, uint32_t *code);

#ifdef __cplusplus
}
#endif
