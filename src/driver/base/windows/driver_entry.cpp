// DriverEntry, the reinitialisation probe for the managers of the generic
// extension, and unload.
#include "win_driver.h"

#include "add_device.h"
#include "device_kinds.h"
#include "extension.h"
#include "iocmd.h"
#include "supported_list.h"
#include "win_dispatch.h"
#include "win_eventlog.h"
#include "win_irp.h"
#include "win_major.h"
#include "win_pnp.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"
#include "nt/qvk_trace.h"

#include <cstring>

// Brings the driver up, probes once for a manager after loading, and takes everything down at
// unload. DriverEntry installs the handlers first, then creates the driver extension, the base
// library, the directory and the control device, and reads the parameters and supported list last.
// A failed extension, path copy or control device is recorded in the globals here while the load
// still reports success, so the driver stays loaded with its handlers in place. Unload relies on
// the same globals: a null handle or device means there is nothing to undo.
int32_t zarvoWinInitFailed;
NTSTATUS zarvoWinInitStatus;
ULONG zarvoWinOsMajorVersion;
ULONG zarvoWinOsMinorVersion;
ULONG zarvoWinOsBuildNumber;
BOOLEAN zarvoWinOsCheckedBuild;
// Stays 0 before Windows 8; from there on DriverEntry sets MdlMappingNoExecute.
ULONG zarvoWinMdlMappingFlag;
DRIVER_OBJECT *zarvoWinDriverObject;
DEVICE_OBJECT *zarvoWinControlDevice;
HANDLE zarvoWinDirectoryHandle;
int32_t zarvoWinDisableRefused;

static WCHAR builtInParametersPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavBase\\Parameters";
// Length leaves out the terminator and MaximumLength includes it. The buffer is this static array
// until BuildParametersPath replaces it, and unload compares the pointer to tell which of the two
// is in place.
UNICODE_STRING zarvoWinParametersPath = {sizeof builtInParametersPath - sizeof(WCHAR),
                                         sizeof builtInParametersPath, builtInParametersPath};

static const WCHAR controlDeviceName[] = u"\\Device\\Quorv";
static const WCHAR controlLinkName[] = u"\\??\\Zarvo2";
static const WCHAR directoryName[] = u"\\Device\\OxaZarvo";

// The driver object serves as its own lookup key and must match the key DriverEntry allocated the
// extension under. The result is null until DriverEntry has filled the extension, and again after
// unload.
ZarvoWinDriverExtension *ZarvoWinGetDriverExtension(void)
{
    if (!zarvoWinDriverObject)
        return nullptr;
    return static_cast<ZarvoWinDriverExtension *>(
        IoGetDriverObjectExtension(zarvoWinDriverObject, zarvoWinDriverObject));
}

// Keeps the reason for a failed start, since DriverEntry returns STATUS_SUCCESS after calling
// this.
static void RecordFailure(NTSTATUS status)
{
    zarvoWinInitFailed = 1;
    zarvoWinInitStatus = status;
}

static void SetDispatchTable(DRIVER_OBJECT *driverObject)
{
    // Each slot gets the fallback first, so a major function not named below still has a handler.
    // The bound is inclusive because IRP_MJ_MAXIMUM_FUNCTION is itself a valid index.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        driverObject->MajorFunction[major] = ZarvoWinDispatchUnsupportedIrp;
    driverObject->MajorFunction[IRP_MJ_CREATE] = ZarvoWinCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = ZarvoWinCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = ZarvoWinCreateClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ZarvoWinDeviceControl;
    driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ZarvoWinScsi;
    driverObject->MajorFunction[IRP_MJ_PNP] = ZarvoWinPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = ZarvoWinPower;
    driverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = ZarvoWinShutdownFlush;
    driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = ZarvoWinShutdownFlush;
    // IRP_MJ_SYSTEM_CONTROL moves to the WMI handler when MPIOWmiSupport is set.
    driverObject->DriverExtension->AddDevice = ZarvoWinAddDevice;
    driverObject->DriverUnload = ZarvoUnload;
}

