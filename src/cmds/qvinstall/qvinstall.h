// qvinstall, the driver installation utility: its option table and values,
// the message writer, the supported-device lists and the command handlers.
// One process runs one command on one thread; the option values, the log
// and the indentation are process-wide and set before the command runs.
#pragma once

#include "cli_parse.h"
#include "oxavwininstall.h"

#include "qvwin/winreg.h"

#include <stddef.h>
#include <stdint.h>

// Exit codes (the contract with the installer's custom actions).
#define QVI_SUCCESS 0
#define QVI_REBOOT 1
#define QVI_FAILURE 2
#define QVI_BAD_PARAMETER 3
#define QVI_BUFFER_TOO_SMALL 4
#define QVI_NOT_IMPLEMENTED 5
#define QVI_NO_COMMAND 6
#define QVI_MISSING_OPTION 7
#define QVI_ALREADY_EXIST 8
#define QVI_NO_ENTRIES 9

// Message kinds of QvInstallPrint (bits 0-23); bits 24-31 an explicit colour.
#define QVI_ERROR 0
#define QVI_WARNING 1
#define QVI_INFO 2
#define QVI_VERBOSE 3
#define QVI_COLOUR(colour) ((uint32_t)(colour) << 24)

// Indexes of the option table's records.
enum QvInstallRecord {
    QVO_INF,
    QVO_NOINF,
    QVO_PROVIDER,
    QVO_NOPROVIDER,
    QVO_DRIVERVER,
    QVO_NODRIVERVER,
    QVO_HARDWAREID,
    QVO_NOHARDWAREID,
    QVO_ENUMERATOR,
    QVO_NOENUMERATOR,
    QVO_DEVINSTID,
    QVO_NODEVINSTID,
    QVO_SERVICE,
    QVO_NOSERVICE,
    QVO_DEVFLAG,
    QVO_NODEVFLAG,
    QVO_ROOTDEVICE,
    QVO_DEVSTATE,
    QVO_LOGFILE,
    QVO_LIMITED,
    QVO_FORCE,
    QVO_TIMEOUT,
    QVO_VERBOSE,
    QVO_CLASSGUID,
    QVO_SDL,
    QVO_CLEAN,
    QVO_DRYRUN,
    QVO_SILENT,
    QVO_INTERACTIVE,
    QVO_NDU,
    QVO_FIRST_COMMAND, // command id 0 at this index
    QVO_HELP = QVO_FIRST_COMMAND + 18,
    QVO_RECORDS, // 49
};

// Command ids.
enum QvInstallCommand {
    QVC_PREINSTALL,
    QVC_INSTALL,
    QVC_UNINSTALL,
    QVC_REINSTALL,
    QVC_REMOVE,
    QVC_RESTART,
    QVC_ENABLE,
    QVC_DISABLE,
    QVC_RESCAN,
    QVC_DELETESERVICE,
    QVC_DRIVERINFO,
    QVC_DEVICEINFO,
    QVC_REGISTERSDL,
    QVC_UNREGISTERSDL,
    QVC_UPDATESDL,
    QVC_DISPLAYSDL,
    QVC_WAITNOPENDINGINSTALL,
    QVC_PREPAREOXSBUSREMOVAL,
    QVC_HELP,
};

// The option table with its terminating record; the parser writes it.
extern CliKeyword QvInstallOptionTable[QVO_RECORDS + 1];
// The value holders: a string option's text (null when absent) and the
// timeout.
extern char *qvOptionText[QVO_RECORDS];
extern int32_t qvOptionTimeout;
// The general usage text.
extern const char QvInstallGeneralUsage[];

// Whether the record is marked present; its text (null when absent).
int QvInstallOption(int record);
const char *QvInstallOptionValue(int record);
// Clears every present flag and value (a fresh parse; the tests run many).
void QvInstallResetOptions(void);

