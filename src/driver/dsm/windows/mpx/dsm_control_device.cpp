// The DSM control device: AddDevice, its IRP handlers, Plug and Play and the
// device controls.
#include "dsm_control_device.h"

#include <cstring>

#include "oxav_mpapi/iocmd.h"

#include "device_property.h"
#include "dsm_control.h"
#include "dsm_disk.h"
#include "dsm_entry.h"
#include "dsm_log.h"
#include "dsm_register.h"
#include "dsm_wmi.h"
#include "iocmd_block.h"
#include "mpx_iocmd_control.h"
#include "mpx_periodic.h"
#include "mpx_start.h"
#include "platform_hooks.h"
#include "request_complete.h"
#include "zarvo_log.h"

// Creates the multipath driver's control device on the root node's stack and answers the IRPs sent
// to it. ZxDsmInstallControlDevice puts the handlers into the driver object; AddDevice then builds
// the device, the start IRP registers the disk notification and the WMI provider, and the remove
// IRP takes all of it down. Device controls go to the command-block decoders, while power, cleanup
// and PnP requests travel on to the device below under the remove lock, except a refused
// query-remove. The registration state lives in globals shared by the handlers, which works
// because at most one such device exists.
DEVICE_OBJECT *zxDsmControlDevice;
// The disk-interface notification of the started device, or null.
static void *diskInterfaceNotification;
// Whether the control device's WMI provider is registered.
static int32_t wmiRegistered;
// Set once, by the first named-module command of a user program.
static volatile LONG periodicUpdateEnabled;

static const WCHAR kDeviceName[] = u"\\Device\\OxavDsm";
// The link through which user programs reach the device. AddDevice creates it and Remove deletes
// it by this same name, so both must keep using this constant.
static const WCHAR kLinkName[] = u"\\??\\OxavDsm";

static ZxDsmControlExtension *ExtensionOf(DEVICE_OBJECT *device)
{
    return static_cast<ZxDsmControlExtension *>(device->DeviceExtension);
}

// The text is passed as an argument of "%s", so a percent sign in it is not taken for a format.
static void LogError(const char *text)
{
    OxavLogEvent(ZX_LOG_ERROR, DSM_MPIO_LOG_MODULE, 0, nullptr, "%s", text);
}

// ---- AddDevice ---------------------------------------------------------------------------------------

NTSTATUS ZxDsmAddDevice(DRIVER_OBJECT *driver, DEVICE_OBJECT *pdo)
{
    // A second root node gets success without a device of its own; a failure here would mark that
    // node as broken.
    if (zxDsmControlDevice != nullptr)
        return STATUS_SUCCESS;
    UNICODE_STRING name, sddl;
    RtlInitUnicodeString(&name, kDeviceName);
    // Administrators only: the device takes every command of the multipath
    // driver, directed SCSI on any path included.
    RtlInitUnicodeString(&sddl, SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    DEVICE_OBJECT *device = nullptr;
    NTSTATUS status = IoCreateDeviceSecure(driver, sizeof(ZxDsmControlExtension), &name, FILE_DEVICE_UNKNOWN,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, nullptr, &device);
    if (!NT_SUCCESS(status)) {
        LogError("ZxDsmAddDevice(): Cannot create device obect");
        return status;
    }
    ZxDsmControlExtension *ext = ExtensionOf(device);
    // Clears the extension before any field is set; everything that follows, the remove lock
    // included, must come after this.
    memset(ext, 0, sizeof *ext);
    ext->tag = ZX_DSM_CONTROL_TAG;
    ext->self = device;
    ext->pdo = pdo;
    // Attaching returns the device that was on top of the stack until now, which is where requests
    // are passed down. Null means nothing was attached, so only the device itself has to be
    // undone.
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    IoInitializeRemoveLock(&ext->removeLock, ZX_DSM_REMOVE_LOCK_TAG, 0, 0);
    device->Flags |= DO_BUFFERED_IO;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        LogError("ZxDsmAddDevice: Cannot create symbolic link");
        // Undo in reverse order: IoDetachDevice takes the device below, and ext->lower must be
        // read before IoDeleteDevice frees the extension it lives in.
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    // The I/O manager lets nobody open the device while this flag is set, so it is cleared only
    // when the remove lock, the stack and the link are ready.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    // Set last, so the global never names a half-built device, and a failed attempt leaves it null
    // for the next AddDevice to try again.
    zxDsmControlDevice = device;
    return STATUS_SUCCESS;
}

// ---- requests passed down ---------------------------------------------------------------------------

static NTSTATUS CompleteWith(IRP *request, NTSTATUS status)
{
    // Keeps the Information value already in the request and changes the status alone.
    return ZarvoWinCompleteRequest(request, status, request->IoStatus.Information);
}

// Sends a request down unchanged. No completion routine is needed, so the stack location is
// skipped rather than copied. Once IoCallDriver returns, the request may be completed and gone;
// its pointer then serves only as the tag that pairs the release with the acquire and must not be
// dereferenced.
static NTSTATUS PassDown(DEVICE_OBJECT *device, IRP *request)
{
    ZxDsmControlExtension *ext = ExtensionOf(device);
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, request);
    if (!NT_SUCCESS(status))
        return CompleteWith(request, status);
    IoSkipCurrentIrpStackLocation(request);
    status = IoCallDriver(ext->lower, request);
    IoReleaseRemoveLock(&ext->removeLock, request);
    return status;
}

