// AddDevice: which device object the base driver puts on an arriving PDO, and
// the creation of the port filter, the pseudo bus FDO and the native-disk
// filter.
#include "add_device.h"

#include <cstring>

#include "claim.h"
#include "device_kinds.h"
#include "extension.h"
#include "win_driver.h"
#include "win_eventlog.h"
#include "win_irp.h"
#include "zarvo_log.h"

DEVICE_OBJECT *zarvoWinPseudoBusPdo;

int ZarvoWinPseudoBusExists(void)
{
    ZarvoWinDriverExtension *driverExt = ZarvoWinGetDriverExtension();
    return driverExt && driverExt->pseudoBusFdo && zarvoWinPseudoBusPdo;
}

void ZarvoWinInvalidatePseudoBus(void)
{
    if (ZarvoWinPseudoBusExists())
        IoInvalidateDeviceRelations(zarvoWinPseudoBusPdo, BusRelations);
}

// The extensions are initialised when the first device arrives; a disk
// arriving before the pseudo bus is reported to the event log once per load.
static int32_t extensionsInitialised;
static int32_t noPseudoBusReported;

#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

static int32_t BeginsWithNoCase(const WCHAR *text, size_t length, const char *prefix)
{
    size_t i = 0;
    for (; prefix[i] != 0; i++) {
        if (i >= length || text[i] == 0 ||
            RtlUpcaseUnicodeChar(text[i]) != RtlUpcaseUnicodeChar((WCHAR)prefix[i]))
            return 0;
    }
    return 1;
}

int32_t ZarvoWinIsPseudoDevice(DEVICE_OBJECT *pdo)
{
    WCHAR *id;
    if (!NT_SUCCESS(ZarvoWinQueryIds(pdo, BusQueryDeviceID, &id)) || !id)
        return 0;
    size_t length = 0;
    while (id[length] != 0)
        length++;
    int32_t pseudo = BeginsWithNoCase(id, length, "SCSI\\Disk&Ven_Oxa&Prod_Zarvo&");
    ExFreePool(id);
    return pseudo;
}

// Reads a string property of the PDO into a zeroed buffer (starting with 128
// characters, then the size the query asks for); *bytes is the property's
// length. The caller frees the buffer with ZarvoWinFree.
static NTSTATUS ReadProperty(DEVICE_OBJECT *pdo, DEVICE_REGISTRY_PROPERTY property, WCHAR **buffer,
                             ULONG *bytes)
{
    ULONG size = 128 * sizeof(WCHAR);
    for (;;) {
        // Two more characters than asked keep a list that the property
        // returned without its terminators readable.
        auto *data = static_cast<WCHAR *>(ZarvoWinAllocateWait(size + 2 * sizeof(WCHAR), 0));
        RtlZeroMemory(data, size + 2 * sizeof(WCHAR));
        ULONG length = 0;
        NTSTATUS status = IoGetDeviceProperty(pdo, property, size, data, &length);
        if (status == STATUS_BUFFER_TOO_SMALL && length > size) {
            ZarvoWinFree(data);
            size = length;
            continue;
        }
        if (!NT_SUCCESS(status)) {
            ZarvoWinFree(data);
            return status;
        }
        *buffer = data;
        *bytes = length;
        return status;
    }
}

// Whether `pattern` occurs at some position of the data, without regard to
// case; the data is scanned character by character across its strings.
static int32_t ScanFor(const WCHAR *data, size_t chars, const char *pattern)
{
    size_t n = strlen(pattern);
    for (size_t i = 0; i + n <= chars; i++) {
        size_t k = 0;
        while (k < n && RtlUpcaseUnicodeChar(data[i + k]) == RtlUpcaseUnicodeChar((WCHAR)pattern[k]))
            k++;
        if (k == n)
            return 1;
    }
    return 0;
}

