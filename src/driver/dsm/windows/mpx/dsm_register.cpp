// Registration of the product DSM with MPIO: the exports the DSM driver
// calls, the registration block, the DSM's parameters and the reference to
// MPIO's control device.
#include "dsm_register.h"

#include <cstring>

#include "dsm_callbacks.h"
#include "dsm_exports.h"
#include "dsm_log.h"
#include "dsm_wmi.h"
#include "dsm_zarvodev.h"
#include "mpx_lam.h"
#include "platform_registry.h"
#include "zarvo_log.h"

// Registers a DSM with MPIO under a name and keeps the result in a fixed table guarded by
// zarvoLock. ZxDsmLamRegister drives it under mpxLamSema: it reads the driver's Parameters key
// into a ring of module entries, takes a reference to MPIO's control device, sends the filled
// DSM_INIT_DATA and then records the registration. Only after that are the modules enabled and
// given their devices, and the ready event set. Each successful new registration keeps one
// control-device reference, which the forget functions give back along with the entries and the
// memory.
DsmRegistration *DsmRegistrationTable[DSM_REGISTRATION_SLOTS];
int32_t mpxDriverNotInitialized;
NTSTATUS mpxDriverInitStatus;
MPIO_VERSION_INFO mpxMpioVersion;
// Starts at 3, a value at which DsmFillInitData leaves the DSM version fields zero; they are
// filled from 4 upward.
ULONG mpxMpioVersionWord = 3;
DEVICE_OBJECT *dsmMpioControl;
// Counts the object references held on dsmMpioControl. The pointer is null exactly while this is
// 0, so the two change together.
uint32_t dsmMpioControlRefs;

extern "C" {
uint32_t MpxDriverInitialized;
}

#define DSM_TAG ZARVO_TAG_A
#define DSM_HPHSX_LAM "hphsx"

// Callers use the result without a null test and count on the zero fill: it terminates the strings
// they copy in and leaves unset pointers null, which the cleanup paths test.
static void *Allocate(size_t bytes)
{
    return ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, DSM_TAG);
}

// ---- table ------------------------------------------------------------------------------------------

// The registration of exactly this name (a prefix of a longer name is not
// that name). The caller holds zarvoLock.
static DsmRegistration *FindLocked(const char *name)
{
    for (DsmRegistration *r : DsmRegistrationTable)
        if (r != nullptr && strncmp(r->name, name, DSM_REGISTRATION_NAME) == 0)
            return r;
    return nullptr;
}

// The lock covers the search only and no reference is taken on the result, so the pointer is good
// just until one of the forget functions frees that registration.
DsmRegistration *ZxDsmFindRegistration(const char *name)
{
    if (name == nullptr)
        return nullptr;
    ZarvoPlatformLock(&zarvoLock);
    DsmRegistration *found = FindLocked(name);
    ZarvoPlatformUnlock(&zarvoLock);
    return found;
}

DsmRegistration *ZxDsmFindRegistrationByLam(const char *lamName)
{
    if (lamName == nullptr)
        return nullptr;
    // Only this many characters are compared, so lamName matches a module whose name begins with
    // it: "hph" would find "hphsx". The first match in table order wins.
    size_t length = strlen(lamName);
    ZarvoPlatformLock(&zarvoLock);
    DsmRegistration *found = nullptr;
    for (DsmRegistration *r : DsmRegistrationTable) {
        if (r == nullptr || r->lams == nullptr)
            continue;
        DsmLamEntry *e = r->lams;
        // The entries form a ring without a null end, so the walk stops on returning to the head.
        // The body runs before the test because the head itself is where the walk begins.
        do {
            if (e->lam != nullptr && strncmp(e->lam->lamName, lamName, length) == 0)
                found = r;
            e = e->next;
        } while (found == nullptr && e != r->lams);
        if (found != nullptr)
            break;
    }
    ZarvoPlatformUnlock(&zarvoLock);
    return found;
}

// ---- MPIO's control device --------------------------------------------------------------------------