static NTSTATUS CreateClose(DEVICE_OBJECT *, IRP *request)
{
    return ZarvoWinCompleteRequest(request, STATUS_SUCCESS, 0);
}

// The commands still running for the handle end their waits: nobody is left
// to take their answers.
static NTSTATUS Cleanup(DEVICE_OBJECT *device, IRP *request)
{
    // The file object is read before PassDown, since the request no longer belongs to this driver
    // afterwards.
    ZarvoWinCommandsCleanup(IoGetCurrentIrpStackLocation(request)->FileObject);
    return PassDown(device, request);
}

static NTSTATUS Power(DEVICE_OBJECT *device, IRP *request)
{
    ZxDsmControlExtension *ext = ExtensionOf(device);
    // Has to run while the current stack location is still this driver's, thus before the skip
    // below, and on the failure path too.
    PoStartNextPowerIrp(request);
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, request);
    if (!NT_SUCCESS(status))
        return CompleteWith(request, status);
    IoSkipCurrentIrpStackLocation(request);
    status = PoCallDriver(ext->lower, request);
    IoReleaseRemoveLock(&ext->removeLock, request);
    return status;
}

// ---- Plug and Play ---------------------------------------------------------------------------------

static int32_t AnyDsmRegistered(void)
{
    // The lock keeps the registration slots steady during the scan; one slot in use is enough to
    // make the answer 1.
    ZarvoPlatformLock(&zarvoLock);
    int32_t any = 0;
    for (DsmRegistration *r : DsmRegistrationTable)
        any |= r != nullptr;
    ZarvoPlatformUnlock(&zarvoLock);
    return any;
}

// The devices below must be started first, so the IRP is forwarded and waited for, then completed
// here. A stop does not undo the registrations, so the two guards keep a later start from
// registering twice. A failed disk notification does not fail the start, but a failed WMI
// registration becomes the status of the IRP.
static NTSTATUS Start(ZxDsmControlExtension *ext, IRP *request)
{
    NTSTATUS status = ZarvoWinForwardIrpSync(ext->lower, request);
    if (NT_SUCCESS(status) && diskInterfaceNotification == nullptr) {
        // The disks there are already arrive as well, each on a work item.
        NTSTATUS registered = IoRegisterPlugPlayNotification(
            EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
            const_cast<GUID *>(&GUID_DEVINTERFACE_DISK), ext->self->DriverObject, ZxDsmDiskInterfaceNotify,
            nullptr, &diskInterfaceNotification);
        // Null makes the next start try again and tells Remove that there is nothing to
        // unregister.
        if (!NT_SUCCESS(registered))
            diskInterfaceNotification = nullptr;
    }
    if (NT_SUCCESS(status) && !wmiRegistered) {
        status = MpxWinWmiRegistration(ext->self);
        wmiRegistered = NT_SUCCESS(status);
    }
    request->IoStatus.Status = status;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS Remove(DEVICE_OBJECT *device, ZxDsmControlExtension *ext, IRP *request)
{
    // Gives up this request's hold and waits for the other holders to release theirs; from here on
    // every new acquire fails, so nothing else is passed down through ext->lower while the device
    // is taken apart.
    IoReleaseRemoveLockAndWait(&ext->removeLock, request);
    request->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(request);
    NTSTATUS status = IoCallDriver(ext->lower, request);
    if (diskInterfaceNotification != nullptr) {
        IoUnregisterPlugPlayNotification(diskInterfaceNotification);
        diskInterfaceNotification = nullptr;
    }
    if (wmiRegistered && NT_SUCCESS(MpxWinWmiDeRegistration(device)))
        wmiRegistered = 0;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    IoDeleteSymbolicLink(&link);
    // The extension is part of the device object, so the detach that reads it comes before
    // IoDeleteDevice. Clearing the global lets a later AddDevice create a new device.
    IoDetachDevice(ext->lower);
    zxDsmControlDevice = nullptr;
    IoDeleteDevice(device);
    return status;
}

NTSTATUS ZxDsmControlPnp(DEVICE_OBJECT *device, IRP *request)
{
    ZxDsmControlExtension *ext = ExtensionOf(device);
    // Each path below releases this lock exactly once, with the same tag; for a remove IRP that
    // happens inside Remove.
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, request);
    if (!NT_SUCCESS(status))
        return CompleteWith(request, status);
    UCHAR minor = IoGetCurrentIrpStackLocation(request)->MinorFunction;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        status = Start(ext, request);
        IoReleaseRemoveLock(&ext->removeLock, request);
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A refused query-remove is completed here and never reaches the devices below.
        if (AnyDsmRegistered()) {
            IoReleaseRemoveLock(&ext->removeLock, request);
            return CompleteWith(request, STATUS_DEVICE_BUSY);
        }
        request->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // A PnP request arrives with a "not supported" status, so a driver that agrees must set
        // success before passing it down.
        request->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        // The removal gives the remove lock up itself.
        return Remove(device, ext, request);
    default:
        // Unhandled minor codes keep the status they came with, so the answer of other drivers in
        // the stack is not overwritten.
        break;
    }
    IoSkipCurrentIrpStackLocation(request);
    status = IoCallDriver(ext->lower, request);
    IoReleaseRemoveLock(&ext->removeLock, request);
    return status;
}

