// Path death and life, storage-processor states, the iopf error records of
// a path and the status texts of the logs (see mpx_interpret.h).
#include "mpx_interpret.h"

#include <cstring>

#include "nt/srb.h"

#include "mpx_hooks.h"
#include "mpx_nopath.h"
#include "mpx_objects.h"
#include "mpx_objects_internal.h"
#include "mpx_probe.h"
#include "mpx_request.h"
#include "mpx_services.h"
#include "oxav_mpapi/mpx_events.h"
#include "platform_services.h"

// Tracks whether paths are dead or alive and turns recorded errors into log text. State changes
// end in SetPathDead, which moves the counts of path, bus, storage processor and volume together
// and logs only on a real change. Separately, the MpxIopfRecord functions fill the fixed array
// path->iopf, where a record's type decides how its value is read. MpxWinLogIopfErrors and
// MpxLogIopfErrors walk that array, the first printing full error texts, the second only
// categories.
uint32_t mpxAlwaysLogAlive = 1;

#define MPX_IOPF_TAG MPX_OBJECT_TAG

// ---- status texts -----------------------------------------------------------------------------

namespace
{

struct StatusName {
    uint8_t code;
    const char *name;
};

const StatusName srbStatusNames[] = {
    {0x00, "SRB STATUS PENDING"},
    {0x01, "SRB STATUS SUCCESS"},
    {0x02, "SRB STATUS ABORTED"},
    {0x03, "SRB STATUS ABORT_FAILED"},
    {0x04, "SRB STATUS ERROR"},
    {0x05, "SRB STATUS BUSY"},
    {0x06, "SRB STATUS INVALID_REQUEST"},
    {0x07, "SRB STATUS INVALID_PATH_ID"},
    {0x08, "SRB STATUS NO_DEVICE"},
    {0x09, "SRB STATUS TIMEOUT"},
    {0x0A, "SRB STATUS SELECTION_TIMEOUT"},
    {0x0B, "SRB STATUS COMMAND_TIMEOUT"},
    {0x0D, "SRB STATUS MESSAGE_REJECTED"},
    {0x0E, "SRB STATUS BUS_RESET"},
    {0x0F, "SRB STATUS PARITY_ERROR"},
    {0x10, "SRB STATUS REQUEST_SENSE_FAILED"},
    {0x11, "SRB STATUS NO_HBA"},
    {0x12, "SRB STATUS DATA_OVERRUN"},
    {0x13, "SRB STATUS UNEXPECTED_BUS_FREE"},
    {0x14, "SRB STATUS PHASE_SEQUENCE_FAILURE"},
    {0x15, "SRB STATUS BAD_SRB_BLOCK_LENGTH"},
    {0x16, "SRB STATUS REQUEST_FLUSHED"},
    {0x20, "SRB STATUS INVALID_LUN"},
    {0x21, "SRB STATUS INVALID_TARGET_ID"},
    {0x22, "SRB STATUS BAD_FUNCTION"},
    {0x23, "SRB STATUS ERROR_RECOVERY"},
    {0x24, "SRB STATUS NOT_POWERED"},
    {0x30, "SRB STATUS INTERNAL_ERROR"},
};

const StatusName scsiStatusNames[] = {
    {0x00, "SCSI DEVICE GOOD"},
    {0x02, "SCSI DEVICE CHECK_CONDITION"},
    {0x04, "SCSI DEVICE CONDITION_MET"},
    {0x08, "SCSI DEVICE BUSY"},
    {0x10, "SCSI DEVICE INTERMEDIATE"},
    {0x14, "SCSI DEVICE INTERMEDIATE CONDITION_MET"},
    {0x18, "SCSI DEVICE RESERVATION CONFLICT"},
    {0x22, "SCSI DEVICE COMMAND TERMINATED"},
    {0x28, "SCSI DEVICE QUEUE FULL"},
};

// N comes from the array itself, so a table can grow without a count to keep in step. Codes are
// compared, not used as an index, so gaps such as 0x0C need no filler row and give nullptr.
template <size_t N> const char *NameOf(const StatusName (&table)[N], uint32_t code)
{
    for (const StatusName &entry : table)
        if (entry.code == code)
            return entry.name;
    return nullptr;
}

} // namespace