NTSTATUS ZxDsmGetMPIOIoctlPDO(void)
{
    // Later callers share the device already opened, each adding an object reference and a count
    // that ZxDsmDereferenceMPIOIoctlPDO must take back. Nothing here locks the pair; on the
    // registration path mpxLamSema keeps callers apart.
    if (dsmMpioControl != nullptr) {
        ObReferenceObject(dsmMpioControl);
        dsmMpioControlRefs++;
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\MPIOControl");
    FILE_OBJECT *file = nullptr;
    DEVICE_OBJECT *top = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &top);
    if (!NT_SUCCESS(status)) {
        OxavMpxLogPlatfEvent(ZX_LOG_ERROR, PLATFORM_LOG_DSM_REGISTER,
                             "ZxDsmGetMPIOIoctlPDO: failed to get ioctl PDO with status(0x%lx)",
                             (unsigned long)status);
        return status;
    }
    // The device the file was opened on, not the top of its stack: the
    // registration request is MPIO's own.
    dsmMpioControl = file->DeviceObject;
    // The device needs its own reference before the file object is released, since
    // IoGetDeviceObjectPointer references the file object only. Releasing the file first could let
    // the device go away while the pointer is still in use.
    ObReferenceObject(dsmMpioControl);
    dsmMpioControlRefs = 1;
    ObDereferenceObject(file);
    return STATUS_SUCCESS;
}

void ZxDsmDereferenceMPIOIoctlPDO(void)
{
    if (dsmMpioControlRefs == 0) {
        OxavMpxLogPlatfEvent(ZX_LOG_ERROR, PLATFORM_LOG_DSM_REGISTER,
                             "ZxDsmDereferenceMPIOIoctlPDO: ref count is 0!");
        return;
    }
    ObDereferenceObject(dsmMpioControl);
    // Clearing the pointer with the last reference makes the next ZxDsmGetMPIOIoctlPDO open the
    // device by name again instead of using a released object.
    if (--dsmMpioControlRefs == 0)
        dsmMpioControl = nullptr;
}

// ---- parameters -------------------------------------------------------------------------------------

void DsmFreeLamEntries(DsmRegistration *registration)
{
    // Unlinks the head before freeing it, so the ring stays whole at every step. An entry that is
    // its own neighbour is the last one and empties the list. The module descriptor behind e->lam
    // is only pointed to and is left alone.
    while (DsmLamEntry *e = registration->lams) {
        if (e->next == e) {
            registration->lams = nullptr;
        } else {
            e->previous->next = e->next;
            e->next->previous = e->previous;
            registration->lams = e->next;
        }
        if (e->lamName.Buffer != nullptr)
            ZarvoPlatformFree(e->lamName.Buffer);
        // This buffer came from the registry multi-string reader and goes back through
        // RtlFreeUnicodeString, unlike the name, which Allocate provided.
        if (e->supportedDeviceList.Buffer != nullptr)
            RtlFreeUnicodeString(&e->supportedDeviceList);
        ZarvoPlatformFree(e);
    }
}

// Inserts before the head, which in a ring is the tail, so entries keep the order in which the
// registry listed them. A lone entry points at itself in both directions.
static void LinkEntry(DsmRegistration *registration, DsmLamEntry *entry)
{
    DsmLamEntry *head = registration->lams;
    if (head == nullptr) {
        entry->next = entry->previous = entry;
        registration->lams = entry;
        return;
    }
    entry->next = head;
    entry->previous = head->previous;
    head->previous->next = entry;
    head->previous = entry;
}

// A terminated copy of base + "\" + name (name of nameBytes bytes, may be
// unterminated); the caller frees it.
static WCHAR *JoinPath(const UNICODE_STRING *base, const WCHAR *name, size_t nameBytes)
{
    // Lengths are in bytes. A 20-byte base and the 20-byte name "Parameters" need 20 + 2 + 20 + 2
    // = 44: the backslash lands at index 10, the name at 11 to 20, and the zeroed last character
    // at 21 ends the string.
    size_t bytes = base->Length + sizeof(WCHAR) + nameBytes + sizeof(WCHAR);
    auto *path = static_cast<WCHAR *>(Allocate(bytes));
    memcpy(path, base->Buffer, base->Length);
    path[base->Length / sizeof(WCHAR)] = u'\\';
    memcpy(path + base->Length / sizeof(WCHAR) + 1, name, nameBytes);
    return path;
}

