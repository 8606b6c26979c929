// DriverEntry of the multipath driver: platform and MPIO checks, parameters,
// the base library's primitives, the engine and its array modules, and at
// the end the flag the DSM driver waits for. The driver stays until shutdown;
// its unload routine then gives back what no DSM registration took.
#include "dsm_entry.h"
#include "nt/qvk_trace.h"

#include <cstring>

#include "daemon.h"
#include "dsm_control_device.h"
#include "dsm_disk.h"
#include "dsm_eventlog.h"
#include "dsm_exports.h"
#include "dsm_log.h"
#include "dsm_platform.h"
#include "dsm_register.h"
#include "dsm_scsi_cmd.h"
#include "dsm_services.h"
#include "event_queue.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_periodic.h"
#include "mpx_start.h"
#include "zarvo_log.h"

MpxWinParams mpxWinParams = {
    .maximumLogLevel = DSM_MPIO_DEFAULT_LEVEL,
    .platformLogMask = (uint32_t)DSM_MPIO_DEFAULT_MASK,
    .passThruTimeout = 30,
    .diskTimeoutValue = 10,
    .alterDiskTov = 0,
    .periodicArrayInfo = 1,
    .volPeriodicRecoveryTime = 10,
    .supportSpt2ReserveTranslation = 0,
    .handleNonRwCdbs = 1,
    .useDeregisterGroupMask = 7,
    .proactiveRegistration = 1,
    .secsBetweenRegistration = 300,
};

DRIVER_OBJECT *mpxWinDriverObject;
UNICODE_STRING mpxWinRegistryPath;
ULONG mpxWinOsMajor, mpxWinOsMinor, mpxWinOsBuild;
BOOLEAN mpxWinOsChecked;
ULONG mpxWinMdlMappingFlag;
NPAGED_LOOKASIDE_LIST mpxWinRemoveLockLookaside;
MpxZwQueryInformationProcessFn mpxZwQueryInformationProcess;
ZarvoDaemon *mpxGenericDaemon;

#define MPX_DEAD_TEST_INTERVAL 120u
#define MPX_BUS_TEST_INTERVAL 30u
#define MPX_REMOVE_LOCK_ENTRY_BYTES 64u
#define MPX_TAG_M 0x4D61784Fu // "OxaM" in memory order

static const WCHAR kDiskService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Disk";

// One DWORD of the table, read with the current value as default.
static uint32_t ReadDword(const WCHAR *path, const WCHAR *name, uint32_t current)
{
    uint32_t value = current;
    if (!NT_SUCCESS(MpxWinGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, path, name, 0, &value)))
        return current;
    return value;
}

static uint32_t Bounded(uint32_t value, uint32_t low, uint32_t high, uint32_t fallback)
{
    return value >= low && value <= high ? value : fallback;
}