// The writer (QvInstallPrint): formats, prefixes the indentation, writes
// to the console (verbose lines only with -verbose; colours on a console)
// and to the log (-logfile).
void QvInstallPrint(uint32_t kind, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The indentation prefix (2048 characters at most) and its two-space steps.
extern char QvInstallIndent[2048];
void QvInstallIndentIn(void);
void QvInstallIndentOut(void);
// "%hd-%02hd-%02hd %02hd:%02hd:%02hd.%03d" of the local time.
void QvInstallTimestamp(char *out, size_t size);
// The name text of an exit code.
const char *QvInstallResultName(int code);
// The library's sink while a command runs.
void QvInstallLibLogSink(int level, int errorKind, uint32_t code, const char *text, void *context);
// Ends the log of the process (the tests open a new one per run).
void QvInstallCloseLog(void);

// Supported-device lists.
extern const char BuiltinClassicSdl[];
extern const size_t BuiltinClassicSdlSize; // 562
extern const char BuiltinMpdevSdl[];
extern const size_t BuiltinMpdevSdlSize; // 709
#define QVI_CLASSIC_SDL_KEY "SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel"
#define QVI_CLASSIC_SDL_VALUE "SupportedDeviceList"
#define QVI_MPDEV_SDL_KEY "SYSTEM\\CurrentControlSet\\Control\\MPDEV"
#define QVI_MPDEV_SDL_VALUE "MPIOSupportedDeviceList"
#define QVI_SDL_BYTES 8192

typedef enum QvInstallSdlSelection { ClassicSdl = 1, MpdevSdl = 2 } QvInstallSdlSelection;

LONG QvInstallMultiSzAppend(HKEY key, const char *valueName, const char *entries, size_t size);
LONG QvInstallMultiSzRemove(const char *keyPath, const char *valueName, const char *entries);
// The value into `buffer` (QVI_SDL_BYTES); *size its bytes.
LONG QvInstallMultiSzRead(const char *keyPath, const char *valueName, char *buffer, DWORD *size);
// registersdl (doRegister 1) and unregistersdl (0); displaysdl; updatesdl.
int QvInstallRegisterSdl(int doRegister);
int QvInstallDisplaySdl(void);
int QvInstallUpdateSdl(void);
// A named-module command without buffer to the base driver's module "oxav":
// 0, the wrapper's -1 or -2, or -3 with the driver's status in *code.
int QvInstallBaseCommand(uint32_t command, uint32_t *code);
// To the debugger when "WinCoreDbgPrint" is in the environment.
void QvInstallDebugPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Option values into queries (each 0 or an exit code).
typedef struct QvInstallPackageQueryBuffers {
    char directory[261], pattern[261], excludedInf[261];
    char providers[1024], excludedProviders[1024], versions[1024], excludedVersions[1024];
    char services[1024], excludedServices[1024];
    char hardwareIds[8192], excludedHardwareIds[8192];
} QvInstallPackageQueryBuffers;
typedef struct QvInstallDeviceQueryBuffers {
    char hardwareIds[8192], excludedHardwareIds[8192];
    char enumerators[1024], excludedEnumerators[1024], instanceIds[1024], excludedInstanceIds[1024];
} QvInstallDeviceQueryBuffers;
int QvInstallBuildPackageQuery(DriverPackageQuery *query, QvInstallPackageQueryBuffers *buffers);
int QvInstallBuildDeviceQuery(DeviceQuery *query, QvInstallDeviceQueryBuffers *buffers);
int QvInstallGetOptionList(int record, char *buffer, size_t size);
int QvInstallGetServiceList(int exclude, int noInfFallback, char *buffer, size_t size);
int QvInstallGetHardwareIdList(int exclude, int noInfFallback, char *buffer, size_t size);
int QvInstallGetClassGuid(GUID *guid);
int QvInstallGetDevFlags(int record, uint32_t *flags);

// The device flag table (DN_ bits) and the problem table (CM_PROB_ codes):
// 0 and the name and description, or -1 for a value outside the table.
int QvInstallLookupDeviceFlag(uint32_t value, const char **name, const char **description);
int QvInstallLookupDeviceProblem(uint32_t value, const char **name, const char **description);

// The front end.
int QvInstallMain(int argc, char **argv);
int QvInstallDispatch(void);
// Whether the process runs elevated (a failed token query: no).
int QvInstallIsElevated(void);

// The command handlers (each returns the exit code).
int QvInstallPreinstall(void);
int QvInstallInstall(void);
int QvInstallUninstall(void);
int QvInstallDeleteService(void);
int QvInstallDriverInfo(void);
int QvInstallDeviceCommand(int command);
int QvInstallDeviceInfo(void);
int QvInstallWaitNoPendingInstall(void);
int QvInstallPrepareOxsBusRemoval(void);
// The deviceinfo report of one device; context: QvInstallShowContext.
typedef struct QvInstallShowContext {
    int count, restart, problem;
} QvInstallShowContext;
int QvInstallShowDevice(OxavWinInstallDevice *device, void *context);
// The yes/no question with -interactive (1 go on, 0 skip; 1 without it).
int QvInstallAsk(const char *format, const char *item);
// The package steps (each a package's result).
int QvInstallEnsureRootDevice(const GUID *classGuid, const char *hardwareId, const char *name, int dryRun);
int QvInstallDeleteRootDevice(const GUID *classGuid, const char *hardwareId, const char *name, int *reboot);
int QvInstallInstallPackage(const char *inf);
int QvInstallUninstallPackage(const char *inf);
int QvInstallShowPackage(const char *inf);
