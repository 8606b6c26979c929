// The command dispatcher of the multipath engine and its reading commands:
// volume records by instance, by path, by identity and by pseudo device,
// path records by device number and by identity, the array port data, and
// the small commands that only answer.
#include "mpx_iocmd.h"

#include <cstddef>
#include <cstring>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/mpx_records.h"

#include "dsm_disk.h"
#include "dsm_zarvodev.h"
#include "mpx_hooks.h"
#include "mpx_hostreg.h"
#include "mpx_iocmd_control.h"
#include "mpx_iocmd_modules.h"
#include "mpx_iocmd_settings.h"
#include "mpx_iotag.h"
#include "mpx_objects.h"
#include "mpx_objects_internal.h"
#include "mpx_perfstats.h"
#include "mpx_pmi.h"
#include "mpx_select.h"
#include "mpx_services.h"

// Answers the engine's control commands. MpxIocmd finds the command in mpxIocmdTable and hands the
// handler a record that serves as both request and answer; commands without a row go to
// mpxIocmdCallout. The reading handlers here follow one pattern: check the exact length, check the
// reserved words if the command has any, take mpxGlobals.rwSema for reading, find the volume or
// path, fill the record and release. The semaphore has to span both the search and the filling,
// because the pointers found are used until the record is complete. Statuses for a miss differ
// between commands, so the lookup helpers report what was missing and leave the choice to the
// handler.
MpxIocmdCalloutFn mpxIocmdCallout = nullptr;
uint32_t mpxPrivateOption = 0;

#define VOL_IDENTITY_OFFSET 24
// The identity text a message prints starts at byte 32 and is not trusted
// to end inside the identity.
#define IDENTITY_TEXT_BYTES 32

// Accepts kind 2 and kinds 5 to 9, so 7 passes while 3 and 4 do not. LookupVolume treats whatever
// fails here as a path identity, so widening the test also changes which lookup those commands
// use.
int32_t MpxIsVolIdentity(const OxsDevIdUnion *identity)
{
    if (identity->owner[0] == 0 || identity->version != 1)
        return 0;
    return identity->kind == 2 || (identity->kind >= 5 && identity->kind <= 9);
}

void MpxVolIdOfIdentity(const OxsDevIdUnion *identity, OxsDiskIdUnion *volId)
{
    memcpy(volId, reinterpret_cast<const uint8_t *>(identity) + VOL_IDENTITY_OFFSET, sizeof *volId);
}

// A volume whose refCount is 0 may still be found by MpxVolLookup but counts as missing here.
// Callers hold mpxGlobals.rwSema across this call and their use of the result, and must not keep
// the pointer after releasing it.
MpxVol *MpxIocmdFindOpenVol(const OxsDevIdUnion *identity)
{
    OxsDiskIdUnion volId;
    MpxVolIdOfIdentity(identity, &volId);
    MpxVol *volume = MpxVolLookup(&volId);
    return volume != nullptr && volume->refCount != 0 ? volume : nullptr;
}