// Example: 0xC0009D04 holds SRB status 0x04 in its low byte and gives the IRP status 0xC0000000 |
// 0x009D = 0xC000009D. Bits 16 to 23 of the IRP status have no place in the word and print as
// zero.
char *MpxSrbStatusText(uint32_t word, char *buffer)
{
    const char *name = NameOf(srbStatusNames, word & 0xFF);
    if (name == nullptr) {
        RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "Unknown Error(0x%x) ", word);
        return buffer;
    }
    // The error word keeps the IRP status's top byte in place and the rest
    // of it shifted up by one byte over the SRB status.
    uint32_t irpStatus = (word & 0xFF000000u) | ((word >> 8) & 0xFFFFu);
    RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "SRB Error %s(0x%x) Windows IRP Error(0x%x)", name,
                       word & 0xFF, irpStatus);
    return buffer;
}

// A type 8 record with value 6, ASC 0x29 and ASCQ 0 prints status 0x2 with SC 6, ASC 29, ASCQ 0. A
// type 2 or 7 record whose value is itself 2 has no stored key, so SC prints as 0.
char *MpxScsiStatusText(const MpxIopfRecord *record, char *buffer)
{
    // A sense record carries the sense key as its value.
    bool sense = record->type == 3 || record->type == 8;
    uint32_t status = sense ? SCSISTAT_CHECK_CONDITION : record->value;
    const char *name = NameOf(scsiStatusNames, status);
    if (name == nullptr)
        RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "Unknown Error(0x%x)", status);
    else if (status == SCSISTAT_CHECK_CONDITION)
        RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "%s(0x%x), SC %x, ASC %x, ASCQ %x", name, status,
                           sense ? record->value : 0, record->asc, record->ascq);
    else
        RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "%s(0x%x)", name, status);
    return buffer;
}

char *MpxErrorText(const MpxIopfRecord *record, char *buffer)
{
    // The inner text needs its own storage, because the outer call reads it while writing to
    // buffer. The prefix takes 15 of the 100 bytes, so a long inner text is cut at its end but
    // stays terminated.
    char inner[MPX_ERROR_TEXT_BYTES];
    switch (record->type) {
    case 1:
        return MpxSrbStatusText(record->value, buffer);
    case 2:
    case 3:
        return MpxScsiStatusText(record, buffer);
    case 4:
        RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "Driver Error");
        return buffer;
    case 6:
        RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "Inquiry Error: %s",
                           MpxSrbStatusText(record->value, inner));
        return buffer;
    case 7:
    case 8:
        RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "Inquiry Error: %s",
                           MpxScsiStatusText(record, inner));
        return buffer;
    default:
        RtlStringCbPrintfA(buffer, MPX_ERROR_TEXT_BYTES, "Unknown Error");
        return buffer;
    }
}

// ---- iopf records -----------------------------------------------------------------------------

static MpxIopfRecord *IopfEntry(MpxDevice *path, uint32_t index)
{
    return index < MPX_IOPF_RECORDS ? &path->iopf[index] : nullptr;
}

static void Stamp(MpxDevice *path, MpxIopfRecord *entry, uint8_t type)
{
    entry->instance = path->ioCounter;
    entry->type = type;
    entry->time = OxsPlatformGetTime();
}

void MpxIopfRecordFromRequest(MpxDevice *path, MpPirp *request, uint32_t index)
{
    MpxIopfRecord *entry = IopfEntry(path, index);
    // The slot indexes the request's per-path error arrays, so it is checked before they are read.
    // Testing ahead of Stamp leaves the old entry whole when nothing can be recorded.
    if (entry == nullptr || path->slot < 0 || path->slot >= MPX_MAX_PATHS_PER_VOL)
        return;
    Stamp(path, entry, 1);
    entry->value = request->errorWord[path->slot];
    entry->asc = request->errorAsc[path->slot];
    entry->ascq = request->errorAscq[path->slot];
}

