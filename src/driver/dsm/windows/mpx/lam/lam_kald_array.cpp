// What the Kalderion module exchanges with its arrays about the host: the
// per-array data with the port data and master switches (LOG SENSE 0x3D),
// the process-name table of I/O tagging (LOG SENSE 0x3C; the lookup table
// the tagging commands install is freed with the data), the host
// registration payload (LOG SELECT 0x3D, with the table-overflow handshake)
// and the volumes' mount statistics (LOG SELECT 0x3C); and the chains of
// WRITE BUFFER / READ BUFFER commands that belong together.
//
// The per-array data are guarded by their reader/writer semaphore: the
// switch query and the port-data time read hold it shared; the port-data and
// table changes, the time set and the free hold it exclusively. Tag chains
// are guarded by the volume's tag-chain lock.
#include "lam_kald.h"

#include <cstdio>
#include <cstring>

#include "mpx_objects_internal.h"
#include "zarvo_log.h"

// The same 1024 serves as buffer size and as the length asked for. Only reply bytes 0-87 are read
// afterwards: the header and the 80 bytes kept from byte 8 on.
#define KALD_LOG_SENSE_PORT_DATA 1024u
// Room for the 12-byte header and 19 table entries of 33 bytes: (640 - 12) / 33 = 19.
#define KALD_LOG_SENSE_PNT 640u
#define KALD_GROUP_NAME_TRIES 5u
// Limit per volume, not for the whole driver; an ended chain beyond it is freed.
#define KALD_SPARE_CHAINS 8u

// Null both for a missing storage system and for one without array data, so callers need one test
// for either case.
static KaldArrayData *DataOf(MpxStsys *stsys)
{
    return stsys != nullptr ? static_cast<KaldArrayData *>(stsys->arrayData) : nullptr;
}

// A nonzero create attaches the data, zero detaches and frees them. Both directions may be
// repeated: a second create keeps the existing record, and a second free finds nothing.
void KalderionKLam_initArraySpecificData(MpxStsys *stsys, const uint8_t *inquiry, int32_t create)
{
    if (stsys == nullptr)
        return;
    if (create) {
        // Arrays at or below the microcode split get no record. Their switch queries and time
        // reads then answer 0, and port data or table replies are dropped.
        if (inquiry == nullptr || stsys->arrayData != nullptr ||
            KaldMicrocodeNumber(inquiry) <= KALD_MICROCODE_SPLIT)
            return;
        // The code below takes a null portData or pnt to mean "nothing received yet", so this
        // block must start out zeroed.
        KaldArrayData *data = static_cast<KaldArrayData *>(LamAllocate(sizeof(KaldArrayData)));
        ZarvoRWSemaInit(&data->sema, "KaldArraySpecificDataSema");
        // Published only after the semaphore is initialised, because whoever finds the pointer
        // takes the semaphore next.
        stsys->arrayData = data;
        return;
    }
    KaldArrayData *data = DataOf(stsys);
    if (data == nullptr)
        return;
    // Waits until no other holder remains.
    ZarvoRWSemaGet(&data->sema, 2);
    stsys->arrayData = nullptr;
    // The record owns these three buffers. Each is allocated on its own and may still be null if
    // its reply or command never came.
    if (data->portData != nullptr)
        ZarvoPlatformFree(data->portData);
    if (data->pnt != nullptr)
        ZarvoPlatformFree(data->pnt);
    if (data->lookup != nullptr)
        ZarvoPlatformFree(data->lookup);
    // The semaphore lies inside the record, so it is given back and torn down before the record's
    // memory goes.
    ZarvoRWSemaPut(&data->sema, 2);
    ZarvoFreeRWSema(&data->sema);
    ZarvoPlatformFree(data);
}

