// Persistent reservations: the engine's PERSISTENT RESERVE commands, the
// replay of the saved registration, the SCSI-2 translation and the
// reservation steps of the dispatch (see mpx_reserve.h).
#include "mpx_reserve.h"

#include <cstring>

#include "nt/kernel.h"
#include "nt/srb.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/scsi_cdb.h"

#include "dsm_pirp.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_helpers.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_objects_internal.h"
#include "mpx_probe.h"
#include "mpx_request.h"
#include "mpx_services.h"
#include "mpx_start.h"
#include "zarvo_log.h"

// Carries out reservation requests with PERSISTENT RESERVE commands and brings a volume's saved
// registration to paths that join later. On the dispatch side, MpxReservationDispatch either
// completes a request itself and returns 1, or sets marks on it and returns 0 so that it goes on
// as usual; MpxModuleReservation does the same for arrays whose module makes the reservation. On
// the path side, a registration routine replays the saved CDB and parameters. Those saved bytes,
// the volume's registered flag and the per-path flags are shared, so they are read and changed
// under volLock, which is released before a command is sent.
MpxReservationOptions mpxReservationOptions = {1};
// Replaceable registration routine, called with a path, a status and a join flag. It starts as
// MpxDefaultRegister, and MpxReservationInstall sets it to that again.
MpxRegistrationFn mpxRegistrationHook = MpxDefaultRegister;

#define PR_IN 0x5Eu
#define PR_OUT 0x5Fu
#define PR_READ_KEYS 0u
#define PR_READ_RESERVATION 1u
#define PRO_REGISTER 0u
#define PRO_RESERVE 1u
#define PRO_RELEASE 2u
#define PRO_CLEAR 3u
#define PRO_PREEMPT 4u
#define PRO_REGISTER_IGNORE 6u
#define PR_TYPE_EXCLUSIVE_REGISTRANTS 6u
// Serves two layouts of the same size: the PERSISTENT RESERVE OUT parameter list (reservation key
// at 0, service action key at 8) and the READ RESERVATION answer (8-byte header, then the holder's
// key at 8).
#define PR_PARAMS 24u
#define SCSI_CHECK_CONDITION 0x02u
#define SCSI_RESERVATION_CONFLICT 0x18u
#define SENSE_ILLEGAL_REQUEST 5u
#define SENSE_UNIT_ATTENTION 6u
// The translation's RESERVE loop goes round at most this often: an array
// that keeps answering "not reserved" after a good RESERVE fails it.
#define TRANSLATION_PASSES 8

namespace
{

// Keys travel most significant byte first. Each round shifts the earlier bytes up by eight, so the
// bytes 00 00 00 00 00 00 01 02 give 0x102 on a host of either byte order.
uint64_t GetBe64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

void PutBe64(uint8_t *p, uint64_t v)
{
    // Fills from the last byte backwards, since the lowest eight bits of the value belong at p[7];
    // GetBe64 reads the result back unchanged.
    for (int i = 7; i >= 0; i--) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

uint32_t GetBe32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void Lock(MpxVol *volume)
{
    ZarvoPlatformLock(&volume->volLock);
}

void Unlock(MpxVol *volume)
{
    ZarvoPlatformUnlock(&volume->volLock);
}

MpxProbeRecord *Probe(MpxDevice *path)
{
    return static_cast<MpxProbeRecord *>(path->probeRecord);
}

bool PrRegistered(MpxDevice *path)
{
    // A path without a probe record counts as not registered, so callers need no null test of
    // their own. Callers hold volLock.
    MpxProbeRecord *probe = Probe(path);
    return probe != nullptr && probe->registered != 0;
}

void SetPrRegistered(MpxDevice *path, uint32_t value)
{
    // Without a probe record the value is dropped, and PrRegistered goes on answering false for
    // that path.
    if (MpxProbeRecord *probe = Probe(path))
        probe->registered = value;
}

// The saved registration goes for the whole volume. volLock held.
void ForgetRegistration(MpxVol *volume)
{
    // The flag goes first for the volume and then for each of its paths. Leaving a path flag set
    // would make a later join believe that path still holds a registration made with a later key.
    volume->registered = 0;
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        SetPrRegistered(p, 0);
}

bool SpFamily(int32_t arrayType)
{
    // These array types are treated alike in two places: MpxDefaultRegister lets their module
    // register after the replay instead of before it, and AdjustAllowed tests one mask bit for all
    // of them.
    return arrayType == 1 || arrayType == 12 || arrayType == 16;
}

// Sense key, ASC and ASCQ of a CHECK CONDITION outcome; zeros otherwise.
void SenseOf(const ZarvoSCSIStatus_t *status, uint8_t *key, uint8_t *asc, uint8_t *ascq)
{
    *key = *asc = *ascq = 0;
    // Sense bytes mean something only with CHECK CONDITION on a command that finished. For other
    // outcomes the zeros stay, so a caller that compares the key with ILLEGAL REQUEST sees no
    // match.
    if (status->cmdStatus != ZARVO_SCSI_CMD_DONE || status->scsiStatus != SCSI_CHECK_CONDITION)
        return;
    // The reported sense length is capped at the array's size, so the parser cannot read past the
    // end of arSenseData.
    uint32_t n = status->nSenseBytesXfered;
    if (n > sizeof status->arSenseData)
        n = sizeof status->arSenseData;
    OxavGetSenseKeyAscAscq(status->arSenseData, key, asc, ascq, n);
}

// The time-out of the host's request (seconds, 0 when it has none).
uint32_t HostTimeout(MpPirp *request)
{
    if (request == nullptr || request->pirp == nullptr || request->pirp->irp == nullptr)
        return 0;
    IRP *irp = request->pirp->irp;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_SCSI) {
        // The packet's own SRB takes precedence; the one in the stack location is used only when
        // the packet carries none.
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(
            request->pirp->srb != nullptr ? request->pirp->srb : location->Parameters.Scsi.Srb);
        return srb != nullptr ? srb->TimeOutValue : 0;
    }
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        auto *block = static_cast<const uint8_t *>(irp->AssociatedIrp.SystemBuffer);
        // The buffered and the direct pass-through structures share their layout up to the
        // time-out, so one offset serves both. The input must reach the field after the time-out,
        // which proves that the time-out itself was supplied.
        if (block != nullptr && (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) &&
            location->Parameters.DeviceIoControl.InputBufferLength >=
                offsetof(SCSI_PASS_THROUGH, DataBufferOffset)) {
            uint32_t timeout;
            // Copied bytewise because the buffer is handled as plain bytes here, with no
            // assumption about its alignment.
            memcpy(&timeout, block + offsetof(SCSI_PASS_THROUGH, TimeOutValue), sizeof timeout);
            return timeout;
        }
    }
    return 0;
}

