// The device entries MPIO calls: claiming a path device, describing it,
// following its path state and removing it. A claimed device is a
// DsmZarvoDev: a multipath device when the engine recognised it (its engine
// path belongs to a volume), a pass-through device when it is in the DSM's
// supported list but no array module takes it.
//
// Locks: a record's semaphore before "pMpxRWSema" and before the
// registration's "DsmContextlock"; "pRWSemaForSwapAll" (reader) before a
// volume's RW semaphore, then the path lock and the volume lock.
#include "dsm_callbacks.h"

#include <cstdio>
#include <cstring>

#include "dsm_adapter.h"
#include "dsm_entry.h"
#include "dsm_eventlog.h"
#include "dsm_exports.h"
#include "dsm_log.h"
#include "dsm_register.h"
#include "dsm_services.h"
#include "dsm_zarvodev.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_services.h"
#include "mpx_standby.h"
#include "oxav_mpapi/mpx_records.h"
#include "mpx_start.h"
#include "scsi_status.h"
#include "zarvo_log.h"

// Implements MPIO's device life cycle as a chain of states on one record per path. ZxDsmInquire
// opens the record, has the engine recognise it and takes the remove-lock hold that stands for the
// claim. ZxDsmPathVerify then tests the path once and afterwards reports the engine's flags.
// ZxDsmRemovePending drains the hold, and ZxDsmRemoveDevice resets the record but leaves its
// engine path, so a device that returns is found as a known path. Every branch on multipath or
// pass-through rests on whether the record has an engine path.
#define DSM_PATH_OWNER "mpio"
// Eight vendor characters plus at most sixteen product characters. Key buffers need one element
// more for the terminator.
#define DSM_KEY_CHARS 24
// 32 characters and the terminator.
#define DSM_SERIAL_TEXT 33
#define DSM_ALLOCATION_TRIES 10
#define DSM_NEW_CONTROLLER_UNIQUE 2194u
#define DSM_CONTROLLER_STATE_ACTIVE 4
#define DSM_VERIFY_INQUIRY_BYTES 36u
#define DSM_VERIFY_ATTEMPTS 6
#define DSM_STANDBY_IOPF 2

// Values of a record's mpioState. NONE and NEW mean that the path still has to be tested;
// ZxDsmPathVerify replaces them with one of the other three.
#define MPIO_STATE_NONE 0u
#define MPIO_STATE_NEW 1u
#define MPIO_STATE_ALIVE 2u
#define MPIO_STATE_DEFERRED 3u
#define MPIO_STATE_DEAD 4u

static void Log(uint32_t level, uint64_t bit, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Formats into a fixed buffer, so a message longer than 255 characters is cut. The finished text
// goes on through "%s", which keeps a percent sign in a device's vendor or product text from being
// read as a format.
static void Log(uint32_t level, uint64_t bit, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OxavMpxLogPlatfEvent(level, bit, "%s", text);
}

static DsmZarvoDev *Record(PVOID id)
{
    return static_cast<DsmZarvoDev *>(id);
}

// Null for a null record and for a pass-through device alike, so callers that must tell the two
// apart check the record first.
static MpxDevice *EnginePath(DsmZarvoDev *record)
{
    return record != nullptr ? static_cast<MpxDevice *>(record->enginePath) : nullptr;
}

// Pool tried `tries` times a second apart; null after the last.
static void *AllocateTrying(size_t bytes)
{
    for (int i = 0; i < DSM_ALLOCATION_TRIES; i++) {
        void *block = ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
        if (block != nullptr)
            return block;
        LARGE_INTEGER second;
        // A negative due time is relative and counts units of 100 ns: 10,000,000 of them are one
        // second. The wait needs PASSIVE_LEVEL, and a caller can be held up for about ten seconds
        // before it gets null.
        second.QuadPart = -10000000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &second);
    }
    return nullptr;
}

// ---- claiming ---------------------------------------------------------------------------------------