// The control device "\Device\Quorv" (administrators only) and its link.
static NTSTATUS CreateControlDevice(DRIVER_OBJECT *driverObject)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, controlDeviceName);
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    DEVICE_OBJECT *device;
    // The extension is just the common header. FILE_DEVICE_SECURE_OPEN applies the device's
    // security descriptor to opens of names beneath it too.
    NTSTATUS status =
        IoCreateDeviceSecure(driverObject, sizeof(ZarvoWinDeviceHeader), &name, FILE_DEVICE_UNKNOWN,
                             FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, nullptr, &device);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinCreateIoctlPDO(): Cannot create a Ioctl communication device");
        return status;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, controlLinkName);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinCreateIoctlPDO: Cannot create symbolic link");
        // Without its link the device is withdrawn, and zarvoWinControlDevice stays null so that
        // unload does not delete it again.
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    ZarvoWinInitDeviceHeader(static_cast<ZarvoWinDeviceHeader *>(device->DeviceExtension),
                             ZARVO_WIN_KIND_IOCTLPDO, (int32_t)sizeof(ZarvoWinDeviceHeader), device, device,
                             device);
    // Cleared only once the header is filled in, because opens are refused while the flag is set
    // and handlers find the device's kind in that header.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    zarvoWinControlDevice = device;
    return STATUS_SUCCESS;
}

// The service path followed by "\Parameters", terminated.
static void BuildParametersPath(const UNICODE_STRING *registryPath)
{
    // The suffix takes 24 bytes with its terminator, and 26 leaves one more zero character. A
    // service path of 100 bytes gives a buffer of 126 and a Length of 100 + 24 - 2 = 122.
    static const WCHAR suffix[] = u"\\Parameters";
    size_t bytes = registryPath->Length + 26;
    auto *buffer = static_cast<WCHAR *>(ZarvoWinAllocateWait(bytes, 0));
    RtlZeroMemory(buffer, bytes);
    RtlCopyMemory(buffer, registryPath->Buffer, registryPath->Length);
    // Length counts bytes, hence the char pointer; the suffix overwrites nothing of the path and
    // brings the terminator that users of the bare Buffer need.
    RtlCopyMemory(reinterpret_cast<char *>(buffer) + registryPath->Length, suffix, sizeof suffix);
    zarvoWinParametersPath.Buffer = buffer;
    zarvoWinParametersPath.Length = (USHORT)(registryPath->Length + sizeof suffix - sizeof(WCHAR));
    zarvoWinParametersPath.MaximumLength = (USHORT)bytes;
}

// Needs zarvoWinParametersPath to be built already. A missing value or a failed query leaves the
// setting at 1; any other number, such as 0 or 2, sets zarvoWinDisableRefused.
static void ReadDisableOnPseudoBus(void)
{
    zarvoWinParams.DisableOnPseudoBusIsAllowed = 1;
    ULONG value = 1;
    ULONG fallback = 1;
    // The second, zeroed entry ends the table.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"DisableOnPseudoBusIsAllowed");
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &fallback;
    table[0].DefaultLength = sizeof fallback;
    // RTL_QUERY_REGISTRY_DIRECT stores the result straight into `value`, or the fallback when the
    // value does not exist.
    if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, zarvoWinParametersPath.Buffer, table,
                                          nullptr, nullptr)))
        zarvoWinParams.DisableOnPseudoBusIsAllowed = value;
    zarvoWinDisableRefused = zarvoWinParams.DisableOnPseudoBusIsAllowed != 1;
}