// The device the request's commands go to: its current path record's.
DsmZarvoDev *RequestDevice(MpPirp *request)
{
    // A missing request or current path gives null. The result is the native device below the path
    // record, not the record itself.
    MpxDevice *path = request != nullptr ? request->currentPath : nullptr;
    return path != nullptr ? path->lower : nullptr;
}

// One 10-byte command with its data: 0 success, 1 failure.
int32_t Send10(DsmZarvoDev *device, const uint8_t *cdb, uint8_t *data, uint32_t length, uint32_t flags,
               int32_t budget, uint32_t timeout, ZarvoSCSIStatus_t *status)
{
    // Zero-initialised so that the fields not set below reach MpxSendScsiCmd as zero.
    ZarvoSCSICdb_t command{};
    memcpy(command.arCommandBytes, cdb, 10);
    command.nCommandBytes = 10;
    command.pExtendedData = (uint64_t)(uintptr_t)data;
    command.nExtendedDataBytes = (int32_t)length;
    command.flags = flags;
    command.timeout = timeout;
    // The sense of the result turns round here: MpxSendScsiCmd returns 1 for success, while this
    // method and the commands built on it return 0 for success. The details of a failure are left
    // in *status.
    return MpxSendScsiCmd(device, &command, budget, status) ? 0 : 1;
}

void LogCdb(const uint8_t *c)
{
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                 "MpxPro: sending CDB %x %x %x %x %x %x %x %x %x %x\n", c[0], c[1], c[2], c[3], c[4], c[5],
                 c[6], c[7], c[8], c[9]);
}

// READ KEYS into a buffer of `length` bytes: 0 with the additional length
// and the bytes received.
int32_t ReadKeys(DsmZarvoDev *device, uint8_t *buffer, uint32_t length, uint32_t timeout,
                 uint32_t *additional, uint32_t *received, ZarvoSCSIStatus_t *status)
{
    // The allocation length goes into bytes 7 and 8, high byte first, so it must fit 16 bits. A
    // length of 264 is 0x0108 and gives the bytes 1 and 8.
    uint8_t cdb[10] = {PR_IN, PR_READ_KEYS, 0, 0, 0, 0, 0, (uint8_t)(length >> 8), (uint8_t)length, 0};
    // Clearing the buffer first means that a short answer leaves zeros behind it instead of old
    // memory contents.
    memset(buffer, 0, length);
    if (Send10(device, cdb, buffer, length, ZARVO_CDB_DATA_IN, MPX_PR_BUDGET, timeout, status) != 0)
        return 1;
    *additional = GetBe32(buffer + 4);
    // The transfer count is capped at the buffer size, because KeysIn derives from it how far the
    // callers may read.
    uint32_t got = status->nBytesXfered;
    *received = got < length ? got : length;
    return 0;
}

// The largest READ KEYS buffer a 16-bit allocation length allows.
constexpr uint32_t kMaxKeysBuffer = 0xFFF8u;

uint32_t KeysBufferFor(uint32_t additional)
{
    // Header plus whole keys: an additional length of 300 covers 37 keys and gives 37 * 8 + 8 =
    // 304 bytes. The sum is made in 64 bits because an additional length near 0xFFFFFFFF would
    // wrap to 0 in 32 bits. The cap of 0xFFF8 leaves room for 8190 keys.
    uint64_t bytes = (uint64_t)(additional / 8) * 8 + 8;
    return bytes > kMaxKeysBuffer ? kMaxKeysBuffer : (uint32_t)bytes;
}

// The keys a READ KEYS answer holds, bounded by what arrived.
uint32_t KeysIn(uint32_t additional, uint32_t received)
{
    // The array reports the length of its full list even when the buffer was too small for it.
    // With an additional length of 80 but 48 bytes received, 10 keys are listed and (48 - 8) / 8 =
    // 5 arrived, so 5 is the answer.
    uint32_t listed = additional / 8;
    uint32_t arrived = received > 8 ? (received - 8) / 8 : 0;
    return listed < arrived ? listed : arrived;
}

void *Allocate(uint32_t bytes)
{
    return MpxAllocate(bytes, MPX_OBJECT_TAG);
}

int64_t NowSeconds(void)
{
    LARGE_INTEGER frequency;
    // Whole seconds of the performance counter, not of the wall clock, so setting the system time
    // does not disturb the registration interval. Only differences between two results are
    // meaningful.
    LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    return frequency.QuadPart > 0 ? now.QuadPart / frequency.QuadPart : 0;
}

} // namespace

// ---- commands ----------------------------------------------------------------------------------------

