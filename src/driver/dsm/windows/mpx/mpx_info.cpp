// The user-mode records of a path and of a volume with its paths, filled in
// place in the caller's record (the volume record is about 92 KB).
#include <cstring>

#include "dsm_disk.h"
#include "dsm_zarvodev.h"
#include "mpx_objects_internal.h"
#include "mpx_services.h"
#include "mpx_standby.h"
#include "platform_services.h"

// Integer division drops the fraction: 2,999,999 gives 2.
static uint64_t NowMilliseconds()
{
    return OxsPlatformGetTime() / 1000000u;
}

static int32_t UserDevice(const DsmZarvoDev *device)
{
    return (int32_t)DsmZarvoDevNumber(const_cast<DsmZarvoDev *>(device));
}

// The identity user mode reads for a volume names the array-class
// extension that owns it ("Mp", "Mpc", "Mpaa", "Mpap"; "Mpx" before its
// first path): the management library picks the volume's class and its
// array-information command by that name. Lookups by identity read only the
// volume id at 24.
static void VolumeIdentity(const MpxVol *volume, OxsDevIdUnion *identity)
{
    // The order matters: the owner name goes in after MpxMakeVolDeviceId has built the identity,
    // replacing whatever owner it left. Clearing the whole field first keeps the tail of a longer
    // name from surviving behind a shorter one such as "Mp".
    MpxMakeVolDeviceId(&volume->volId, identity);
    memset(identity->owner, 0, sizeof identity->owner);
    memcpy(identity->owner, volume->extensionName,
           strnlen(volume->extensionName, sizeof volume->extensionName));
}

// Takes no lock of its own and does nothing when either pointer is null. Port, HBA and latency
// fields are written only when their source exists, otherwise the caller's bytes remain, so a
// caller that needs defined values there has to clear the record beforehand.
void MpxFillPathInfo(MpxPathInfo *record, MpxDevice *path)
{
    if (record == nullptr || path == nullptr)
        return;
    memcpy(&record->devId, &path->devId, sizeof record->devId);
    memcpy(record->inquiry, path->inquiry, sizeof record->inquiry);
    if (path->vol != nullptr)
        VolumeIdentity(path->vol, &record->volumeIdentity);
    else
        memset(&record->volumeIdentity, 0, sizeof record->volumeIdentity);
    record->slot = (uint32_t)path->slot;
    record->accessState = path->accessState;
    record->standby = path->standby;
    record->carriesIo = path->carriesIo;
    record->standbyReason = path->standbyReason;
    record->zero416 = 0;
    memset(record->zero420, 0, sizeof record->zero420);
    record->everAlive = path->everAlive;
    record->dead = path->dead;
    record->deadCount = path->deadCount;
    record->inquiryValid = path->testAnswered;
    memcpy(record->testInquiry, path->testInquiry, sizeof record->testInquiry);
    record->zero700 = 0;
    record->timeStamp = NowMilliseconds();
    // The casts keep the low 32 bits, so a total that passes 4294967295 appears to start again
    // from 0.
    record->inFlight = (uint32_t)path->inFlight;
    record->outstanding = (uint32_t)path->outstanding;
    record->dispatched = (uint32_t)path->dispatched;
    record->completed = (uint32_t)path->completed;
    record->blocksDispatched = (uint32_t)path->blocksDispatched;
    record->blocksCompleted = (uint32_t)path->blocksCompleted;
    record->reservedByOther = path->reservedByOther;
    record->testUsable = path->testUsable;
    record->userDevice = UserDevice(path->lower);
    const uint8_t *value = path->devId.value;
    memcpy(&record->portWord, value + 0, sizeof record->portWord);
    memcpy(&record->target, value + 8, sizeof record->target);
    memcpy(&record->lun, value + 16, sizeof record->lun);
    MpxBusPort *bus = path->bus;
    // The bus port's own port wins, and path->port is used only for a path without a bus port. A
    // bus port whose port is null does not fall back to path->port, and the port fields are then
    // skipped.
    MpxPort *port = bus != nullptr ? bus->port : path->port;
    if (port != nullptr) {
        const auto *key = reinterpret_cast<const uint8_t *>(&port->key);
        memcpy(record->portDisplay, key + 24, sizeof record->portDisplay);
        memcpy(&record->portDisplayWord, key + 40, sizeof record->portDisplayWord);
        memcpy(record->portIdentity, key + 44, sizeof record->portIdentity);
        memcpy(record->arrayPortDescription, port->description, sizeof record->arrayPortDescription);
    }
    if (bus != nullptr && bus->hbaPort != nullptr)
        memcpy(record->hbaPortDescription, bus->hbaPort->description, sizeof record->hbaPortDescription);
    // The latencies (952, 956, microseconds) are the latency monitor's:
    // without it the caller's values stay.
    auto *latency = static_cast<const MpxLatencyRecord *>(path->latency);
    if (mpxGlobals.latencyMonitoring && latency != nullptr) {
        LARGE_INTEGER frequency;
        // Only the frequency is wanted here; the counter value returned is ignored.
        KeQueryPerformanceCounter(&frequency);
        uint64_t hz = frequency.QuadPart > 0 ? (uint64_t)frequency.QuadPart : 1;
        // Ticks are multiplied before the division to keep precision: 25,000 ticks at 10,000,000
        // Hz give 2,500 microseconds, whereas dividing first would give 0.
        record->lastLatency = (uint32_t)(latency->last * 1000000ull / hz);
        record->highestLatency = (uint32_t)(latency->maximum * 1000000ull / hz);
    }
}
// MpxFillPathInfo copies from the key by raw byte offset, so a changed layout has to stop the
// build here.
static_assert(offsetof(MpxPortKey, displayName) == 24 && offsetof(MpxPortKey, displayWord) == 40 &&
                  offsetof(MpxPortKey, identity) == 44,
              "the port key record's display field and identity block");