NTSTATUS ZarvoWinClassifyRootDevice(DEVICE_OBJECT *pdo, int32_t *rootClass)
{
    *rootClass = -1;
    WCHAR *data;
    ULONG bytes;
    NTSTATUS status = ReadProperty(pdo, DevicePropertyHardwareID, &data, &bytes);
    if (!NT_SUCCESS(status))
        return status;
    size_t chars = bytes / sizeof(WCHAR);
    if (ScanFor(data, chars, "Root\\Quorvanel"))
        *rootClass = ZARVO_WIN_ROOT_CLASS_PSEUDO_BUS;
    else if (ScanFor(data, chars, "Detected\\MPIO"))
        *rootClass = ZARVO_WIN_ROOT_CLASS_MPIO;
    ZarvoWinFree(data);
    return *rootClass == -1 ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

static int HexDigit(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at *text; false on anything else.
static bool ReadHex(const WCHAR *&text, int digits, uint64_t *value)
{
    *value = 0;
    for (int i = 0; i < digits; i++) {
        int d = HexDigit(text[i]);
        if (d < 0)
            return false;
        *value = (*value << 4) | (uint64_t)d;
    }
    text += digits;
    return true;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" into a GUID.
static bool GuidFromText(const WCHAR *text, GUID *guid)
{
    uint64_t v;
    if (*text++ != u'{' || !ReadHex(text, 8, &v))
        return false;
    guid->Data1 = (ULONG)v;
    if (*text++ != u'-' || !ReadHex(text, 4, &v))
        return false;
    guid->Data2 = (USHORT)v;
    if (*text++ != u'-' || !ReadHex(text, 4, &v))
        return false;
    guid->Data3 = (USHORT)v;
    if (*text++ != u'-')
        return false;
    for (int i = 0; i < 8; i++) {
        if (i == 2 && *text++ != u'-')
            return false;
        if (!ReadHex(text, 2, &v))
            return false;
        guid->Data4[i] = (UCHAR)v;
    }
    return *text == u'}';
}

NTSTATUS ZarvoWinIsScsiPort(DEVICE_OBJECT *pdo)
{
    WCHAR *data;
    ULONG bytes;
    NTSTATUS status = ReadProperty(pdo, DevicePropertyClassGuid, &data, &bytes);
    if (!NT_SUCCESS(status))
        return status;
    GUID guid;
    bool adapter = GuidFromText(data, &guid) && IsEqualGUID(guid, GUID_DEVCLASS_SCSIADAPTER);
    ZarvoWinFree(data);
    return adapter ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

// Copies every flag of the lower device except the I/O manager's bookkeeping
// of the device object itself (name, initialisation, shutdown registration,
// bus enumeration), which describe the lower device and not the filter.
#define ZARVO_WIN_OWN_DEVICE_FLAGS                                                                           \
    (DO_DEVICE_HAS_NAME | DO_DEVICE_INITIALIZING | DO_SHUTDOWN_REGISTERED | DO_BUS_ENUMERATED_DEVICE)

NTSTATUS ZarvoWinCreateNDFiDO(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo, uint32_t flags,
                              DEVICE_OBJECT **device)
{
    *device = nullptr;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinCreateNDFiDO: Creating FiDO for native PDO 0x%x",
                        LOG_PTR(pdo));
    DEVICE_OBJECT *filter;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(ZarvoWinDiskFilterExtension), nullptr,
                                     pdo->DeviceType, FILE_DEVICE_SECURE_OPEN, FALSE, &filter);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "AddDevice: Cannot add native device (0x%x)", (unsigned)status);
        return status;
    }
    DEVICE_OBJECT *lower = IoAttachDeviceToDeviceStack(filter, pdo);
    if (!lower) {
        IoDeleteDevice(filter);
        ZarvoLogMessage(ZX_LOG_ERROR, "AddDevice: Unable to attach the device to target");
        return STATUS_NO_SUCH_DEVICE;
    }
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(filter->DeviceExtension);
    RtlZeroMemory(ext, sizeof *ext);
    ext->spareIrp = IoAllocateIrp(filter->StackSize, FALSE);
    if (!ext->spareIrp) {
        IoDetachDevice(lower);
        IoDeleteDevice(filter);
        return STATUS_NO_SUCH_DEVICE;
    }
    ext->spareInUse = 0;
    filter->Flags |= lower->Flags & (DO_POWER_PAGABLE | DO_DIRECT_IO | DO_BUFFERED_IO);
    filter->DeviceType = lower->DeviceType;
    filter->Characteristics = lower->Characteristics;
    ZarvoWinInitDeviceHeader(&ext->header, ZARVO_WIN_KIND_NDFIDO, (int32_t)sizeof *ext, filter, pdo, lower);
    InitializeListHead(&ext->childLinks);
    ext->entryFlags = flags;
    ext->claimed = 1;
    ZarvoWinUpdateStackSize(nullptr, (uint32_t)filter->StackSize);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    *device = filter;
    return STATUS_SUCCESS;
}