// ---- device controls ---------------------------------------------------------------------------------

// The first command of a user program starts the periodic refresh of array
// information, when the driver's parameters allow it.
static void EnablePeriodicUpdate(void)
{
    if (!mpxWinParams.periodicArrayInfo || periodicUpdateEnabled != 0)
        return;
    // The plain test above spares later commands the interlocked operation. When two first
    // commands race, only the one that swaps 0 for 1 gets past this line, so the message is logged
    // once.
    if (InterlockedCompareExchange(&periodicUpdateEnabled, 1, 0) != 0)
        return;
    OxavLogEvent(ZX_LOG_INFO, "Mpx", 0, nullptr, "MpxPeriodicCallout: Enable Periodic StSys update");
    mpxTunables.periodicArrayInfo = 1;
}

NTSTATUS ZxDsmControlDeviceControl(DEVICE_OBJECT *, IRP *request)
{
    ULONG code = IoGetCurrentIrpStackLocation(request)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_OXAV_IOCMD:
        // A kernel requester does not start the periodic refresh, and neither do the packet
        // commands.
        if (request->RequestorMode == UserMode)
            EnablePeriodicUpdate();
        return ZarvoWinIoctlIocmd(request, ZxDsmWinIocmdHandler);
    case IOCTL_OXAV_PACKET_IOCMD:
        return ZarvoWinIoctlPacketIocmd(request, ZxDsmWinPacketIocmd);
    case IOCTL_OXAV_GET_DEVICE_PROPERTY:
        return ZarvoWinIoctlGetDeviceProperty(request);
    default:
        OxavLogEvent(ZX_LOG_ERROR, DSM_MPIO_LOG_MODULE, 0, nullptr,
                     "ZxPrimWinInternalIoctl: Ioctl code 0x%x is unsupported.\n", (unsigned)code);
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// ---- installation ----------------------------------------------------------------------------------

void ZxDsmInstallControlDevice(DRIVER_OBJECT *driver)
{
    // Open and close need no work per handle, so one handler serves both; the work for a closing
    // handle is done in Cleanup.
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ZxDsmControlDeviceControl;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->MajorFunction[IRP_MJ_PNP] = ZxDsmControlPnp;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = ZxDsmCustomSystemControl;
    driver->DriverExtension->AddDevice = ZxDsmAddDevice;
    // Besides the IRP handlers, the engine and the platform layer reach this driver through these
    // callouts, which do not depend on the control device existing.
    zarvoPlatformHooks.multipathPacketIocmd = ZxDsmMpioPacketIocmd;
    // A 32-bit program's directed-I/O block is widened by the platform and
    // served by the engine's command.
    mpxDirectedIo32Hook = MpxWinDirectedIo32;
    mpxEngineHooks.directedIo = MpIocmdDirectedIo;
}