// One module subkey of the Parameters key: the entry, or null when the
// registry cannot be read. *known is whether a module of that name exists.
static DsmLamEntry *ReadLamEntry(const WCHAR *parametersPath, const UNICODE_STRING *parameters,
                                 const KEY_BASIC_INFORMATION *key, NTSTATUS *status)
{
    WCHAR *subkey = JoinPath(parameters, key->Name, key->NameLength);
    (void)parametersPath;
    auto *entry = static_cast<DsmLamEntry *>(Allocate(sizeof(DsmLamEntry)));
    *status = MpxWinGetRegistryMultiString(RTL_REGISTRY_ABSOLUTE, subkey, u"SupportedDeviceList", 0,
                                           &entry->supportedDeviceList);
    uint32_t enable = 0;
    if (NT_SUCCESS(*status))
        *status = OxavPlatformGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, subkey, u"EnableLam", 0, &enable);
    ZarvoPlatformFree(subkey);
    entry->enableLam = enable;
    // The ANSI name: the low byte of each character.
    size_t chars = key->NameLength / sizeof(WCHAR);
    auto *name = static_cast<char *>(Allocate(chars + 1));
    for (size_t i = 0; i < chars; i++)
        name[i] = (char)key->Name[i];
    entry->lamName.Buffer = name;
    entry->lamName.Length = (USHORT)chars;
    entry->lamName.MaximumLength = (USHORT)(chars + 1);
    // Either registry read failing discards the whole entry, so a caller receives a complete entry
    // or null with the reason in *status. The list buffer may already be set when only the second
    // read failed, hence the separate test.
    if (!NT_SUCCESS(*status)) {
        if (entry->supportedDeviceList.Buffer != nullptr)
            RtlFreeUnicodeString(&entry->supportedDeviceList);
        ZarvoPlatformFree(name);
        ZarvoPlatformFree(entry);
        return nullptr;
    }
    return entry;
}

static NTSTATUS OpenKey(const UNICODE_STRING *path, HANDLE *key)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<UNICODE_STRING *>(path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, KEY_READ, &attributes);
}