void MpxIopfRecordShift(MpxDevice *path, uint32_t index)
{
    // The last entry has no successor: IopfEntry gives null for index + 1 and nothing is copied.
    MpxIopfRecord *to = IopfEntry(path, index);
    MpxIopfRecord *from = IopfEntry(path, index + 1);
    if (to == nullptr || from == nullptr)
        return;
    to->value = from->value;
    to->asc = from->asc;
    to->ascq = from->ascq;
}

void MpxIopfRecordFromProbe(MpxDevice *path, const MpxProbeResult *result, uint32_t index)
{
    MpxIopfRecord *entry = IopfEntry(path, index);
    if (entry == nullptr)
        return;
    // Only the sense branch sets these again; without the reset, codes of an earlier error would
    // stay beside the new value.
    entry->asc = entry->ascq = 0;
    // The most detailed result wins. CHECK CONDITION with sense data gives type 8 and the sense
    // key, without it type 7 and value 2. SCSI status 0 or 255 gives type 6 and the command
    // status. MpxErrorText relies on this pairing of type and value.
    if (result->scsiStatus == SCSISTAT_CHECK_CONDITION && result->senseValid) {
        Stamp(path, entry, 8);
        entry->value = result->senseKey;
        entry->asc = result->asc;
        entry->ascq = result->ascq;
    } else if (result->scsiStatus >= 1 && result->scsiStatus <= 254) {
        Stamp(path, entry, 7);
        entry->value = result->scsiStatus;
    } else {
        Stamp(path, entry, 6);
        entry->value = result->commandStatus;
    }
}

// ---- storage-processor states -----------------------------------------------------------------

void MpxSetSpState(MpxVol *volume, uint32_t sp, uint32_t lunState)
{
    MpxVolControl *control = volume->control;
    // sp indexes a pair of states, so a value above 1 would reach past it, here and through sp ^ 1
    // below.
    if (control == nullptr || sp > 1)
        return;
    switch (lunState) {
    // Ownership is exclusive: when sp 1 becomes owner, entry 1 ^ 1 = 0 becomes non-owner in the
    // same step. State 2 changes only the reported processor, and states not listed change
    // nothing.
    case 1:
        control->spState[sp] = MPX_SP_OWNER;
        control->spState[sp ^ 1] = MPX_SP_NOT_OWNER;
        break;
    case 2:
        control->spState[sp] = MPX_SP_NOT_OWNER;
        break;
    case 3:
        control->spState[0] = control->spState[1] = MPX_SP_UNBOUND;
        break;
    case 5:
        control->spState[sp] = MPX_SP_NO_LIVE_PATH;
        break;
    default:
        break;
    }
}

// ---- path death and life ----------------------------------------------------------------------

static void WriteProbeHeader(MpxDevice *path, uint8_t reason)
{
    auto *probe = static_cast<MpxProbeRecord *>(path->probeRecord);
    if (probe == nullptr)
        return;
    uint32_t one = 1;
    // The block is a plain byte array, so the wider fields go in by memcpy, without alignment
    // assumptions. Byte 4 becomes 64 - 8 = 56, the number of bytes after the first eight.
    memcpy(probe->block, &one, sizeof one);
    probe->block[4] = MPX_PROBE_BLOCK_BYTES - 8;
    uint16_t magic = MPX_PROBE_BLOCK_MAGIC;
    memcpy(probe->block + 8, &magic, sizeof magic);
    probe->block[10] = 1;
    // Reason 0 keeps what byte 11 held, so a call through MpxSetPathDead does not erase an earlier
    // reason.
    if (reason != 0)
        probe->block[11] = reason;
}

