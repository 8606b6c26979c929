// Volume mode, path standby and restore, the dead mark, directed SCSI, array
// port modes, the latency reset, the nice-name refresh and the proximity
// controls.
#include "mpx_iocmd_control.h"

#include <cstring>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_directed_io.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/scsi_cdb.h"

#include "command_buffer.h"
#include "dsm_disk.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_helpers.h"
#include "mpx_hooks.h"
#include "mpx_hostreg.h"
#include "mpx_iocmd.h"
#include "mpx_objects.h"
#include "mpx_objects_internal.h"
#include "mpx_periodic.h"
#include "mpx_probe.h"
#include "mpx_select.h"
#include "mpx_services.h"
#include "mpx_standby.h"
#include "mpx_trespass.h"
#include "platform_services.h"

// Runs the multipath commands that alter or exercise volumes, paths and array ports. A handler
// typically checks the record's size and reserved fields, takes the global configuration
// semaphore, looks up its object and changes it under that object's own lock. The variants that
// name a path by user device number or by identity share one worker and differ in their lookup.
// Restore and directed I/O keep the semaphore only for the lookup: PinPath trades it for a raised
// busy count on the path, which MpxDropBusy must give back once the device work is over.
MpxDirectedIo32Fn mpxDirectedIo32Hook = nullptr;

#define MAX_PRIORITY 1000u
#define IDENTITY_TEXT_BYTES 32
#define SENSE_BYTES 256u
#define SCSI_CHECK_CONDITION 0x02u

static void LogEntry(const char *text)
{
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "%s", text);
}

// ---- 5: volume mode ------------------------------------------------------------------------------

static int32_t VolModeIsValid(const MpxVolMode *m)
{
    return m->reserved[0] == 0 && m->reserved[1] == 0 && m->mode.policy < MPX_POLICY_COUNT &&
           m->mode.reserved == 0 && m->mode.priority <= MAX_PRIORITY && m->mode.reservedFlag <= 1 &&
           m->mode.streamThreshold != 0 && MpxReservedIsZero(m->mode.check, sizeof m->mode.check);
}

// Renders one bit of the logging mask for the change message. A mask of 5, for example, reads
// Error=On (bit 4), Warn=Off (bit 2), Info=On (bit 1).
static const char *OnOff(uint32_t flags, uint32_t bit)
{
    return (flags & bit) != 0 ? "On" : "Off";
}

// Command 5's work, with "pMpxRWSema" held exclusively by the caller.
static uint32_t SetVolModeHeld(const MpxVolMode *request)
{
    // The identity is turned into text before anything is checked, because both refusals below
    // name the volume in the log.
    OxsDiskIdUnion volId;
    MpxVolIdOfIdentity(&request->identity, &volId);
    char text[ZARVO_DISK_ID_TEXT_BYTES] = {};
    ZarvoDiskIdToAscii(&volId, text);
    if (!VolModeIsValid(request)) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                     "MpxIocmdSetVolMode Vol %s - Invalid Parameter", text);
        return OXS_STATUS_INVALID_ARGUMENT;
    }
    MpxVol *volume = MpxIocmdFindOpenVol(&request->identity);
    if (volume == nullptr) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                     "MpxIocmdSetVolMode Vol %s - No such Vol.", text);
        return OXS_STATUS_NO_SUCH_VOLUME;
    }
    const MpxVolModeBlock &mode = request->mode;
    // Lock order here is the global semaphore, then the volume's semaphore, then volLock. The
    // inner semaphore is held shared until the last message is out, as the messages still read the
    // volume's name and class.
    ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
    ZarvoPlatformLock(&volume->volLock);
    // Old values are compared or saved before they are overwritten; the messages after the unlock
    // depend on them to tell a real change from a repeated setting.
    bool policyChanged = volume->policy != mode.policy;
    volume->policy = mode.policy;
    volume->priority = mode.priority;
    uint32_t oldLogging = volume->logMask;
    volume->logMask = mode.loggingFlags;
    uint32_t oldThreshold = volume->streamThreshold;
    volume->streamThreshold = mode.streamThreshold;
    // Runs after the new mode words are stored and before volLock is released, so nobody who takes
    // the lock finds the new policy beside a path choice that has not been redone.
    MpxChooseDesignatedPaths(volume);
    ZarvoPlatformUnlock(&volume->volLock);

    // The messages go out with the volume's lock released; the semaphores
    // keep the volume.
    if (policyChanged) {
        MpxEventData *data = MpxAllocEventData();
        MpxFillVolEventData(volume, data);
        char policy[MPX_POLICY_NAME_BYTES + 8];
        MpxPolicyText(mode.policy, (int32_t)volume->extensionClass, policy, sizeof policy);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_SETTING_CHANGE, data,
                     "Volume %s set to Policy %s", volume->idName, policy);
        MpxFreeEventData(data);
    }
    if (oldLogging != mode.loggingFlags)
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_LOGGING, nullptr,
                     "Volume [%s] logging changed to: Error=%s Warn=%s Info=%s.", volume->idName,
                     OnOff(mode.loggingFlags, 4), OnOff(mode.loggingFlags, 2), OnOff(mode.loggingFlags, 1));
    if (oldThreshold != mode.streamThreshold)
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_STREAMIO_THRESHOLD_CHANGE, nullptr,
                     "StreamIo threshold is set to %d ios from %d ios", (int)mode.streamThreshold,
                     (int)oldThreshold);
    ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdSetVolMode(void *record, uint32_t length)
{
    // The size must match exactly, and it is tested before the semaphore is taken because the
    // record's fields cannot be read until its length is known.
    if (length != sizeof(MpxVolMode))
        return OXS_STATUS_BAD_SIZE;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    uint32_t answer = SetVolModeHeld(static_cast<const MpxVolMode *>(record));
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return answer;
}