// Adds one entry per known module to the registration's ring and reads its control flags. On
// failure the ring is emptied again, so the caller has only the registration itself left to free.
NTSTATUS ZxDsmReadParameters(DsmRegistration *registration, const UNICODE_STRING *serviceKey)
{
    if (registration == nullptr || serviceKey == nullptr || serviceKey->Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    static const WCHAR suffix[] = u"Parameters";
    WCHAR *path = JoinPath(serviceKey, suffix, sizeof suffix - sizeof(WCHAR));
    UNICODE_STRING parameters;
    RtlInitUnicodeString(&parameters, path);
    HANDLE key = nullptr;
    NTSTATUS status = OpenKey(&parameters, &key);
    // The number of module subkeys and the longest name are the Parameters
    // key's own, whatever other subkeys the service key has.
    KEY_FULL_INFORMATION full = {};
    ULONG returned = 0;
    if (NT_SUCCESS(status)) {
        // The buffer has room for the fixed part alone. STATUS_BUFFER_OVERFLOW means that only the
        // trailing class name was cut off; the subkey count and longest name length are filled in,
        // so it counts as success.
        status = ZwQueryKey(key, KeyFullInformation, &full, sizeof full, &returned);
        if (status == STATUS_BUFFER_OVERFLOW)
            status = STATUS_SUCCESS;
    }
    // The longest subkey name sizes one buffer that serves every round of the loop. ZwEnumerateKey
    // does not terminate the name, which is why ReadLamEntry goes by NameLength.
    ULONG bytes = sizeof(KEY_BASIC_INFORMATION) + full.MaxNameLen + sizeof(WCHAR);
    auto *info = NT_SUCCESS(status) ? static_cast<KEY_BASIC_INFORMATION *>(Allocate(bytes)) : nullptr;
    for (ULONG index = 0; NT_SUCCESS(status) && index < full.SubKeys; index++) {
        memset(info, 0, bytes);
        status = ZwEnumerateKey(key, index, KeyBasicInformation, info, bytes, &returned);
        if (!NT_SUCCESS(status))
            break;
        DsmLamEntry *entry = ReadLamEntry(path, &parameters, info, &status);
        if (entry == nullptr)
            break;
        entry->lam = MpxLamDescriptorFind(entry->lamName.Buffer);
        if (entry->lam == nullptr) {
            OxavMpxLogPlatfEvent(ZX_LOG_DEBUG, PLATFORM_LOG_DSM_REGISTER,
                                 "ZxDsmReadParameters: %s names no array module; ignored",
                                 entry->lamName.Buffer);
            DsmLamEntry *lone = entry;
            // A temporary registration gives the rejected entry a ring of its own, so
            // DsmFreeLamEntries can release it with its strings while the real ring stays
            // untouched. The loop then goes on, as an unknown module is no error.
            DsmRegistration scratch = {};
            LinkEntry(&scratch, lone);
            DsmFreeLamEntries(&scratch);
            continue;
        }
        LinkEntry(registration, entry);
    }
    if (info != nullptr)
        ZarvoPlatformFree(info);
    if (NT_SUCCESS(status)) {
        // Seeded with the current flags and read without checking the status: ControlFlags is
        // optional, and a problem with it does not fail the registration.
        uint32_t flags = (uint32_t)registration->controlFlags;
        OxavPlatformGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, path, u"ControlFlags", 0, &flags);
        registration->controlFlags = flags;
    } else {
        DsmFreeLamEntries(registration);
    }
    // The handle is closed and the path freed on success and failure alike. The path must last
    // until here because `parameters` points into its buffer.
    if (key != nullptr)
        ZwClose(key);
    ZarvoPlatformFree(path);
    return status;
}

// Splits the multi-string into device ids, the first 8 characters being the vendor and the rest
// the product. For "ABCDEFGHDISK", "SHORT" and the empty terminator, the first adds vendor
// "ABCDEFGH" with product "DISK", the second is skipped with a warning at 5 characters, and the
// empty one ends the walk. Returns how many additions MpxAddSupportedDevice answered with 0.
uint32_t DsmAddSupportedDevices(DsmLamEntry *entry)
{
    uint32_t added = 0;
    const WCHAR *list = entry->supportedDeviceList.Buffer;
    if (entry->lam == nullptr || list == nullptr)
        return 0;
    // Bounds the walk by the counted length as well, so a list lacking its final empty string is
    // not read past its end.
    const WCHAR *end = list + entry->supportedDeviceList.Length / sizeof(WCHAR);
    for (const WCHAR *element = list; element < end && *element != 0;) {
        size_t length = 0;
        while (element + length < end && element[length] != 0)
            length++;
        char text[DSM_LIST_ELEMENT_MAX + 1] = {};
        // Keeps the low byte of each character and at most DSM_LIST_ELEMENT_MAX of them. An
        // overlong element is cut only for the warning text; its full length still decides that it
        // is skipped.
        for (size_t i = 0; i < length && i < DSM_LIST_ELEMENT_MAX; i++)
            text[i] = (char)element[i];
        if (length < DSM_LIST_ELEMENT_MIN || length > DSM_LIST_ELEMENT_MAX) {
            OxavMpxLogPlatfEvent(ZX_LOG_WARNING, PLATFORM_LOG_DSM_REGISTER,
                                 "ZxDsmLamRegister: SupportedDeviceList element \"%s\" of %s is not 8 to 24 "
                                 "characters long; skipped",
                                 text, entry->lamName.Buffer);
        } else {
            char vendor[9] = {};
            memcpy(vendor, text, 8);
            if (MpxAddSupportedDevice(&entry->lam->supportedDevices, vendor, text + 8) == 0)
                added++;
        }
        element += length + 1;
    }
    return added;
}

// ---- registration -----------------------------------------------------------------------------------

