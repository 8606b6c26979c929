// Pseudo disks: creation, identifiers, their PnP handling with start and
// removal, the removal veto taken away by a query-remove, and counted hiding
// and showing.
#include "pseudo_disk.h"

#include <cstdio>
#include <cstring>

#include "devid.h"
#include "device_kinds.h"
#include "pseudo_bus.h"
#include "win_start.h"
#include "win_control.h"
#include "win_dispatch.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_pnp.h"
#include "win_wmi.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

// Creates pseudo disk PDOs, answers their PnP requests and keeps the hide count that decides
// whether they are shown. ZarvoWinCreatePsDPDO builds a device that the bus code then binds to a
// record; start and removal reach the record through winDev, which is null once unbound. Removal
// has two outcomes: a disk still reported is reset so that it can start again, while one marked
// missing is taken off the bus list and deleted. Hiding and showing do not touch a disk directly:
// they change the count and ask for new bus relations, where the creating or dropping happens.
#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

// Product request answered through the extension chain: bit 0 of its 4-byte
// answer is set while an extension holds the device.
#define ZARVO_WIN_IOCTL_EXTENSION_HOLDS 0x2DE684u
#define QV_IOCTL_STORAGE_GET_DEVICE_NUMBER 0x2D1080u

// Buffer sizes of the PnP answers (bytes).
#define PSD_NAME_BUFFER_BYTES 256
#define PSD_ID_BUFFER_BYTES 400
#define PSD_TEXT_BUFFER_BYTES 520

// Prefix of the instance ids built from a number. Windows keeps a device's settings under its
// instance id, so another text here would make known disks appear as new ones.
static const char psdGuidText[] = "{4A54205A-C920-4e28-88C5-9A6296A74B0B}";

static ZarvoWinPsdExtension *PsdOf(DEVICE_OBJECT *device)
{
    return static_cast<ZarvoWinPsdExtension *>(device->DeviceExtension);
}

// Narrow text into a wide buffer of `chars` characters (terminated).
static void Widen(const char *text, WCHAR *out, size_t chars)
{
    // At most chars - 1 characters are copied, so chars must be at least 1 for the terminator.
    // Going through unsigned char keeps byte 0xE9 as 0x00E9 instead of a sign-extended 0xFFE9.
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < chars; i++)
        out[i] = (WCHAR)(unsigned char)text[i];
    out[i] = 0;
}

// ---- creation ------------------------------------------------------------------------------------

void ZarvoWinPsdInstanceText(const OxsDevIdUnion *identity, uint32_t userDev, WCHAR *text, size_t chars)
{
    char owner[OXS_DEVID_OWNER_LEN + 1];
    memcpy(owner, identity->owner, OXS_DEVID_OWNER_LEN);
    owner[OXS_DEVID_OWNER_LEN] = 0;
    char narrow[2 * ZARVO_WIN_PSD_INSTANCE_LEN];
    // Kind 1 identities give a text that does not depend on userDev, so the same identity keeps
    // its instance id under another number. Other kinds put the number in.
    if (identity->kind == 1) {
        // The union's words at its offsets 8, 16, 24 and 32 (the union
        // begins with the kind word).
        uint32_t word;
        uint64_t first, second, third;
        memcpy(&word, identity->value, sizeof word);
        memcpy(&first, identity->value + 8, sizeof first);
        memcpy(&second, identity->value + 16, sizeof second);
        memcpy(&third, identity->value + 24, sizeof third);
        // With version 2, word 0x1F and the values 0xA, 0 and 0x10 the part after the owner reads
        // &0002&0001&1F_A_0_10.
        snprintf(narrow, sizeof narrow, "%s&%04X&%04X&%X_%llX_%llX_%llX", owner, identity->version, 1u, word,
                 (unsigned long long)first, (unsigned long long)second, (unsigned long long)third);
    } else {
        snprintf(narrow, sizeof narrow, "%s&%s&Zarvo%d", psdGuidText, owner, (int)userDev);
    }
    Widen(narrow, text, chars);
}

