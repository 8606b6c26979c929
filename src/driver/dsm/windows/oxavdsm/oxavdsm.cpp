// The DSM driver: registers the product's DSM with MPIO through the
// multipath driver, at its load or, with "LamSupportPnP" set, when its root
// device starts; in that mode it vetoes its device's removal while MPIO uses
// the DSM. It has no unload routine: a registered DSM stays until shutdown.
#include <cstring>

#include "nt/kernel.h"
#include "nt/qvk.h"

#include "dsm_driver_extension.h"
#include "dsm_exports.h"

namespace
{

// DriverEntry stores the driver object, fills the driver extension and then either calls Register
// at once or installs the PnP handlers, so that Start calls it later. The routines share the
// single state object, where a non-null handle means the DSM is registered and a non-null root
// means the root device exists. A request to the root device takes the remove lock before it uses
// the lower device and gives it up afterwards, which lets the remove request wait for the others.
// The control device exists to receive the shutdown request, on which the pool buffers are freed.
constexpr uint64_t kRegisterLog = 0x2; // the multipath driver's DSM registration messages
constexpr uint32_t kLevelError = 1, kLevelWarning = 2, kLevelInfo = 3;
constexpr ULONG kTag = 0x4D736444;     // "DdsM"
constexpr ULONG kRootTag = 0x206D614C; // "Lam " in memory order
// The high watermark given to the remove lock. It is a debugging aid of the lock, not a limit on
// concurrent requests.
constexpr ULONG kRemoveLockHolders = 32;
constexpr const char *kName = DSM_EXTENSION_NAME;

// The root device's extension (PnP mode).
struct RootExtension {
    ULONG tag; // "Lam "
    DEVICE_OBJECT *self;
    DEVICE_OBJECT *physical;
    DEVICE_OBJECT *lower;
    IO_REMOVE_LOCK removeLock;
    ULONG one;
};

// DriverEntry clears the whole structure before it uses any of it, so null or 0 is the starting
// value of every field.
struct DsmDriverState {
    WCHAR *parametersPath;
    // Nonzero selects PnP mode. It stays 0 when the registry value cannot be read, and the DSM is
    // then registered at load.
    uint32_t lamSupportPnP;
    DsmRegistration *handle; // null: not registered
    DEVICE_OBJECT *root;     // only one is ever created
    DEVICE_OBJECT *control;  // unnamed
    DRIVER_OBJECT *driver;
};
DsmDriverState state;

// The load address of this driver's image, which the query and unregister calls take beside the
// handle.
void *ImageBase()
{
    return state.driver != nullptr ? state.driver->DriverStart : nullptr;
}

// Returns 0 on success. The handle goes through a local, so a failed call leaves state.handle null
// and a later start can try again.
int32_t Register()
{
    DsmRegistration *handle = nullptr;
    int32_t result = ZxDsmLamRegister(state.driver, kName, &handle);
    if (result == 0)
        state.handle = handle;
    return result;
}

// The handle is cut to its low 32 bits to match the format: 0xFFFF800012345678 is logged as
// 0x12345678.
void LogRegistered()
{
    OxavMpxLogPlatfEvent(kLevelInfo, kRegisterLog, "%s Register: succeeds with DsmHandle 0x%x", kName,
                         (unsigned)(uintptr_t)state.handle);
}

// The status is returned from the parameter because the request may no longer be touched once
// IoCompleteRequest has been called.
NTSTATUS Complete(IRP *irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The caller must hold the remove lock with this irp as tag, and must have set the request's
// status where the minor function calls for it.
NTSTATUS PassDown(RootExtension *ext, IRP *irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    // Released only after the lower driver returns, so that a removal cannot detach ext->lower
    // during the call. The irp may be gone by now; here it serves only as the tag.
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return status;
}

// Stops the completion on its way up, so that the request belongs to Start again, which completes
// it a second time with the final status.
NTSTATUS StartCompleted(DEVICE_OBJECT *, IRP *irp, PVOID context)
{
    // ForwardAndWait waits only when the lower driver answered STATUS_PENDING, so the event is
    // needed only in that case.
    if (irp->PendingReturned)
        KeSetEvent(static_cast<KEVENT *>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for the lower device to finish it.
NTSTATUS ForwardAndWait(RootExtension *ext, IRP *irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE values call the routine on success, error and cancellation alike; without one
    // of them the request could complete past the waiting thread.
    IoSetCompletionRoutine(irp, StartCompleted, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    if (status == STATUS_PENDING) {
        // The event lives on this stack. A KernelMode wait keeps the stack resident, and the wait
        // has no timeout because the completion routine still holds the event's address.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING is not the outcome; the lower device has left that in the request.
        status = irp->IoStatus.Status;
    }
    return status;
}

// The lower device has to start first, so registration follows its success. Entered with the
// remove lock held, which is released here on every path.
NTSTATUS Start(RootExtension *ext, IRP *irp)
{
    NTSTATUS status = ForwardAndWait(ext, irp);
    if (!NT_SUCCESS(status)) {
        OxavMpxLogPlatfEvent(kLevelError, kRegisterLog, "%s Register: fails with status 0x%x", kName,
                             (unsigned)status);
    } else if (state.handle == nullptr) {
        // Reached only without a handle: a device that is stopped and started again keeps its
        // registration and does not register twice.
        int32_t result = Register();
        if (result == 0) {
            LogRegistered();
        } else {
            OxavMpxLogPlatfEvent(kLevelError, kRegisterLog, "%s Register: fails with status 0x%x", kName,
                                 (unsigned)result);
            // Fails the start of the device, although the lower device did start. The DSM's own
            // result appears only in the log.
            status = STATUS_NOT_SUPPORTED;
        }
    }
    Complete(irp, status);
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return status;
}

// Each minor function that gets past the lock must release it exactly once: through Start, through
// PassDown, or in its own branch.
NTSTATUS Pnp(DEVICE_OBJECT *device, IRP *irp)
{
    auto *ext = static_cast<RootExtension *>(device->DeviceExtension);
    // The dispatch table belongs to the driver, so requests to the control device arrive here too.
    // That device has no extension and no lower device.
    if (device != state.root || ext == nullptr)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Fails once a removal has begun, and the request then ends here without reaching the lower
    // device.
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status))
        return Complete(irp, status);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return Start(ext, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (state.handle != nullptr) {
            int32_t refused = ZxDsmLamQueryUnregister(state.handle, ImageBase());
            OxavMpxLogPlatfEvent(kLevelWarning, kRegisterLog, "%s QueryUnregister: %s", kName,
                                 refused ? "fails" : "succeeds");
            // The veto completes the request at this level; the drivers below never see the query.
            if (refused) {
                Complete(irp, STATUS_DEVICE_BUSY);
                IoReleaseRemoveLock(&ext->removeLock, irp);
                return STATUS_DEVICE_BUSY;
            }
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // Gives up this request's own hold and waits for all the others. From here on no other
        // request can be using ext->lower, so it may be detached below.
        IoReleaseRemoveLockAndWait(&ext->removeLock, irp);
        if (state.handle != nullptr) {
            int32_t result = ZxDsmLamUnregister(state.handle, ImageBase());
            // After a failed unregister the handle stays, so a root device added later finds it in
            // Start and does not register again.
            if (result == 0)
                state.handle = nullptr;
            OxavMpxLogPlatfEvent(kLevelWarning, kRegisterLog, "%s Unregister: %s", kName,
                                 result == 0 ? "succeeds" : "fails");
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        // The request goes down while the device is still attached; only then is it detached and
        // deleted. The extension, and ext->lower with it, goes with the device.
        status = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        // Lets AddDevice create a new root device if one is reported again.
        state.root = nullptr;
        IoDeleteDevice(device);
        return status;
    }
    // Takes back an earlier query, after which MPIO may go on using the DSM.
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (state.handle != nullptr) {
            ZxDsmLamCancelUnregister(state.handle);
            OxavMpxLogPlatfEvent(kLevelWarning, kRegisterLog, "%s CancelUnregister: always succeeds", kName);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    // Surprise removal leaves the DSM registered; the remove request that follows unregisters it.
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    // A minor function not handled here must go down with its status unchanged.
    default:
        return PassDown(ext, irp);
    }
}

// Power requests need PoCallDriver and PoStartNextPowerIrp, so they do not go through PassDown.
NTSTATUS Power(DEVICE_OBJECT *device, IRP *irp)
{
    auto *ext = static_cast<RootExtension *>(device->DeviceExtension);
    if (device != state.root || ext == nullptr) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    // Called before the request is completed or skipped to the next driver, while this driver's
    // stack location is still current, and on the failure path too.
    PoStartNextPowerIrp(irp);
    if (!NT_SUCCESS(status))
        return Complete(irp, status);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(ext->lower, irp);
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return status;
}

// Create, close, cleanup and system control. The control device answers them with success and no
// data, the root device sends them down.
NTSTATUS PassThrough(DEVICE_OBJECT *device, IRP *irp)
{
    auto *ext = static_cast<RootExtension *>(device->DeviceExtension);
    if (device != state.root || ext == nullptr) {
        irp->IoStatus.Information = 0;
        return Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status))
        return Complete(irp, status);
    return PassDown(ext, irp);
}

NTSTATUS AddDevice(DRIVER_OBJECT *driver, DEVICE_OBJECT *physical)
{
    // A further physical device is accepted without attaching anything to it, so its stack works
    // without this driver.
    if (state.root != nullptr)
        return STATUS_SUCCESS;
    DEVICE_OBJECT *device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(RootExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = static_cast<RootExtension *>(device->DeviceExtension);
    memset(ext, 0, sizeof *ext);
    ext->tag = kRootTag;
    ext->self = device;
    ext->physical = physical;
    // Returns the device that was on top of the stack, which is where requests must be sent; it
    // need not be the physical device.
    ext->lower = IoAttachDeviceToDeviceStack(device, physical);
    if (ext->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    IoInitializeRemoveLock(&ext->removeLock, kTag, 0, kRemoveLockHolders);
    ext->one = 1;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    // Set last, so a failure above leaves root null and a later call can try again.
    state.root = device;
    return STATUS_SUCCESS;
}

// At the machine's shutdown the driver gives back what it holds: nothing
// reads its parameters or its extension's path after the registration.
NTSTATUS Shutdown(DEVICE_OBJECT *device, IRP *irp)
{
    irp->IoStatus.Information = 0;
    Complete(irp, STATUS_SUCCESS);
    // A shutdown request to any other device of this driver is answered but frees nothing.
    if (device != state.control)
        return STATUS_SUCCESS;
    if (state.parametersPath != nullptr)
        ExFreePoolWithTag(state.parametersPath, kTag);
    state.parametersPath = nullptr;
    // The driver object is also the key under which FillExtension allocated the extension.
    auto *ext = static_cast<DsmDriverExtension *>(IoGetDriverObjectExtension(state.driver, state.driver));
    if (ext != nullptr && ext->registryPath.Buffer != nullptr) {
        ExFreePoolWithTag(ext->registryPath.Buffer, kTag);
        ext->registryPath = {};
    }
    state.control = nullptr;
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}

// The DSM's description for the multipath driver.
NTSTATUS FillExtension(DRIVER_OBJECT *driver, const UNICODE_STRING *registryPath)
{
    DsmDriverExtension *ext = nullptr;
    NTSTATUS status =
        IoAllocateDriverObjectExtension(driver, driver, sizeof *ext, reinterpret_cast<PVOID *>(&ext));
    if (!NT_SUCCESS(status))
        return STATUS_INSUFFICIENT_RESOURCES;
    memset(ext, 0, sizeof *ext);
    // Length counts bytes without a terminator. A path of 120 bytes takes a buffer of 122, and the
    // terminator goes to index 60.
    USHORT bytes = (USHORT)(registryPath->Length + sizeof(WCHAR));
    ext->registryPath.Buffer = static_cast<WCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTag));
    if (ext->registryPath.Buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(ext->registryPath.Buffer, registryPath->Buffer, registryPath->Length);
    ext->registryPath.Buffer[registryPath->Length / sizeof(WCHAR)] = 0;
    ext->registryPath.Length = registryPath->Length;
    ext->registryPath.MaximumLength = bytes;
    memcpy(ext->name, kName, sizeof DSM_EXTENSION_NAME);
    ext->version[0] = DSM_VERSION_MAJOR;
    ext->version[1] = DSM_VERSION_MINOR;
    ext->version[2] = DSM_VERSION_REVISION;
    ext->version[3] = DSM_VERSION_BUILD;
    ext->minMpioMajor = DSM_MIN_MPIO_MAJOR;
    ext->minMpioMinor = DSM_MIN_MPIO_MINOR;
    // Copies at most one byte less than the field holds; the memset above has already supplied the
    // terminating zero.
    strncpy(ext->displayName, DSM_EXTENSION_DISPLAY_NAME, sizeof ext->displayName - 1);
    return STATUS_SUCCESS;
}

// The registry path followed by "\Parameters", in a buffer 26 bytes longer.
WCHAR *ParametersPath(const UNICODE_STRING *registryPath)
{
    static const WCHAR suffix[] = u"\\Parameters";
    // The suffix is 11 characters and a terminator, 24 bytes, so one zero character is left over.
    // For a path of 100 bytes the buffer has 126, with the suffix at 100 to 123.
    size_t bytes = registryPath->Length + 26;
    auto *path = static_cast<WCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTag));
    if (path == nullptr)
        return nullptr;
    memset(path, 0, bytes);
    memcpy(path, registryPath->Buffer, registryPath->Length);
    memcpy(reinterpret_cast<char *>(path) + registryPath->Length, suffix, sizeof suffix);
    return path;
}

} // namespace

extern "C" QV_DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registryPath)
{
    // Tested before anything is allocated, so there is nothing to undo.
    if (MpxDriverInitialized == 0)
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    state = {};
    state.driver = driver;
    state.parametersPath = ParametersPath(registryPath);
    if (state.parametersPath == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    uint32_t pnp = 0;
    if (NT_SUCCESS(
            MpxWinGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, state.parametersPath, u"LamSupportPnP", 0, &pnp)))
        state.lamSupportPnP = pnp;
    // The handlers are installed only in PnP mode; otherwise no root device is ever created.
    if (state.lamSupportPnP) {
        driver->DriverExtension->AddDevice = AddDevice;
        driver->MajorFunction[IRP_MJ_PNP] = Pnp;
        driver->MajorFunction[IRP_MJ_POWER] = Power;
        driver->MajorFunction[IRP_MJ_CREATE] = PassThrough;
        driver->MajorFunction[IRP_MJ_CLOSE] = PassThrough;
        driver->MajorFunction[IRP_MJ_CLEANUP] = PassThrough;
        driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PassThrough;
    }
    // Filled before either way of registering, so the description is in place when the driver
    // object is handed over.
    NTSTATUS status = FillExtension(driver, registryPath);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(state.parametersPath, kTag);
        state.parametersPath = nullptr;
        return status;
    }
    if (!state.lamSupportPnP) {
        int32_t result = Register();
        if (result == 0)
            LogRegistered();
        else
            OxavMpxLogPlatfEvent(kLevelInfo, kRegisterLog, "%s Register: fails with status %d", kName,
                                 result);
    }
    status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                            &state.control);
    if (!NT_SUCCESS(status)) {
        DbgPrint("OxavDsm: DriverEntry: Unable to create device error %x\n", (unsigned)status);
        state.control = nullptr;
    } else {
        driver->MajorFunction[IRP_MJ_SHUTDOWN] = Shutdown;
        IoRegisterShutdownNotification(state.control);
        state.control->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    // A failed registration or a missing control device is only logged; the driver stays loaded.
    return STATUS_SUCCESS;
}