// Answers 0 or 1. Without a record, without port data, or for an unknown switch number the answer
// is 0.
int32_t KalderionKLam_getArraySpecificMasterSwitches(MpxStsys *stsys, int32_t sw)
{
    KaldArrayData *data = DataOf(stsys);
    if (data == nullptr)
        return 0;
    int32_t on = 0;
    ZarvoRWSemaGet(&data->sema, 1);
    if (data->portData != nullptr) {
        // Switches 1, 3 and 5 are bits 0, 2 and 3. A byte of 0x0C, for example, turns 3 and 5 on
        // and leaves 1 off.
        uint8_t switches = data->portData[6]; // the reply's byte 15
        switch (sw) {
        case 1:
            on = switches & 0x01;
            break;
        case 2:
            // Comes from the last applied process-name table, not from the port data; still, port
            // data must have arrived before it can read as on.
            on = data->appFpSwitch != 0;
            break;
        case 3:
            on = (switches >> 2) & 1;
            break;
        case 5:
            on = (switches >> 3) & 1;
            break;
        case 4:
        case 6:
            // These two have no bit of their own: they are on as soon as the array has delivered
            // port data.
            on = 1;
            break;
        default:
            break;
        }
    }
    ZarvoRWSemaPut(&data->sema, 1);
    return on;
}

// A set returns the time just passed in, a read the stored one. Without array data the result is 0
// and a set is dropped.
int64_t KalderionKLam_portDataTime(MpxDevice *path, int32_t set, int64_t time)
{
    KaldArrayData *data = DataOf(path != nullptr ? path->stsys : nullptr);
    if (data == nullptr)
        return 0;
    // Mode 2 is the exclusive hold, 1 the shared one. The put below must name the same mode as
    // this get.
    ZarvoRWSemaGet(&data->sema, set ? 2 : 1);
    if (set)
        data->portDataTime = time;
    else
        time = data->portDataTime;
    ZarvoRWSemaPut(&data->sema, set ? 2 : 1);
    return time;
}

// The sense values of a failed LOG SENSE, in the caller's own line.
static void LogCommandFailure(uint32_t level, const char *format, const ZarvoSCSIStatus_t *status)
{
    uint8_t key, asc, ascq;
    LamDecodeSense(status, &key, &asc, &ascq);
    OxavLogEvent(level, MPX_LOG_MODULE, 0, nullptr, format, status->cmdStatus, status->scsiStatus, key, asc,
                 ascq);
}

// The result is 0 even when the command fails; a failure shows only in the log and leaves the
// earlier port data and registration fields as they were.
int32_t KalderionKULam_getPortData(MpxDevice *path)
{
    MpxStsys *stsys = path->stsys;
    uint8_t *reply = static_cast<uint8_t *>(LamAllocate(KALD_LOG_SENSE_PORT_DATA));
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    if (LamLogSense(path->lower, 0x3D, reply, KALD_LOG_SENSE_PORT_DATA, status) != 0) {
        LogCommandFailure(ZX_LOG_INFO,
                          "KalderionKULam_getPortData cmdStatus %x ScsiStatus %x SKey %x ASC %x ASCQ %x",
                          status);
    } else if ((reply[0] & 0x3F) == 0x3D && DataOf(stsys) != nullptr) {
        // A record implies a storage system, so stsys needs no null test of its own from here on.
        KaldArrayData *data = DataOf(stsys);
        // The bytes are arranged on the stack first, so the exclusive hold covers little more than
        // the final copy.
        uint8_t kept[KALD_PORT_DATA_BYTES];
        memcpy(kept, reply + 8, sizeof kept);
        // Bytes 14 and 15 are stored swapped: index 6 holds reply byte 15 and index 7 holds byte
        // 14. The switch query depends on this order when it reads portData[6].
        kept[6] = reply[15];
        kept[7] = reply[14];
        ZarvoRWSemaGet(&data->sema, 2);
        // Allocated on the first good reply and overwritten by later ones, so the pointer stays
        // the same until the record is freed.
        if (data->portData == nullptr)
            data->portData = static_cast<uint8_t *>(LamAllocate(KALD_PORT_DATA_BYTES));
        memcpy(data->portData, kept, sizeof kept);
        ZarvoRWSemaPut(&data->sema, 2);
        OxavLogEvent(
            ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
            "KalderionKLam_getArraySpecificMasterSwitches version 0x%x Host reg version 0x%x length 0x%x",
            reply[8], reply[10], (uint32_t)reply[2] << 8 | reply[3]);
        MpxStsysRegistration *r = &stsys->registration;
        // Once a name has been logged, neither the counting nor the logging runs again for this
        // array. Until then the tries rise only while a name is wanted, and stop at 5.
        if (!r->groupNameLogged) {
            if (r->groupNameWanted && r->groupNameTries < KALD_GROUP_NAME_TRIES)
                r->groupNameTries++;
            // The name runs from reply byte 16 to its terminator, within the
            // bytes kept.
            char name[KALD_PORT_DATA_BYTES - 8 + 1];
            // At most 72 characters, the kept bytes 8-79; the 73rd byte of the array is for the
            // terminator. An empty name leaves the flag clear, so the next read looks again.
            LamCopyText(name, reinterpret_cast<const char *>(kept + 8), sizeof name - 1);
            if (name[0] != '\0') {
                OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                             "Initiator Group name on array %s is %s.", stsys->serial, name);
                r->groupNameLogged = 1;
            }
        }
        // The same bit that answers switch 1. Each good reply overwrites the flag, so the array
        // can clear it as well as raise it.
        r->registrationPending = reply[15] & 0x01;
    }
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(reply);
    // Runs whether or not the port data arrived; its result is not passed on.
    KalderionKULam_getPNTData(path);
    return 0;
}