NTSTATUS ZarvoWinCreateScsiPortFiDO(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo, DEVICE_OBJECT **device)
{
    *device = nullptr;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinCreateScsiPortFiDO: Creating FiDO for port PDO 0x%x",
                        LOG_PTR(pdo));
    DEVICE_OBJECT *filter;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(ZarvoWinPortExtension), nullptr, pdo->DeviceType,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &filter);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinCreateScsiPortFiDO: IoCreateDevice failed with status (0x%x)",
                        (unsigned)status);
        return status;
    }
    DEVICE_OBJECT *lower = IoAttachDeviceToDeviceStack(filter, pdo);
    if (!lower) {
        IoDeleteDevice(filter);
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinCreateScsiPortFiDO:  Unable to attach the device to target");
        return STATUS_NO_SUCH_DEVICE;
    }
    // Requests the driver itself sends to the adapter need the extra
    // locations too.
    filter->StackSize = (CCHAR)(filter->StackSize + (zarvoWinParams.ExtraStacks & 0xFFu));
    filter->Flags |= lower->Flags & ~ZARVO_WIN_OWN_DEVICE_FLAGS;
    auto *ext = static_cast<ZarvoWinPortExtension *>(filter->DeviceExtension);
    RtlZeroMemory(ext, sizeof *ext);
    ZarvoWinInitDeviceHeader(&ext->header, ZARVO_WIN_KIND_PORTFIDO, (int32_t)sizeof *ext, filter, pdo, lower);
    ext->portNumber = -1;
    InitializeListHead(&ext->children);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    *device = filter;
    return STATUS_SUCCESS;
}

NTSTATUS ZarvoWinCreatePsBFDO(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo, DEVICE_OBJECT **device)
{
    *device = nullptr;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinCreatePsBFDO(): Creating FDO for pseudo bus 0x%x",
                        LOG_PTR(pdo));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\OxaZarvo\\ZarvoBus");
    // Named, so reachable by name: administrators only, as the control device.
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    DEVICE_OBJECT *fdo;
    NTSTATUS status =
        IoCreateDeviceSecure(driverObject, sizeof(ZarvoWinBusExtension), &name, FILE_DEVICE_BUS_EXTENDER,
                             FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, nullptr, &fdo);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "Cannot create bus fdo. Cannot load driver");
        return status;
    }
    DEVICE_OBJECT *lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto *ext = static_cast<ZarvoWinBusExtension *>(fdo->DeviceExtension);
    RtlZeroMemory(ext, sizeof *ext);
    ZarvoWinInitDeviceHeader(&ext->header, ZARVO_WIN_KIND_PSDBFDO, (int32_t)sizeof *ext, fdo, pdo, lower);
    InitializeListHead(&ext->reported);
    InitializeListHead(&ext->dropped);
    ZarvoInitializeCondVar(&ext->channel);
    ext->portNumber = -1;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    *device = fdo;
    return STATUS_SUCCESS;
}