void MpxWinReadParameters(const WCHAR *parametersPath, const WCHAR *diskPath)
{
    MpxWinParams &p = mpxWinParams;
    p.maximumLogLevel = Bounded(ReadDword(parametersPath, u"MaximumLogLevel", p.maximumLogLevel), 0, 4,
                                DSM_MPIO_DEFAULT_LEVEL);
    p.platformLogMask = ReadDword(parametersPath, u"PlatformLogMask", p.platformLogMask);
    p.passThruTimeout = Bounded(ReadDword(parametersPath, u"PassThruTimeout", p.passThruTimeout), 5, 100, 30);
    p.diskTimeoutValue = Bounded(ReadDword(diskPath, u"TimeoutValue", p.diskTimeoutValue), 1, 256, 10);
    p.alterDiskTov = ReadDword(parametersPath, u"AlterDiskTOV", p.alterDiskTov) != 0;
    p.periodicArrayInfo = ReadDword(parametersPath, u"MpxPeriodicArrayInfo", p.periodicArrayInfo);
    // Read into a word that starts at 0, so a missing value gives 0.
    uint32_t recovery = ReadDword(parametersPath, u"VolPeriodicRecoveryTime", 0);
    p.volPeriodicRecoveryTime = recovery <= 60 ? recovery : 10;
    p.supportSpt2ReserveTranslation =
        ReadDword(parametersPath, u"SupportSPT2ReserveTranslation", p.supportSpt2ReserveTranslation) != 0;
    p.handleNonRwCdbs = ReadDword(parametersPath, u"MpxHandleNonRWCDBs", p.handleNonRwCdbs);
    p.useDeregisterGroupMask =
        ReadDword(parametersPath, u"MpxUseDeregisterGroupMask", p.useDeregisterGroupMask);
    p.proactiveRegistration =
        ReadDword(parametersPath, u"EnableMpxWinProactiveRegistration", p.proactiveRegistration);
    p.secsBetweenRegistration =
        ReadDword(parametersPath, u"MpxSecsBetweenRegistration", p.secsBetweenRegistration);
    dsmMpioLogSettings.level = p.maximumLogLevel;
    dsmMpioLogSettings.logMask = p.platformLogMask;
    dsmPassThruTimeout = p.passThruTimeout;
}

static NTSTATUS NotInitialized(NTSTATUS status)
{
    mpxDriverNotInitialized = 1;
    mpxDriverInitStatus = status;
    return status;
}

// A copy of the registry path, terminated; and that path + "\Parameters".
static WCHAR *CopyPath(const UNICODE_STRING *path, const WCHAR *suffix)
{
    size_t suffixChars = 0;
    while (suffix != nullptr && suffix[suffixChars] != 0)
        suffixChars++;
    size_t bytes = path->Length + (suffixChars + 1) * sizeof(WCHAR);
    auto *copy = static_cast<WCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, MPX_TAG_M));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, path->Buffer, path->Length);
    memcpy(reinterpret_cast<uint8_t *>(copy) + path->Length, suffix, suffixChars * sizeof(WCHAR));
    copy[(path->Length / sizeof(WCHAR)) + suffixChars] = 0;
    return copy;
}

static void ResolveProcessQuery(void)
{
    if (mpxZwQueryInformationProcess != nullptr)
        return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ZwQueryInformationProcess");
    mpxZwQueryInformationProcess =
        reinterpret_cast<MpxZwQueryInformationProcessFn>(MmGetSystemRoutineAddress(&name));
}

static void LogLoaded(NTSTATUS finalStatus)
{
    static const char driverName[] = "OxavMpx";
    DsmWriteEventLog(mpxEventLogIoObject, DSM_MSG_DRIVER_LOADED, finalStatus, 0, nullptr, 1, driverName);
}

void MpxWinReleaseDriver(void)
{
    if (MpxDriverInitialized == 0)
        return;
    MpxDriverInitialized = 0;
    mpxDriverNotInitialized = 1;
    ZxDsmDiskForgetAll();
    MpxShutdown();
    MpxFreeLamDescriptors();
    ZarvoDestroyDaemon(mpxGenericDaemon);
    mpxGenericDaemon = nullptr;
    ExDeleteNPagedLookasideList(&mpxWinRemoveLockLookaside);
    DsmWinFiniPlatform();
    if (mpxWinRegistryPath.Buffer != nullptr)
        ExFreePoolWithTag(mpxWinRegistryPath.Buffer, MPX_TAG_M);
    mpxWinRegistryPath = {};
}