// The new table is built before the semaphore is taken, swapped in under it, and the old one freed
// afterwards, which keeps the exclusive hold short.
void KaldApplyPnt(MpxDevice *path, const uint8_t *reply, uint32_t received)
{
    MpxStsys *stsys = path->stsys;
    // Bytes up to 11 are read below, so a reply shorter than the 12-byte header is dropped whole.
    if (received < 12 || (reply[0] & 0x3F) != 0x3C)
        return;
    uint32_t length = (uint32_t)reply[2] << 8 | reply[3];
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "DEBUG: Data has KALD_IOTAG_GET_PNT_DATA \n");
    OxavLogEvent(
        ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
        "Volume is %s, Array Name is %s ,Array Serial Num %s,length of PNT Data is %d, version of PNT "
        "data is %dIO Tagging Enabled is %s \n",
        path->vol != nullptr ? path->vol->idName : "", stsys != nullptr ? stsys->name : "",
        stsys != nullptr ? stsys->serial : "", length, reply[9], reply[10] == 1 ? "TRUE" : "FALSE");
    KaldArrayData *data = DataOf(stsys);
    if (data == nullptr || (reply[10] != 1 && reply[10] != 15))
        return;
    uint32_t count = 0;
    uint8_t *table = nullptr;
    if (reply[10] == 1) {
        // At most the entries received, whatever byte 11 announces.
        count = reply[11];
        // Whole entries only. With 640 bytes received and byte 11 announcing 25, fit is 19 and 19
        // are taken; with just the header received, fit is 0 and the table stays null.
        uint32_t fit = (received - 12) / KALD_PNT_ENTRY;
        if (count > fit)
            count = fit;
        if (count != 0) {
            // An entry is one index byte followed by a 32-byte name, 33 bytes in all.
            table = static_cast<uint8_t *>(LamAllocate(count * KALD_PNT_ENTRY));
            memcpy(table, reply + 12, count * KALD_PNT_ENTRY);
        }
    }
    // Table, count and switch change under one hold, so a holder of the semaphore sees values from
    // a single reply.
    ZarvoRWSemaGet(&data->sema, 2);
    uint8_t *old = data->pnt;
    data->pnt = table;
    data->pntCount = count;
    // Taken from the header starting at the version byte. A reply that turns tagging off leaves
    // the previous word in place.
    if (reply[10] == 1)
        memcpy(&data->pntWord, reply + 8, sizeof data->pntWord);
    // This is what switch 2 reports. With byte 10 at 15 it becomes 0, and the table installed
    // above is null.
    data->appFpSwitch = reply[10] == 1;
    ZarvoRWSemaPut(&data->sema, 2);
    if (old != nullptr)
        ZarvoPlatformFree(old);
    if (reply[10] != 1)
        return;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Number of Entries in the PNT Table is %d\n",
                 count);
    for (uint32_t i = 0; i < count; i++)
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Index is %d Proc Name is %.32s\n",
                     table[i * KALD_PNT_ENTRY], (const char *)table + i * KALD_PNT_ENTRY + 1);
}