NTSTATUS ZarvoWinCreatePsDPDO(DRIVER_OBJECT *driverObject, const OxsDevIdUnion *identity, uint32_t userDev,
                              DEVICE_OBJECT **pdo)
{
    *pdo = nullptr;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinCreatePsDPDO: Creating a new psuedo device for DeviceId 0x%x",
                        (unsigned)userDev);
    auto *name = static_cast<WCHAR *>(ZarvoWinAllocateWait(PSD_NAME_BUFFER_BYTES, 0));
    const size_t nameChars = PSD_NAME_BUFFER_BYTES / sizeof(WCHAR);
    DEVICE_OBJECT *device = nullptr;
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    for (int attempt = 0; attempt < ZARVO_WIN_PSD_NAME_TRIES; attempt++) {
        char narrow[PSD_NAME_BUFFER_BYTES / sizeof(WCHAR)];
        // For number 5 the names tried end in Zarvo5, Zarvo5-1, Zarvo5-2 and so on; only the
        // object name varies, not the instance id.
        if (attempt == 0)
            snprintf(narrow, sizeof narrow, "%s\\Zarvo%d", ZARVO_WIN_PSD_DIRECTORY, (int)userDev);
        else
            snprintf(narrow, sizeof narrow, "%s\\Zarvo%d-%d", ZARVO_WIN_PSD_DIRECTORY, (int)userDev, attempt);
        Widen(narrow, name, nameChars);
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        device = nullptr;
        status = IoCreateDevice(driverObject, sizeof(ZarvoWinPsdExtension), &text, FILE_DEVICE_MASS_STORAGE,
                                FILE_DEVICE_SECURE_OPEN, FALSE, &device);
        // This status passes NT_SUCCESS, so it must be caught before the success test. If the last
        // try ends here, device is null and the code below turns the result into a collision
        // error.
        if (status == STATUS_OBJECT_NAME_EXISTS) {
            // An informational answer: the name belongs to something else.
            if (device)
                IoDeleteDevice(device);
            device = nullptr;
            continue;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION)
            break;
    }
    if (!NT_SUCCESS(status) || !device) {
        ZarvoLogMessage(ZX_LOG_ERROR, "PseudoDevice: Cannot create psuedo device");
        ZarvoWinFree(name);
        return NT_SUCCESS(status) ? STATUS_OBJECT_NAME_COLLISION : status;
    }
    device->StackSize = (CCHAR)ZarvoWinGetStackSize();
    ZarvoWinPsdExtension *ext = PsdOf(device);
    RtlZeroMemory(ext, sizeof *ext);
    ZarvoWinInitDeviceHeader(&ext->header, ZARVO_WIN_KIND_PSDPDO, (int32_t)sizeof *ext, device, device,
                             device);
    // Self-linked from the start, so ZarvoWinPsDBusForget can recognise an unlisted disk and
    // unlink it without effect.
    InitializeListHead(&ext->busLinks);
    ext->userDev = userDev;
    size_t i = 0;
    for (; name[i] != 0 && i < ZARVO_WIN_PSD_NAME_LEN; i++)
        ext->deviceName[i] = name[i];
    ext->deviceName[i] = 0;
    ZarvoWinDriverExtension *driverExt = ZarvoWinGetDriverExtension();
    ext->bus = driverExt ? driverExt->pseudoBusFdo : nullptr;
    // Stored rather than rebuilt on demand, because RemovalPending must still compare a dropped
    // disk by this text after its record has been unbound.
    ZarvoWinPsdInstanceText(identity, userDev, ext->instance, ZARVO_WIN_PSD_INSTANCE_LEN + 1);
    device->Flags |= DO_DIRECT_IO | DO_BUS_ENUMERATED_DEVICE;
    // Cleared only after the extension is filled in; until then other components cannot open the
    // device or attach to it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    ObReferenceObject(device);
    ZarvoWinFree(name);
    *pdo = device;
    return STATUS_SUCCESS;
}

void ZarvoWinDeletePsDPDO(DEVICE_OBJECT *device)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    ZarvoWinZarvoDev *record = ext->winDev;
    // The record is already gone when a missing disk was surprise-removed, since SurpriseRemoval
    // does these same steps; the null keeps them from running twice.
    if (record) {
        // No veto request outlives its slot.
        ZarvoWinCompletePendedVeto(ext, STATUS_CANCELLED);
        ZarvoWinReleaseDevState(record);
        ZarvoWinUnbindZarvoDev(record);
        ext->winDev = nullptr;
    }
    ZarvoWinPort *port = ext->port;
    ext->port = nullptr;
    ZarvoWinPortDereference(port);
    // Gives back the reference from creation. The kernel frees the object and its extension when
    // the last other reference goes, so ext must not be used past the next line.
    ObDereferenceObject(device);
    IoDeleteDevice(device);
}