void DsmDeviceKey(const char *vendor, const char *product, WCHAR *key, size_t *length)
{
    size_t n = 0;
    for (; n < 8 && vendor != nullptr && vendor[n] != 0; n++)
        key[n] = (unsigned char)vendor[n];
    for (; n < 8; n++)
        key[n] = u' ';
    for (size_t i = 0; n < DSM_KEY_CHARS && product != nullptr && product[i] != 0; i++)
        key[n++] = (unsigned char)product[i];
    key[n] = 0;
    *length = n;
}

// Folds ASCII letters only; other characters must match exactly.
static WCHAR Upper(WCHAR c)
{
    return c >= u'a' && c <= u'z' ? (WCHAR)(c - 32) : c;
}

int32_t DsmListElementMatches(const WCHAR *element, size_t elementLength, const WCHAR *key, size_t keyLength)
{
    // An empty element would be a prefix of every key and so claim every device; it is refused
    // here. The length test also keeps the loop below inside the key.
    if (elementLength == 0 || elementLength > keyLength)
        return 0;
    for (size_t i = 0; i < elementLength; i++)
        if (Upper(element[i]) != Upper(key[i]))
            return 0;
    return 1;
}

// Whether any element of the registration's lists matches the key.
static int32_t Supported(DsmRegistration *registration, const WCHAR *key, size_t keyLength)
{
    // The entries form a ring, so the walk ends when it is back at the first one. Each entry's
    // list is a row of zero-terminated strings that ends at an empty string or at the buffer's
    // length, whichever comes first.
    DsmLamEntry *first = registration->lams;
    if (first == nullptr)
        return 0;
    DsmLamEntry *e = first;
    do {
        const WCHAR *list = e->supportedDeviceList.Buffer;
        // Length counts bytes, so it is divided to get characters.
        const WCHAR *end = list + e->supportedDeviceList.Length / sizeof(WCHAR);
        for (const WCHAR *element = list; list != nullptr && element < end && *element != 0;) {
            size_t length = 0;
            while (element + length < end && element[length] != 0)
                length++;
            if (DsmListElementMatches(element, length, key, keyLength))
                return 1;
            // Steps over the element and its terminator. If the last element has no terminator,
            // this lands one past the end and the loop stops.
            element += length + 1;
        }
        e = e->next;
    } while (e != first);
    return 0;
}

// Copies one string out of a descriptor without reading past its stated Size. Offset 0 means the
// device gave no such string. The buffer is cleared first, so the result is terminated and is
// empty in every refused case.
static void DescriptorText(const STORAGE_DEVICE_DESCRIPTOR *d, ULONG offset, char *out, size_t size)
{
    memset(out, 0, size);
    if (d == nullptr || offset == 0 || offset >= d->Size)
        return;
    const char *s = reinterpret_cast<const char *>(d) + offset;
    for (size_t n = 0; n + 1 < size && offset + n < d->Size && s[n] != 0; n++)
        out[n] = s[n];
}

// Counts claims in progress. The first one clears "idle" and the last one in InquiryDone sets it;
// count and event change under one lock, so a waiter on the event cannot see it set while a claim
// is counted.
static void InquiryStarted(DsmRegistration *registration)
{
    ZarvoPlatformLock(&registration->contextLock);
    if (registration->inquiries++ == 0)
        KeClearEvent(&registration->idle);
    ZarvoPlatformUnlock(&registration->contextLock);
}

static void InquiryDone(DsmRegistration *registration)
{
    ZarvoPlatformLock(&registration->contextLock);
    if (--registration->inquiries == 0)
        KeSetEvent(&registration->idle, IO_NO_INCREMENT, FALSE);
    ZarvoPlatformUnlock(&registration->contextLock);
}

// Whether a path that came back carries the LUN of its volume still.
static int32_t SameLunBack(DsmZarvoDev *record, MpxDevice *path)
{
    uint8_t inquiry[256] = {};
    LamDescriptor *lam = nullptr;
    if (path->vol == nullptr || MpxLamClaim(record, inquiry, &lam, nullptr) != 0 || lam == nullptr ||
        lam->getVolIdFromInq == nullptr)
        return 0;
    OxsDiskIdUnion volId = {};
    if (lam->getVolIdFromInq(inquiry, &volId) != 0)
        return 0;
    return memcmp(&volId, &path->vol->volId, sizeof volId) == 0;
}