int32_t MpxPriInKeys(MpPirp *request, uint64_t **keys, uint32_t *count, ZarvoSCSIStatus_t *status)
{
    *keys = nullptr;
    *count = 0;
    // Callers may pass a null status; the local one stands in so that the code below can write and
    // log without testing.
    ZarvoSCSIStatus_t local{};
    if (status == nullptr)
        status = &local;
    DsmZarvoDev *device = RequestDevice(request);
    uint32_t timeout = HostTimeout(request);
    // The first buffer is sized for MPX_PR_KEYS_FIRST keys behind the 8-byte header, so that one
    // command is enough for a short list.
    uint32_t length = MPX_PR_KEYS_FIRST * 8 + 8;
    auto *buffer = static_cast<uint8_t *>(Allocate(length));
    uint32_t additional = 0, received = 0;
    int32_t failed = ReadKeys(device, buffer, length, timeout, &additional, &received, status);
    // The first answer tells how long the whole list is, so a longer one is read again from the
    // start into a buffer of that size. If the list grows between the two reads, the extra keys
    // are left out, since KeysIn counts only what arrived.
    if (!failed && additional / 8 > MPX_PR_KEYS_FIRST) {
        ZarvoPlatformFree(buffer);
        length = KeysBufferFor(additional);
        buffer = static_cast<uint8_t *>(Allocate(length));
        failed = ReadKeys(device, buffer, length, timeout, &additional, &received, status);
    }
    if (failed) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxPriInKeys failed cmdStatus 0x%x scsiStatus 0x%x\n", (unsigned)status->cmdStatus,
                     (unsigned)status->scsiStatus);
        ZarvoPlatformFree(buffer);
        return 1;
    }
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "MpxPriInKeys: keySize is 0x%x\n",
                 (unsigned)additional);
    uint32_t n = KeysIn(additional, received);
    if (n > 0) {
        // Sized for the case that no key repeats. The caller owns the list and releases it with
        // ZarvoPlatformFree; when the answer holds no key, *keys stays null and *count 0.
        auto *list = static_cast<uint64_t *>(Allocate(n * (uint32_t)sizeof(uint64_t)));
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; i++) {
            uint64_t key = GetBe64(buffer + 8 + 8 * i);
            bool seen = false;
            // An array lists a key once for every path registered with it, so repeats are normal.
            // Dropping them turns A, A, B into A, B, and CleanUpCompetition then preempts each
            // foreign key once.
            for (uint32_t j = 0; j < kept && !seen; j++)
                seen = list[j] == key;
            if (seen)
                continue;
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MpxPriInKeys: key %d is 0x%llx", (int)kept,
                         (unsigned long long)key);
            list[kept++] = key;
        }
        *keys = list;
        *count = kept;
    }
    ZarvoPlatformFree(buffer);
    return 0;
}

int32_t MpxPriInReserve(MpPirp *request, uint64_t *key, ZarvoSCSIStatus_t *status, int32_t pass)
{
    *key = 0;
    ZarvoSCSIStatus_t local{};
    if (status == nullptr)
        status = &local;
    // With pass set, the command runs with the time-out of the host's request; otherwise the
    // time-out is 0. The same parameter works this way in the other commands here.
    uint8_t cdb[10] = {PR_IN, PR_READ_RESERVATION, 0, 0, 0, 0, 0, 0, PR_PARAMS, 0};
    uint8_t data[PR_PARAMS] = {};
    LogCdb(cdb);
    if (Send10(RequestDevice(request), cdb, data, sizeof data, ZARVO_CDB_DATA_IN, MPX_PR_BUDGET,
               pass ? HostTimeout(request) : 0, status) != 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxPriInReserve failed cmdStatus 0x%x scsiStatus 0x%x", (unsigned)status->cmdStatus,
                     (unsigned)status->scsiStatus);
        return 1;
    }
    // Without a reservation the additional length is 0 and no descriptor follows.
    if (GetBe32(data + 4) >= 8 && status->nBytesXfered >= 16)
        *key = GetBe64(data + 8);
    // Success with *key still 0 means that nobody holds a reservation. Callers must test the
    // return value first, because a failed read leaves 0 there too.
    return 0;
}

int32_t MpxPro(uint8_t action, MpPirp *request, uint64_t key, uint64_t saKey, ZarvoSCSIStatus_t *status,
               int32_t pass)
{
    ZarvoSCSIStatus_t local{};
    if (status == nullptr)
        status = &local;
    // The reservation type is put into every command, also into those for which only the keys
    // matter, so RESERVE, RELEASE and PREEMPT from here agree on it.
    uint8_t cdb[10] = {PR_OUT, action, PR_TYPE_EXCLUSIVE_REGISTRANTS, 0, 0, 0, 0, 0, PR_PARAMS, 0};
    uint8_t data[PR_PARAMS] = {};
    // The first key proves who is asking and must be the one registered on this path; the second
    // is the subject of the action, such as the key to register or the one to preempt.
    PutBe64(data, key);
    PutBe64(data + 8, saKey);
    LogCdb(cdb);
    return Send10(RequestDevice(request), cdb, data, sizeof data, ZARVO_CDB_DATA_OUT, MPX_PR_BUDGET,
                  pass ? HostTimeout(request) : 0, status);
}

int32_t MpxProRegister(MpPirp *request, uint64_t saKey, ZarvoSCSIStatus_t *status, int32_t pass)
{
    // The variant that ignores the existing key works whether or not the path is registered
    // already, hence the reservation key of 0. A saKey of 0 removes the registration, which
    // TranslationFails relies on.
    return MpxPro(PRO_REGISTER_IGNORE, request, 0, saKey, status, pass);
}