void MpxFillVolInfo(MpxVolInfo *record, MpxVol *volume)
{
    if (record == nullptr || volume == nullptr)
        return;
    // deadMark is both input and output: the caller's value chooses which flag is returned,
    // nonzero for allDead and 0 for dead. It must be saved before the field is overwritten below.
    uint32_t selector = record->deadMark;
    record->timeStamp = NowMilliseconds();
    VolumeIdentity(volume, &record->identity);
    memcpy(&record->identityAgain, &record->identity, sizeof record->identityAgain);
    memset(&record->mode, 0, sizeof record->mode);
    record->mode.policy = volume->policy;
    record->mode.priority = volume->priority;
    record->mode.loggingFlags = volume->logMask;
    record->mode.streamThreshold = volume->streamThreshold;
    record->ready = volume->ready;
    record->failoverMode = volume->failoverMode;
    record->deadMark = selector != 0 ? volume->allDead : volume->dead;

    // Entries are packed in list order, so an index is not a slot number. Paths with slots 0, -1
    // and 3 fill entries 0 and 1 and give a count of 2. Paths beyond MPX_INFO_MAX_PATHS are left
    // out, and entries past the count keep the caller's bytes.
    int32_t count = 0;
    for (MpxDevice *p = volume->paths; p != nullptr && count < MPX_INFO_MAX_PATHS; p = p->nextInVol) {
        if (p->slot < 0 || p->slot >= MPX_MAX_PATHS_PER_VOL)
            continue;
        MpxFillPathInfo(&record->paths[count++], p);
    }
    record->pathCount = count;
    MpxDevice *pseudo = volume->pseudo;
    record->pseudoUserDevice = pseudo != nullptr ? UserDevice(pseudo->lower) : -1;
    // I/O in flight on the pseudo device is added to the first entry, so a sum over the paths
    // includes it: 3 on the path and 2 on the pseudo device read as 5. This has to follow the
    // loop, which assigns that field.
    if (pseudo != nullptr && count > 0)
        record->paths[0].inFlight += (uint32_t)pseudo->inFlight;

    // The storage system's nice name comes with its display text; until the
    // name refresh keeps one for it, the field stays zero.
    memset(record->stsysNiceName, 0, sizeof record->stsysNiceName);
    memset(record->niceName, 0, sizeof record->niceName);
    size_t nice = strnlen(volume->niceName, sizeof volume->niceName);
    // A name that fills the field or exceeds it is cut to one byte less, so the cleared last byte
    // still terminates it.
    memcpy(record->niceName, volume->niceName,
           nice < sizeof record->niceName ? nice : sizeof record->niceName - 1);
    memset(record->reserved, 0, sizeof record->reserved);
}