// ---- query-remove and the removal veto -----------------------------------------------------------

// Whether an extension holds the pseudo disk (asked through the extension
// chain; a failed request holds nothing).
static bool ExtensionHolds(DEVICE_OBJECT *device)
{
    // Three things must hold: success, a full 4-byte answer, and bit 0. An answer of 3 with 4
    // bytes returned holds the disk; the same answer with 2 bytes returned, or an answer of 2,
    // does not.
    uint32_t answer = 0;
    uint32_t information = 0;
    NTSTATUS status = ZarvoWinSendDeviceControlEx(ZARVO_WIN_IOCTL_EXTENSION_HOLDS, device, nullptr, 0,
                                                  &answer, sizeof answer, &information);
    return NT_SUCCESS(status) && information >= sizeof answer && (answer & 1u);
}

static NTSTATUS QueryRemoveOrStop(DEVICE_OBJECT *device, IRP *request, bool remove)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    NTSTATUS status = STATUS_SUCCESS;
    // These checks come first so that a pended veto is not used up by a query that fails anyway. A
    // query that completes a veto fails too; a later one that finds no veto pended can pass.
    if (ZarvoWinUsageInForce(device) || ExtensionHolds(device)) {
        status = STATUS_UNSUCCESSFUL;
    } else if (ext->openCount == 0 && ZarvoWinCompletePendedVeto(ext, STATUS_SUCCESS)) {
        // The veto's owner learns that the removal reached the disk.
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
        ZarvoWinSetPNPState(device, remove ? ZARVO_WIN_PNP_REMOVE_PENDING : ZARVO_WIN_PNP_STOP_PENDING);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDPDOPnpHandler: Query-%s Pseudo PDO 0x%x :status 0x%x",
                        remove ? "Remove" : "Stop", LOG_PTR(device), (unsigned)status);
    return ZarvoWinPnpComplete(request, status);
}

// ---- start and removal ---------------------------------------------------------------------------

// The LUN filter of the path of the volume whose device-id state is mapped at
// top of the pseudo disk's user device, or null. The caller holds the
// device state's semaphore.
static ZarvoWinDiskFilterExtension *PathFilter(ZarvoDevState *ds)
{
    // Follows the state at the top to its bottom device, that device's record and the record's
    // device object. Each step can be null, which simply means that no path is known.
    OxsDeviceIdState *ids = ds ? ds->topIdState : nullptr;
    ZarvoDevState *bottom = ids ? ids->mappedBottom : nullptr;
    ZarvoWinZarvoDev *record = bottom ? bottom->winDev : nullptr;
    if (!record)
        return nullptr;
    ZarvoPlatformLock(&record->lock);
    DEVICE_OBJECT *filter = record->deviceObject;
    ZarvoPlatformUnlock(&record->lock);
    if (!filter || ZarvoWinKind(filter) != ZARVO_WIN_KIND_LUNFIDO)
        return nullptr;
    return static_cast<ZarvoWinDiskFilterExtension *>(filter->DeviceExtension);
}

static void RegisterWmi(DEVICE_OBJECT *device, ZarvoDevState *ds)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    ZarvoWinDiskFilterExtension *path = PathFilter(ds);
    if (!path || !path->wmiCapable)
        return;
    // Has to be ready before registering, because WMI then asks the driver for its registration
    // data.
    ZarvoWinInitWmiLibContext();
    NTSTATUS status = IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_WMI))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWmiRegistration: Register WMI for device(0x%x) status(%x)",
                        LOG_PTR(device), (unsigned)status);
    if (NT_SUCCESS(status)) {
        ext->wmiRegistered = 1;
        path->wmiRegistered = 1;
    }
}