extern "C" QV_DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT *driverObject, UNICODE_STRING *registryPath)
{
    // This driver's queue posts its log records under the multipath
    // selector that its readers wait for, before the first line is logged.
    zxLogRecordEventId = OXS_EVENT_MPX_LOG_RECORD;
    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2))) {
        zarvoPoolType = NonPagedPoolNx;
        mpxWinMdlMappingFlag = MdlMappingNoExecute;
    }
    mpxWinOsChecked = PsGetVersion(&mpxWinOsMajor, &mpxWinOsMinor, &mpxWinOsBuild, nullptr);

    NTSTATUS versionStatus = DsmGetVersion(&mpxMpioVersion, sizeof mpxMpioVersion);
    if (!NT_SUCCESS(versionStatus))
        return NotInitialized(versionStatus);
    mpxMpioVersionWord = mpxMpioVersion.MajorVersion > 1 ||
                                 (mpxMpioVersion.MajorVersion == 1 && mpxMpioVersion.MinorVersion >= 18)
                             ? 4
                             : 3;

    mpxWinDriverObject = driverObject;
    dsmDriverObject = driverObject;
    // {D419D5AD-95CD-4326-BE1F-DB3E176F0A4C}: the software-trace provider
    // this driver's log lines also go to while a session enables it.
    static const GUID traceControl = {
        0xD419D5AD, 0x95CD, 0x4326, {0xBE, 0x1F, 0xDB, 0x3E, 0x17, 0x6F, 0x0A, 0x4C}};
    QvkTraceRegisterProvider(&traceControl, &zxLogTraceProvider);
    WCHAR *path = CopyPath(registryPath, u"");
    WCHAR *parameters = path != nullptr ? CopyPath(registryPath, u"\\Parameters") : nullptr;
    if (parameters == nullptr) {
        if (path != nullptr)
            ExFreePoolWithTag(path, MPX_TAG_M);
        return NotInitialized(STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlInitUnicodeString(&mpxWinRegistryPath, path);

    // The control device's IRP handlers belong to the control device.
    MpxWinReadParameters(parameters, kDiskService);
    ExFreePoolWithTag(parameters, MPX_TAG_M);

    if (DsmWinInitPlatform() != 0)
        return NotInitialized(STATUS_INSUFFICIENT_RESOURCES);
    mpxEventLogIoObject = driverObject;
    mpxPlatformHooks.eventTable = MpxWinGetEventLogTable;
    ExInitializeNPagedLookasideList(&mpxWinRemoveLockLookaside, nullptr, nullptr, POOL_NX_ALLOCATION,
                                    MPX_REMOVE_LOCK_ENTRY_BYTES, MPX_TAG_M, 0);
    mpxEngine.deadTestInterval = MPX_DEAD_TEST_INTERVAL;
    mpxEngine.busTestInterval = MPX_BUS_TEST_INTERVAL;
    // The periodic pass reads them from its tunables, and every array
    // module takes the dead-path interval as its own when it registers
    // (below): without it a module's dead paths were tested on every pass.
    mpxTunables.deadTestInterval = MPX_DEAD_TEST_INTERVAL;
    mpxTunables.busAutoTestInterval = MPX_BUS_TEST_INTERVAL;
    mpxPathTestInterval = MPX_DEAD_TEST_INTERVAL;

    mpxGenericDaemon = ZarvoCreateThreadedDaemon("qvGenericDaemon", 1);
    if (mpxGenericDaemon == nullptr) {
        OxavMpxLogPlatfEvent(ZX_LOG_ERROR, PLATFORM_LOG_DAEMON_EVENTS,
                             "DriverEntry(Mpx): failed to create qv generic daemon");
        ExDeleteNPagedLookasideList(&mpxWinRemoveLockLookaside);
        DsmWinFiniPlatform();
        return NotInitialized(STATUS_INSUFFICIENT_RESOURCES);
    }

    MpxInitLams();
    if (mpxExtensionDescriptor.init() != 0)
        return NotInitialized(STATUS_INSUFFICIENT_RESOURCES);
    // The host id the modules send in their vendor reservations.
    mpxDriverSwitches.hostId = mpxEngine.hostId;
    ResolveProcessQuery();

    // The control device arrives with the driver's root device node.
    ZxDsmInstallControlDevice(driverObject);

    LogLoaded(versionStatus);
    driverObject->DriverUnload = MpxWinUnload;
    MpxDriverInitialized = 1;
    return versionStatus;
}