int32_t MpxProRelease(MpPirp *request, uint64_t key, ZarvoSCSIStatus_t *status, int32_t pass)
{
    // The key must be the registered one. RELEASE gives up the reservation but leaves the
    // registrations in place, unlike PRO_CLEAR.
    return MpxPro(PRO_RELEASE, request, key, 0, status, pass);
}

// ---- registration of a joining path ---------------------------------------------------------------

// Sends the saved registration on the path: 0 success.
static int32_t Replay(MpxDevice *path, const uint8_t *cdb, uint8_t *params, int32_t budget,
                      ZarvoSCSIStatus_t *status)
{
    // The command goes straight to the given path and not to a request's current path, because a
    // joining path has no request behind it.
    return Send10(path->lower, cdb, params, PR_PARAMS, ZARVO_CDB_DATA_OUT, budget, 0, status);
}

void MpxDefaultRegister(MpxDevice *path, ZarvoSCSIStatus_t *status, int32_t join)
{
    // Tolerates a null path and a path that has no volume or module yet; nothing is sent and
    // *status is not touched.
    MpxVol *volume = path != nullptr ? path->vol : nullptr;
    if (volume == nullptr || volume->lam == nullptr)
        return;
    LamDescriptor *lam = volume->lam;
    ZarvoSCSIStatus_t local{};
    if (status == nullptr)
        status = &local;
    bool sp = SpFamily(volume->arrayType);
    // Other array types let their module register before the replay; the SP family does so after
    // it, at the end of this method.
    if (!sp && lam->registerPath != nullptr)
        lam->registerPath(0, path, status);
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    // Runs only for a join, and only when the module does not probe on registration. The loop has
    // no step expression: it ends through the breaks, after at most two replays.
    for (int32_t resends = 0; join == 1 && lam->probeOnRegister == 0;) {
        uint8_t cdb[10], params[PR_PARAMS];
        // The saved command is copied under the lock because sending may sleep. Reading it afresh
        // in each round also picks up a service action changed by the round before.
        Lock(volume);
        bool registered = volume->registered == 1;
        memcpy(cdb, volume->savedProCdb, sizeof cdb);
        memcpy(params, volume->savedProParams, sizeof params);
        Unlock(volume);
        if (!registered)
            break;
        const uint8_t *k = params;
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                     "MpxDefaultRegister: send CDB %x %x %x %x %x %x %x %x %x %x on path %s", cdb[0], cdb[1],
                     cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], name);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                     "MpxDefaultRegister: resvkey:0x%02x%02x%02x%02x%02x%02x%02x%02x, "
                     "sarkey:0x%02x%02x%02x%02x%02x%02x%02x%02x\n",
                     k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11], k[12], k[13],
                     k[14], k[15]);
        if (Replay(path, cdb, params, MPX_REPLAY_BUDGET, status) == 0) {
            Lock(volume);
            SetPrRegistered(path, 1);
            Unlock(volume);
        }
        uint8_t key, asc, ascq;
        // A replay that did not end in CHECK CONDITION yields key 0, so success and transport
        // failures both leave the loop at the test below. Only an ILLEGAL REQUEST is looked at
        // further.
        SenseOf(status, &key, &asc, &ascq);
        if (key != SENSE_ILLEGAL_REQUEST)
            break;
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxDefaultRegister: PRO re-Register failed, 0x5/0x%x/0x%x", asc, ascq);
        // The log text names this case preempted. The registration no longer stands on the array,
        // so it is dropped for the whole volume; otherwise the next joining path would try to
        // bring it back.
        if (asc == 0x80 && ascq == 0x21) {
            Lock(volume);
            ForgetRegistration(volume);
            volume->savedProParams[0] = 0;
            Unlock(volume);
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "MpxDefaultRegister: PRO re-Register failed - preempted.");
            break;
        }
        if (asc == 0x80 && ascq == 0x22) {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "MpxDefaultRegister: PRO re-Register failed - zero key.");
            break;
        }
        // Allows one resend: resends is 0 at the first refusal and 1 at the second, which ends the
        // loop.
        if (resends++ > 0)
            break;
        // For 0x80/0x20 the same command is sent again unchanged, after the module has had another
        // chance to register the path.
        if (!(asc == 0x80 && ascq == 0x20)) {
            // The array refuses the service action: ignore the existing key,
            // now and for every later join.
            Lock(volume);
            volume->savedProCdb[1] = PRO_REGISTER_IGNORE;
            Unlock(volume);
        }
        if (!sp && lam->registerPath != nullptr)
            lam->registerPath(0, path, status);
    }
    if (sp && lam->registerPath != nullptr)
        lam->registerPath(0, path, status);
}

// Whether the array's key list holds the saved service action key (the
// list read through the path). -1 when no read succeeded.
static int32_t SavedKeyListed(MpxDevice *path, const uint8_t *saved)
{
    // Room for 32 keys: 8 bytes of header and 32 * 8 of list.
    uint32_t length = 264;
    auto *buffer = static_cast<uint8_t *>(Allocate(length));
    ZarvoSCSIStatus_t status{};
    uint32_t additional = 0, received = 0;
    int32_t reads = 0;
    while (ReadKeys(path->lower, buffer, length, 0, &additional, &received, &status) == 0) {
        reads++;
        uint32_t wanted = KeysBufferFor(additional);
        // Stops when the list fits. The second test ends the loop when a larger buffer cannot be
        // had, as at the cap of KeysBufferFor, where the same read would otherwise repeat for
        // ever.
        if (additional / 8 <= (length - 8) / 8 || wanted <= length)
            break;
        ZarvoPlatformFree(buffer);
        length = wanted;
        buffer = static_cast<uint8_t *>(Allocate(length));
    }
    // Starts at -1 when nothing could be read, so the caller can tell an unknown list from one
    // that lacks the key.
    int32_t found = reads == 0 ? -1 : 0;
    // Counts down from the last key. Key number i, counted from 1, lies at 8 * i because the
    // header takes the first 8 bytes.
    for (uint32_t i = KeysIn(additional, received); reads > 0 && i > 0 && !found; i--)
        found = memcmp(buffer + 8 * i, saved, 8) == 0;
    ZarvoPlatformFree(buffer);
    return found;
}