// Counters move only on a change: repeating the present state refreshes the probe header and skips
// both branches. path->dead is written last, so MpxNoPathVolumeDied and MpxNoPathVolumeLives run
// while the flag still shows the old state.
static void SetPathDead(MpxDevice *path, int32_t dead, uint8_t reason)
{
    MpxVol *volume = path->vol;
    MpxBusPort *bus = path->bus;
    MpxVolControl *control = volume != nullptr ? volume->control : nullptr;
    // Controller numbers fold onto the two processor entries by their low bit: 2 counts as 0, 3 as
    // 1.
    uint32_t sp = path->controller & 1;
    // The block goes out with the path's events, so it is filled before the first event is built.
    WriteProbeHeader(path, reason);
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    const char *volName = volume != nullptr ? volume->idName : "";
    bool logged = volume != nullptr && (volume->logMask & 1);

    if (dead && !path->dead) {
        path->deadCount++;
        if (logged) {
            MpxEventData *data = MpxNewPathEventData(path);
            OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_IS_DEAD, data,
                         "Path %s to %s is dead", name, volName);
            MpxFreeEventData(data);
        }
        if (bus != nullptr) {
            ZarvoPlatformLock(&bus->busLock);
            // Count and dead mark change under one lock, so when two paths die together only one
            // of them sees the count reach 0. busDied carries that result out, and the bus event
            // is written after the release.
            bool busDied = --bus->alivePaths == 0;
            if (busDied)
                bus->dead = 1;
            ZarvoPlatformUnlock(&bus->busLock);
            if (busDied)
                MpxLogBusState(path, 1);
        }
        if (control != nullptr) {
            if (control->livePaths[sp] > 0 && --control->livePaths[sp] == 0)
                control->spState[sp] = MPX_SP_NO_LIVE_PATH;
            // allDead makes this happen once until a path lives again. If the counts are 1 and 0,
            // losing that last path gives 0 and 0, marks the volume and drops the held reservation
            // before the no-path code is told.
            if (control->livePaths[0] == 0 && control->livePaths[1] == 0 && !volume->allDead) {
                volume->allDead = 1;
                control->reservationHeld = 0;
                MpxNoPathVolumeDied(volume);
                if (logged) {
                    MpxEventData *data = MpxNewVolEventData(volume);
                    OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_ALL_PATHS_DEAD, data,
                                 "All paths to volume %s are dead.", volName);
                    MpxFreeEventData(data);
                }
            }
        }
    } else if (!dead && path->dead) {
        if (bus != nullptr) {
            ZarvoPlatformLock(&bus->busLock);
            // The increment is in the left operand, so it runs for each path that comes alive.
            // Going from 0 to 1 on a dead bus revives it; going from 1 to 2 does not.
            bool busLives = bus->alivePaths++ == 0 && bus->dead;
            if (busLives)
                bus->dead = 0;
            ZarvoPlatformUnlock(&bus->busLock);
            if (busLives)
                MpxLogBusState(path, 0);
        }
        // This must be read before everAlive is set below. With the option at 0, a path's first
        // life is not logged but later ones are.
        if (path->everAlive || mpxAlwaysLogAlive) {
            MpxEventData *data = MpxNewPathEventData(path);
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_IS_ALIVE, data,
                         "Path %s to %s is alive.", name, volName);
            MpxFreeEventData(data);
        }
        if (!path->everAlive) {
            path->everAlive = 1;
            if (path->port != nullptr)
                path->port->rebooting = 0;
        }
        if (control != nullptr)
            control->livePaths[sp]++;
        if (volume != nullptr && volume->allDead) {
            volume->allDead = 0;
            MpxNoPathVolumeLives(volume);
            MpxEventData *data = MpxNewVolEventData(volume);
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_NOT_ALL_PATHS_DEAD, data,
                         "Not all paths to volume %s are dead.", volName);
            MpxFreeEventData(data);
        }
    }
    path->dead = dead ? 1 : 0;
}