// Starts only a disk that is bound and has a device-id state mapped at its top; otherwise the
// start fails with STATUS_DEVICE_DOES_NOT_EXIST. Locks are taken in the order Reconcile uses,
// device state before record, and the request is completed after both are released.
NTSTATUS ZarvoWinStartPsDPDO(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    if (!ext->winDev)
        return ZarvoWinPnpComplete(request, STATUS_DEVICE_DOES_NOT_EXIST);
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(ext->winDev->userDev);
    ZarvoDevState *ds = ZarvoDevStateOpen(record);
    if (ds)
        ZarvoGetSema(&ds->sema);
    ZarvoGetSema(&record->sema);
    NTSTATUS status = STATUS_DEVICE_DOES_NOT_EXIST;
    if (ds && ds->topIdState) {
        status = STATUS_SUCCESS;
        // The number is known to the disk driver attached above the PDO, so the request goes to
        // the top of the stack. The call returns a reference that must be dropped.
        DEVICE_OBJECT *top = IoGetAttachedDeviceReference(device);
        uint32_t number[3] = {0, 0, 0};
        uint32_t information = 0;
        NTSTATUS numberStatus = ZarvoWinSendDeviceControlEx(QV_IOCTL_STORAGE_GET_DEVICE_NUMBER, top, nullptr,
                                                            0, number, sizeof number, &information);
        if (NT_SUCCESS(numberStatus)) {
            // The second of the three words returned is the device number: an answer of 7, 2, 0
            // stores 2.
            ext->windowsDeviceNumber = (int32_t)number[1];
        } else {
            ZarvoLogMessage(ZX_LOG_ERROR, "WinGetDeviceNumber returning status 0x%x", (unsigned)numberStatus);
            ext->windowsDeviceNumber = -1;
            // Nothing above the PDO has no number to give.
            if (top != device)
                status = numberStatus;
        }
        ObDereferenceObject(top);
    }
    if (NT_SUCCESS(status)) {
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STARTED);
        IoInvalidateDeviceState(device);
        if (zarvoWinParams.MPIOWmiSupport)
            RegisterWmi(device, ds);
    }
    ZarvoPutSema(&record->sema);
    if (ds) {
        ZarvoPutSema(&ds->sema);
        ZarvoDevStateClose(ds);
    }
    ZarvoWinZarvoDevClose(record);
    return ZarvoWinPnpComplete(request, status);
}

static void DeregisterWmi(DEVICE_OBJECT *device)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    NTSTATUS status = IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_WMI))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWmiDeRegistration: DeRegister WMI for device(0x%x) status(%x).",
                        LOG_PTR(device), (unsigned)status);
    ext->wmiRegistered = NT_SUCCESS(status) ? 0 : 1;
    ZarvoWinZarvoDev *record = ext->winDev;
    ZarvoDevState *ds = record ? ZarvoDevStateOpen(record) : nullptr;
    if (!ds)
        return;
    ZarvoGetSema(&ds->sema);
    ZarvoWinDiskFilterExtension *path = PathFilter(ds);
    if (path)
        path->wmiRegistered = 0;
    ZarvoPutSema(&ds->sema);
    ZarvoDevStateClose(ds);
}

NTSTATUS ZarvoWinRemovePsDPDO(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    int32_t state = ext->header.pnpState;
    if (state != ZARVO_WIN_PNP_SURPRISE_REMOVED)
        ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
    if (ext->wmiRegistered)
        DeregisterWmi(device);
    if (!ext->missing) {
        // Still reported: the PDO stays for the bus relations to drop it.
        bool started = state == ZARVO_WIN_PNP_STARTED || state == ZARVO_WIN_PNP_REMOVE_PENDING ||
                       state == ZARVO_WIN_PNP_STOP_PENDING || state == ZARVO_WIN_PNP_STOPPED ||
                       (state == ZARVO_WIN_PNP_SURPRISE_REMOVED &&
                        ext->header.previousPnpState >= ZARVO_WIN_PNP_STARTED);
        // Giving up the claim makes the next relations query drop the disk, because Reconcile
        // drops the disk of an unclaimed record. A disk that never got as far as starting keeps
        // its claim and stays reported.
        if (started && ext->winDev) {
            ZarvoPlatformLock(&ext->winDev->lock);
            ext->winDev->claimed = 0;
            ZarvoPlatformUnlock(&ext->winDev->lock);
            ZarvoWinInvalidatePseudoBus();
        }
        ext->windowsDeviceNumber = -1;
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_INITIALISED);
        // The lock was drained for this removal and must be usable again, or the next start would
        // be turned away at the handler's acquire.
        ZarvoWinResetRemoveLock(&ext->header.removeLock);
    } else {
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_REMOVED);
        // Must precede the delete, which clears port. This may wake the bus removal, which then
        // drops its port reference; the disk's own reference keeps the port record until
        // ZarvoWinDeletePsDPDO.
        ZarvoWinPsDBusForget(device);
        ZarvoWinDeletePsDPDO(device);
    }
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDPDOPnpHandler: Remove Pseudo PDO 0x%x :status 0x%x",
                        LOG_PTR(device), 0u);
    request->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// ---- answers -------------------------------------------------------------------------------------