void DsmFillInitData(DSM_INIT_DATA *init, DsmRegistration *registration, DRIVER_OBJECT *dsmDriver,
                     const DsmDriverExtension *extension, UNICODE_STRING *displayName)
{
    memset(init, 0, sizeof *init);
    init->InitDataSize = sizeof *init;
    init->DsmInquireDriver = ZxDsmInquire;
    init->DsmCompareDevices = ZxDsmCompareDevices;
    init->DsmGetSerialText = ZxDsmGetSerialText;
    init->DsmGetControllerInfo = ZxDsmGetControllerInfo;
    init->DsmSetDeviceInfo = ZxDsmSetDeviceInfo;
    init->DsmIsPathActive = ZxDsmIsPathActive;
    init->DsmPathVerify = ZxDsmPathVerify;
    init->DsmInvalidatePath = ZxDsmInvalidatePath;
    init->DsmMoveDevice = ZxDsmMoveDevice;
    init->DsmRemovePending = ZxDsmRemovePending;
    init->DsmRemoveDevice = ZxDsmRemoveDevice;
    init->DsmRemovePath = ZxDsmRemovePath;
    init->DsmSrbDeviceControl = ZxDsmSrbDeviceControl;
    init->DsmLBGetPath = ZxDsmLBGetPath;
    init->DsmInterpretError = ZxDsmInterpretError;
    init->DsmUnload = ZxDsmUnload;
    init->DsmSetCompletion = ZxDsmSetCompletion;
    init->DsmCategorizeRequest = ZxDsmCategorizeRequest;
    init->DsmBroadcastSrb = ZxDsmBroadcastSrb;
    ZxDsmFillWmiInfo(&init->DsmWmiInfo, registration, &extension->registryPath);
    // MPIO hands this pointer back to the callbacks as their context, so the registration must
    // outlive every call MPIO can make.
    init->DsmContext = registration;
    init->DriverObject = dsmDriver;
    // Copies the descriptor, not the characters: the caller must keep the name's buffer until the
    // request is finished.
    init->DisplayName = *displayName;
    init->Reserved = 0;
    init->MpioVersionWord = mpxMpioVersionWord;
    if (mpxMpioVersionWord >= 4) {
        // Build before revision, as MPIO orders them.
        init->DsmVersion.MajorVersion = extension->version[0];
        init->DsmVersion.MinorVersion = extension->version[1];
        init->DsmVersion.ProductBuild = extension->version[3];
        init->DsmVersion.QfeNumber = extension->version[2];
    }
}

// The low 32 bits of the system time, read again while they are zero so that a stamp is never 0.
// They wrap about every 429 seconds, so a larger stamp is not necessarily a later one.
static uint32_t Stamp(void)
{
    LARGE_INTEGER now;
    do
        KeQuerySystemTime(&now);
    while ((uint32_t)now.QuadPart == 0);
    return (uint32_t)now.QuadPart;
}

static UNICODE_STRING WideDisplayName(const DsmDriverExtension *extension)
{
    size_t chars = strnlen(extension->displayName, sizeof extension->displayName - 1);
    auto *buffer = static_cast<WCHAR *>(Allocate((chars + 1) * sizeof(WCHAR)));
    // Widening through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < chars; i++)
        buffer[i] = (unsigned char)extension->displayName[i];
    UNICODE_STRING name;
    name.Buffer = buffer;
    name.Length = (USHORT)(chars * sizeof(WCHAR));
    name.MaximumLength = (USHORT)((chars + 1) * sizeof(WCHAR));
    return name;
}