QV_DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT *driverObject, UNICODE_STRING *registryPath)
{
    // Lines logged before the core's initialisation still reach the
    // debugger.
    zxPlatformLogHooks.textArgs = ZxLogLineWriter;

    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    // Version 6.2 is Windows 8, the first with non-executable nonpaged pool: 6.1 keeps the
    // defaults, while 6.2 and 10.0 switch both settings. This comes before the base library is
    // initialised.
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2))) {
        zarvoPoolType = NonPagedPoolNx;
        zarvoWinMdlMappingFlag = MdlMappingNoExecute;
    }
    zarvoWinOsCheckedBuild =
        PsGetVersion(&zarvoWinOsMajorVersion, &zarvoWinOsMinorVersion, &zarvoWinOsBuildNumber, nullptr);

    // Done ahead of anything that can fail, because the early returns below leave the driver
    // loaded and it then needs its handlers and unload routine.
    SetDispatchTable(driverObject);

    ZarvoWinDriverExtension *ext;
    NTSTATUS status = IoAllocateDriverObjectExtension(
        driverObject, driverObject, sizeof(ZarvoWinDriverExtension), reinterpret_cast<PVOID *>(&ext));
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "DriverEntry: Cannot create driver object extension.");
        RecordFailure(status);
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(ext, sizeof *ext);
    // The system's registry path is only guaranteed during DriverEntry, so a copy is kept in the
    // extension; unload frees it.
    ext->registryPath.Buffer =
        static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, registryPath->MaximumLength, ZARVO_WIN_TAG));
    if (!ext->registryPath.Buffer) {
        ZarvoLogMessage(ZX_LOG_ERROR, "DriverEntry: Cannot allocate paged memory.");
        RecordFailure(STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_SUCCESS;
    }
    ext->registryPath.MaximumLength = registryPath->MaximumLength;
    ext->registryPath.Length = registryPath->Length;
    RtlCopyMemory(ext->registryPath.Buffer, registryPath->Buffer, registryPath->Length);
    ext->copied = 1;
    ext->driverObject = driverObject;
    // Published after the extension is complete, because ZarvoWinGetDriverExtension hands it out
    // from here on.
    zarvoWinDriverObject = driverObject;

    ZarvoWinInitBaseLibrary();

    ZarvoLogMessage(ZX_LOG_DEBUG, "Creating Zarvo Directory Object.");
    UNICODE_STRING directory;
    RtlInitUnicodeString(&directory, directoryName);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_OPENIF accepts a directory that already exists. OBJ_PERMANENT keeps it alive without
    // open handles, which is why unload has to make it temporary. A failure here is tolerated and
    // leaves the handle null.
    InitializeObjectAttributes(&attributes, &directory, OBJ_PERMANENT | OBJ_OPENIF | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    if (!NT_SUCCESS(ZwCreateDirectoryObject(&zarvoWinDirectoryHandle, DIRECTORY_ALL_ACCESS, &attributes)))
        zarvoWinDirectoryHandle = nullptr;

    status = CreateControlDevice(driverObject);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_WARNING, "DriverEntry: Cannot create Ioctl device");
        RecordFailure(status);
        return STATUS_SUCCESS;
    }

    // {5D3363FA-D2FD-41AF-AB13-F6802FBB84B7}: a session that enables it gets
    // the driver's log lines. Without it the lines still reach the debugger.
    static const GUID traceControl = {
        0x5D3363FA, 0xD2FD, 0x41AF, {0xAB, 0x13, 0xF6, 0x80, 0x2F, 0xBB, 0x84, 0xB7}};
    QvkTraceRegisterProvider(&traceControl, &zxLogTraceProvider);

    // Must precede ReadDisableOnPseudoBus, which queries the path built here.
    BuildParametersPath(registryPath);
    ZarvoWinReadParameters(driverObject);

    // The claim decisions read the supported list under this mutex, so the update holds it too.
    ZarvoWinAcquireSupportedListMutex();
    ZarvoWinUpdateSupportedDeviceList();
    ZarvoWinReleaseSupportedListMutex();

    ReadDisableOnPseudoBus();

    // Reinitialisation runs after DriverEntry has returned, which gives other drivers the chance
    // to register their managers before the probe.
    IoRegisterBootDriverReinitialization(driverObject, ZarvoWinReinitialize, nullptr);
    IoRegisterDriverReinitialization(driverObject, ZarvoWinReinitialize, nullptr);

    ZarvoLogMessage(ZX_LOG_DEBUG, "Quorvanel driver is loaded successfully.");
    static const char framework[] = "Framework";
    ZarvoWinWriteEventLog(driverObject, ZARVO_WIN_MSG_DRIVER_LOADED, 0x4277, status, 0, 1, framework);
    return status;
}

// ---- reinitialisation probe -----------------------------------------------------------------

// The generic extension's manager command header: manager name and command.
struct ZarvoWinGpxManagerHeader {
    char name[8];
    uint32_t command;
};
// 8 name bytes and 4 command bytes without padding; this size is sent as the length of the input
// packet.
static_assert(sizeof(ZarvoWinGpxManagerHeader) == 12, "manager header is 12 bytes");