// The same LUN is back on a known path: its I/O-error history goes, and so
// does a standby for I/O errors.
static void ForgiveIoErrors(MpxDevice *path)
{
    MpxVol *volume = path->vol;
    ZarvoPlatformLock(&volume->volLock);
    path->iopfWindow = 0;
    path->iopfTime = 0;
    if (path->standby && path->standbyReason == DSM_STANDBY_IOPF) {
        path->standby = 0;
        path->standbyReason = 0;
    }
    ZarvoPlatformUnlock(&volume->volLock);
}

// Step 9 of a claim: the path's HBA port knows the storage port device.
static void AttachPort(DsmZarvoDev *record, MpxDevice *path, uint32_t portWord, DEVICE_OBJECT *portDevice)
{
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxHbaPort *hba = MpxHbaPortGet(portWord);
    // The adapter reference taken here outlives this function and is given back in
    // ZxDsmRemoveDevice. The port reference from MpxHbaPortGet is only for the duration of this
    // call.
    if (NT_SUCCESS(MpxDsmWinOpenAdapter(hba, portDevice))) {
        auto *adapter = static_cast<DsmWinAdapter *>(hba->adapter);
        auto *volumePart = path->vol != nullptr ? static_cast<uint32_t *>(path->vol->platform) : nullptr;
        // The volume's first port sets its transfer limit; a later port that
        // takes less needs a reboot to be used safely.
        if (volumePart != nullptr && adapter != nullptr) {
            // Zero means no port has set the limit yet. If the first port takes 1 MB and a later
            // one 512 KB, the volume's limit stays at 1 MB and only the event is written.
            if (*volumePart == 0)
                *volumePart = adapter->maxTransfer;
            else if (adapter->maxTransfer < *volumePart)
                DsmWriteEventLog(mpxEventLogIoObject, DSM_MSG_NEW_SCSI_CONTROLLER, STATUS_SUCCESS,
                                 DSM_NEW_CONTROLLER_UNIQUE, nullptr, 1, hba->description);
        }
    }
    MpxHbaPortRelease(hba);
    // Clears the low eight bits of the device number, so 0x1234 becomes 0x1200 and all numbers
    // that differ only there share one path id. ZxDsmSetDeviceInfo uses the same mask and must
    // stay in step.
    record->pathId = (void *)(uintptr_t)(record->deviceNumber & ~0xFFu);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
}

static void LinkClaimed(DsmRegistration *registration, DsmZarvoDev *record)
{
    ZarvoPlatformLock(&registration->contextLock);
    ZarvoEnqueue(&registration->claimed, &record->claimLink);
    registration->claimedCount++;
    ZarvoPlatformUnlock(&registration->contextLock);
}

static void UnlinkClaimed(DsmRegistration *registration, DsmZarvoDev *record)
{
    ZarvoPlatformLock(&registration->contextLock);
    // A null link marks a record that is not on the list, so a second call changes neither the
    // list nor the count.
    if (record->claimLink.next != nullptr) {
        ZarvoDequeueLe(&registration->claimed, &record->claimLink);
        record->claimLink.next = record->claimLink.prev = nullptr;
        registration->claimedCount--;
    }
    ZarvoPlatformUnlock(&registration->contextLock);
}

// A different LUN sits where a known path was: the engine forgets that path.
// 0 when it did.
static int32_t ForgetRemappedPath(DsmZarvoDev *record)
{
    DsmZarvoDevClearTargets(record);
    // Gives back the hold ZxDsmInquire has just taken; its next pass sets the targets and takes
    // the hold again.
    IoReleaseRemoveLock(&record->removeLock, nullptr);
    MpxDeletePathBlock request = {};
    memcpy(&request.identity, &record->identity, sizeof request.identity);
    MpxIocmdDeletePath(&request, sizeof request);
    return MpxUnrecognize(record) == nullptr ? 0 : 1;
}