// Builds a command 5 record from the volume's present words and hands it to SetVolModeHeld. It
// takes no configuration semaphore itself, so the caller must already hold it exclusively. The
// volume is looked up again by its identity, so one that is not open answers
// OXS_STATUS_NO_SUCH_VOLUME, and an out-of-range policy answers OXS_STATUS_INVALID_ARGUMENT.
uint32_t MpxIocmdSetVolPolicy(MpxVol *volume, uint32_t policy)
{
    // The volume's own mode words, with the new policy: the command checks
    // and logs it as if a caller had sent it.
    MpxVolMode request;
    // Zeroing the record is what lets it pass VolModeIsValid, which demands zero in the reserved
    // words and the check area.
    memset(&request, 0, sizeof request);
    MpxMakeVolDeviceId(&volume->volId, &request.identity);
    request.mode.policy = policy;
    request.mode.priority = volume->priority;
    request.mode.loggingFlags = volume->logMask;
    request.mode.streamThreshold = volume->streamThreshold;
    return SetVolModeHeld(&request);
}

// ---- 6, 110: manual standby -------------------------------------------------------------------------

// Sets the path (found under the configuration lock, held exclusively) to
// standby or active for the user, and says so.
static void SetPathModeByUser(MpxDevice *path, uint32_t mode)
{
    MpxVol *volume = path->vol;
    MpxEventData *data = MpxAllocEventData();
    // Any nonzero mode means standby and is stored as 1, so a request with mode 2 has the same
    // effect as one with mode 1.
    uint32_t standby = mode != 0 ? 1u : 0u;
    ZarvoPlatformLock(&volume->volLock);
    // The iopf window and time and the standby reason are cleared in the same hold of volLock that
    // sets the flag, so the user's choice does not stay paired with the reason for an earlier
    // standby.
    path->iopfWindow = 0;
    path->iopfTime = 0;
    path->standbyReason = 0;
    path->standby = standby;
    ZarvoPlatformUnlock(&volume->volLock);
    MpxFillPathEventData(path, data);
    // The event was filled after volLock was released, so the two standby fields are written again
    // from the local value; the event then agrees with the message text whatever happened to the
    // path in between.
    if (data != nullptr) {
        data->record.path.standbyReason = 0;
        data->record.path.standbyFlag = standby;
    }
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    MpxStsys *stsys = path->stsys;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE,
                 standby ? OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY : OXAV_EVENT_MP_PATH_IS_MANUAL_ACTIVE, data,
                 "Path %s to %s ID %s is set to %s%s%s%s%s.", name, stsys != nullptr ? stsys->name : "",
                 stsys != nullptr ? stsys->serial : "", standby ? "standby" : "active", "", "", "",
                 " by user");
    MpxFreeEventData(data);
}