void MpxDsmWinRegister(MpxDevice *path, ZarvoSCSIStatus_t *status, int32_t join)
{
    MpxVol *volume = path != nullptr ? path->vol : nullptr;
    if (volume == nullptr || volume->lam == nullptr)
        return;
    LamDescriptor *lam = volume->lam;
    // A module that adjusts registration commands takes the default routine for every call, joins
    // or not. The rest of this method is for modules without that hook which probe on
    // registration.
    if (lam->adjustProCdb != nullptr) {
        MpxDefaultRegister(path, status, join);
        return;
    }
    if (!join || lam->probeOnRegister != 1)
        return;
    ZarvoSCSIStatus_t local{};
    if (status == nullptr)
        status = &local;
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    // a: the probe tells whether another host holds the logical unit.
    uint8_t key, asc, ascq;
    SenseOf(status, &key, &asc, &ascq);
    if (lam->probePath != nullptr) {
        lam->probePath(path, status);
        if (status->cmdStatus != 0 ||
            (status->scsiStatus == SCSI_CHECK_CONDITION && key == SENSE_UNIT_ATTENTION))
            lam->probePath(path, status);
        bool conflict =
            status->cmdStatus == ZARVO_SCSI_CMD_DONE && status->scsiStatus == SCSI_RESERVATION_CONFLICT;
        Lock(volume);
        // Written after every probe, so a path marked earlier is cleared again once the conflict
        // has gone.
        path->reservedByOther = conflict ? 1 : 0;
        if (conflict)
            SetPrRegistered(path, 0);
        Unlock(volume);
        if (conflict)
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                         "MpxDsmWinRegister: Lam %s Path %s Reserved: %d.\n", lam->lamName, name, 1);
    }
    // b.
    if (!mpxReservationOptions.proactiveRegistration)
        return;
    uint8_t cdb[10], params[PR_PARAMS];
    Lock(volume);
    // A cheap test under the lock that saves reading the key list when there is nothing to replay.
    // A dead path is included even if its flag is set, since the flag dates from before the path
    // died.
    bool wanted = volume->registered == 1 && (path->dead || !PrRegistered(path));
    memcpy(cdb, volume->savedProCdb, sizeof cdb);
    memcpy(params, volume->savedProParams, sizeof params);
    Unlock(volume);
    if (!wanted)
        return;
    // c, d.
    int32_t listed = SavedKeyListed(path, params + 8);
    // No answer is no evidence that the key is gone, so the saved registration is kept and this
    // join does nothing more.
    if (listed < 0)
        return;
    // e.
    Lock(volume);
    // The key has left the array's list, for example because another host preempted it. Replaying
    // it would undo that, so the volume forgets its registration instead.
    if (!listed) {
        ForgetRegistration(volume);
        Unlock(volume);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                     "MpxDsmWinRegister: Vol %s is de-registered                                 .\n",
                     volume->idName);
        return;
    }
    // Tested again because the lock was released while the keys were read, and another thread may
    // have registered the path meanwhile.
    bool replay = path->dead || !PrRegistered(path);
    Unlock(volume);
    if (!replay || Replay(path, cdb, params, MPX_REPLAY_BUDGET_DSM, status) != 0)
        return;
    Lock(volume);
    SetPrRegistered(path, 1);
    Unlock(volume);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                 "MpxDsmWinRegister: Path %s joins to PR group                                .\n", name);
}

// ---- SCSI-2 translation -----------------------------------------------------------------------------

static int32_t TranslationFails(MpPirp *request, ZarvoSCSIStatus_t *status)
{
    OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                 "SCSI-2 reservation failed with  SCSI status 0x%x\n", (unsigned)status->scsiStatus);
    // The cleanup has its own status so that *status keeps the failure that led here, which is
    // what the host is told.
    ZarvoSCSIStatus_t cleanup{};
    // Registering a service action key of 0 takes this host's registration off the array. Should
    // that fail as well, it is only logged, and the result is 1 either way.
    if (MpxPro(PRO_REGISTER_IGNORE, request, 0, 0, &cleanup, 0) != 0)
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                     "MpxScsi2Translation: Cleanup unregister failed with SCSI status 0x%x\n",
                     (unsigned)cleanup.scsiStatus);
    return 1;
}

