// The migration driver's entry, unload and shutdown flush.
#include <cstring>
#include <initializer_list>

#include "dm.h"
#include "kmd_records.h"
#include "platform_registry.h"
#include "win_driver.h"
#include "win_kmd.h"
#include "zarvo_log.h"

namespace
{

constexpr uint32_t kExtensionTag = 0x78456D44; // "DmEx"
constexpr ULONG kPoolTag = 0x6D44616F;         // "oaDm"
// "\Registry\Machine\System\CurrentControlSet\Control\OxaQuorvanel"
const WCHAR kControlKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\OxaQuorvanel";

// What log module "DM" reads: the registry's level and mask.
LogSettings dmLogSettings = {DM_LOG_INFO, 0, 0, 0, 0, 0};

LogSettings *DmLogSettings(const char *)
{
    return &dmLogSettings;
}

NTSTATUS NotSupported(DEVICE_OBJECT *, IRP *irp)
{
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

// The registry path followed by "\Parameters".
WCHAR *ParametersPath(const UNICODE_STRING *registryPath)
{
    static const WCHAR suffix[] = u"\\Parameters";
    size_t bytes = registryPath->Length + sizeof suffix;
    auto *path = static_cast<WCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kPoolTag));
    if (path == nullptr)
        return nullptr;
    memcpy(path, registryPath->Buffer, registryPath->Length);
    memcpy(reinterpret_cast<char *>(path) + registryPath->Length, suffix, sizeof suffix);
    return path;
}

void ReadSettings(const WCHAR *path)
{
    struct Setting {
        const WCHAR *name;
        uint32_t *value;
        uint32_t preset;
    } settings[] = {
        {u"DmLogMask", &dmDriver.logMask, 0},
        {u"DmLogLevel", &dmDriver.logLevel, DM_LOG_INFO},
        {u"DmShutdownTimeout", &dmDriver.shutdownTimeout, 4},
        {u"DmChangePersonalityInTgtSlct", &dmDriver.changePersonalityInTgtSlct, 0},
        {u"DmDisableConcurrentCloneWrites", &dmDriver.disableConcurrentCloneWrites, 1},
    };
    for (Setting &s : settings) {
        *s.value = s.preset;
        if (path != nullptr)
            OxavPlatformGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, path, s.name, 0, s.value);
    }
}

// Step 4: the records of the previous run. A control record whose reads are
// enabled is what the engine leaves after a clean shutdown: it is consumed.
void LoadKmdRecords(void)
{
    for (const char *property : {"dm_funnel_io", "dm_rd", "dm_ac", "dm_wc", "dm_control_io_to_clones"})
        OxsWinProcessDriverPropertyEx(property, ZARVO_WIN_KMD_LOAD);
    KmdRecord *control = ZxKmdLookupRecord("dm_control_io_to_clones", nullptr);
    uint32_t reads = 0, writes = 0;
    if (control == nullptr || !DmKmdParseControl(control, &reads, &writes) || reads != 1)
        return;
    OxsWinProcessDriverPropertyEx("dm_control_io_to_clones", ZARVO_WIN_KMD_REMOVE_REGISTRY);
    dmDriver.cleanShutdown = 1;
    dmDriver.readsToClonesEnabled = 1;
    dmDriver.writesToClonesEnabled = 1;
    ZxKmdDeleteRecord("dm_control_io_to_clones", control);
    OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_INIT, nullptr, "Dm clean shutdown detected");
}

void ApplyLogSettings(void)
{
    dmLogSettings.level = dmDriver.logLevel;
    dmLogSettings.logMask = dmDriver.logMask;
    DmManagerNode.settings[0] = dmDriver.logLevel;
    DmManagerNode.settings[1] = dmDriver.logMask;
}

DmDeviceExtension *Extension()
{
    return dmDriver.device != nullptr ? static_cast<DmDeviceExtension *>(dmDriver.device->DeviceExtension)
                                      : nullptr;
}

void DeleteDevice(void)
{
    if (dmDriver.device == nullptr)
        return;
    DmReleaseUserEvent();
    IoUnregisterShutdownNotification(dmDriver.device);
    IoDeleteDevice(dmDriver.device);
    dmDriver.device = nullptr;
}

// Everything DM keeps besides its devices: records, lists, the lock and the
// log module.
void ReleaseDriverState(void)
{
    DmDropAllPending();
    DmFree16389List();
    ZarvoFreeLock(&dmDriver.throttleLock);
    ZxUnregisterModuleForLog(DM_MODULE_NAME);
    DeleteDevice();
}