// Returns 1 only when the command itself fails. A reply that KaldApplyPnt ignores still counts as
// success.
int32_t KalderionKULam_getPNTData(MpxDevice *path)
{
    uint8_t *reply = static_cast<uint8_t *>(LamAllocate(KALD_LOG_SENSE_PNT));
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    int32_t answer = 0;
    if (LamLogSense(path->lower, 0x3C, reply, KALD_LOG_SENSE_PNT, status) != 0) {
        LogCommandFailure(ZX_LOG_ERROR,
                          "KalderionKULam_getPNTData cmdStatus %x ScsiStatus %x SKey %x ASC %x ASCQ %x",
                          status);
        answer = 1;
    } else {
        // Passes the number of bytes really transferred, so the unused tail of the buffer is not
        // taken for entries.
        KaldApplyPnt(path, reply, LamBytesMoved(status, KALD_LOG_SENSE_PNT));
    }
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(reply);
    return answer;
}

// Returns 1 when the array accepted the payload, else 0. The caller's sentNow says which step of
// the handshake this send belongs to; 0 is an ordinary send.
int32_t KalderionKULam_sendHostDetailsToStorage(MpxDevice *path, const uint8_t *payload, uint32_t length,
                                                uint8_t sentNow)
{
    MpxStsys *stsys = path->stsys;
    uint32_t listLength = length + 8;
    uint8_t *list = static_cast<uint8_t *>(LamAllocate(listLength));
    list[0] = 0x3D;
    // The page length leaves out its own 4-byte header. A 256-byte payload gives a list of 264
    // bytes and a page length of 260, stored as 0x01 0x04. The field has 16 bits, so length must
    // not exceed 65531.
    list[2] = (uint8_t)((length + 4) >> 8);
    list[3] = (uint8_t)(length + 4);
    memcpy(list + 8, payload, length);
    MpxLogDump(ZX_LOG_DEBUG, "KOTH Host Registration Payload: ", list, listLength);
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    int32_t accepted = LamLogSelect(path->lower, 0x3D, list, listLength, status) == 0;
    MpxStsysRegistration *r = stsys != nullptr ? &stsys->registration : nullptr;
    // A full round: an ordinary send is rejected and state becomes 1; a send with sentNow 1 is
    // accepted and sets the first flag; the next accepted ordinary send moves state to 0xFF; a
    // send with 0xFF sets the second flag and returns state to 0. Accepted sends that fit no step
    // change nothing.
    if (accepted && r != nullptr) {
        // The table-overflow handshake: state 1 asks for the payload once more
        // (its flag set when accepted), 0xFF for a closing one.
        if (sentNow == 0 && r->state == 1 && r->sentFlags[0])
            r->state = 0xFF;
        else if (sentNow == 1 && r->state == 1 && !r->sentFlags[0])
            r->sentFlags[0] = 1;
        else if (sentNow == 0xFF && r->state == 0xFF && !r->sentFlags[1]) {
            r->sentFlags[1] = 1;
            r->state = 0;
        }
    } else if (!accepted) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Log select sent to the array %s failed.",
                     stsys != nullptr ? stsys->serial : "");
        uint8_t key, asc, ascq;
        // Without decodable sense data the three values mean nothing, so neither the log line nor
        // the state change is attempted.
        if (LamDecodeSense(status, &key, &asc, &ascq)) {
            OxavLogEvent(
                ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                "KalderionKULam_sendHostDetailsToStorage cmdStatus %x ScsiStatus %x SKey %x ASC %x ASCQ %x "
                "pageLength %d nNewBytes %d",
                status->cmdStatus, status->scsiStatus, key, asc, ascq, listLength, length + 4);
            // Only this sense combination starts the handshake, and only from an ordinary send in
            // state 0; a repeat during a running handshake cannot clear flags already set.
            if (key == 2 && asc == 0x05 && ascq == 0x30 && sentNow == 0 && r != nullptr && r->state == 0) {
                r->state = 1;
                r->sentFlags[0] = r->sentFlags[1] = 0;
            }
        }
    }
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(list);
    return accepted;
}