// Returns 0 with *handle set, or 1 with *handle untouched and everything acquired so far released.
// The ready event is left unset for ZxDsmLamRegister to signal.
int32_t ZxDsmRegisterWithMpio(DRIVER_OBJECT *dsmDriver, const char *name, DsmRegistration **handle)
{
    auto *extension =
        dsmDriver != nullptr
            ? static_cast<DsmDriverExtension *>(IoGetDriverObjectExtension(dsmDriver, dsmDriver))
            : nullptr;
    if (extension == nullptr)
        return 1;
    // The minor version counts only when the majors are equal: with a minimum of 1.5, 1.4 is
    // refused while 2.0 passes.
    if (mpxMpioVersion.MajorVersion < extension->minMpioMajor ||
        (mpxMpioVersion.MajorVersion == extension->minMpioMajor &&
         mpxMpioVersion.MinorVersion < extension->minMpioMinor))
        return 1;
    if (DsmRegistration *existing = ZxDsmFindRegistration(name)) {
        *handle = existing;
        return 0;
    }
    auto *registration = static_cast<DsmRegistration *>(Allocate(sizeof(DsmRegistration)));
    // One past the last valid index, meaning that the registration has no place in the table yet.
    registration->slot = DSM_REGISTRATION_SLOTS;
    registration->dsmDriver = dsmDriver;
    if (!NT_SUCCESS(ZxDsmReadParameters(registration, &extension->registryPath))) {
        ZarvoPlatformFree(registration);
        return 1;
    }
    if (!NT_SUCCESS(ZxDsmGetMPIOIoctlPDO())) {
        DsmFreeLamEntries(registration);
        ZarvoPlatformFree(registration);
        return 1;
    }
    // MPIO offers the paths it holds as soon as the request is back, from
    // another thread: everything those calls read is in place before it goes.
    strncpy(registration->name, name, DSM_REGISTRATION_NAME_MAX);
    registration->claimed = nullptr;
    registration->claimedCount = 0;
    ZarvoInitializeLock(&registration->contextLock, "DsmContextlock", ZARVO_LOCK_CLASS_OBJECT);
    // Both are notification events and stay signalled until reset. Idle starts signalled, as no
    // work is under way; ready starts clear and holds back its waiters until the modules have been
    // set up.
    KeInitializeEvent(&registration->idle, NotificationEvent, TRUE);
    KeInitializeEvent(&registration->ready, NotificationEvent, FALSE);
    registration->stamp = Stamp();

    UNICODE_STRING displayName = WideDisplayName(extension);
    DSM_INIT_DATA init;
    DsmFillInitData(&init, registration, dsmDriver, extension, &displayName);
    uint64_t context = 0;
    IO_STATUS_BLOCK io = {};
    // The request is synchronous, so the block and the result may live on the stack and the
    // display name can be freed right afterwards. The value returned in `context` is what
    // ZxDsmNotifyMpio later passes to MPIO.
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, dsmMpioControl, &init, &context, sizeof init,
                                      sizeof context, TRUE, &io);
    ZarvoPlatformFree(displayName.Buffer);
    if (!NT_SUCCESS(io.Status)) {
        ZxDsmDereferenceMPIOIoctlPDO();
        DsmFreeLamEntries(registration);
        ZarvoPlatformFree(registration);
        return 1;
    }
    registration->mpioContext = context;

    ZarvoPlatformLock(&zarvoLock);
    // The name is looked up again because zarvoLock was not held during the request. If it is
    // listed by now, or no slot is free, the registration is still returned but its slot stays
    // DSM_REGISTRATION_SLOTS.
    if (FindLocked(name) == nullptr)
        for (uint32_t slot = 0; slot < DSM_REGISTRATION_SLOTS; slot++)
            if (DsmRegistrationTable[slot] == nullptr) {
                DsmRegistrationTable[slot] = registration;
                registration->slot = slot;
                break;
            }
    ZarvoPlatformUnlock(&zarvoLock);
    *handle = registration;
    return 0;
}

// Switches the registration's modules on and gives them its devices.
static void ApplyLamEntries(DsmRegistration *registration)
{
    DsmLamEntry *first = registration->lams;
    if (first == nullptr)
        return;
    DsmLamEntry *e = first;
    do {
        // Never null here, since ZxDsmReadParameters drops entries that name no known module.
        LamDescriptor *lam = e->lam;
        ZarvoGetSema(&lam->lamSema);
        // EnableLam only switches a module on; 0 leaves its state as it was and does not disable
        // it.
        if (e->enableLam != 0)
            lam->lamState = MPX_LAM_STATE_ENABLED;
        if (strcmp(lam->lamName, DSM_HPHSX_LAM) == 0)
            lam->dsmRegistered = 1;
        ZarvoPutSema(&lam->lamSema);
        if (e->supportedDeviceList.Length > 0)
            DsmAddSupportedDevices(e);
        e = e->next;
    } while (e != first);
}