// A disk below the disk class: a native-disk filter when the claim rules say
// so, and only once the pseudo bus exists.
static void AddDiskFilter(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo)
{
    ZarvoWinDriverExtension *driverExt = ZarvoWinGetDriverExtension();
    if (zarvoWinPseudoBusPdo && driverExt && driverExt->pseudoBusFdo) {
        uint32_t flags = 0;
        int32_t claim = 0;
        ZarvoWinAcquireSupportedListMutex();
        NTSTATUS status = ZarvoWinClaimNativeDisk(pdo, &flags, &claim);
        ZarvoWinReleaseSupportedListMutex();
        if (!NT_SUCCESS(status) || !claim)
            return;
        DEVICE_OBJECT *filter;
        if (!NT_SUCCESS(ZarvoWinCreateNDFiDO(driverObject, pdo, flags, &filter))) {
            ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinAddDevice: Cannot attach to PDO (0x%x)", LOG_PTR(pdo));
            return;
        }
        ZarvoWinSetPNPState(filter, ZARVO_WIN_PNP_ADDED);
        return;
    }
    if (!noPseudoBusReported) {
        noPseudoBusReported = 1;
        ZarvoWinWriteEventLog(driverObject, ZARVO_WIN_MSG_NO_PSEUDO_BUS, 0x24AD, STATUS_SUCCESS, 0, 0,
                              nullptr);
    }
}

NTSTATUS ZarvoWinAddDevice(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinAddDevice: Build stack for PDO (0x%x)", LOG_PTR(pdo));
    if (zarvoWinInitFailed) {
        ZarvoLogMessage(
            ZX_LOG_WARNING,
            "ZarvoWinAddDevice: Don't manage any device since the driver init failed with status(0x%x)",
            (unsigned)zarvoWinInitStatus);
        return STATUS_SUCCESS;
    }
    // The first device of any kind closes registration and starts the
    // extensions, before any device can be offered to them: the pseudo bus
    // at root enumeration, or the first SCSI port or disk.
    if (!extensionsInitialised) {
        extensionsInitialised = 1;
        ZarvoInitExtensions();
    }
    if (ZarvoWinIsPseudoDevice(pdo)) {
        // Only a PDO of this driver carries our header; another driver's PDO
        // answering the same id gets nothing.
        if (pdo->DriverObject == driverObject)
            ZarvoWinSetPNPState(pdo, ZARVO_WIN_PNP_ADDED);
        return STATUS_SUCCESS;
    }
    int32_t rootClass;
    if (NT_SUCCESS(ZarvoWinClassifyRootDevice(pdo, &rootClass)) &&
        rootClass == ZARVO_WIN_ROOT_CLASS_PSEUDO_BUS) {
        ZarvoWinDriverExtension *driverExt = ZarvoWinGetDriverExtension();
        DEVICE_OBJECT *fdo;
        if (driverExt && !driverExt->pseudoBusFdo &&
            NT_SUCCESS(ZarvoWinCreatePsBFDO(driverObject, pdo, &fdo))) {
            ZarvoWinSetPNPState(fdo, ZARVO_WIN_PNP_ADDED);
            driverExt->pseudoBusFdo = fdo;
            driverExt->busWord = 0;
            zarvoWinPseudoBusPdo = pdo;
        }
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(ZarvoWinIsScsiPort(pdo))) {
        DEVICE_OBJECT *filter;
        if (NT_SUCCESS(ZarvoWinCreateScsiPortFiDO(driverObject, pdo, &filter)))
            ZarvoWinSetPNPState(filter, ZARVO_WIN_PNP_ADDED);
        return STATUS_SUCCESS;
    }
    AddDiskFilter(driverObject, pdo);
    return STATUS_SUCCESS;
}