void MpxSetPathDead(MpxDevice *path, int32_t dead)
{
    SetPathDead(path, dead, 0);
}

void MpxSetPathDeadForReason(MpxDevice *path, int32_t dead, uint8_t reason)
{
    SetPathDead(path, dead, reason);
}

void MpxSetVolumePathsDead(MpxVol *volume, int32_t dead)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
        // SetPathDead takes the bus lock while this lock is held, so the order is device, then
        // bus; taking both the other way round elsewhere could deadlock. testUsable is cleared for
        // either value of dead.
        ZarvoPlatformLock(&p->deviceLock);
        SetPathDead(p, dead, MPX_PROBE_REASON_ALL_PATHS);
        p->testUsable = 0;
        ZarvoPlatformUnlock(&p->deviceLock);
    }
}

// ---- iopf error sequence ----------------------------------------------------------------------

// The error category of an iopf record for the portable log.
static int32_t IopfErrorClass(uint8_t type)
{
    // Types 1 to 4 become 0 to 3 and types 6 to 8 share category 5; types 0 and 5 have none and
    // give -1.
    if (type >= 1 && type <= 4)
        return type - 1;
    if (type >= 6 && type <= 8)
        return 5;
    return -1;
}

static void IopfHeader(MpxDevice *path, void *eventData, const char *name)
{
    MpxStsys *stsys = path->stsys;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_IS_IOPF_AUTOSTANDBY, eventData,
                 "Path %s to %s ID %s is set to %s%s%s%s%s.", name, stsys != nullptr ? stsys->name : "",
                 stsys != nullptr ? stsys->serial : "", "asb", ":iopf", "", "", "");
}

void MpxWinLogIopfErrors(MpxDevice *path, void *eventData)
{
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    IopfHeader(path, eventData, name);
    auto *errorText =
        static_cast<char *>(ZarvoPlatformMalloc(MPX_ERROR_TEXT_BYTES, ZARVO_MALLOC_ZERO, MPX_IOPF_TAG));
    auto *timeText = static_cast<char *>(ZarvoPlatformMalloc(50, ZARVO_MALLOC_ZERO, MPX_IOPF_TAG));
    // A line needs both buffers. If either is missing, the header has still been logged, and each
    // buffer is freed on its own because one may exist without the other.
    if (errorText != nullptr && timeText != nullptr) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 1, nullptr,
                     "Path %s moved to iopf with following error sequence", name);
        for (const MpxIopfRecord &entry : path->iopf) {
            ZarvoFormatGmtTime(entry.time, timeText);
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 1, nullptr,
                         "Path %s, ErrInst %llx, TimeStamp %s, Errcode %s", name,
                         (unsigned long long)entry.instance, timeText, MpxErrorText(&entry, errorText));
        }
    }
    if (errorText != nullptr)
        ZarvoPlatformFree(errorText);
    if (timeText != nullptr)
        ZarvoPlatformFree(timeText);
}

void MpxLogIopfErrors(MpxDevice *path, void *eventData)
{
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    IopfHeader(path, eventData, name);
    auto *buffer = static_cast<char *>(ZarvoPlatformMalloc(200, ZARVO_MALLOC_ZERO, MPX_IOPF_TAG));
    // The header line is already out, so a failed allocation costs only the sequence lines.
    if (buffer == nullptr)
        return;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 1, nullptr,
                 "Path %s moved to iopf with following error sequence", name);
    char timeText[ZARVO_GMT_TIME_TEXT_BYTES];
    for (const MpxIopfRecord &entry : path->iopf) {
        ZarvoFormatGmtTime(entry.time, timeText);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 1, nullptr,
                     "Path %s, ErrInst %llx, TimeStamp %s, ErrCode %s", name,
                     (unsigned long long)entry.instance, timeText,
                     MpxErrorTypeText(IopfErrorClass(entry.type), buffer));
    }
    ZarvoPlatformFree(buffer);
}