// ---- mount statistics -------------------------------------------------------------------------------

// The first path of a storage system that can carry the report, with a busy
// count the caller gives back.
static MpxDevice *ReportPath(MpxStsys *stsys)
{
    MpxDevice *found = nullptr;
    MpxForEach<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink), [&](MpxDevice *p) {
        // The callback has no way to end the walk, so the test on found is what keeps the first
        // match and stops further paths from being counted busy.
        if (found == nullptr && !p->dead && !p->gone && !p->lunz && p->lower != nullptr) {
            found = p;
            p->busyCount++;
        }
    });
    return found;
}

static bool VolumeOnStsys(MpxVol *volume, MpxStsys *stsys, MpxDevice **path)
{
    // Picks the first path that leads to this array. When there is none, *path is left untouched.
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (p->stsys == stsys) {
            *path = p;
            return true;
        }
    return false;
}

static void SendMountBatch(MpxStsys *stsys, uint8_t *list, uint32_t count)
{
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                 "Reporting %d Volume(s) Mount statistics to array %s idx %d\n", count, stsys->serial,
                 stsys->frameIndex);
    // Entries must already stand from byte 12 on; only the header is written here. A full batch of
    // 128 is 12 + 9344 = 9356 bytes with a page length of 9352, well within the 16-bit field.
    uint32_t length = 12 + KALD_MOUNT_ENTRY * count;
    list[0] = 0x3C;
    list[2] = (uint8_t)((length - 4) >> 8);
    list[3] = (uint8_t)(length - 4);
    list[5] = 1;
    list[8] = 0x00;
    list[9] = 0x01;
    list[10] = (uint8_t)(count >> 8);
    list[11] = (uint8_t)count;
    MpxLogDump(ZX_LOG_DEBUG, "LOG_SELECT_DEV_MOUNT_PARAM_DATA:", list, length);
    // Brings a busy count that must be given back below, also when the command fails. With no
    // usable path nothing was counted and the batch is not sent.
    MpxDevice *path = ReportPath(stsys);
    if (path == nullptr)
        return;
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    uint8_t key, asc, ascq;
    if (LamLogSelect(path->lower, 0x3C, list, length, status) != 0 &&
        LamDecodeSense(status, &key, &asc, &ascq))
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                     "Device Mount Stats Rpt Failed with S:%x ASC:%x ASCQ:%x\n", key, asc, ascq);
    ZarvoPlatformFree(status);
    path->busyCount--;
}

// One 73-byte entry of a volume; logged as it goes.
static void FillMountEntry(uint8_t *entry, MpxVol *volume, MpxDevice *path)
{
    // Entry layout: bytes 0-7 device number, 8 in-use flag, 9-40 host name, 41-72 process name.
    // Only the used characters are copied, so the entry must be zeroed beforehand for its padding
    // and terminators.
    KalderionKLam_getDeviceNumber(path->inquiry[0], entry, 8);
    entry[8] = volume->usageInUse;
    char host[32];
    LamCopyText(host, mpxDriverSwitches.hostName, sizeof host - 1);
    // Only the part before the first dot is reported: "node7.lab" becomes "node7".
    if (char *dot = strchr(host, '.'))
        *dot = '\0';
    memcpy(entry + 9, host, strnlen(host, 31));
    char process[32] = "";
    // A volume not in use reports an empty process name, even if an old one is still recorded.
    if (volume->usageInUse)
        LamCopyText(process, volume->usageProcess, 31);
    memcpy(entry + 41, process, strnlen(process, 31));
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MountStatsPayload: Vol=%s", volume->idName);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MountStatsPayload: Kald Device number %x",
                 KaldDeviceNumberValue(entry));
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MountStatsPayload: InUse=%s",
                 volume->usageInUse ? "TRUE" : "FALSE");
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MountStatsPayload: HostName=%s", host);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MountStatsPayload: ProcessName=%s", process);
}