uint32_t MpxIocmdSetPathMode(void *record, uint32_t length)
{
    if (length != sizeof(MpxPathMode))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPathMode *>(record);
    LogEntry("MpxIocmdSetPathMode.");
    // The device number and reserved fields are judged before the semaphore is requested, so a
    // malformed request does not wait for exclusive access or hold up other commands.
    if (DsmZarvoDevFindByNumber(request->userDevice) == nullptr || request->reserved16 != 0 ||
        !MpxReservedIsZero(request->reserved, sizeof request->reserved))
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxDevice *path = nullptr;
    uint32_t answer = MpxIocmdPathOfDevice(request->userDevice, &path);
    if (answer == OXS_STATUS_SUCCESS)
        SetPathModeByUser(path, request->mode);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return answer;
}

uint32_t MpxIocmdSetPathModeFromDeviceId(void *record, uint32_t length)
{
    if (length != sizeof(MpxPathModeById))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPathModeById *>(record);
    LogEntry("MpxIocmdSetPathModeFromDeviceId.");
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxDevice *path = MpxIocmdPathOfIdentity(&request->identity);
    uint32_t answer = OXS_STATUS_SUCCESS;
    // The tests run from lookup to arguments, so an unknown identity answers OXS_STATUS_NOT_FOUND
    // even when reserved bytes are also set. The volume must be tested before SetPathModeByUser,
    // which uses path->vol without a check.
    if (path == nullptr)
        answer = OXS_STATUS_NOT_FOUND;
    else if (path->vol == nullptr)
        answer = MP_STATUS_PATH_DETACHED;
    else if (request->reserved76 != 0 || !MpxReservedIsZero(request->reserved, sizeof request->reserved))
        answer = OXS_STATUS_INVALID_ARGUMENT;
    else
        SetPathModeByUser(path, request->mode);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return answer;
}

// ---- 8, 111: restore a path ---------------------------------------------------------------------------

// The path (with or without volume) whose native device has a user device
// number, or null. The caller holds the configuration lock.
static MpxDevice *PathOfNumber(uint32_t userDevice)
{
    DsmZarvoDev *device = DsmZarvoDevFindByNumber(userDevice);
    if (device == nullptr)
        return nullptr;
    // The global path list is walked under mpxLock. The path stays usable after the unlock because
    // the caller still holds the configuration semaphore, so the caller must pin it before letting
    // that go.
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    MpxDevice *path = MpxFindPathByDevice(mpxGlobals.paths, device);
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    return path;
}

// Pins the path (found under the configuration lock held shared, which the
// caller holds and this releases): its volume, or null with *answer set
// when it has none or is gone.
static MpxVol *PinPath(MpxDevice *path, uint32_t *answer)
{
    // The path's lock is taken before the semaphore is released, leaving no gap in which the path
    // is held by neither. Releasing the semaphore first would let a command waiting for exclusive
    // access change the path before it is examined.
    ZarvoPlatformLock(&path->deviceLock);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxVol *volume = path->vol;
    if (volume == nullptr || path->gone) {
        ZarvoPlatformUnlock(&path->deviceLock);
        *answer = MP_STATUS_PATH_DETACHED;
        return nullptr;
    }
    ZarvoPlatformLock(&volume->volLock);
    // The busy count is changed under volLock, taken inside deviceLock. Each successful pin needs
    // exactly one MpxDropBusy; on failure nothing was counted, so the caller must not drop
    // anything.
    path->busyCount++;
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);
    return volume;
}

// Tests the pinned path and, if it proves alive, moves the volume to it. It runs without the
// global semaphore, so a slow probe does not block other commands; the pin alone keeps path and
// volume in place. It uses up the pin, so neither pointer may be used by the caller afterwards.
static uint32_t RestorePinned(MpxDevice *path, MpxVol *volume, uint32_t resetDeadCount)
{
    uint32_t answer = OXS_STATUS_SUCCESS;
    ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
    MpxTestPath(path, volume);
    // The dead flag is read after MpxTestPath, so the answer reflects the fresh probe and not the
    // state that made the user ask for a restore. A path that is still dead keeps its dead count
    // and causes no trespass.
    if (path->dead) {
        answer = MP_STATUS_PATH_STILL_DEAD;
    } else {
        if (resetDeadCount)
            path->deadCount = 0;
        // swapSema is held around the trespass so that it does not overlap another holder's work
        // on the same volume.
        ZarvoGetSema(&volume->swapSema);
        MpxTrespassVolume(path);
        ZarvoPutSema(&volume->swapSema);
    }
    ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    // Last: the busy count keeps the path in the volume, and the volume.
    MpxDropBusy(path, volume);
    return answer;
}

