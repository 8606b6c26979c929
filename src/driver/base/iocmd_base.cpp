// The commands of module "oxav" (ZarvoIocmd): device ids and their user
// devices, suspension at top, log settings, group values, batches, per-device
// extension operations, size updates, extension stop and list.
//
// "Open" below is OxsDeviceIdOpen of the record's identity; every state a
// command opens is closed before it returns unless said otherwise. Length
// checks come before anything else is read.
#include "iocmd.h"

#include <cstring>

#include "device_group.h"
#include "devid.h"
#include "ext_op.h"
#include "extension.h"
#include "platform_hooks.h"
#include "size_update.h"
#include "suspend.h"
#include "swap.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

// Batches may hold batches; deeper nesting than this is refused so that a
// caller's buffer cannot drive the kernel stack down without bound.
#define OXS_BATCH_MAX_DEPTH 4

static OxsStatus IocmdAtDepth(uint32_t command, void *data, uint32_t length, int depth, int32_t fromKernel);

// ---- helpers ---------------------------------------------------------------------------

// Runs fn on the opened state of a record's identity and closes it again:
// OXS_STATUS_INVALID_ARGUMENT when the identity cannot be opened (an empty
// owner).
template <typename Record>
static OxsStatus OnIdentity(const OxsDevIdUnion *identity, OxsStatus (*fn)(OxsDeviceIdState *, Record *),
                            Record *record)
{
    OxsDeviceIdState *state = OxsDeviceIdOpen(identity);
    if (!state)
        return OXS_STATUS_INVALID_ARGUMENT;
    OxsStatus status = fn(state, record);
    OxsDeviceIdClose(state);
    return status;
}

// The platform record of a user device number, held by one platform open
// (released by ReleaseUserDev), or null when there is none.
static ZarvoWinZarvoDev *HoldUserDev(uint32_t userDev)
{
    if (userDev == ZARVO_USER_DEV_NONE)
        return nullptr;
    if (zarvoPlatformHooks.userDevOpen && zarvoPlatformHooks.userDevOpen(userDev) != 0)
        return nullptr;
    ZarvoWinZarvoDev *winDev = ZarvoUserDevToZarvoDev(userDev);
    if (!winDev && zarvoPlatformHooks.userDevOpen && zarvoPlatformHooks.userDevClose)
        zarvoPlatformHooks.userDevClose(userDev);
    return winDev;
}

static void ReleaseUserDev(uint32_t userDev)
{
    if (zarvoPlatformHooks.userDevOpen && zarvoPlatformHooks.userDevClose)
        zarvoPlatformHooks.userDevClose(userDev);
}

// A terminated copy of a fixed 16-character name field.
static void CopyName16(char out[17], const char *field)
{
    memcpy(out, field, 16);
    out[16] = '\0';
}

// ---- 100 to 113: device ids and user devices -----------------------------------------------

static OxsStatus GetDeviceId(OxsDeviceIdInfo *info)
{
    uint32_t userDev = info->userDev;
    ZarvoWinZarvoDev *winDev = HoldUserDev(userDev);
    if (!winDev)
        return OXS_STATUS_INVALID_ARGUMENT;
    memset(&info->deviceId, 0, sizeof info->deviceId);
    ZarvoDevState *ds = ZarvoDevStateOpen(winDev);
    if (ds) {
        ZarvoGetSema(&ds->sema);
        if (ds->topIdState)
            info->deviceId = ds->topIdState->deviceId;
        ZarvoPutSema(&ds->sema);
        ZarvoDevStateClose(ds);
    }
    ReleaseUserDev(userDev);
    return OXS_STATUS_SUCCESS;
}