// Completes the request with the text in a zeroed paged buffer of `bytes`
// (a list keeps the buffer's second terminator), or with noMemory when no
// buffer can be had.
static NTSTATUS AnswerText(IRP *request, const WCHAR *text, size_t bytes, NTSTATUS noMemory)
{
    auto *answer = static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, bytes, ZARVO_WIN_TAG));
    if (!answer)
        return ZarvoWinPnpComplete(request, noMemory);
    RtlZeroMemory(answer, bytes);
    const size_t chars = bytes / sizeof(WCHAR);
    // Two characters stay zero at the end: 400 bytes are 200 characters, of which at most 198 are
    // copied; 520 bytes allow 258. Longer text is cut.
    for (size_t i = 0; text[i] != 0 && i + 2 < chars; i++)
        answer[i] = text[i];
    request->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
    return ZarvoWinPnpComplete(request, STATUS_SUCCESS);
}

static NTSTATUS QueryId(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    const WCHAR *text;
    switch (IoGetCurrentIrpStackLocation(request)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        text = ZARVO_WIN_PSD_DEVICE_ID;
        break;
    case BusQueryHardwareIDs:
        text = ZARVO_WIN_PSD_HARDWARE_ID;
        break;
    case BusQueryCompatibleIDs:
        text = ZARVO_WIN_PSD_COMPATIBLE_ID;
        break;
    case BusQueryInstanceID:
        text = ext->instance;
        break;
    default:
        return ZarvoWinPnpComplete(request, request->IoStatus.Status);
    }
    return AnswerText(request, text, PSD_ID_BUFFER_BYTES, STATUS_NO_MEMORY);
}

static NTSTATUS QueryText(IRP *request)
{
    if (IoGetCurrentIrpStackLocation(request)->Parameters.QueryDeviceText.DeviceTextType !=
        DeviceTextDescription)
        return ZarvoWinPnpComplete(request, request->IoStatus.Status);
    return AnswerText(request, ZARVO_WIN_PSD_DEVICE_TEXT, PSD_TEXT_BUFFER_BYTES,
                      STATUS_INSUFFICIENT_RESOURCES);
}

static NTSTATUS QueryRelations(DEVICE_OBJECT *device, IRP *request)
{
    if (IoGetCurrentIrpStackLocation(request)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return ZarvoWinPnpComplete(request, request->IoStatus.Status);
    auto *relations = static_cast<DEVICE_RELATIONS *>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), ZARVO_WIN_TAG));
    if (!relations)
        return ZarvoWinPnpComplete(request, STATUS_NO_MEMORY);
    relations->Count = 1;
    relations->Objects[0] = device;
    // DEVICE_RELATIONS has room for one pointer, which is all this list needs. PnP drops the
    // reference.
    ObReferenceObject(device);
    request->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return ZarvoWinPnpComplete(request, STATUS_SUCCESS);
}

static NTSTATUS QueryState(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    // Bits already present are kept. A missing disk with no usage and the parameter at 1 gets the
    // do-not-display and removed bits, with not-disableable cleared.
    ULONG_PTR state = request->IoStatus.Information | PNP_DEVICE_DONT_DISPLAY_IN_UI;
    if (ZarvoWinPseudoDisableable(device))
        state &= ~(ULONG_PTR)PNP_DEVICE_NOT_DISABLEABLE;
    else
        state |= PNP_DEVICE_NOT_DISABLEABLE;
    if (ext->missing)
        state |= PNP_DEVICE_REMOVED;
    request->IoStatus.Information = state;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDPDOPnpHandler: QDS for device 0x%x, state-0x%08x",
                        LOG_PTR(device), (unsigned)state);
    return ZarvoWinPnpComplete(request, STATUS_SUCCESS);
}