// Shared end of both restore commands. It is entered with the global semaphore held shared and
// always returns with it released: here when the lookup failed, otherwise inside PinPath. Callers
// must therefore not release it themselves.
static uint32_t Restore(MpxDevice *path, uint32_t found, uint32_t resetDeadCount)
{
    if (found != OXS_STATUS_SUCCESS) {
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
        return found;
    }
    uint32_t answer = OXS_STATUS_SUCCESS;
    MpxVol *volume = PinPath(path, &answer);
    return volume != nullptr ? RestorePinned(path, volume, resetDeadCount) : answer;
}

uint32_t MpxIocmdRestorePath(void *record, uint32_t length)
{
    if (length != sizeof(MpxRestorePath))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxRestorePath *>(record);
    LogEntry("MpxIocmdRestorePath.");
    uint32_t answer;
    // A number with no device is an invalid argument, while a device that exists but has no path
    // on the global list answers OXS_STATUS_NOT_FOUND below.
    if (DsmZarvoDevFindByNumber(request->userDevice) == nullptr || request->reserved != 0) {
        answer = OXS_STATUS_INVALID_ARGUMENT;
    } else {
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
        MpxDevice *path = PathOfNumber(request->userDevice);
        uint32_t found = path != nullptr ? OXS_STATUS_SUCCESS : OXS_STATUS_NOT_FOUND;
        answer = Restore(path, found, request->resetDeadCount);
    }
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                 "MpxIocmdRestorePath returning %d.", (int)answer);
    return answer;
}

uint32_t MpxIocmdRestorePathFromDeviceId(void *record, uint32_t length)
{
    if (length != sizeof(MpxRestorePathById))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxRestorePathById *>(record);
    LogEntry("MpxIocmdRestorePathFromDeviceId.");
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxDevice *path = MpxIocmdPathOfIdentity(&request->identity);
    uint32_t answer =
        Restore(path, path != nullptr ? OXS_STATUS_SUCCESS : OXS_STATUS_NOT_FOUND, request->resetDeadCount);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                 "MpxIocmdRestorePathFromDeviceId returning %d.", (int)answer);
    return answer;
}

// ---- 11: the dead mark -----------------------------------------------------------------------------------