// Step 4 and 5 of a RESERVE: every other registrant goes, and this host's
// key is registered again once the interval is over. 0, or 1 for F.
static int32_t CleanUpCompetition(MpPirp *request, uint64_t ours, ZarvoSCSIStatus_t *status)
{
    // Called with this host as the holder and registered, since each PREEMPT below proves itself
    // with the key in ours.
    MpxVol *volume = request->volume;
    uint64_t *keys = nullptr;
    uint32_t count = 0;
    ZarvoSCSIStatus_t own{};
    // An empty list counts as failure, because this host's own key should be in it. In that case
    // the status may read as good; MpxReservationDispatch turns such a status into an error before
    // completing the request.
    if (MpxPriInKeys(request, &keys, &count, &own) != 0 || count == 0) {
        *status = own;
        ZarvoPlatformFree(keys);
        return 1;
    }
    uint32_t preempted = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (keys[i] == ours)
            continue;
        ZarvoSCSIStatus_t st{};
        int32_t failed = MpxPro(PRO_PREEMPT, request, ours, keys[i], &st, 1);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                     "PREMPTING otherKey %llx ourkey %llx", (unsigned long long)keys[i],
                     (unsigned long long)ours);
        // Counts attempts and not successes. A PREEMPT that fails does not end the loop, but it
        // still forces the registration below.
        preempted++;
        if (failed && st.cmdStatus == ZARVO_SCSI_CMD_DONE && st.scsiStatus == SCSI_RESERVATION_CONFLICT)
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                         "MpxCleanUpCompetition: Got Res Conflict\n");
    }
    ZarvoPlatformFree(keys);
    int64_t now = NowSeconds();
    // The registration is skipped only if no other key was found and the last one is recent. With
    // an interval of 10 seconds, one made 4 seconds ago is left alone and one made 10 seconds ago
    // is renewed.
    if (preempted == 0 && now - volume->lastRegTime < (int64_t)mpxEngine.regInterval)
        return 0;
    if (MpxProRegister(request, ours, status, 1) != 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                     "MpxScsi2Translation: MpxProRegister failed with SCSI status 0x%x\n",
                     (unsigned)status->scsiStatus);
        return 1;
    }
    // Takes the time read before the command was sent, so the next interval includes the time the
    // command itself took.
    volume->lastRegTime = now;
    return 0;
}

int32_t MpxScsi2Translation(MpPirp *request, int32_t reserve, ZarvoSCSIStatus_t *status)
{
    MpxVol *volume = request->volume;
    const uint64_t ours = mpxEngine.reservationKey;
    ZarvoSCSIStatus_t local{};
    if (status == nullptr)
        status = &local;
    uint64_t holder = 0;
    if (!reserve) {
        // CLEAR drops every registration of the logical unit: only the
        // holder may do that. A release from a host that does not hold the
        // reservation releases nothing, as under SCSI-2.
        if (MpxPriInReserve(request, &holder, status, 1) == 0 && holder != ours)
            return 0;
        // A failed read leaves holder at 0, so it falls through to the error below with the status
        // of that read.
        if (holder == ours && MpxPro(PRO_CLEAR, request, ours, 0, status, 1) == 0)
            return 0;
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                     "SCSI-2 release failed with  SCSI status 0x%x\n", (unsigned)status->scsiStatus);
        return 1;
    }
    // Set before the first command, so it stays set even when the reservation fails.
    volume->scsi2Active = 1;
    // A free logical unit normally takes two passes: the first finds holder 0, registers and
    // reserves, and the second finds this host as holder and goes to the cleanup. Success is thus
    // reported only after the array itself has named this host.
    for (int pass = 0; pass < TRANSLATION_PASSES; pass++) {
        // 1.
        if (MpxPriInReserve(request, &holder, status, 1) != 0)
            return TranslationFails(request, status);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                     "MpxScsi2Translation: ReservationKey is 0x%llx\n", (unsigned long long)holder);
        if (holder != 0 && holder != ours) {
            // 3: another host holds it; this host may take over only while registered.
            uint64_t *keys = nullptr;
            uint32_t count = 0;
            if (MpxPriInKeys(request, &keys, &count, status) != 0)
                return TranslationFails(request, status);
            if (count == 0) {
                // A holder without a single registered key is treated as no reservation, so
                // control drops into step 2 below. There is no list to free, since an empty answer
                // leaves keys null.
                holder = 0;
            } else {
                OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                             "MpxScsi2Translation: The keys we got are:\n");
                bool registered = false;
                for (uint32_t i = 0; i < count; i++) {
                    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                                 "key %d is 0x%llx\n", (int)i, (unsigned long long)keys[i]);
                    registered = registered || keys[i] == ours;
                }
                ZarvoPlatformFree(keys);
                if (!registered) {
                    // No command failed here, so the conflict is written by hand to give the host
                    // the answer SCSI-2 would give. The sense length is zeroed because the status
                    // still belongs to the key read. This host is not registered, so there is no
                    // cleanup.
                    status->cmdStatus = ZARVO_SCSI_CMD_DONE;
                    status->scsiStatus = SCSI_RESERVATION_CONFLICT;
                    status->nSenseBytesXfered = 0;
                    OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                                 "SCSI-2 reservation failed with  SCSI status 0x%x\n",
                                 (unsigned)status->scsiStatus);
                    return 1;
                }
                // PREEMPT with the holder's key removes that registration and passes the
                // reservation to this host in one step, so the logical unit is not free in
                // between.
                if (MpxPro(PRO_PREEMPT, request, ours, holder, status, 1) != 0)
                    return TranslationFails(request, status);
                // Makes the last registration look as old as the counter itself, so that
                // CleanUpCompetition normally registers again even if it finds no other key.
                volume->lastRegTime = 0;
                return CleanUpCompetition(request, ours, status) ? TranslationFails(request, status) : 0;
            }
        }
        if (holder == 0) {
            // 2: nobody holds it.
            if (MpxProRegister(request, ours, status, 1) != 0) {
                OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                             "MpxScsi2Translation: MpxProRegister failed with SCSIstatus 0x%x\n",
                             (unsigned)status->scsiStatus);
                return TranslationFails(request, status);
            }
            volume->lastRegTime = NowSeconds();
            if (MpxPro(PRO_RESERVE, request, ours, 0, status, 1) != 0) {
                OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_CLUSTER, nullptr,
                             "MpxScsi2Translation: MpxProReserve failed with SCSIstatus 0x%x\n",
                             (unsigned)status->scsiStatus);
                return 1;
            }
            continue;
        }
        // 4 (the holder is this host).
        return CleanUpCompetition(request, ours, status) ? TranslationFails(request, status) : 0;
    }
    return TranslationFails(request, status);
}