static NTSTATUS UsageNotification(DEVICE_OBJECT *device, IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    // Both values are read before the dispatch, because the stack location must not be touched
    // once the request has been completed.
    BOOLEAN inPath = stack->Parameters.UsageNotification.InPath;
    DEVICE_USAGE_NOTIFICATION_TYPE type = stack->Parameters.UsageNotification.Type;
    // Only entering a path needs a started disk; leaving one is let through in other states too,
    // so a usage can still be taken back.
    if (inPath && ZarvoWinHeader(device)->pnpState != ZARVO_WIN_PNP_STARTED)
        return ZarvoWinPnpComplete(request, STATUS_DEVICE_NOT_READY);
    // The extension chain completes it; a PnP request is dispatched
    // synchronously, so the answer is final.
    NTSTATUS status = ZarvoPlatformCommonDispatch(device, request);
    // STATUS_PENDING also passes NT_SUCCESS, hence the extra test: the usage is recorded only
    // after a final success.
    if (NT_SUCCESS(status) && status != STATUS_PENDING)
        ZarvoWinApplyUsageNotification(device, type, inPath);
    return status;
}

static NTSTATUS SurpriseRemoval(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
    ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_SURPRISE_REMOVED);
    // A missing disk lets go of its record now, since open files may delay the final removal. One
    // still reported stays bound, because ZarvoWinRemovePsDPDO needs winDev to give up the claim.
    if (ext->missing && ext->winDev) {
        ZarvoWinZarvoDev *record = ext->winDev;
        ZarvoWinCompletePendedVeto(ext, STATUS_CANCELLED);
        // The held state goes with the binding's reference still in place.
        ZarvoWinReleaseDevState(record);
        ZarvoWinUnbindZarvoDev(record);
        ext->winDev = nullptr;
    }
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG,
                        "ZarvoWinPsDPDOPnpHandler: Surprise-Remove Pseudo PDO 0x%x :status 0x%x",
                        LOG_PTR(device), 0u);
    return ZarvoWinPnpComplete(request, STATUS_SUCCESS);
}

// The PDO is the bottom of its stack, so requests are completed here rather than passed down,
// except that usage notifications go to the extension chain. The remove lock is held while a
// request is handled; removal and surprise removal release it themselves and return past the
// common release.
NTSTATUS ZarvoWinPsDPDOPnpHandler(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinPsdExtension *ext = PsdOf(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    UCHAR minor = stack->MinorFunction;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS | PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDPDOPnpHandler(): %s: 0x%x; Pnp minor: %s(%x)",
                        ZarvoWinKindName(ext->header.kind), LOG_PTR(device), ZarvoWinPnpMinorName(minor),
                        minor);
    NTSTATUS lock = ZarvoWinAcquireRemoveLock(&ext->header.removeLock);
    if (!NT_SUCCESS(lock)) {
        // The final removal still has to run after a surprise removal, even though the lock could
        // not be acquired; anything else fails with the lock's status.
        if (minor == IRP_MN_REMOVE_DEVICE && ext->header.pnpState == ZARVO_WIN_PNP_SURPRISE_REMOVED)
            return ZarvoWinRemovePsDPDO(device, request);
        return ZarvoWinPnpComplete(request, lock);
    }
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        status = ZarvoWinStartPsDPDO(device, request);
        if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDPDOPnpHandler: Start Pseudo PDO 0x%x :status 0x%x",
                            LOG_PTR(device), (unsigned)status);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        status = QueryRemoveOrStop(device, request, minor == IRP_MN_QUERY_REMOVE_DEVICE);
        break;
    case IRP_MN_REMOVE_DEVICE:
        // The removal gives the remove lock up itself.
        return ZarvoWinRemovePsDPDO(device, request);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        // PnP may send a cancel although no query succeeded here, so the earlier state is restored
        // only from a pending one; a started disk stays started.
        if (ext->header.pnpState == ZARVO_WIN_PNP_STOP_PENDING ||
            ext->header.pnpState == ZARVO_WIN_PNP_REMOVE_PENDING)
            ZarvoWinRestorePNPState(device);
        if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDPDOPnpHandler: Cancel-%s Pseudo PDO 0x%x :status 0x%x",
                            minor == IRP_MN_CANCEL_REMOVE_DEVICE ? "Remove" : "Stop", LOG_PTR(device), 0u);
        status = ZarvoWinPnpComplete(request, STATUS_SUCCESS);
        break;
    case IRP_MN_STOP_DEVICE:
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDPDOPnpHandler: Stop Pseudo PDO 0x%x :status 0x%x",
                            LOG_PTR(device), 0u);
        status = ZarvoWinPnpComplete(request, STATUS_SUCCESS);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = QueryRelations(device, request);
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES *caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps) {
            caps->Removable = 0;
            // Declares the instance id unique across the whole system, so PnP uses it without
            // adding a parent-specific prefix; two disks present together must therefore not share
            // one.
            caps->UniqueID = 1;
            caps->SilentInstall = 1;
            caps->RawDeviceOK = 1;
            caps->SurpriseRemovalOK = 1;
        }
        status = ZarvoWinPnpComplete(request, STATUS_SUCCESS);
        break;
    }
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        request->IoStatus.Information = 0;
        status = ZarvoWinPnpComplete(request, STATUS_SUCCESS);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = QueryText(request);
        break;
    case IRP_MN_QUERY_ID:
        status = QueryId(device, request);
        break;
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        status = QueryState(device, request);
        break;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = UsageNotification(device, request);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        // Gives the remove lock up itself.
        return SurpriseRemoval(device, request);
    default:
        // An unhandled request must keep the status it arrived with, since a driver above may have
        // set it.
        status = ZarvoWinPnpComplete(request, request->IoStatus.Status);
        break;
    }
    ZarvoWinReleaseRemoveLock(&ext->header.removeLock);
    return status;
}