// The number belongs to the identity, not to a device-id state: an identity
// that has no state is mapped nowhere, and its number is found (or taken)
// without making a state for it. A state that exists is held at its
// semaphore, so that no mapping at top comes between the test and the answer.
static OxsStatus AssignUserDev(DeviceIdFlagRecord *record)
{
    if (record->identity.owner[0] == '\0')
        return OXS_STATUS_INVALID_ARGUMENT;
    OxsDeviceIdState *state = OxsDeviceIdFind(&record->identity);
    if (state)
        ZarvoGetSema(&state->sema);
    OxsStatus status = OXS_STATUS_SUCCESS;
    if (state && state->mappedTop) {
        status = OXS_STATUS_EXISTS;
    } else {
        uint32_t number = ZARVO_USER_DEV_NONE;
        int32_t persistent = 0;
        if (zarvoAssignUserDevHook) {
            number = zarvoAssignUserDevHook(&record->identity);
        } else if (zarvoPlatformHooks.userDevForIdentity) {
            number = zarvoPlatformHooks.userDevForIdentity(&record->identity, 3, &persistent);
            if (number != ZARVO_USER_DEV_NONE && zarvoPlatformHooks.userDevOpen &&
                zarvoPlatformHooks.userDevOpen(number) == 0 && zarvoPlatformHooks.userDevClose)
                zarvoPlatformHooks.userDevClose(number);
        }
        if (number == ZARVO_USER_DEV_NONE)
            status = OXS_STATUS_BUSY;
        else
            record->value = number;
    }
    if (state) {
        ZarvoPutSema(&state->sema);
        OxsDeviceIdClose(state);
    }
    return status;
}

static OxsStatus GetUserDev(OxsDeviceIdInfo *info)
{
    // A lookup only: asking about an identity creates no state for it.
    OxsDeviceIdState *state = OxsDeviceIdFind(&info->deviceId);
    if (!state)
        return OXS_STATUS_NOT_FOUND;
    OxsStatus status = OXS_STATUS_SUCCESS;
    ZarvoGetSema(&state->sema);
    if (!state->mappedTop)
        status = OXS_STATUS_NO_TOP_DEVICE;
    else
        info->userDev = state->mappedTop->userDev;
    ZarvoPutSema(&state->sema);
    OxsDeviceIdClose(state);
    return status;
}

static OxsStatus GetDeviceFlag(OxsDeviceIdState *state, DeviceIdFlagRecord *record)
{
    ZarvoGetSema(&state->sema);
    record->value = state->disabled;
    ZarvoPutSema(&state->sema);
    return OXS_STATUS_SUCCESS;
}

static OxsStatus SetDeviceFlag(OxsDeviceIdState *state, DeviceIdFlagRecord *record)
{
    return OxsSetDeviceIdDisabled(state, record->value);
}

static OxsStatus AttachUserDev(OxsDeviceIdState *state, DeviceIdFlagRecord *record)
{
    return OxavMapDeviceId(state, record->value);
}

static OxsStatus UnmapDeviceId(OxsDeviceIdState *state, DeviceIdFlagRecord *)
{
    return OxavUnmapDeviceId(state);
}

static OxsStatus ConfigIdentity(OxsDeviceIdState *state, OxsDevIdUnion *)
{
    return OxsConfigDeviceId(state);
}

static OxsStatus UnconfigIdentity(OxsDeviceIdState *state, OxsDevIdUnion *)
{
    return OxsUnconfigDeviceId(state);
}

static OxsStatus ConfigUserDev(uint32_t userDev, int32_t configure)
{
    ZarvoWinZarvoDev *winDev = HoldUserDev(userDev);
    if (!winDev)
        return OXS_STATUS_INVALID_ARGUMENT;
    OxsStatus status;
    ZarvoDevState *ds = ZarvoDevStateOpen(winDev);
    if (!ds) {
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoDevice open failed for user device %lu.", (unsigned long)userDev);
        status = OXS_STATUS_NOT_FOUND;
    } else {
        status = ZarvoConfigDevice(ds, configure);
        ZarvoDevStateClose(ds);
    }
    ReleaseUserDev(userDev);
    return status;
}

// ---- 121, 122: suspension at top by key ------------------------------------------------------