// Each array of the group is told about the volumes that have a path to it; a volume reachable
// through two of them is reported to both. The records are reset only after the whole walk.
void KalderionKLam_reportMountStats(void *work)
{
    MpxDevice *origin = static_cast<MpxDevice *>(work);
    if (origin == nullptr || origin->stsys == nullptr || origin->stsys->federation == nullptr)
        return;
    MpxFederation *group = origin->stsys->federation;
    // One buffer, sized for a full batch, serves all arrays in turn and is cleared after each
    // send.
    uint8_t *list = static_cast<uint8_t *>(LamAllocate(12 + KALD_MOUNT_ENTRY * KALD_MOUNT_BATCH));
    MpxForEach<MpxStsys>(group->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *stsys) {
        KaldArrayData *data = DataOf(stsys);
        // Leaves out just this array, since the return ends the callback and not the walk. Arrays
        // that never delivered port data get no report.
        if (data == nullptr || data->portData == nullptr)
            return;
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "Gathering Volume mount statistics for array %s Idx %d\n", stsys->serial,
                     stsys->frameIndex);
        uint32_t count = 0;
        for (MpxVol *volume = mpxGlobals.volumes; volume != nullptr; volume = volume->next) {
            MpxDevice *path = nullptr;
            if (!volume->usageKept || !VolumeOnStsys(volume, stsys, &path))
                continue;
            FillMountEntry(list + 12 + KALD_MOUNT_ENTRY * count, volume, path);
            // With 300 matching volumes the sends carry 128, 128 and 44 entries. Without the
            // clearing, a shorter name in the next batch would keep the tail of an older one.
            if (++count == KALD_MOUNT_BATCH) {
                SendMountBatch(stsys, list, count);
                memset(list, 0, 12 + KALD_MOUNT_ENTRY * KALD_MOUNT_BATCH);
                count = 0;
            }
        }
        // An exact multiple of 128 ends with count 0, so no empty report follows.
        if (count != 0) {
            SendMountBatch(stsys, list, count);
            memset(list, 0, 12 + KALD_MOUNT_ENTRY * KALD_MOUNT_BATCH);
        }
    });
    ZarvoPlatformFree(list);
    // The records start again for the next period.
    for (MpxVol *volume = mpxGlobals.volumes; volume != nullptr; volume = volume->next)
        if (volume->federation == group) {
            // Applies to all volumes of the group, whether or not their batch got through.
            volume->usageInUse = 0;
            memset(volume->usageProcess, 0, sizeof volume->usageProcess);
        }
}

// ---- WRITE BUFFER / READ BUFFER chains --------------------------------------------------------------

static MpxTagChain *FindChain(MpxVol *volume, uint16_t tag)
{
    // The caller holds the tag-chain lock. A tag occurs at most once in the list, because a chain
    // is added only after this search failed under the same lock.
    for (MpxTagChain *c = volume->tagChains; c != nullptr; c = c->next)
        if (c->tag == tag)
            return c;
    return nullptr;
}

// The chain's request completed: the chain is idle again, and gone after
// the request that ends it.
static void TagRequestDone(MpxLamRequest *request, MpxVol *volume)
{
    MpxTagChain *chain = static_cast<MpxTagChain *>(request->chain);
    if (chain == nullptr)
        return;
    MpxTagChain *gone = nullptr;
    ZarvoPlatformLock(&volume->tagChainLock);
    // Only the request that holds the chain may release it.
    if (chain->owner == request)
        chain->owner = nullptr;
    // A request that does not end the sequence leaves the chain listed and idle, ready for the
    // next command with the same tag.
    if (request->chainEnd && chain->owner == nullptr) {
        // Walks the links rather than the chains, so removing the first chain needs no special
        // case.
        for (MpxTagChain **at = &volume->tagChains; *at != nullptr; at = &(*at)->next)
            if (*at == chain) {
                *at = chain->next;
                gone = chain;
                break;
            }
        // A few ended chains wait for the next sequence: a chain's pool
        // block costs more than the tracking itself.
        if (gone != nullptr && volume->spareTagChainCount < KALD_SPARE_CHAINS) {
            gone->next = volume->spareTagChains;
            volume->spareTagChains = gone;
            volume->spareTagChainCount++;
            // Null now means the chain was kept as a spare; otherwise it is freed after the lock
            // is given back.
            gone = nullptr;
        }
    }
    ZarvoPlatformUnlock(&volume->tagChainLock);
    // Lets the same request be tracked again if it is reused, since a request with a chain is
    // passed over.
    request->chain = nullptr;
    if (gone != nullptr)
        ZarvoPlatformFree(gone);
}