// Claims a path device in two stages: the key must match a supported list, then the record for its
// SCSI address is opened and offered to the engine. A device the engine does not recognise is
// still claimed, as a pass-through. On failure *dsmId stays null.
NTSTATUS ZxDsmInquire(PVOID context, PDEVICE_OBJECT pathDevice, PDEVICE_OBJECT portDevice,
                      PSTORAGE_DEVICE_DESCRIPTOR descriptor, PSTORAGE_DEVICE_ID_DESCRIPTOR, PVOID *dsmId)
{
    auto *registration = static_cast<DsmRegistration *>(context);
    if (dsmId != nullptr)
        *dsmId = nullptr;
    if (registration == nullptr || pathDevice == nullptr || dsmId == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Waits without limit until the registration is ready, before the claim is counted or the
    // lists are read.
    KeWaitForSingleObject(&registration->ready, Executive, KernelMode, FALSE, nullptr);
    InquiryStarted(registration);

    char vendor[9], product[17];
    DescriptorText(descriptor, descriptor != nullptr ? descriptor->VendorIdOffset : 0, vendor, sizeof vendor);
    DescriptorText(descriptor, descriptor != nullptr ? descriptor->ProductIdOffset : 0, product,
                   sizeof product);
    WCHAR key[DSM_KEY_CHARS + 1];
    size_t keyLength = 0;
    DsmDeviceKey(vendor, product, key, &keyLength);

    // This status stands for a device on no list; the loop below is then skipped and MPIO is told
    // that the device is not ours.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    int32_t multipath = 0;
    SCSI_ADDRESS *address = nullptr;
    if (Supported(registration, key, keyLength))
        status = DsmGetScsiAddress(pathDevice, &address);
    // Normally a single pass that ends in a break. It repeats only after a remapped path was
    // forgotten, and the same address then opens a record that the engine looks at afresh.
    while (NT_SUCCESS(status) && address != nullptr) {
        // Port 2 with path 1 gives 0x102.
        uint32_t portWord = (uint32_t)address->PortNumber | (uint32_t)address->PathId << 8;
        OxsDevIdUnion identity;
        DsmMakePathIdentity(DSM_PATH_OWNER, portWord, address->TargetId, address->Lun, &identity, 0);
        DsmZarvoDev *record = DsmZarvoDevOpen(&identity);
        // Held through the whole claim, and taken before AttachPort's exclusive semaphore, as the
        // lock order demands.
        ZarvoGetSema(&record->sema);
        record->registration = registration;
        // The number is given once; a record that returns keeps its number, and with it the path
        // id derived from it.
        if (record->deviceNumber == DSM_NO_DEVICE_NUMBER)
            record->deviceNumber = DsmPathDeviceNumber(&identity);
        record->stackSize = pathDevice->StackSize + 2;
        DsmZarvoDevSetTargets(record, pathDevice, portDevice);
        // This hold stands for the claim itself and is not released here. ZxDsmRemovePending drops
        // it and waits for the requests that hold the lock too.
        IoAcquireRemoveLock(&record->removeLock, nullptr);
        if (MpxDevice *known = EnginePath(record)) {
            // The address alone does not prove that the LUN is the same, since storage can be
            // remapped behind it. Keeping the old engine path would send one volume's I/O to
            // another.
            if (!SameLunBack(record, known)) {
                int32_t refused = ForgetRemappedPath(record);
                ZarvoPutSema(&record->sema);
                DsmZarvoDevRelease(record);
                if (refused) {
                    status = STATUS_UNSUCCESSFUL;
                    break;
                }
                continue; // the record has no engine path now: claim it anew
            }
            ForgiveIoErrors(known);
        } else {
            MpxRecognize(record);
        }
        MpxDevice *path = EnginePath(record);
        multipath = path != nullptr;
        if (multipath)
            AttachPort(record, path, portWord, portDevice);
        LinkClaimed(registration, record);
        *dsmId = record;
        status = STATUS_SUCCESS;
        ZarvoPutSema(&record->sema);
        DsmZarvoDevRelease(record);
        break;
    }
    if (address != nullptr)
        ExFreePool(address);
    InquiryDone(registration);

    if (multipath)
        Log(ZX_LOG_DEBUG, PLATFORM_LOG_PNP_EVENTS,
            "ZxDsmInquire: path 0x%x on port 0x%x with type %s%s is%s recognized by DSM-%s",
            (unsigned)(uintptr_t)pathDevice, (unsigned)(uintptr_t)portDevice, vendor, product, "",
            registration->name);
    else
        Log(NT_SUCCESS(status) ? ZX_LOG_INFO : ZX_LOG_DEBUG, PLATFORM_LOG_PNP_EVENTS,
            "ZxDsmInquire: path 0x%x on port 0x%x with type %s%s is%s claimed by DSM-%s%s",
            (unsigned)(uintptr_t)pathDevice, (unsigned)(uintptr_t)portDevice, vendor, product,
            NT_SUCCESS(status) ? "" : "not", registration->name,
            NT_SUCCESS(status) ? " as a pass-thru LUN" : "");
    return status;
}

// ---- device queries ---------------------------------------------------------------------------------

BOOLEAN ZxDsmCompareDevices(PVOID, PVOID first, PVOID second)
{
    MpxDevice *a = EnginePath(Record(first));
    MpxDevice *b = EnginePath(Record(second));
    return a != nullptr && b != nullptr && a->vol != nullptr && a->vol == b->vol;
}

// All paths of a volume return the volume's id name, while a pass-through device returns the text
// of its own path identity. Text beyond 32 characters is cut. The caller owns the returned pool
// block; null means that the allocation failed to the end.
PCHAR ZxDsmGetSerialText(PVOID, PVOID id)
{
    DsmZarvoDev *record = Record(id);
    if (record == nullptr)
        return nullptr;
    char text[DSM_SERIAL_TEXT] = {};
    MpxDevice *path = EnginePath(record);
    if (path != nullptr && path->vol != nullptr) {
        memcpy(text, path->vol->idName, strnlen(path->vol->idName, DSM_SERIAL_TEXT - 1));
    } else {
        char identity[96];
        DsmIdentityText(&record->identity, identity, sizeof identity);
        memcpy(text, identity, strnlen(identity, DSM_SERIAL_TEXT - 1));
    }
    auto *serial = static_cast<char *>(AllocateTrying(DSM_SERIAL_TEXT));
    if (serial != nullptr)
        memcpy(serial, text, DSM_SERIAL_TEXT);
    return serial;
}

NTSTATUS ZxDsmGetControllerInfo(PVOID context, PVOID id, ULONG flags, PCONTROLLER_INFO *info)
{
    auto *registration = static_cast<DsmRegistration *>(context);
    if (info == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The allocating request returns from this branch, so a state check asked for in the same call
    // is already answered by the State set here.
    if (flags & DSM_CNTRL_FLAGS_ALLOCATE) {
        auto *controller = static_cast<CONTROLLER_INFO *>(AllocateTrying(sizeof(CONTROLLER_INFO)));
        if (controller == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        MpxDevice *path = EnginePath(Record(id));
        // With a known array the identifier is its 20-byte serial, so every path to that array
        // reports the same controller. Otherwise the registration's stamp fills the first four of
        // eight bytes, and the zeroed block supplies the rest.
        if (path != nullptr && path->stsys != nullptr) {
            controller->IdentifierType = 2;
            controller->IdentifierLength = 20;
            memcpy(controller->Identifier, path->stsys->serial, 20);
        } else {
            controller->IdentifierType = 1;
            controller->IdentifierLength = 8;
            uint32_t stamp = registration != nullptr ? registration->stamp : 0;
            memcpy(controller->Identifier, &stamp, sizeof stamp);
        }
        controller->State = DSM_CONTROLLER_STATE_ACTIVE;
        *info = controller;
        return STATUS_SUCCESS;
    }
    if (flags & DSM_CNTRL_FLAGS_CHECK_STATE) {
        if (*info == nullptr)
            return STATUS_INVALID_PARAMETER;
        (*info)->State = DSM_CONTROLLER_STATE_ACTIVE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZxDsmSetDeviceInfo(PVOID, PDEVICE_OBJECT, PVOID id, PVOID *pathId)
{
    DsmZarvoDev *record = Record(id);
    if (record == nullptr || pathId == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A multipath device replaces MPIO's proposed path id with the one derived from its device
    // number. A pass-through device keeps the proposal.
    if (EnginePath(record) != nullptr)
        *pathId = (void *)(uintptr_t)(record->deviceNumber & ~0xFFu);
    record->pathId = *pathId;
    return STATUS_SUCCESS;
}

// ---- path state -------------------------------------------------------------------------------------

BOOLEAN ZxDsmIsPathActive(PVOID, PVOID pathId, PVOID id)
{
    DsmZarvoDev *record = Record(id);
    if (record != nullptr)
        record->active = 1;
    Log(ZX_LOG_DEBUG, PLATFORM_LOG_PATH_EVENTS, "ZxDsmIsPathActive: Path 0x%x on Busport 0x%x is%s active",
        (unsigned)(uintptr_t)pathId, record != nullptr ? (unsigned)(uintptr_t)record->portDevice : 0u, "");
    return TRUE;
}

// Only logs: it changes no path state and selects no new path, and *newPathId is read but not
// written.
NTSTATUS ZxDsmInvalidatePath(PVOID context, ULONG errorMask, PVOID pathId, PVOID *newPathId)
{
    auto *registration = static_cast<DsmRegistration *>(context);
    Log(ZX_LOG_WARNING, PLATFORM_LOG_PATH_EVENTS,
        "ZxDsmInvalidatePath: DSM-%s ErrorMask(0x%x) Failed PathId(0x%x) Selected PathId(0x%x)",
        registration != nullptr ? registration->name : "", (unsigned)errorMask, (unsigned)(uintptr_t)pathId,
        newPathId != nullptr ? (unsigned)(uintptr_t)*newPathId : 0u);
    return STATUS_SUCCESS;
}

// Checks the arguments and moves nothing.
NTSTATUS ZxDsmMoveDevice(PVOID, PDSM_IDS ids, PVOID mpioPath, PVOID suggestedPath, ULONG)
{
    if (ids == nullptr || ids->Count == 0 || ids->IdList[0] == nullptr)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    return mpioPath != nullptr && suggestedPath != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Counts a test of the path in or out under the path and volume locks.
static void CountTest(MpxDevice *path, int32_t delta)
{
    MpxVol *volume = path->vol;
    ZarvoPlatformLock(&path->deviceLock);
    if (volume != nullptr)
        ZarvoPlatformLock(&volume->volLock);
    path->busyCount += delta;
    if (volume != nullptr)
        ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);
}

static void TestPath(MpxDevice *path)
{
    // Without a hook no test runs, and callers go by the path's flags as they stand.
    if (mpxEngineHooks.testPath != nullptr)
        mpxEngineHooks.testPath(path, 2);
}

// The volume semaphores a test runs under (readers).
static void LockForTest(MpxDevice *path)
{
    if (mpxEngine.swapAllSema != nullptr)
        ZarvoRWSemaGet(mpxEngine.swapAllSema, ZARVO_RWSEMA_READ);
    if (path->vol != nullptr)
        ZarvoRWSemaGet(path->vol->rwSema, ZARVO_RWSEMA_READ);
}

// Takes the volume the caller read before the test instead of reading path->vol again, because the
// test may have changed that. Release runs in the reverse order of LockForTest.
static void UnlockForTest(MpxDevice *path, MpxVol *volume)
{
    if (volume != nullptr)
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    if (mpxEngine.swapAllSema != nullptr)
        ZarvoRWSemaPut(mpxEngine.swapAllSema, ZARVO_RWSEMA_READ);
    (void)path;
}

// The first INQUIRY that succeeds decides; six failures in a row mean dead. There is no pause
// between attempts.
static int32_t VerifyPassThrough(DsmZarvoDev *record)
{
    uint8_t data[DSM_VERIFY_INQUIRY_BYTES];
    for (int attempt = 0; attempt < DSM_VERIFY_ATTEMPTS; attempt++) {
        memset(data, 0, sizeof data);
        ZarvoSCSIStatus_t status;
        // The top three bits of byte 0 are the peripheral qualifier, and a value below 0x20 means
        // that they are zero and a device is connected. A disk's 0x00 passes; 0x7F, the answer for
        // an absent LUN, fails.
        if (DsmInquiryCommand(record, 0, 0, data, sizeof data, &status) == 0)
            return data[0] < 0x20;
    }
    return 0;
}

// The first verification of a path on a federation that prefers another
// frame: a federation marked for re-evaluation chooses again, otherwise the
// path stands by for proximity.
static void ProximityOnFirstVerify(MpxDevice *path)
{
    // Exclusive, because the choice of a preferred frame reaches beyond this path to its whole
    // federation.
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxVol *volume = path->vol;
    LamDescriptor *lam = volume != nullptr ? volume->lam : nullptr;
    MpxStsys *stsys = path->stsys;
    MpxFederation *federation = stsys != nullptr ? stsys->federation : nullptr;
    if (lam != nullptr && lam->proxEnabled == 1 && federation != nullptr &&
        federation->preferredFrame != stsys) {
        if (federation->reinitialise) {
            if (federation->frameCount > 1 && lam->proxCapable)
                MpxSetPreferredFrame(federation, 1, 1);
        } else if (federation->preferredFrame != nullptr) {
            MpxSetPathProxStandby(path, 1);
        }
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
}

// Tests a path only while its state is NONE or NEW. The state stored afterwards is neither, so
// later calls report the engine's flags without I/O until ZxDsmRemoveDevice sets NEW again. A
// pass-through device is asked by INQUIRY on every call.
NTSTATUS ZxDsmPathVerify(PVOID, PVOID id, PVOID pathId)
{
    DsmZarvoDev *record = Record(id);
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Fails once removal has begun, and that status goes back to MPIO. Otherwise the hold keeps
    // ZxDsmRemovePending waiting until this test is over.
    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    int32_t alive;
    if (MpxDevice *path = EnginePath(record)) {
        MpxVol *volume = path->vol;
        LockForTest(path);
        // The count is raised around the test, so the path shows as busy while it runs.
        CountTest(path, 1);
        uint32_t former = record->mpioState;
        if (former == MPIO_STATE_NONE || former == MPIO_STATE_NEW)
            TestPath(path);
        CountTest(path, -1);
        // Dead outranks deferred, and a deferred path still counts as alive in the answer.
        uint32_t now = path->dead ? MPIO_STATE_DEAD : path->deferred ? MPIO_STATE_DEFERRED : MPIO_STATE_ALIVE;
        if (now != former) {
            record->previousState = former;
            record->mpioState = now;
        }
        UnlockForTest(path, volume);
        // Runs after the test's semaphores are dropped and only for NEW, not for NONE.
        if (former == MPIO_STATE_NEW)
            ProximityOnFirstVerify(path);
        alive = now != MPIO_STATE_DEAD;
    } else {
        alive = VerifyPassThrough(record);
    }
    IoReleaseRemoveLock(&record->removeLock, nullptr);
    Log(alive ? ZX_LOG_DEBUG : ZX_LOG_ERROR, PLATFORM_LOG_PATH_EVENTS,
        "ZxDsmPathVerify: Path 0x%x on Busport 0x%x is tested %s", (unsigned)(uintptr_t)pathId,
        (unsigned)(uintptr_t)record->portDevice, alive ? "alive " : "dead");
    return alive ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
}

// ---- removal ----------------------------------------------------------------------------------------

NTSTATUS ZxDsmRemovePending(PVOID context, PVOID id)
{
    auto *registration = static_cast<DsmRegistration *>(context);
    DsmZarvoDev *record = Record(id);
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Guards the single hold of the claim. ZxDsmRemoveDevice comes here too if MPIO skipped this
    // step, and a second release would drop a hold that no longer exists.
    if (!record->removePending) {
        // The claim's hold goes; no new request can take the lock after this.
        IoReleaseRemoveLockAndWait(&record->removeLock, nullptr);
        record->removePending = 1;
        if (MpxDevice *path = EnginePath(record)) {
            MpxVol *volume = path->vol;
            LockForTest(path);
            TestPath(path);
            UnlockForTest(path, volume);
        }
    }
    Log(ZX_LOG_ERROR, PLATFORM_LOG_PNP_EVENTS,
        "ZxDsmRemovePending: Path(0x%x) of DSM-%s is in remove pending", (unsigned)(uintptr_t)record,
        registration != nullptr ? registration->name : "");
    return STATUS_SUCCESS;
}

// Undoes the claim in a fixed order: drain requests, give back the adapter, clear the targets,
// then reset the record for a later claim. The engine path is left in place for ZxDsmInquire to
// find.
NTSTATUS ZxDsmRemoveDevice(PVOID context, PVOID id, PVOID pathId)
{
    auto *registration = static_cast<DsmRegistration *>(context);
    DsmZarvoDev *record = Record(id);
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    DsmZarvoDevOpen(&record->identity); // a reference of this call
    ZarvoGetSema(&record->sema);
    // Must precede the clearing of the targets, since requests that hold the remove lock may still
    // use them.
    if (!record->removePending)
        ZxDsmRemovePending(context, id);
    if (MpxDevice *path = EnginePath(record)) {
        // Gives back the reference AttachPort took, under the same exclusive semaphore, which
        // guards the adapter's count.
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        if (path->bus != nullptr && path->bus->hbaPort != nullptr)
            MpxDsmWinAdapterRelease(path->bus->hbaPort);
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    }
    DsmZarvoDevClearTargets(record);
    // A drained remove lock refuses every later acquire. Setting it up anew lets the next claim
    // take its hold, and is allowed only because the wait is over.
    IoInitializeRemoveLock(&record->removeLock, ZarvoPoolTag(ZARVO_TAG_A), 0, 0);
    record->removePending = 0;
    // NEW makes the next ZxDsmPathVerify test the path again and repeat the proximity choice.
    record->mpioState = MPIO_STATE_NEW;
    record->active = 0;
    // The list belongs to the registration, so the record leaves it before the pointer is cleared.
    if (record->registration != nullptr)
        UnlinkClaimed(record->registration, record);
    record->registration = nullptr;
    ZarvoPutSema(&record->sema);
    Log(ZX_LOG_ERROR, PLATFORM_LOG_PNP_EVENTS,
        "ZxDsmRemoveDevice: Path(0x%x) of DSM-%s on PathId(0x%x) is removed", (unsigned)(uintptr_t)record,
        registration != nullptr ? registration->name : "", (unsigned)(uintptr_t)pathId);
    DsmZarvoDevRelease(record);
    return STATUS_SUCCESS;
}

// Only logs; the clean-up is done device by device in ZxDsmRemoveDevice.
NTSTATUS ZxDsmRemovePath(PVOID context, PVOID pathId)
{
    auto *registration = static_cast<DsmRegistration *>(context);
    Log(ZX_LOG_ERROR, PLATFORM_LOG_PNP_EVENTS, "ZxDsmRemovePath: DSM-%s, Path(0x%x) is removed",
        registration != nullptr ? registration->name : "", (unsigned)(uintptr_t)pathId);
    return STATUS_SUCCESS;
}

// MPIO calls no entry of this registration again: with the last one the
// driver gives back what it holds (MPIO unloads at the machine's shutdown).
NTSTATUS ZxDsmUnload(PVOID context)
{
    auto *registration = static_cast<DsmRegistration *>(context);
    if (registration != nullptr && DsmForgetRegistration(registration))
        MpxWinReleaseDriver();
    return STATUS_SUCCESS;
}