uint32_t MpxIocmdResurrectVol(void *record, uint32_t length)
{
    if (length != sizeof(MpxResurrectVol))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxResurrectVol *>(record);
    // The caller's text need not end inside the identity.
    char text[IDENTITY_TEXT_BYTES + 1];
    // Copies a fixed 32 bytes and adds its own terminator, so the %s in the message stops inside
    // the local buffer even when the caller's bytes contain no zero.
    memcpy(text, request->identity.value, IDENTITY_TEXT_BYTES);
    text[IDENTITY_TEXT_BYTES] = 0;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdResurrectVol Vol %s.",
                 text);
    if (request->reserved[0] != 0 || request->reserved[1] != 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxVol *volume = MpxIocmdFindOpenVol(&request->identity);
    uint32_t answer = volume != nullptr ? OXS_STATUS_SUCCESS : OXS_STATUS_NO_SUCH_VOLUME;
    // A volume that is not marked dead is left alone and still answers success, so repeating the
    // command does no harm and logs no second event.
    if (volume != nullptr && volume->dead) {
        MpxEventData *data = MpxAllocEventData();
        OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_IS_ALIVE, data, "%s is alive.",
                     volume->idName);
        MpxFreeEventData(data);
        ZarvoPlatformLock(&volume->volLock);
        volume->dead = 0;
        ZarvoPlatformUnlock(&volume->volLock);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

// ---- 15: one SCSI command down one path ---------------------------------------------------------------

static void FillResult(MpxDirectedIoBlock *block, const ZarvoSCSIStatus_t *status)
{
    uint32_t flags = MPX_DIRECTED_IO_RESULT_ANSWERED;
    block->commandStatus = status->cmdStatus;
    block->scsiStatus = status->scsiStatus;
    block->transferred = 0;
    block->senseLength = 0;
    if (status->cmdStatus == ZARVO_SCSI_CMD_DONE) {
        flags |= MPX_DIRECTED_IO_RESULT_COMPLETED;
        block->transferred = status->nBytesXfered;
        if (status->scsiStatus == SCSI_CHECK_CONDITION)
            flags |= MPX_DIRECTED_IO_RESULT_CHECK_CONDITION;
        // Sense is cut to 256 bytes: a report of 18 copies 18, a report of 300 copies 256, and
        // senseLength gives the number copied.
        uint32_t sense = status->nSenseBytesXfered < SENSE_BYTES ? status->nSenseBytesXfered : SENSE_BYTES;
        if (sense != 0) {
            flags |= MPX_DIRECTED_IO_RESULT_SENSE;
            memcpy(block->sense, status->arSenseData, sense);
            block->senseLength = sense;
        }
    }
    block->resultFlags = flags;
}

// Sends the block's command down the pinned path through a kernel buffer:
// the caller's buffer is in the requesting process.
static uint32_t SendDirected(MpxDirectedIoBlock *block, MpxDevice *path)
{
    ZarvoSCSICdb_t cdb;
    memset(&cdb, 0, sizeof cdb);
    // Relies on MpIocmdDirectedIo having limited cdbLength to ZARVO_CDB_MAX_BYTES; the zeroed
    // structure supplies the bytes after a shorter command.
    memcpy(cdb.arCommandBytes, block->cdb, block->cdbLength);
    cdb.nCommandBytes = (int32_t)block->cdbLength;
    // The command is the caller's alone: it ends when the caller goes.
    cdb.flags = ZARVO_CDB_CALLER_FLAG;
    // Milliseconds are rounded down to whole seconds and capped. 2500 becomes 2, while 999 becomes
    // 0, which is treated like no timeout given: the timeout flag stays clear.
    uint32_t seconds = block->timeoutMs / 1000u;
    if (seconds > MPX_SCSI_TIMEOUT_MAX_SECONDS)
        seconds = MPX_SCSI_TIMEOUT_MAX_SECONDS;
    if (seconds != 0) {
        cdb.timeout = seconds;
        cdb.flags |= ZARVO_CDB_USE_TIMEOUT;
    }
    void *caller = reinterpret_cast<void *>((uintptr_t)block->data);
    void *buffer = nullptr;
    uint32_t bytes = block->dataLength;
    // Every direction other than MPX_DIRECTED_IO_TO_DEVICE counts as a read. It matters only when
    // there is data, since a length of 0 skips the buffer and both direction flags.
    bool in = block->direction != MPX_DIRECTED_IO_TO_DEVICE;
    if (bytes != 0) {
        // Allocated zeroed, so a read that the device fills only in part leaves no stale kernel
        // memory in the rest of the buffer.
        buffer = ZarvoAllocateCommandBuffer(bytes, ZARVO_MALLOC_ZERO);
        if (buffer == nullptr)
            return OXS_STATUS_COPY_IN_FAILED;
        if (!in && OxsPlatformCopyIn(caller, buffer, (int32_t)bytes) != 0) {
            ZarvoPlatformFree(buffer);
            return OXS_STATUS_COPY_IN_FAILED;
        }
        // An AAS register command carries this driver's tags in place of
        // the caller's; the command's length follows the new data.
        uint8_t *rewritten = nullptr;
        uint32_t rewrittenBytes =
            in ? 0
               : MpxHostRegRewriteAas(path, block->cdb, static_cast<uint8_t *>(buffer), bytes, &rewritten);
        // A nonzero length means the rewrite supplied a replacement buffer. The first one is freed
        // here and the replacement takes over its variable, so the single free at the end covers
        // both cases.
        if (rewrittenBytes != 0) {
            ZarvoPlatformFree(buffer);
            buffer = rewritten;
            bytes = rewrittenBytes;
            // The new length goes into CDB bytes 6 to 8, high byte first. A length of 280 (0x118)
            // is stored as 0x00, 0x01, 0x18.
            cdb.arCommandBytes[6] = (uint8_t)(bytes >> 16);
            cdb.arCommandBytes[7] = (uint8_t)(bytes >> 8);
            cdb.arCommandBytes[8] = (uint8_t)bytes;
        }
        cdb.flags |= in ? ZARVO_CDB_DATA_IN : ZARVO_CDB_DATA_OUT;
        cdb.pExtendedData = (uint64_t)(uintptr_t)buffer;
        cdb.nExtendedDataBytes = (int32_t)bytes;
    }
    ZarvoSCSIStatus_t status;
    memset(&status, 0, sizeof status);
    MpxSendScsiCmd(path->lower, &cdb, 0, &status);
    FillResult(block, &status);
    uint32_t answer = OXS_STATUS_SUCCESS;
    if (buffer != nullptr && in) {
        // Copies back no more than the buffer holds. With a 4096-byte buffer, a report of 512
        // copies 512 and a report of 8192 copies 4096. The result fields were filled earlier, so
        // they remain in the block even if this copy fails.
        uint32_t moved = block->transferred < bytes ? block->transferred : bytes;
        if (moved != 0 && OxsPlatformCopyOut(buffer, caller, (int32_t)moved) != 0)
            answer = OXS_STATUS_COPY_OUT_FAILED;
    }
    if (buffer != nullptr)
        ZarvoPlatformFree(buffer);
    return answer;
}

uint32_t MpIocmdDirectedIo(void *record, uint32_t length)
{
    // A record of any other length goes to the hook when one is installed, and the hook's answer
    // becomes the command's answer; without a hook it is a size error.
    if (length != sizeof(MpxDirectedIoBlock))
        return mpxDirectedIo32Hook != nullptr ? mpxDirectedIo32Hook(record, length) : OXS_STATUS_BAD_SIZE;
    auto *block = static_cast<MpxDirectedIoBlock *>(record);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpIocmdDirectedIo size %d.",
                 (int)length);
    // The block has room for 16 CDB bytes only.
    if (block->cdbLength > ZARVO_CDB_MAX_BYTES || block->dataLength > MPX_DIRECTED_IO_MAX_DATA)
        return OXS_STATUS_INVALID_ARGUMENT;
    if (DsmZarvoDevFindByNumber(block->pathId) == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxDevice *path = PathOfNumber(block->pathId);
    if (path == nullptr) {
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
        return OXS_STATUS_NOT_FOUND;
    }
    uint32_t answer = OXS_STATUS_SUCCESS;
    // PinPath has released the semaphore whether or not it succeeded, so the early return below
    // has nothing left to unlock. The pin then holds the path for as long as the SCSI command
    // takes.
    MpxVol *volume = PinPath(path, &answer);
    if (volume == nullptr)
        return answer;
    answer = SendDirected(block, path);
    MpxDropBusy(path, volume);
    return answer;
}

// ---- 50, 51, 55: array port modes -----------------------------------------------------------------------

uint32_t MpxIocmdGetPortMode(void *record, uint32_t length)
{
    // The answer is written at 60 and 64: a shorter record would be
    // overrun.
    if (length < sizeof(MpxPortMode))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPortMode *>(record);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // Set before the search, so a key that matches no bus still answers success with this word
    // written, and standbyMode keeps whatever the caller sent.
    request->answer = MP_PORT_MODE_ANSWER;
    for (MpxBusPort *bus = mpxGlobals.buses; bus != nullptr; bus = bus->next) {
        if (bus->port == nullptr || memcmp(&bus->port->key, request->key, MP_PORT_KEY_BYTES) != 0)
            continue;
        request->standbyMode = bus->port->standbyMode;
        break;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdSetPortMode(void *, uint32_t length)
{
    if (length != sizeof(MpxPortMode)) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "SetPortMode: wrong size!");
        return OXS_STATUS_BAD_SIZE;
    }
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdSetPortModeStandby(void *record, uint32_t length)
{
    if (length != sizeof(MpxPortMode)) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "SetPortModeStandby: wrong size!");
        return OXS_STATUS_BAD_SIZE;
    }
    auto *request = static_cast<MpxPortMode *>(record);
    MpxPortKey key;
    // MpxPortEqual is given a whole MpxPortKey but the record supplies only MP_PORT_KEY_BYTES, so
    // anything beyond those bytes must be zero and not leftover stack contents.
    memset(&key, 0, sizeof key);
    memcpy(&key, request->key, MP_PORT_KEY_BYTES);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxPort *port = nullptr;
    MpxForEach<MpxPort>(mpxGlobals.arrayPorts, offsetof(MpxPort, links), [&](MpxPort *p) {
        // The walk has no early exit; the null test keeps the first match and ignores later ones.
        if (port == nullptr && MpxPortEqual(&key, p))
            port = p;
    });
    uint32_t answer = OXS_STATUS_NO_SUCH_PORT;
    if (port != nullptr) {
        // Several buses can lead to the same port, so the loop goes on after a match and applies
        // the mode to the paths of each one. With no matching array port, no path is touched.
        for (MpxBusPort *bus = mpxGlobals.buses; bus != nullptr; bus = bus->next) {
            if (bus->port == nullptr || memcmp(&bus->port->key, request->key, MP_PORT_KEY_BYTES) != 0)
                continue;
            MpxForEach<MpxDevice>(bus->paths, offsetof(MpxDevice, busLink),
                                  [&](MpxDevice *p) { MpxSetPathStandbyMode(request->standbyMode, p); });
        }
        // Records the mode on the port as well as on its paths; MpxIocmdGetPortMode reads this
        // word back. The exclusive semaphore keeps readers from seeing the paths changed and the
        // port not.
        port->standbyMode = request->standbyMode;
        answer = OXS_STATUS_SUCCESS;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return answer;
}

// ---- 80: latency reset
// --------------------------------------------------------------------------------------

uint32_t MpxIocmdResetPathLatency(void *, uint32_t)
{
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    // mpxLock keeps the path list steady during the walk. Paths without a latency record are
    // skipped, and only the last and maximum values are cleared.
    for (MpxDevice *p = mpxGlobals.paths; p != nullptr; p = p->nextGlobal)
        if (auto *record = static_cast<MpxLatencyRecord *>(p->latency)) {
            record->last = 0;
            record->maximum = 0;
        }
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return OXS_STATUS_SUCCESS;
}

// ---- 107, 261: nice names ---------------------------------------------------------------------------------

// Arrays that name all their volumes in one answer.
static int32_t NamesWholeArray(const MpxStsys *stsys)
{
    return strncmp(stsys->name, "Vortagen", 8) == 0 || strncmp(stsys->name, "QUEND", 5) == 0 ||
           strncmp(stsys->name, "ZEP", 3) == 0;
}

uint32_t MpxIocmdUpdateLunNames(void *, uint32_t)
{
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [](MpxFederation *f) {
        MpxForEach<MpxStsys>(f->stsysList, offsetof(MpxStsys, federationLink), [](MpxStsys *stsys) {
            // Returning from the inner callback skips just this array; the walk continues with the
            // next one.
            if (!stsys->hasDisplayText)
                return;
            if (NamesWholeArray(stsys))
                MpxRefreshNNInfoByArray(stsys);
            else
                MpxRefreshNNInfoByVolume(stsys);
        });
    });
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return OXS_STATUS_SUCCESS;
}

// ---- 114: proximity auto-standby --------------------------------------------------------------------------

uint32_t MpxIocmdSetProxAutoStandby(void *record, uint32_t length)
{
    if (length != sizeof(MpxProxAutoStandby))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxProxAutoStandby *>(record);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "MpxIocmdSetExtMode size %d.", (int)length);
    // MP_PROX_RESET_MIN_LATENCY is the highest operation accepted, so the default branch below
    // receives only smaller values that have no case of their own.
    if (request->operation > MP_PROX_RESET_MIN_LATENCY)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    switch (request->operation) {
    case MP_PROX_RESET_IOPF_STANDBY:
        MpxResetIopfStandby();
        break;
    case MP_PROX_RESET_MIN_LATENCY:
        MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links),
                                  MpxResetMinLatencyAll);
        break;
    default:
        // The module named at 4 chooses its federations' preferred frames
        // again (the word at 68 forces the choice).
        MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links),
                                  [request](MpxFederation *f) { MpxProxSetThreshold(request, f); });
        break;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return OXS_STATUS_SUCCESS;
}