// Returns 1 when the request must not go ahead, that is when its tag is busy or no chain could be
// allocated. A request that needs no tracking returns 0, just like one that was tracked.
int32_t KalderionKLam_trackBufferTag(MpxLamRequest *request, MpxVol *volume)
{
    const uint8_t *cdb = request != nullptr ? request->cdb : nullptr;
    // A request prepared twice keeps the chain it already owns.
    if (cdb == nullptr || volume == nullptr || mpxDriverSwitches.tagSwitch || request->chain != nullptr)
        return 0;
    if ((cdb[0] != 0x3B && cdb[0] != 0x3C) || (cdb[1] & 0x07) != 1 || cdb[2] == 0xCE)
        return 0;
    // Big-endian: bytes 0x12 0x34 give tag 0x1234. Tag 0 means the command belongs to no chain.
    uint16_t tag = (uint16_t)(cdb[4] << 8 | cdb[5]);
    if (tag == 0)
        return 0;
    // Needs bits 4 and 0 set and bit 1 clear: 0x11 starts a chain, 0x13 and 0x01 do not.
    bool starts = (cdb[2] & 0x13) == 0x11;
    // What to log once the lock is given back.
    enum { NOTHING, IN_USE, STALE, MISSING, NO_MEMORY } note = NOTHING;
    ZarvoPlatformLock(&volume->tagChainLock);
    MpxTagChain *chain = FindChain(volume, tag);
    // An earlier request with this tag has not completed yet, and a chain has one owner at a time.
    if (chain != nullptr && chain->owner != nullptr) {
        note = IN_USE;
    } else if (chain != nullptr) {
        // A start on an idle chain means the earlier sequence never ended; its chain is taken
        // over. Any other command here is the normal continuation and logs nothing.
        if (starts) {
            note = STALE;
            chain->origin = nullptr;
        }
    } else {
        // A spare, else a new one; refused rather than waited for: the
        // request is being dispatched.
        chain = volume->spareTagChains;
        if (chain != nullptr) {
            volume->spareTagChains = chain->next;
            volume->spareTagChainCount--;
            // Wipes the old tag, owner and link, so a spare is in the same state as a freshly
            // zeroed allocation.
            memset(chain, 0, sizeof *chain);
        } else {
            chain = static_cast<MpxTagChain *>(
                ZarvoPlatformMalloc(sizeof(MpxTagChain), ZARVO_MALLOC_ZERO, 'M' - 'A'));
        }
        if (chain == nullptr) {
            note = NO_MEMORY;
        } else {
            if (!starts) {
                note = MISSING;
                // Marks a chain whose start was not seen; one created by a start keeps a null
                // origin, and a stale one gets it back above.
                chain->origin = volume;
            }
            chain->tag = tag;
            chain->next = volume->tagChains;
            volume->tagChains = chain;
        }
    }
    // STALE and MISSING are only logged; those requests are tracked like any other.
    int32_t refused = note == IN_USE || note == NO_MEMORY;
    if (!refused) {
        // A refused request is left unchanged, so its completion cannot release a chain that
        // belongs to another.
        chain->owner = request;
        request->chain = chain;
        request->chainStart = starts;
        // Ends the chain when the low two bits are clear: 0x10 and 0x00 end it, 0x01 and 0x13 keep
        // it open.
        request->chainEnd = !starts && (cdb[2] & 0x03) == 0;
        request->done = TagRequestDone;
    }
    ZarvoPlatformUnlock(&volume->tagChainLock);
    if (note == IN_USE)
        OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, 0, nullptr, "3b/3c tag %d is already in use.", tag);
    else if (note == STALE)
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "Stale 3b/3c tag %d reused.", tag);
    else if (note == MISSING)
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "Missing 3b/3c tag %d created.", tag);
    else if (note == NO_MEMORY)
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr, "Failed to allocate 3b/3c chain");
    return refused;
}