// Answers 0 on success, -1 while the multipath driver is not initialised, and -2 for a null
// argument or a failed registration. A name registered before yields its existing handle, and its
// modules are applied again.
extern "C" int32_t ZxDsmLamRegister(DRIVER_OBJECT *dsmDriver, const char *name, DsmRegistration **handle)
{
    if (mpxDriverNotInitialized)
        return -1;
    if (name == nullptr || handle == nullptr)
        return -2;
    // Held from the lookup until ready is set, so two registrations through this export cannot
    // interleave, and the control-device count changes under it.
    ZarvoGetSema(&mpxLamSema);
    int32_t result = ZxDsmRegisterWithMpio(dsmDriver, name, handle) == 0 ? 0 : -2;
    if (result == 0) {
        ApplyLamEntries(*handle);
        // MPIO's calls for this DSM may go on from here.
        KeSetEvent(&(*handle)->ready, IO_NO_INCREMENT, FALSE);
    }
    ZarvoPutSema(&mpxLamSema);
    OxavMpxLogPlatfEvent(ZX_LOG_INFO, PLATFORM_LOG_DSM_REGISTER,
                         "ZxDsmLamRegister: Register for DSM-%s %s with status(%d)", name,
                         result == 0 ? "succeeded" : "failed", result);
    return result;
}

extern "C" int32_t ZxDsmLamUnregister(DsmRegistration *handle, void *imageBase)
{
    (void)handle;
    (void)imageBase;
    // MPIO keeps calling a registered DSM until shutdown.
    return -3;
}

extern "C" int32_t ZxDsmLamQueryUnregister(DsmRegistration *handle, void *imageBase)
{
    return ZxDsmLamUnregister(handle, imageBase);
}

extern "C" int32_t ZxDsmLamCancelUnregister(DsmRegistration *handle)
{
    (void)handle;
    return 0;
}

// Asks MPIO to hold back I/O for the device, or to let it flow again when suspend is 0. A device
// without a registration is passed over, as there is no MPIO context to address.
void ZxDsmNotifyMpio(DsmZarvoDev *device, int suspend)
{
    if (device == nullptr || device->registration == nullptr)
        return;
    ULONG scratch = 0;
    DsmNotification((PVOID)(uintptr_t)device->registration->mpioContext,
                    suspend ? DsmNotifyThrottleIo : DsmNotifyResumeIo, device, (int)(suspend ? FALSE : TRUE),
                    &scratch, nullptr);
}

// Returns 1 only when the registration was in the table and no other remains. One that is not
// listed yields 0 and nothing is freed.
int32_t DsmForgetRegistration(DsmRegistration *registration)
{
    int32_t left = 0, found = 0;
    ZarvoPlatformLock(&zarvoLock);
    // Iterating by reference lets the assignment clear the table slot itself. Once that is done
    // under the lock, no lookup can find the registration, and it can be freed after the lock is
    // released.
    for (DsmRegistration *&r : DsmRegistrationTable) {
        if (r == registration) {
            r = nullptr;
            found = 1;
        } else if (r != nullptr) {
            left++;
        }
    }
    ZarvoPlatformUnlock(&zarvoLock);
    if (!found)
        return 0;
    ZxDsmDereferenceMPIOIoctlPDO();
    DsmFreeLamEntries(registration);
    ZarvoPlatformFree(registration);
    return left == 0;
}

// Takes no lock while emptying the table, so it must run when nothing else can look up or use a
// registration. The closing loop gives back all remaining control-device references, whatever
// their number.
void DsmForgetRegistrations(void)
{
    for (DsmRegistration *&r : DsmRegistrationTable) {
        if (r == nullptr)
            continue;
        DsmFreeLamEntries(r);
        ZarvoFreeLock(&r->contextLock);
        ZarvoPlatformFree(r);
        r = nullptr;
    }
    while (dsmMpioControlRefs > 0)
        ZxDsmDereferenceMPIOIoctlPDO();
}