// At the system's shutdown, once the program that registered an event has
// done its own shutdown work: DM lets go of everything it holds, so that the
// base can withdraw every device (DM offers no release). The settings in
// force are the migration engine's KMD records, which the next boot applies
// again.
void ReleaseAtShutdown(void)
{
    GpxGetManagerSema(&DmManagerNode);
    DmDropAllPending();
    while (dmDriver.devices != nullptr) {
        auto *area = reinterpret_cast<DmDeviceArea *>(reinterpret_cast<char *>(dmDriver.devices) -
                                                      offsetof(DmDeviceArea, deviceLinks));
        GpxDeviceContext *context = area->context;
        if (area->suspension != nullptr) {
            GpxDeviceResumeX(area->suspension);
            area->suspension = nullptr;
        }
        // Every open drops; the last one takes the area off the list.
        while (context->owner == &DmManagerNode && context->managerArea == area)
            GpxDeviceClose(context);
    }
    GpxPutManagerSema(&DmManagerNode);
}

// At shutdown: waits (at most "DmShutdownTimeout" minutes) for the program
// that registered an event to finish its own shutdown work.
NTSTATUS DmWinShutdownFlush(DEVICE_OBJECT *, IRP *irp)
{
    OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_INIT, nullptr, "DmWinShutdownFlush Entered \n");
    NTSTATUS status = STATUS_SUCCESS;
    DmDeviceExtension *ext = Extension();
    if (ext != nullptr && ext->userEvent != nullptr) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(int64_t)dmDriver.shutdownTimeout * 60 * 10000000;
        status = KeWaitForSingleObject(ext->userEvent, Executive, KernelMode, FALSE, &timeout);
    }
    OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_INIT, nullptr,
                 "DmWinShutdownFlush Exited, final status: %x \n", (unsigned)status);
    ReleaseAtShutdown();
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

} // namespace

// Unload: refused while DM holds devices or pending records wait, since
// their settings would be lost (the shutdown flush has let go of them when
// the system goes down).
VOID DmUninstall(DRIVER_OBJECT *)
{
    GpxGetManagerSema(&DmManagerNode);
    int32_t devices = dmDriver.deviceCount;
    ZarvoLe *pending = dmDriver.waiting != nullptr ? dmDriver.waiting : dmDriver.partner;
    GpxPutManagerSema(&DmManagerNode);
    if (devices != 0 || pending != nullptr) {
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_INIT, nullptr,
                     "DmUninstall failure; nDmDevices %d pLeDmKmdIocmdNodes 0x%p.", (int)devices,
                     (void *)pending);
        OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_INIT, nullptr, "_fini DmUninstall failed.");
        return;
    }
    if (GpxDetach(&DmManagerNode, 0) != 0) {
        OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_INIT, nullptr, "_fini DmUninstall failed.");
        return;
    }
    ReleaseDriverState();
}

extern "C" QV_DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registryPath)
{
    dmDriver = {};
    dmDriver.driver = driver;
    // Step 1.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        driver->MajorFunction[i] = NotSupported;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = DmWinShutdownFlush;
    driver->DriverUnload = DmUninstall;

    // Step 2: the shutdown device.
    DEVICE_OBJECT *device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(DmDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = static_cast<DmDeviceExtension *>(device->DeviceExtension);
    memset(ext, 0, sizeof *ext);
    ext->tag = kExtensionTag;
    ext->length = sizeof *ext;
    ext->self = device;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    dmDriver.device = device;
    IoRegisterShutdownNotification(device);

    // Step 3.
    WCHAR *parameters = ParametersPath(registryPath);
    ReadSettings(parameters);
    if (parameters != nullptr)
        ExFreePoolWithTag(parameters, kPoolTag);
    // The settings apply from the first line DM logs.
    ApplyLogSettings();
    ZxRegisterModuleForLog(DM_MODULE_NAME, DmLogSettings, nullptr);

    // Steps 4 to 6.
    LoadKmdRecords();
    uint32_t one = 1;
    OxavPlatformSetRegistryInteger(kControlKey, u"DAVOTransitionRequired", &one);
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_INIT, nullptr, "DmInstall &DmManagerNode 0x%x.",
                 (unsigned)(uintptr_t)&DmManagerNode);
    ZarvoInitializeLock(&dmDriver.throttleLock, "DmHostThrottleLock", ZARVO_LOCK_CLASS_OBJECT);

    // Step 7.
    if (GpxAttach(&DmManagerNode, 0) != 0) {
        OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_INIT, nullptr, "%s %s", DM_MODULE_NAME,
                     "installation is failed.");
        ReleaseDriverState();
        return STATUS_UNSUCCESSFUL;
    }
    ApplyLogSettings();
    return STATUS_SUCCESS;
}