// ---- hiding and showing --------------------------------------------------------------------------

OxsStatus ZarvoWinSetPseudoEnabled(const OxsDevIdUnion *identity, int32_t enable)
{
    OxsDeviceIdState *state = OxsDeviceIdFind(identity);
    if (!state)
        return OXS_STATUS_NOT_FOUND;
    // Callers may come in with the semaphore held, so it is taken, and later released, only when
    // it is not already owned.
    int owned = ZarvoOwnsSema(&state->sema);
    if (!owned)
        ZarvoGetSema(&state->sema);
    OxsStatus status = 0;
    // Only 0 to 1 and 1 to 0 ask for new relations. From 0, two disables give 1 and then 2, the
    // first asking; two enables then give 1 and 0, the second asking.
    int32_t before = state->hideCount;
    state->hideCount += enable ? -1 : 1;
    bool transition = enable ? (before == 1) : (before == 0);
    ZarvoDevState *top = state->mappedTop;
    if (transition && top && top->winDev) {
        ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(top->winDev->userDev);
        ZarvoPlatformLock(&record->lock);
        int32_t kind = record->kind;
        ZarvoPlatformUnlock(&record->lock);
        // The disk is not touched here: the relations query runs Reconcile, which reads the count.
        // For another kind of record the result is an error although the count has changed.
        if (kind == ZARVO_WIN_RECORD_PSEUDO)
            ZarvoWinInvalidatePseudoBus();
        else
            status = OXS_STATUS_WRONG_STATE;
        ZarvoWinZarvoDevClose(record);
    }
    if (!owned)
        ZarvoPutSema(&state->sema);
    OxsDeviceIdClose(state);
    return status;
}

OxsStatus ZarvoWinEnablePseudo(const OxsDevIdUnion *identity)
{
    return ZarvoWinSetPseudoEnabled(identity, 1);
}

OxsStatus ZarvoWinDisablePseudo(const OxsDevIdUnion *identity)
{
    return ZarvoWinSetPseudoEnabled(identity, 0);
}

// Tests the record's kind and then the device's kind, since only a PSDPDO device has the extension
// type returned; null means that the record has no pseudo disk at present.
ZarvoWinPsdExtension *ZarvoWinPseudoDiskOf(ZarvoWinZarvoDev *record)
{
    if (record->kind != ZARVO_WIN_RECORD_PSEUDO || !record->deviceObject)
        return nullptr;
    if (ZarvoWinKind(record->deviceObject) != ZARVO_WIN_KIND_PSDPDO)
        return nullptr;
    return static_cast<ZarvoWinPsdExtension *>(record->deviceObject->DeviceExtension);
}