// Sends packet command 1 of module "GPX" for a manager through the packet
// command routing: 0x8100 when no extension of that name is registered,
// 0x8110 when it is registered but did not start, otherwise its packet
// command's answer.
static OxsStatus ProbeManager(const char *manager)
{
    // Zeroing pads short names: "DM" is followed by six zero bytes, "DAREVA" by two.
    ZarvoWinGpxManagerHeader header = {};
    // The name field is not terminated when the name fills it.
    memcpy(header.name, manager, strnlen(manager, sizeof header.name));
    header.command = 0;
    IocmdPacket packets[2] = {};
    packets[0].packetType = IOCMD_PACKET_INPUT;
    packets[0].address = (uint64_t)(uintptr_t)&header;
    packets[0].length = sizeof header;
    // The second packet keeps a zero address and length, as the caller wants only the status.
    packets[1].packetType = IOCMD_PACKET_INOUT;
    return OxsPacketIocmd("GPX", 1, 2, packets);
}

// Only these two codes mean that no manager is there. Any other status, even an error, came from a
// manager that is running and counts as present.
static bool NoManager(OxsStatus status)
{
    return status == OXS_STATUS_UNAVAILABLE || status == OXS_STATUS_NOT_STARTED;
}

void ZarvoWinReinitialize(DRIVER_OBJECT *driverObject, PVOID context, ULONG count)
{
    (void)driverObject;
    (void)context;
    // The routine is registered twice, for boot and for ordinary reinitialisation; calls with a
    // count other than 1 leave the result alone.
    if (count != 1)
        return;
    // One manager is enough, so "DAREVA" is asked only when "DM" is absent.
    if (!NoManager(ProbeManager("DM")))
        zarvoWinManagerPresent = 1;
    else
        zarvoWinManagerPresent = NoManager(ProbeManager("DAREVA")) ? 0 : 1;
}

// ---- unload ------------------------------------------------------------------------------------

void ZarvoUnload(DRIVER_OBJECT *driverObject)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoUnload");
    // Only a path allocated by BuildParametersPath may be freed. Going back to the static one
    // leaves no pointer to released memory.
    if (zarvoWinParametersPath.Buffer != builtInParametersPath) {
        ZarvoWinFree(zarvoWinParametersPath.Buffer);
        zarvoWinParametersPath.Buffer = builtInParametersPath;
        zarvoWinParametersPath.Length = sizeof builtInParametersPath - sizeof(WCHAR);
        zarvoWinParametersPath.MaximumLength = sizeof builtInParametersPath;
    }

    // The control device, its link and the directory go too: while they
    // exist the driver could not be loaded again in the same system.
    if (zarvoWinControlDevice) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, controlLinkName);
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(zarvoWinControlDevice);
        zarvoWinControlDevice = nullptr;
    }
    if (zarvoWinDirectoryHandle) {
        // Closing the handle alone would leave the permanent directory behind; once temporary, it
        // goes when its last reference does.
        ZwMakeTemporaryObject(zarvoWinDirectoryHandle);
        ZwClose(zarvoWinDirectoryHandle);
        zarvoWinDirectoryHandle = nullptr;
    }

    // Every device is gone: the device states the tree still keeps for their
    // user devices (and the records they hold) go before the library.
    if (zarvoWinPlatformInitialised)
        ZarvoDevTreeReleaseIdleStates();
    ZarvoWinFiniBaseLibrary();
    ZarvoWinFreeSupportedLists();

    ZarvoWinDriverExtension *ext =
        static_cast<ZarvoWinDriverExtension *>(IoGetDriverObjectExtension(driverObject, driverObject));
    // Only the path copy is freed by hand, since the system releases the extension together with
    // the driver object. The buffer is null if DriverEntry failed to allocate it.
    if (ext && ext->registryPath.Buffer) {
        ExFreePoolWithTag(ext->registryPath.Buffer, ZARVO_WIN_TAG);
        ext->registryPath.Buffer = nullptr;
        ext->copied = 0;
    }
    zarvoWinDriverObject = nullptr;
}