// ---- dispatch steps ---------------------------------------------------------------------------------

// Completes the request with the outcome after one attempt.
static int32_t CompleteWith(MpPirp *request, const ZarvoSCSIStatus_t *result)
{
    // The outcome is put into the packet before the request goes up. MpxIodoneUp is entered with
    // volLock held, which is why the lock is taken just before it. The constant 1 lets the callers
    // return this result as "completed".
    MpxWinCompleteScsiPirp(request->pirp, result);
    request->attempts = 1;
    Lock(request->volume);
    MpxIodoneUp(request);
    return 1;
}

static bool IsRegistration(const uint8_t *cdb)
{
    // The service action is the low five bits of byte 1. The length must be exactly 24, the size
    // of the parameter copy, so a registration with a longer list is not treated as one here.
    uint8_t action = cdb[1] & 0x1F;
    return cdb[0] == PR_OUT && (action == PRO_REGISTER || action == PRO_REGISTER_IGNORE) && cdb[7] == 0 &&
           cdb[8] == PR_PARAMS;
}

// Whether the registration option mask lets the module adjust the
// registrations of this array type.
static bool AdjustAllowed(int32_t arrayType)
{
    // Each group of array types has its own bit, and types outside the groups are always allowed.
    // With a mask of 5, type 8 is allowed (5 & 4) and type 12 is not (5 & 2 is 0).
    uint32_t mask = mpxDispatchOptions.registrationMask;
    if (arrayType == 0)
        return (mask & 1) != 0;
    if (SpFamily(arrayType))
        return (mask & 2) != 0;
    if (arrayType == 8 || arrayType == 11)
        return (mask & 4) != 0;
    return true;
}

// Step 6: a reset first clears this product's stale reservation.
static void ClearStaleReservation(MpPirp *request)
{
    const uint64_t ours = mpxEngine.reservationKey;
    uint64_t holder = 0;
    ZarvoSCSIStatus_t st{};
    // Only the key's prefix is compared, so a reservation made by another host running this
    // product matches as well as this host's own. Anything else is left alone. The outcome is not
    // reported, and the reset goes on regardless.
    if (MpxPriInReserve(request, &holder, &st, 1) != 0 || holder == 0 ||
        MPX_TRANSLATION_KEY_PREFIX(holder) != MPX_TRANSLATION_KEY_PREFIX(ours))
        return;
    request->volume->scsi2Active = 1;
    if (holder == ours) {
        MpxProRelease(request, ours, &st, 1);
    } else {
        // A reservation under another key cannot be released with this one. Registering meets the
        // condition of step 3 in MpxScsi2Translation, so a later RESERVE can find this key listed
        // and take over with PREEMPT.
        MpxProRegister(request, ours, &st, 1);
        request->volume->lastRegTime = NowSeconds();
    }
}

// Step 7's exception: the volume carries an application's registration of
// another key, so the application's reservations stand and RESERVE and
// RELEASE pass untranslated.
static bool ApplicationRegistration(MpxVol *volume)
{
    Lock(volume);
    // Bytes 8 to 15 of the saved parameters are the key that was registered. Key and flag are read
    // under one lock so that they belong to the same registration.
    uint64_t saKey = GetBe64(volume->savedProParams + 8);
    bool foreign = volume->registered == 1 && saKey != 0 && saKey != mpxEngine.reservationKey;
    Unlock(volume);
    return foreign;
}

// Step 8: a registration built from the parameter copy.
static int32_t BuiltRegistration(MpPirp *request)
{
    ZarvoSCSIStatus_t st{};
    if (request->paramCopy == nullptr) {
        // Without the parameter list there is nothing to send; the request is completed as invalid
        // rather than with a made-up key.
        st.cmdStatus = ZARVO_SCSI_CMD_INVALID;
        st.scsiStatus = 0xFF;
        return CompleteWith(request, &st);
    }
    uint8_t cdb[10] = {
        PR_OUT,    request->releaseMark == 3 ? (uint8_t)PRO_REGISTER_IGNORE : (uint8_t)PRO_REGISTER,
        0,         0,
        0,         0,
        0,         0,
        PR_PARAMS, 0};
    uint8_t params[PR_PARAMS];
    memcpy(params, request->paramCopy, sizeof params);
    // Sent down the device that received the request, not its current path. The return value can
    // be ignored because st carries the outcome to the completion.
    Send10(request->dispatchPath->lower, cdb, params, sizeof params, ZARVO_CDB_DATA_OUT, MPX_PR_BUDGET, 0,
           &st);
    return CompleteWith(request, &st);
}