// Takes the semaphore of the id whose column the user device's I/O enters
// (when one is mapped at top of it) and then the device state's, in the
// order every mapping change takes them, so that the mapping and the
// column's suspensions by command 160 stay as they are. Returns that id,
// referenced (for ReleaseTopAndState), or null.
static OxsDeviceIdState *HoldTopAndState(ZarvoDevState *ds)
{
    for (;;) {
        ZarvoGetSema(&ds->sema);
        OxsDeviceIdState *id = ds->topIdState;
        if (id)
            OxsDeviceIdReference(id); // the mapping holds one meanwhile
        ZarvoPutSema(&ds->sema);
        if (id)
            ZarvoGetSema(&id->sema);
        ZarvoGetSema(&ds->sema);
        if (ds->topIdState == id)
            return id;
        // Mapped elsewhere meanwhile: again.
        ZarvoPutSema(&ds->sema);
        if (id) {
            ZarvoPutSema(&id->sema);
            OxsDeviceIdClose(id);
        }
    }
}

static void ReleaseTopAndState(ZarvoDevState *ds, OxsDeviceIdState *id)
{
    ZarvoPutSema(&ds->sema);
    if (id) {
        ZarvoPutSema(&id->sema);
        OxsDeviceIdClose(id);
    }
}

static OxsStatus SuspendAtTop(const UserDevKeyRecord *record, int32_t suspend)
{
    if (record->key == 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoWinZarvoDev *winDev = HoldUserDev(record->userDev);
    if (!winDev)
        return OXS_STATUS_NOT_FOUND;
    ZarvoDevState *ds = ZarvoDevStateOpen(winDev);
    ReleaseUserDev(record->userDev); // an open state holds its record
    if (!ds)
        return OXS_STATUS_NOT_FOUND;

    // suspendOwner marks a suspension made by this command; it keeps the
    // state open (this command's open) until the matching resume.
    // A suspension waits for the I/O inside the column; I/O that a
    // suspension by command 160 holds there is not waited for (ext_op.h).
    OxsStatus status = OXS_STATUS_SUCCESS;
    int closes = 1;
    OxsDeviceIdState *top = nullptr;
    if (suspend)
        top = HoldTopAndState(ds);
    else
        ZarvoGetSema(&ds->sema);
    if (suspend) {
        if (ds->suspendOwner) {
            status = ds->suspendKey == record->key ? OXS_STATUS_SUCCESS : OXS_STATUS_BUSY;
        } else if (top && OxsExtOpHoldsColumn(top)) {
            status = OXS_STATUS_BUSY;
        } else {
            ds->suspendKey = record->key;
            ds->suspendOwner = 1;
            OxsSuspendIoAtTop(ds);
            closes = 0;
            if (zarvoPlatformHooks.suspensionHeld)
                zarvoPlatformHooks.suspensionHeld();
        }
    } else if (ds->suspendOwner) {
        if (ds->suspendKey != record->key) {
            status = OXS_STATUS_NOT_ALLOWED;
        } else {
            OxsResumeIoAtTop(ds);
            ds->suspendOwner = 0;
            ds->suspendKey = 0;
            closes = 2;
        }
    }
    if (suspend)
        ReleaseTopAndState(ds, top);
    else
        ZarvoPutSema(&ds->sema);
    while (closes-- > 0)
        ZarvoDevStateClose(ds);
    return status;
}

// A suspension by command 121 is on it (read without its semaphore, to pick
// candidates only).
static int SuspendedByKey(const ZarvoDevState *ds)
{
    return ds->suspendOwner != 0;
}

void OxsEndTopSuspensionsByKey(void)
{
    while (ZarvoDevState *ds = ZarvoDevTreeOpenMatching(SuspendedByKey)) {
        int closes = 1;
        ZarvoGetSema(&ds->sema);
        if (ds->suspendOwner) {
            ZarvoLogMessage(ZX_LOG_WARNING,
                            "Shutdown: user device %lu (%s) was still suspended at top; resumed.",
                            (unsigned long)ds->userDev, ds->displayName);
            OxsResumeIoAtTop(ds);
            ds->suspendOwner = 0;
            ds->suspendKey = 0;
            closes = 2; // and the open the suspension kept
        }
        ZarvoPutSema(&ds->sema);
        while (closes-- > 0)
            ZarvoDevStateClose(ds);
    }
}

void OxsEndCommandSuspensions(void)
{
    OxsEndTopSuspensionsByKey();
    OxsEndAllExtOps();
}

// ---- 150, 151: batches -------------------------------------------------------------------------

// One record of a batch, on behalf of the batch's requester. Records for
// "oxav" are run here at the next depth, the configuration of a device id
// (110) among them: only the control device's own command 110 is refused.
static OxsStatus RunBatchRecord(const char *module, uint32_t command, void *record, uint32_t size, int depth,
                                int32_t fromKernel)
{
    if (!OxsIsBaseModule(module))
        return OxavIocmdFrom(module, command, record, size, fromKernel);
    // Records follow each other at the caller's record size, so one may sit
    // at any address; the commands read their records as structures, which
    // want natural alignment. Such a record is run on an aligned copy.
    if (((uintptr_t)record & 7) == 0 || size == 0)
        return IocmdAtDepth(command, record, size, depth + 1, fromKernel);
    void *copy = ZarvoPlatformMalloc(size, ZARVO_MALLOC_WAIT, ZARVO_TAG_A);
    memcpy(copy, record, size);
    OxsStatus answer = IocmdAtDepth(command, copy, size, depth + 1, fromKernel);
    memcpy(record, copy, size);
    ZarvoPlatformFree(copy);
    return answer;
}

static OxsStatus Batch(void *data, uint32_t length, int all, int depth, int32_t fromKernel)
{
    if (!data || length < sizeof(BatchHeader))
        return OXS_STATUS_BAD_SIZE;
    BatchHeader header;
    memcpy(&header, data, sizeof header);
    if (header.recordSize < 0 || header.count < 0)
        return OXS_STATUS_BAD_SIZE;
    uint64_t perRecord = (uint64_t)header.recordSize + (all ? sizeof(uint32_t) : 0);
    if ((uint64_t)length != sizeof(BatchHeader) + perRecord * (uint64_t)header.count)
        return OXS_STATUS_BAD_SIZE;
    if (depth >= OXS_BATCH_MAX_DEPTH)
        return OXS_STATUS_NOT_ALLOWED;

    char module[17];
    CopyName16(module, header.module);
    auto *records = static_cast<uint8_t *>(data) + sizeof(BatchHeader);
    uint8_t *answers = records + (size_t)header.recordSize * (size_t)header.count;
    auto *out = static_cast<BatchHeader *>(data);
    if (all) {
        for (int32_t i = 0; i < header.count; i++) {
            OxsStatus answer = RunBatchRecord(module, header.command, records + (size_t)i * header.recordSize,
                                              (uint32_t)header.recordSize, depth, fromKernel);
            memcpy(answers + (size_t)i * sizeof answer, &answer, sizeof answer);
        }
        return OXS_STATUS_SUCCESS;
    }
    out->status = OXS_STATUS_SUCCESS;
    int32_t done = 0;
    for (; done < header.count; done++) {
        OxsStatus answer = RunBatchRecord(module, header.command, records + (size_t)done * header.recordSize,
                                          (uint32_t)header.recordSize, depth, fromKernel);
        out->status = answer;
        if (answer != OXS_STATUS_SUCCESS)
            break;
    }
    out->count = done;
    return OXS_STATUS_SUCCESS;
}

// ---- 160 to 162: per-device extension operations (ext_op.h) ------------------------------------

static OxsStatus ExtOpStart(OxsDeviceIdState *state, const ExtDeviceRecord *record)
{
    char name[17];
    CopyName16(name, record->extension);
    return OxsExtOpStart(state, name, record->argument1);
}

static OxsStatus ExtOpControl(OxsDeviceIdState *state, const ExtDeviceRecord *record)
{
    char name[17];
    CopyName16(name, record->extension);
    return OxsExtOpControl(state, name, record->argument1, record->argument2);
}

static OxsStatus ExtOpStop(OxsDeviceIdState *state, const ExtDeviceRecord *record)
{
    char name[17];
    CopyName16(name, record->extension);
    return OxsExtOpStop(state, name);
}

// ---- 165: size update ----------------------------------------------------------------------------

static OxsStatus UpdateSize(OxsDeviceIdState *state, DeviceIdFlagRecord *record)
{
    OxsStatus status = OXS_STATUS_SUCCESS;
    if (record->value == 1) {
        if (state->bottom)
            ZxUpdateSizeUp(state->bottom);
    } else {
        ZarvoGetSema(&state->sema);
        ZarvoDev *top = state->top;
        if (!top || !ZarvoDevIsExportedToPlatform(top)) {
            ZarvoPutSema(&state->sema);
            status = OXS_STATUS_UNKNOWN_COMMAND;
        } else if (ZxUpdateSizeX(top, 1) != 0) {
            // The update gave the semaphore up on its way down.
            status = OXS_STATUS_FAILED;
        }
    }
    return status;
}

// ---- 170, 190: extensions ------------------------------------------------------------------------

// The identities whose columns hold a device of extension `name`.
struct HoldingColumns {
    const char *name;
    OxsDevIdUnion *ids;
    int32_t room;
    int32_t count;
};

static void NoteHoldingColumn(OxsDeviceIdState *state, void *context)
{
    auto *holding = static_cast<HoldingColumns *>(context);
    for (ZarvoDev *dev = state->top; dev != nullptr; dev = dev->lower) {
        if (dev->descriptor && strncmp(dev->descriptor->name, holding->name, ZARVO_EXTENSION_NAME_LEN) == 0) {
            if (holding->count < holding->room)
                holding->ids[holding->count] = state->deviceId;
            holding->count++;
            return;
        }
    }
}

// An extension driver stops its levels as it unloads. A column that still
// holds one of its devices then (one the base configured for an identity
// with no disk, which no removal takes down) is unconfigured first, so that
// the extension's unrecognize entry runs while its code is still loaded.
static void ReleaseExtensionDevices(const char *name)
{
    HoldingColumns holding = {name, nullptr, 0, 0};
    OxsForEachDeviceId(NoteHoldingColumn, &holding);
    if (holding.count == 0)
        return;
    holding.ids = static_cast<OxsDevIdUnion *>(
        ZarvoPlatformMalloc(sizeof(OxsDevIdUnion) * (size_t)holding.count, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    holding.room = holding.count;
    holding.count = 0;
    OxsForEachDeviceId(NoteHoldingColumn, &holding);
    int32_t found = holding.count < holding.room ? holding.count : holding.room;
    for (int32_t i = 0; i < found; i++) {
        if (OxsDeviceIdState *state = OxsDeviceIdFind(&holding.ids[i])) {
            OxsUnconfigDeviceId(state);
            OxsDeviceIdClose(state);
        }
    }
    ZarvoPlatformFree(holding.ids);
}

static OxsStatus ExtensionStop(const char *field)
{
    char name[17];
    CopyName16(name, field);
    ReleaseExtensionDevices(name);
    ZarvoPlatformLock(&zarvoLock);
    ExtensionRegistration *reg = OxsLookupExtension(name);
    OxsStatus status = reg ? ZxUnregisterExtension(reg) : OXS_STATUS_UNAVAILABLE;
    ZarvoPlatformUnlock(&zarvoLock);
    return status;
}

static OxsStatus ListExtensions(void *data, uint32_t length)
{
    if (!data || length < sizeof(uint32_t))
        return OXS_STATUS_BAD_SIZE;
    uint32_t room = (length - (uint32_t)sizeof(uint32_t)) / (uint32_t)sizeof(ExtensionListEntry);
    auto *entries = static_cast<uint8_t *>(data) + sizeof(uint32_t);
    uint32_t count = 0;
    for (int32_t level = 0; level <= ZARVO_EXTENSION_MAX_LEVEL; level++) {
        ZarvoPlatformLock(&zarvoLock);
        ZarvoLe *head = zarvoExtensionLevels[level];
        for (ZarvoLe *le = head; le;) {
            auto *reg = CONTAINING_RECORD(le, ExtensionRegistration, links);
            if (count < room) {
                ExtensionListEntry entry;
                memset(&entry, 0, sizeof entry);
                memcpy(entry.name, reg->descriptor->name, sizeof entry.name);
                memcpy(entry.label, reg->descriptor->label, sizeof entry.label);
                entry.version = reg->descriptor->version;
                entry.level = reg->descriptor->level;
                memcpy(entries + (size_t)count * sizeof entry, &entry, sizeof entry);
            }
            count++;
            le = le->next;
            if (le == head)
                break;
        }
        ZarvoPlatformUnlock(&zarvoLock);
    }
    memcpy(data, &count, sizeof count);
    return OXS_STATUS_SUCCESS;
}

// ---- the command table ---------------------------------------------------------------------------

// The record a command needs is `size` bytes exactly (and present).
static int Fits(const void *data, uint32_t length, size_t size)
{
    return data && length == size;
}

static OxsStatus IocmdAtDepth(uint32_t command, void *data, uint32_t length, int depth, int32_t fromKernel)
{
    switch (command) {
    case OXS_IOCMD_GET_DEVICE_ID:
        if (!Fits(data, length, sizeof(OxsDeviceIdInfo)))
            return OXS_STATUS_BAD_SIZE;
        return GetDeviceId(static_cast<OxsDeviceIdInfo *>(data));
    case OXS_IOCMD_GET_DEVICE_ID_INFO:
        if (!data)
            return OXS_STATUS_BAD_SIZE;
        return OxsDeviceIdInfoGet(static_cast<OxsDeviceIdInfo *>(data), length);
    case OXS_IOCMD_GET_USER_DEV:
        if (!Fits(data, length, sizeof(OxsDeviceIdInfo)))
            return OXS_STATUS_BAD_SIZE;
        return GetUserDev(static_cast<OxsDeviceIdInfo *>(data));
    case OXS_IOCMD_ASSIGN_USER_DEV:
        if (!Fits(data, length, sizeof(DeviceIdFlagRecord)))
            return OXS_STATUS_BAD_SIZE;
        return AssignUserDev(static_cast<DeviceIdFlagRecord *>(data));
    case OXS_IOCMD_GET_DEVICE_FLAG:
    case OXS_IOCMD_SET_DEVICE_FLAG:
    case OXS_IOCMD_ATTACH_USER_DEV:
    case OXS_IOCMD_UNMAP_DEVICE_ID:
    case OXS_IOCMD_UPDATE_SIZE: {
        if (!Fits(data, length, sizeof(DeviceIdFlagRecord)))
            return OXS_STATUS_BAD_SIZE;
        auto *record = static_cast<DeviceIdFlagRecord *>(data);
        OxsStatus (*fn)(OxsDeviceIdState *, DeviceIdFlagRecord *) = UpdateSize;
        if (command == OXS_IOCMD_GET_DEVICE_FLAG)
            fn = GetDeviceFlag;
        else if (command == OXS_IOCMD_SET_DEVICE_FLAG)
            fn = SetDeviceFlag;
        else if (command == OXS_IOCMD_ATTACH_USER_DEV)
            fn = AttachUserDev;
        else if (command == OXS_IOCMD_UNMAP_DEVICE_ID)
            fn = UnmapDeviceId;
        else if (record->value > 1) // the size update's direction
            return OXS_STATUS_INVALID_ARGUMENT;
        return OnIdentity(&record->identity, fn, record);
    }
    case OXS_IOCMD_CONFIG_DEVICE_ID:
    case OXS_IOCMD_UNCONFIG_DEVICE_ID:
        if (!Fits(data, length, sizeof(OxsDevIdUnion)))
            return OXS_STATUS_BAD_SIZE;
        return OnIdentity(static_cast<OxsDevIdUnion *>(data),
                          command == OXS_IOCMD_CONFIG_DEVICE_ID ? ConfigIdentity : UnconfigIdentity,
                          static_cast<OxsDevIdUnion *>(data));
    case OXS_IOCMD_CONFIG_USER_DEV:
    case OXS_IOCMD_UNCONFIG_USER_DEV: {
        if (!Fits(data, length, sizeof(uint32_t)))
            return OXS_STATUS_BAD_SIZE;
        uint32_t userDev;
        memcpy(&userDev, data, sizeof userDev);
        return ConfigUserDev(userDev, command == OXS_IOCMD_CONFIG_USER_DEV);
    }
    case OXS_IOCMD_SWAP_TOP:
        return OxavIocmdSwapTop(data, data ? length : 0);
    case OXS_IOCMD_SUSPEND_AT_TOP:
    case OXS_IOCMD_RESUME_AT_TOP:
        if (!Fits(data, length, sizeof(UserDevKeyRecord)))
            return OXS_STATUS_BAD_SIZE;
        return SuspendAtTop(static_cast<UserDevKeyRecord *>(data), command == OXS_IOCMD_SUSPEND_AT_TOP);
    case OXS_IOCMD_GET_LOG_SETTINGS:
        return ZxGetModuleLogSettings(data, length);
    case OXS_IOCMD_SET_LOG_SETTINGS:
        return ZxSetModuleLogSettings(data, length);
    case OXS_IOCMD_GET_GROUP_VALUE:
    case OXS_IOCMD_SET_GROUP_VALUE: {
        if (!Fits(data, length, sizeof(GroupValueRecord)))
            return OXS_STATUS_BAD_SIZE;
        auto *record = static_cast<GroupValueRecord *>(data);
        if (command == OXS_IOCMD_GET_GROUP_VALUE)
            return OxsDeviceGroupGetValue(record->group, &record->value);
        return OxsDeviceGroupSetValue(record->group, record->value);
    }
    case OXS_IOCMD_BATCH:
    case OXS_IOCMD_BATCH_ALL:
        return Batch(data, length, command == OXS_IOCMD_BATCH_ALL, depth, fromKernel);
    case OXS_IOCMD_EXT_OP_START:
    case OXS_IOCMD_EXT_OP_CONTROL: {
        if (!Fits(data, length, sizeof(ExtDeviceRecord)))
            return OXS_STATUS_BAD_SIZE;
        const auto *record = static_cast<const ExtDeviceRecord *>(data);
        return OnIdentity(&record->identity, command == OXS_IOCMD_EXT_OP_START ? ExtOpStart : ExtOpControl,
                          record);
    }
    case OXS_IOCMD_EXT_OP_STOP:
        if (!Fits(data, length, OXS_EXT_OP_STOP_RECORD_SIZE))
            return OXS_STATUS_BAD_SIZE;
        {
            // Only the identity and the name are read; copy them into a
            // whole record rather than read past the caller's 80 bytes.
            ExtDeviceRecord record;
            memset(&record, 0, sizeof record);
            memcpy(&record, data, OXS_EXT_OP_STOP_RECORD_SIZE);
            const ExtDeviceRecord *whole = &record;
            return OnIdentity(&record.identity, ExtOpStop, whole);
        }
    case OXS_IOCMD_EXT_STOP:
        if (!Fits(data, length, 16))
            return OXS_STATUS_BAD_SIZE;
        return ExtensionStop(static_cast<const char *>(data));
    case OXS_IOCMD_LIST_EXTENSIONS:
        return ListExtensions(data, length);
    case OXS_IOCMD_PLATFORM_191:
    case OXS_IOCMD_PLATFORM_192:
        return OXS_STATUS_NOT_ALLOWED;
    default:
        if (!zarvoPlatformIocmdHook)
            return OXS_STATUS_UNKNOWN_COMMAND;
        return zarvoPlatformIocmdHook(command, data, length);
    }
}

OxsStatus ZarvoIocmdFrom(uint32_t command, void *data, uint32_t length, int32_t fromKernel)
{
    return IocmdAtDepth(command, data, length, 0, fromKernel ? 1 : 0);
}

OxsStatus ZarvoIocmd(uint32_t command, void *data, uint32_t length)
{
    return ZarvoIocmdFrom(command, data, length, 1);
}