// Goes from the device number to the device object and from there to the path that uses it. The
// three misses stay apart: no such device is an invalid argument, a device without a path is not
// found, and a path without a volume is detached. On success the path's vol is not null, which
// callers rely on when they use it untested; on failure the output pointer is null.
uint32_t MpxIocmdPathOfDevice(uint32_t userDevice, MpxDevice **path)
{
    *path = nullptr;
    DsmZarvoDev *device = DsmZarvoDevFindByNumber(userDevice);
    if (device == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    // mpxLock covers only the walk of the path list. Callers already hold rwSema, so the order is
    // rwSema first, then mpxLock.
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    MpxDevice *found = MpxFindPathByDevice(mpxGlobals.paths, device);
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    if (found == nullptr)
        return OXS_STATUS_NOT_FOUND;
    if (found->vol == nullptr)
        return MP_STATUS_PATH_DETACHED;
    *path = found;
    return OXS_STATUS_SUCCESS;
}

// Unlike MpxIocmdPathOfDevice, this also returns a path that has no volume, so callers must test
// vol themselves.
MpxDevice *MpxIocmdPathOfIdentity(const OxsDevIdUnion *identity)
{
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    MpxDevice *path = MpxFindPathById(mpxGlobals.paths, identity);
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    return path;
}

// Lets a handler refuse a record whose reserved bytes carry data. An area of 0 bytes counts as
// zero and gives 1.
int32_t MpxReservedIsZero(const void *area, uint32_t bytes)
{
    const auto *b = static_cast<const uint8_t *>(area);
    for (uint32_t i = 0; i < bytes; i++)
        if (b[i] != 0)
            return 0;
    return 1;
}

// The identity's text for a message, at most 32 characters.
static void IdentityText(const OxsDevIdUnion *identity, char text[IDENTITY_TEXT_BYTES + 1])
{
    // This copies a fixed 32 bytes, whatever they hold. The terminator goes to index 32, which is
    // why the buffer has 33 bytes; a zero inside the text simply ends the printed string earlier.
    memcpy(text, identity->value, IDENTITY_TEXT_BYTES);
    text[IDENTITY_TEXT_BYTES] = 0;
}

// ---- reading commands ----------------------------------------------------------------------------

static int32_t ClassMatches(const MpxVol *volume, uint32_t wanted)
{
    return wanted == MPX_EXT_CLASS_ANY || volume->extensionClass == wanted;
}

// A volume opened more than once whose first path is the array's LUNZ
// stand-in is not listed by instance.
static int32_t IsHiddenLunz(const MpxVol *volume)
{
    // Offsets 8 and 16 are the vendor and product fields of standard INQUIRY data. The product
    // field is 16 bytes long but only its first 8 are compared, so the rest may vary. A volume
    // with fewer than two opens or without paths is not hidden.
    const MpxDevice *first = volume->paths;
    if (volume->refCount < 2 || first == nullptr)
        return 0;
    return memcmp(first->inquiry[0] + 8, "OXA     ", 8) == 0 &&
           memcmp(first->inquiry[0] + 16, "KOTHLUNZ", 8) == 0;
}

static uint32_t GetVolInfoFromVolInstance(void *record, uint32_t length)
{
    if (length != sizeof(MpxVolInfoByInstance))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxVolInfoByInstance *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                 "MpxIocmdGetVolInfoFromVolInstance %d size %d.", (int)request->instance, (int)length);
    if (request->reserved != 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    uint32_t answer = OXS_STATUS_NO_SUCH_VOLUME;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // Lets a caller enumerate by counting instance numbers upwards. With nextInstance at 5, asking
    // for 4 gives the volume or OXS_STATUS_NO_SUCH_VOLUME, and asking for 5 gives the end mark. A
    // missing volume is therefore only a gap, and the caller should go on to the next number.
    if (request->instance >= mpxGlobals.nextInstance) {
        answer = MP_STATUS_PATH_NOT_JOINED; // the raw 3 that ends the enumeration
    } else {
        for (MpxVol *v = mpxGlobals.volumes; v != nullptr; v = v->next) {
            if (v->instance != request->instance)
                continue;
            // A volume that is closed, of another class or hidden keeps the answer "no such
            // volume", just like an unused number. The wanted class has to be tested before the
            // record's class field is overwritten below.
            if (v->refCount != 0 && ClassMatches(v, request->extensionClass) && !IsHiddenLunz(v)) {
                MpxFillVolInfo(&request->info, v);
                // The caller learns the class of a volume it asked any class for.
                request->extensionClass = v->extensionClass;
                answer = OXS_STATUS_SUCCESS;
            }
            // The search ends at the first volume with this instance number, even if that volume
            // was not reported.
            break;
        }
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

static uint32_t GetVolInfoFromPath(void *record, uint32_t length)
{
    if (length != sizeof(MpxVolInfoByPath))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxVolInfoByPath *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdGetVolInfoFromPath.");
    // Checked before the semaphore is taken, so this return has nothing to release. Keep that
    // order when adding checks.
    if (!MpxReservedIsZero(request->reserved, sizeof request->reserved))
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxDevice *path = nullptr;
    uint32_t answer = MpxIocmdPathOfDevice(request->userDevice, &path);
    if (answer == OXS_STATUS_SUCCESS)
        MpxFillVolInfo(&request->info, path->vol);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

static uint32_t GetVolInfoFromVolId(void *record, uint32_t length)
{
    if (length != sizeof(MpxVolInfoById))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxVolInfoById *>(record);
    char text[IDENTITY_TEXT_BYTES + 1];
    IdentityText(&request->identity, text);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                 "MpxIocmdGetVolInfoFromVolId Vol %s.", text);
    if (!MpxReservedIsZero(request->reserved, sizeof request->reserved))
        return OXS_STATUS_INVALID_ARGUMENT;
    uint32_t answer = OXS_STATUS_NO_SUCH_VOLUME;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // The kind of identity is not tested here, unlike in LookupVolume: the bytes at the volume
    // id's offset are looked up directly, and an identity that matches no open volume ends as "no
    // such volume".
    MpxVol *volume = MpxIocmdFindOpenVol(&request->identity);
    if (volume != nullptr) {
        MpxFillVolInfo(&request->info, volume);
        answer = OXS_STATUS_SUCCESS;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

// What a volume or a path identity names: the open volume of a volume
// identity, or the volume of the path with a path identity. Each command
// answers the misses in its own way. The caller holds "pMpxRWSema".
enum IdentityLookup { LOOKUP_FOUND, LOOKUP_NO_VOLUME, LOOKUP_NO_PATH, LOOKUP_PATH_DETACHED };

// The output pointer is non-null exactly when the result is LOOKUP_FOUND, so a handler may test
// either one. Openness is required only for a volume identity; a volume reached through a path is
// returned whatever its refCount.
static IdentityLookup LookupVolume(const OxsDevIdUnion *identity, MpxVol **volume)
{
    *volume = nullptr;
    if (MpxIsVolIdentity(identity)) {
        *volume = MpxIocmdFindOpenVol(identity);
        return *volume != nullptr ? LOOKUP_FOUND : LOOKUP_NO_VOLUME;
    }
    MpxDevice *path = MpxIocmdPathOfIdentity(identity);
    if (path == nullptr)
        return LOOKUP_NO_PATH;
    *volume = path->vol;
    return *volume != nullptr ? LOOKUP_FOUND : LOOKUP_PATH_DETACHED;
}

// Command 100 takes a volume or a path identity and tests no reserved word.
static uint32_t GetVolInfoFromDeviceId(void *record, uint32_t length)
{
    if (length != sizeof(MpxVolInfoById))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxVolInfoById *>(record);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdGetVolInfoFromPath.");
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxVol *volume = nullptr;
    IdentityLookup found = LookupVolume(&request->identity, &volume);
    if (found == LOOKUP_FOUND)
        MpxFillVolInfo(&request->info, volume);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // Both an unknown volume and an unknown path end as "no such volume"; only a path without a
    // volume gets a status of its own.
    return found == LOOKUP_FOUND           ? OXS_STATUS_SUCCESS
           : found == LOOKUP_PATH_DETACHED ? MP_STATUS_PATH_DETACHED
                                           : OXS_STATUS_NO_SUCH_VOLUME;
}

static uint32_t GetPathInfo(void *record, uint32_t length)
{
    if (length != sizeof(MpxPathInfo))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPathInfo *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdGetPathInfo.");
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxDevice *path = nullptr;
    // The device number is read from the record before MpxFillPathInfo writes its answer into the
    // same record. The cast narrows it to the 32 bits that the device lookup takes.
    uint32_t answer = MpxIocmdPathOfDevice((uint32_t)request->userDevice, &path);
    if (answer == OXS_STATUS_SUCCESS)
        MpxFillPathInfo(request, path);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

static uint32_t GetPathInfoFromDeviceId(void *record, uint32_t length)
{
    if (length != sizeof(MpxPathInfo))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPathInfo *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                 "MpxIocmdGetPathInfoFromDeviceId.");
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxDevice *path = MpxIocmdPathOfIdentity(&request->devId);
    uint32_t answer = OXS_STATUS_NOT_FOUND;
    // The starting answer stands for an unknown identity. The volume is tested here because
    // MpxIocmdPathOfIdentity does not do it.
    if (path != nullptr && path->vol == nullptr) {
        answer = MP_STATUS_PATH_DETACHED;
    } else if (path != nullptr) {
        MpxFillPathInfo(request, path);
        answer = OXS_STATUS_SUCCESS;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

// Command 7: the volume whose pseudo path device has the number at 144.
static uint32_t GetVolInfo(void *record, uint32_t length)
{
    if (length != sizeof(MpxVolInfo))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxVolInfo *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdGetVolInfo");
    if (!MpxReservedIsZero(request->reserved, sizeof request->reserved))
        return OXS_STATUS_INVALID_ARGUMENT;
    // Only the existence of the device matters here; the pointer is not kept. This separates a
    // number that belongs to no device (invalid argument) from a device that is no volume's pseudo
    // path (not found, from the walk below).
    if (DsmZarvoDevFindByNumber((uint32_t)request->pseudoUserDevice) == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    uint32_t answer = OXS_STATUS_NOT_FOUND;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    for (MpxVol *v = mpxGlobals.volumes; v != nullptr; v = v->next) {
        // A volume may have no pseudo device, or one without a lower device. Both are tested
        // first, since the number is read through these pointers.
        if (v->pseudo == nullptr || v->pseudo->lower == nullptr ||
            DsmZarvoDevNumber(v->pseudo->lower) != (uint32_t)request->pseudoUserDevice)
            continue;
        // The number matches but nobody has the volume open, so the answer changes from "not
        // found" to "no such volume". The walk stops either way.
        if (v->refCount == 0) {
            answer = OXS_STATUS_NO_SUCH_VOLUME;
        } else {
            // The answer overwrites the request record, so pseudoUserDevice must not be needed as
            // input after this call.
            MpxFillVolInfo(request, v);
            answer = OXS_STATUS_SUCCESS;
        }
        break;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

static uint32_t Obsolete17(void *, uint32_t length)
{
    // The command is still recognised, so a caller with the right length learns that it is
    // obsolete rather than unknown.
    return length == MP_IOCMD_OBSOLETE_17_BYTES ? OXS_STATUS_OBSOLETE : OXS_STATUS_BAD_SIZE;
}

static uint32_t SetPrivateOption(void *record, uint32_t length)
{
    if (length != sizeof(MpxPrivateOption))
        return OXS_STATUS_BAD_SIZE;
    // A plain store without a lock: a later command replaces the value, and it is not checked
    // against any range.
    mpxPrivateOption = static_cast<MpxPrivateOption *>(record)->option;
    return OXS_STATUS_SUCCESS;
}

// Command 101: INQUIRY vendor and product of the volume's first path.
static uint32_t GetVidPidFromDeviceId(void *record, uint32_t length)
{
    if (length != sizeof(MpxVidPidById))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxVidPidById *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                 "MpxIocmdGetVidPidFromDeviceId.");
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxVol *volume = nullptr;
    IdentityLookup found = LookupVolume(&request->identity, &volume);
    // The misses map differently than in GetVolInfoFromDeviceId: an unknown path is "not found"
    // here, while a path without a volume becomes "no such volume".
    uint32_t answer = found == LOOKUP_FOUND     ? OXS_STATUS_SUCCESS
                      : found == LOOKUP_NO_PATH ? OXS_STATUS_NOT_FOUND
                                                : OXS_STATUS_NO_SUCH_VOLUME;
    // A volume can be open and still have no path to read INQUIRY data from. This test overrides
    // the success chosen above and keeps the first path from being used when it is null.
    if (volume != nullptr && volume->paths == nullptr) {
        answer = OXS_STATUS_CONFIG_FAILED;
    } else if (volume != nullptr) {
        // The fields are copied as raw bytes, with no terminator added, so a reader of the record
        // must go by their sizes.
        memcpy(request->vendor, volume->paths->inquiry[0] + 8, sizeof request->vendor);
        memcpy(request->product, volume->paths->inquiry[0] + 16, sizeof request->product);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

// Command 115: the volume's saved reservation key. An identity of no path,
// or of a path without volume, answers 0 without data.
static uint32_t GetPrKeyByDeviceId(void *record, uint32_t length)
{
    if (length != sizeof(MpxPrKeyById))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPrKeyById *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdGetPRKeyByDeviceId.");
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxVol *volume = nullptr;
    // Only a volume identity that matches no open volume is an error. The other misses leave
    // volume null, skip the block below and return success with the record untouched, so a caller
    // cannot tell them from an answer by the status alone.
    uint32_t answer = LookupVolume(&request->identity, &volume) == LOOKUP_NO_VOLUME
                          ? OXS_STATUS_NO_SUCH_VOLUME
                          : OXS_STATUS_SUCCESS;
    if (volume != nullptr) {
        uint8_t key[sizeof request->key];
        // The registered mark and the key are read under one hold of volLock, so they belong
        // together even if a registration changes at the same moment. The local copy lets the
        // record be filled and the log written after the lock is released.
        ZarvoPlatformLock(&volume->volLock);
        uint32_t saved = volume->registered;
        // The registered key is the parameter list's service-action key.
        memcpy(key, volume->savedProParams + 8, sizeof key);
        ZarvoPlatformUnlock(&volume->volLock);
        // Written for each volume found, so 0 here means that no key is saved; request->key then
        // keeps what the caller put there.
        request->saved = saved;
        if (saved) {
            memcpy(request->key, key, sizeof key);
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "MpxIocmdGetPRKeyByDeviceId                               saved resvkey: "
                         "0x%x%x%x%x%x%x%x%x,",
                         key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7]);
        } else {
            OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, 0, nullptr,
                         "MpxIocmdGetPRKeyByDeviceId no saved PR Key\n");
        }
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

// Commands 259 and 262: the array-specific data of an open volume.
static uint32_t GetVolArrayInfo(void *record, uint32_t length)
{
    if (length != sizeof(MpxVolArrayInfo))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxVolArrayInfo *>(record);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // Only an open volume named by its volume id is accepted, and a miss is reported as an invalid
    // argument. This early return has to release the semaphore itself.
    MpxVol *volume = MpxIocmdFindOpenVol(&request->identity);
    if (volume == nullptr) {
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
        return OXS_STATUS_INVALID_ARGUMENT;
    }
    MpxMakeVolDeviceId(&volume->volId, &request->volumeIdentity);
    // -1 stands for an unknown controller in both fields. Values beyond 1 are handled differently:
    // a known default owner of 2 is reported as 1, while a known current owner of 2 is reported as
    // -1.
    request->defaultController = volume->defaultOwnerKnown ? (volume->defaultOwner != 0 ? 1 : 0) : -1;
    request->currentController = volume->ownerKnown && volume->owner <= 1 ? (int32_t)volume->owner : -1;
    request->failoverWord = 0;
    // The names, the path list and its count are written only for this class. For other classes
    // those fields keep the caller's contents and failoverWord stays 0.
    if (volume->extensionClass == MPX_EXT_CLASS_MPC) {
        // Mode 2 gives 4 and mode 3 gives 6; other modes keep the 0 set above.
        if (volume->failoverMode == 2)
            request->failoverWord = 4;
        else if (volume->failoverMode == 3)
            request->failoverWord = 6;
        // The volume's own semaphore is taken inside the global one and released before it. Other
        // code that needs both must keep this order to avoid a deadlock.
        ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
        request->zero168 = 0;
        // Clearing the field and then copying one byte less than its size leaves the last byte
        // zero, so the name is terminated even when it fills the field. The storage system's name
        // below is handled the same way, and stays empty if there is no path or no system.
        memset(request->niceName, 0, sizeof request->niceName);
        memcpy(request->niceName, volume->niceName, sizeof request->niceName - 1);
        memset(request->stsysNiceName, 0, sizeof request->stsysNiceName);
        if (volume->paths != nullptr && volume->paths->stsys != nullptr)
            memcpy(request->stsysNiceName, volume->paths->stsys->niceName, sizeof request->stsysNiceName - 1);
        int32_t count = 0;
        // The limit keeps the walk inside request->paths. A volume with more paths reports the
        // first MPX_INFO_MAX_PATHS of them, and pathCount is the number of entries written rather
        // than the number of paths owned.
        for (MpxDevice *p = volume->paths; p != nullptr && count < MPX_INFO_MAX_PATHS; p = p->nextInVol) {
            MpxVolArrayPath &entry = request->paths[count++];
            entry.mark = MP_VOL_ARRAY_PATH_MARK;
            entry.controller = p->controller;
            entry.zero = 0;
        }
        request->pathCount = count;
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return OXS_STATUS_SUCCESS;
}

// Command 260: the controller of a path; the status goes to 4 as well.
static uint32_t GetVortPathInfo(void *record, uint32_t length)
{
    if (length != sizeof(MpxVortPathInfo))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxVortPathInfo *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdGetVortagenPathInfo.");
    // This is the answer for a non-zero reserved word, in which case the semaphore is never taken.
    // From here on the result goes into the record as well as the return value; a wrong length
    // returns earlier without writing, since the record may be too short for the field.
    uint32_t answer = OXS_STATUS_INVALID_ARGUMENT;
    if (request->reserved == 0) {
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
        MpxDevice *path = nullptr;
        answer = MpxIocmdPathOfDevice(request->userDevice, &path);
        if (answer == OXS_STATUS_SUCCESS) {
            request->mark = MP_VOL_ARRAY_PATH_MARK;
            request->controller = path->controller;
            request->zero = 0;
        }
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    }
    request->status = answer;
    return answer;
}

// Command 321: the port data that the array module keeps for the first
// storage system of the volume's federation that has any. An identity that
// names no volume answers 0 without data.
static uint32_t GetArrayPortData(void *record, uint32_t length)
{
    if (record == nullptr || length != sizeof(MpxArrayPortData)) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxGetArrayPortData:  pData is NULL or size does not match\n");
        return OXS_STATUS_BAD_SIZE;
    }
    auto *request = static_cast<MpxArrayPortData *>(record);
    // Tested before any lock is taken. A path identity ends here as success, so the status alone
    // does not show that port data was delivered.
    if (!MpxIsVolIdentity(&request->identity))
        return OXS_STATUS_SUCCESS;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxVol *volume = MpxIocmdFindOpenVol(&request->identity);
    if (volume != nullptr && volume->federation != nullptr) {
        // The callback returns nothing and so cannot end the walk itself. This flag makes the
        // visits after the first copy do nothing, which keeps data from a later system from
        // replacing it.
        int32_t copied = 0;
        MpxForEach<MpxStsys>(volume->federation->stsysList, offsetof(MpxStsys, federationLink),
                             [&](MpxStsys *stsys) {
                                 auto *data = static_cast<MpxArrayData *>(stsys->arrayData);
                                 if (copied || data == nullptr)
                                     return;
                                 // The module replaces the data under its lock.
                                 ZarvoRWSemaGet(&data->sema, ZARVO_RWSEMA_READ);
                                 // A system can have array data but no port data yet. It is then
                                 // passed over and the walk tries the next one; if none has any,
                                 // the command still succeeds and portData keeps the caller's
                                 // bytes.
                                 if (data->portData != nullptr) {
                                     memcpy(request->portData, data->portData, sizeof request->portData);
                                     copied = 1;
                                 }
                                 ZarvoRWSemaPut(&data->sema, ZARVO_RWSEMA_READ);
                             });
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // The semaphore is already released, so only the pointer value is compared and the volume
    // itself is no longer touched.
    if (volume == nullptr) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MpxGetArrayPortData: Device Not Found\n");
        return OXS_STATUS_NOT_FOUND;
    }
    return OXS_STATUS_SUCCESS;
}

// ---- the table --------------------------------------------------------------------------------------

struct MpxIocmdEntry {
    // One row ties a command number to its handler. The first matching row wins, so a second row
    // for the same number would never be reached, while one handler may serve several numbers, as
    // GetVolArrayInfo does.
    uint32_t command;
    uint32_t (*handler)(void *record, uint32_t length);
};

// The commands of any length, a missing record included.
static int32_t TakesAnyRecord(uint32_t command)
{
    // For these commands MpxIocmd passes even a null record on, so their handlers must not use it
    // untested. Add a command here only if its handler copes with that.
    return command == MP_IOCMD_RESET_PATH_LATENCY || command == MP_IOCMD_UPDATE_LUN_NAMES ||
           command == MP_IOCMD_UPDATE_LUN_NAMES_2 || command == MP_IOCMD_UPDATE_HOST_REGISTRATION;
}

// Each handler checks its own length first (a few take any length).
static const MpxIocmdEntry mpxIocmdTable[] = {
    {MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, GetVolInfoFromVolInstance},
    {MP_IOCMD_GET_VOL_INFO_FROM_PATH, GetVolInfoFromPath},
    {MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, GetVolInfoFromVolId},
    {MP_IOCMD_GET_PATH_INFO, GetPathInfo},
    {MP_IOCMD_GET_VOL_INFO, GetVolInfo},
    {MP_IOCMD_GET_EXT_MODE, MpxIocmdGetExtMode},
    {MP_IOCMD_SET_EXT_MODE, MpxIocmdSetExtMode},
    {MP_IOCMD_OBSOLETE_17, Obsolete17},
    {MP_IOCMD_ADD_PATH, MpxIocmdAddPath},
    {MP_IOCMD_DELETE_PATH, MpxIocmdDeletePath},
    {MP_IOCMD_GET_VOL_INFO_FROM_DEVICE_ID, GetVolInfoFromDeviceId},
    {MP_IOCMD_GET_PATH_INFO_FROM_DEVICE_ID, GetPathInfoFromDeviceId},
    {MP_IOCMD_SET_PVT_OPTION, SetPrivateOption},
    {MP_IOCMD_GET_VID_PID_FROM_DEVICE_ID, GetVidPidFromDeviceId},
    {MP_IOCMD_GET_PR_KEY_BY_DEVICE_ID, GetPrKeyByDeviceId},
    {MP_IOCMD_GET_VOL_ARRAY_INFO, GetVolArrayInfo},
    {MP_IOCMD_GET_VOL_ARRAY_INFO_2, GetVolArrayInfo},
    {MP_IOCMD_GET_VORT_PATH_INFO, GetVortPathInfo},
    // Settings, path control and directed I/O.
    {MP_IOCMD_SET_VOL_MODE, MpxIocmdSetVolMode},
    {MP_IOCMD_SET_PATH_MODE, MpxIocmdSetPathMode},
    {MP_IOCMD_RESTORE_PATH, MpxIocmdRestorePath},
    {MP_IOCMD_RESURRECT_VOL, MpxIocmdResurrectVol},
    {MP_IOCMD_DIRECTED_IO, MpIocmdDirectedIo},
    {MP_IOCMD_GET_PORT_MODE, MpxIocmdGetPortMode},
    {MP_IOCMD_SET_PORT_MODE, MpxIocmdSetPortMode},
    {MP_IOCMD_SET_PORT_MODE_STANDBY, MpxIocmdSetPortModeStandby},
    {MP_IOCMD_RESET_PATH_LATENCY, MpxIocmdResetPathLatency},
    {MP_IOCMD_UPDATE_LUN_NAMES, MpxIocmdUpdateLunNames},
    {MP_IOCMD_UPDATE_LUN_NAMES_2, MpxIocmdUpdateLunNames},
    {MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID, MpxIocmdSetPathModeFromDeviceId},
    {MP_IOCMD_RESTORE_PATH_FROM_DEVICE_ID, MpxIocmdRestorePathFromDeviceId},
    {MP_IOCMD_SET_PROX_AUTOSTANDBY, MpxIocmdSetProxAutoStandby},
    {MP_IOCMD_SET_VOL_POLICY_BY_NAME, MpxSetLamPolicy},
    // Array modules and excluded devices.
    {MP_IOCMD_SET_LAM_STATE, MpxIocmdSetLamState},
    {MP_IOCMD_GET_LAM_INFO, MpxIocmdGetLamInfo},
    {MP_IOCMD_SET_LAM_DEVICE, MpxIocmdSetLamDevice},
    {MP_IOCMD_GET_LAM_DEVICE, MpxIocmdGetLamDevice},
    {MP_IOCMD_GET_LAM_SETTING, MpxIocmdGetLamSetting},
    {MP_IOCMD_EXCLUDE_DEVICE, MpxIocmdExcludeDevice},
    {MP_IOCMD_GET_EXCLUDED_DEVICE, MpxIocmdGetExcludedDevice},
    // Performance monitoring.
    {MP_IOCMD_GET_PERF_SVC, MpxIocmdGetPerfSvc},
    {MP_IOCMD_SET_PERF_SVC, MpxIocmdSetPerfSvc},
    {MP_IOCMD_GET_RAW_PERF_DATA, MpxIocmdGetRawPerfData},
    // Host registration.
    {MP_IOCMD_SET_HOST_REG_INFO, MpxIocmdSetHostRegInfo},
    {MP_IOCMD_GET_HOST_REG_INFO, MpxIocmdGetHostRegInfo},
    {MP_IOCMD_UPDATE_HOST_REGISTRATION, MpxIocmdUpdateHostRegistration},
    // Statistics reporting to arrays.
    {MP_IOCMD_GET_ARRAY_PORT_DATA, GetArrayPortData},
    {MP_IOCMD_SET_MOUNT_STATS_INTERVAL, MpxIocmdSetMountStatsInterval},
    // I/O tagging.
    {MP_IOCMD_GET_ARRAY_PNT_HEADER, MpxIocmdGetArrayPntHeader},
    {MP_IOCMD_GET_ARRAY_PNT_DATA, MpxIocmdGetArrayPntData},
    {MP_IOCMD_SET_ARRAY_LOOKUP_TABLE_DATA, MpxIocmdSetArrayLookupTableData},
    {MP_IOCMD_GET_IO_TAGGING_STATE, MpxIocmdGetIoTaggingState},
    {MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, MpxIocmdSetIoTagIndexOnVol},
    {MP_IOCMD_GET_APP_FP_SUPPORT, MpxIocmdGetAppFpSupport},
    {MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS, MpxIocmdClearHostArrayIoTags},
    {MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN, MpxIocmdGetIoTagSupportedArraysSn},
};

// The way in for each command of the table. A known command is answered by its handler alone, and
// the callout is not asked, so the callout can add commands but not replace one listed in the
// table.
uint32_t MpxIocmd(uint32_t command, void *record, uint32_t length)
{
    // The cast keeps only the low 32 bits of the address, to fit the %x of the format; on 64-bit
    // systems the logged value is therefore not the full pointer.
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                 "MpxIocmd cmd %d pData %x size %d.", (int)command, (unsigned)(uintptr_t)record, (int)length);
    for (const MpxIocmdEntry &entry : mpxIocmdTable)
        if (entry.command == command) {
            // This central test is what allows most handlers to use the record after checking
            // nothing but its length. A missing record is reported like a wrong size.
            if (record == nullptr && !TakesAnyRecord(command))
                return OXS_STATUS_BAD_SIZE;
            return entry.handler(record, length);
        }
    uint32_t answer = OXS_STATUS_UNKNOWN_COMMAND;
    // The callout receives record and length unchecked, a null record included. If it returns
    // OXS_STATUS_UNKNOWN_COMMAND too, the command is logged as unrecognized, just as when no
    // callout is set; other answers go back to the caller unchanged.
    if (mpxIocmdCallout != nullptr)
        answer = mpxIocmdCallout(command, record, length);
    if (answer == OXS_STATUS_UNKNOWN_COMMAND)
        OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, 0, nullptr, "MpxIocmd cmd %d is Unrecognized.",
                     (int)command);
    return answer;
}