// Step 9: the marks and module calls of a host registration.
static void PrepareRegistration(MpPirp *request)
{
    MpxVol *volume = request->volume;
    LamDescriptor *lam = volume->lam;
    uint8_t *cdb = request->cdb;
    if (lam->scsi2ByModule == 1 && lam->registerPath != nullptr) {
        // The semaphore keeps the path list steady during the walk. volLock would not do, because
        // the module's registration may send commands and wait. Dead paths are skipped and the
        // individual results are not used.
        ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
        for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
            if (p->dead)
                continue;
            ZarvoSCSIStatus_t st{};
            lam->registerPath(0, p, &st);
        }
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    } else if (lam->probeOnRegister == 1) {
        // Each path is tested, and so registered, before it carries I/O again.
        Lock(volume);
        for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
            if (!p->dead && !p->deferred)
                MpxSetPathDeferred(p, 1);
        Unlock(volume);
    }
    uint64_t saKey = request->paramCopy != nullptr ? GetBe64(request->paramCopy + 8) : 0;
    // A service action key of 0 removes a registration, so only a real key gets this set of marks.
    if (saKey != 0) {
        request->nonOwnerAllowed = 1;
        request->everyPath = 1;
        request->capture = 1;
        request->deadPathAllowed = 0;
        request->completeInPlace = 0;
    }
    // Taken before adjustProCdb below can rewrite the CDB in place, so the command as the host
    // sent it is still at hand.
    memcpy(request->savedCdb, cdb, sizeof request->savedCdb);
    request->savedCdbValid = 1;
    bool adjusted = false;
    if (request->paramCopy != nullptr && lam->adjustProCdb != nullptr && AdjustAllowed(volume->arrayType)) {
        lam->adjustProCdb((cdb[1] & 0x1F) == PRO_REGISTER_IGNORE ? 1 : 0, cdb, 10);
        adjusted = true;
    }
    // A command the module did not adjust is marked for every path and for capture whatever its
    // key, so a removal with key 0 is covered too.
    if (!adjusted) {
        request->everyPath = 1;
        request->capture = 1;
    }
}

int32_t MpxReservationDispatch(MpPirp *request)
{
    // Returns 1 when the request has been completed here and must not be touched again, and 0 when
    // the caller is to go on with it. The steps run in this order because a reset only does extra
    // work, while steps 7 and 8 end the request.
    MpxVol *volume = request->volume;
    LamDescriptor *lam = volume != nullptr ? volume->lam : nullptr;
    if (lam == nullptr)
        return 0;
    // 6.
    if (request->resetMark && lam->scsi2ByModule == 0)
        ClearStaleReservation(request);
    // 7: SCSI-2 reservations the driver carries out itself.
    if (request->scsi2Mark && request->releaseMark <= 1 && lam->scsi2ByModule == 0) {
        ZarvoSCSIStatus_t st{};
        if (!ApplicationRegistration(volume) &&
            MpxScsi2Translation(request, request->releaseMark == 0, &st) != 0) {
            if (st.cmdStatus == ZARVO_SCSI_CMD_DONE && st.scsiStatus == 0) {
                // A failure must not read as success.
                st.cmdStatus = ZARVO_SCSI_CMD_ERROR;
                st.scsiStatus = 0xFF;
            }
            // Both outcomes complete the request here, so the RESERVE or RELEASE itself is not
            // sent to the array.
            return CompleteWith(request, &st);
        }
        ZarvoSCSIStatus_t good{};
        return CompleteWith(request, &good);
    }
    // 8.
    if (request->scsi2Mark && (request->releaseMark == 2 || request->releaseMark == 3))
        return BuiltRegistration(request);
    uint8_t *cdb = request->cdb;
    if (cdb == nullptr || cdb[0] != PR_OUT)
        return 0;
    // 9.
    if (IsRegistration(cdb))
        PrepareRegistration(request);
    // 10.
    else if ((cdb[1] & 0x1F) == PRO_CLEAR) {
        request->everyPath = 1;
        request->capture = 1;
    }
    return 0;
}

int32_t MpxModuleReservation(MpPirp *request)
{
    const uint8_t *cdb = request->cdb;
    MpxVol *volume = request->volume;
    LamDescriptor *lam = volume->lam;
    MpxDevice *path = request->selectedPath;
    // Applies only where the module makes SCSI-2 reservations itself, the opposite of the test in
    // step 7 of MpxReservationDispatch, so the two never handle the same request. A path must have
    // been selected already.
    if (cdb == nullptr || lam == nullptr || lam->scsi2ByModule != 1 || lam->registerPath == nullptr ||
        path == nullptr)
        return 0;
    bool release;
    // The 6-byte and 10-byte forms of each command are handled alike; any other opcode goes on as
    // usual.
    switch (cdb[0]) {
    case 0x16:
    case 0x56:
        release = false;
        break;
    case 0x17:
    case 0x57:
        release = true;
        break;
    default:
        return 0;
    }
    ZarvoSCSIStatus_t st{};
    if (!release) {
        // All live paths are registered before the reservation is made, because once it stands a
        // path without a registration could be refused.
        ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
        for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
            if (!p->dead)
                lam->registerPath(0, p, &st);
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    } else if (mpxDispatchOptions.registerBeforeRelease) {
        lam->registerPath(0, path, &st);
    }
    // Clears what the registrations left behind, so the status sent up describes only the reserve
    // or release that follows.
    memset(&st, 0, sizeof st);
    if (lam->registerPath(release ? 3 : 2, path, &st) == 0) {
        ZarvoSCSIStatus_t good{};
        MpxWinCompleteScsiPirp(request->pirp, &good);
    } else {
        // The module reported failure but left a status that reads as good. It is replaced so that
        // the host does not take the reservation as granted.
        if (st.cmdStatus == ZARVO_SCSI_CMD_DONE && st.scsiStatus == 0) {
            st.cmdStatus = ZARVO_SCSI_CMD_ERROR;
            st.scsiStatus = 0xFF;
        }
        MpxWinCompleteScsiPirp(request->pirp, &st);
    }
    return 1;
}

void MpxReservationInstall(void)
{
    // Until these are set, the dispatch does not reach the two methods through its hooks. The last
    // assignment replaces whatever routine was there, so a platform that wants MpxDsmWinRegister
    // has to set it after this call.
    mpxDispatchHooks.reservationDispatch = MpxReservationDispatch;
    mpxDispatchHooks.moduleReservation = MpxModuleReservation;
    mpxRegistrationHook = MpxDefaultRegister;
}
