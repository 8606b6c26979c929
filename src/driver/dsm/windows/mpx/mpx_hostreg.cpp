// Host registration with the arrays: the stored host information, the
// registration of a bus port by either method, the AAQ and AAS commands and
// the rewrite of a caller's AAS command.
#include "mpx_hostreg.h"

#include <cstdio>
#include <cstring>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/scsi_cdb.h"
#include "mpx_ctld.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "mpx_periodic.h"
#include "mpx_probe.h"
#include "mpx_services.h"
#include "mpx_start.h"
#include "platform_services.h"
#include "zarvo_log.h"

// Registers this host with storage arrays, using information stored earlier by a command. The
// stored block carries a time: 0 means nothing is stored, and a time newer than a registration's
// start makes that registration outdated. The periodic pass and the update command both end in
// MpxTryHostRegistration, which uses LOG SELECT for array type 0 and AAQ followed by AAS for types
// 1, 12 and 16. A caller's own AAS command is rewritten separately by MpxHostRegRewriteAas. Locks
// nest as rwSema, hostRegInfoSema, busLock, and the last two are released before a command is
// sent.
#define NS_PER_SECOND 1000000000ull
#define AAQ_OPCODE 0xEFu
#define AAS_OPCODE 0xEEu
#define REPLY_HEADER_BYTES 9u
#define SENSE_KEY_ILLEGAL_REQUEST 5u

static_assert(MPX_HOST_REG_BYTES == MPX_HOSTREG_BLOCK_BYTES, "host registration block");
static_assert(MPX_HOSTREG_BLOCK_RECORD + QVMP_HOST_REG_BYTES <= MPX_HOSTREG_BLOCK_BYTES,
              "record in the block");
// The cluster field has to end the registration data exactly, since the size of that data is what
// gets allocated and copied as one piece.
static_assert(MPX_HOSTREG_CLUSTER + MPX_HOSTREG_CLUSTER_BYTES == MPX_HOSTREG_DATA_BYTES, "registration data");

// Null until the engine has its block, so callers test hostRegInfo before they add an offset to
// the result.
static uint8_t *Block(void)
{
    return static_cast<uint8_t *>(mpxEngine.hostRegInfo);
}

// Needs a non-null block and "mpxHostRegInfoSema" held. The memcpy avoids reading a 64-bit value
// through a byte pointer that may not be aligned for it.
static uint64_t StoredTime(void)
{
    uint64_t t;
    memcpy(&t, Block() + MPX_HOSTREG_BLOCK_TIME, sizeof t);
    return t;
}

// These types register by AAQ and AAS, get the "Zelk:" prefix on the device name, and may use a
// dead LUNZ path in the periodic check.
static int32_t IsQrtType(int32_t arrayType)
{
    return arrayType == 1 || arrayType == 12 || arrayType == 16;
}

// The length of a text of `width` bytes that need not end in a NUL.
static int TextLength(const uint8_t *text, uint32_t width)
{
    return (int)strnlen(reinterpret_cast<const char *>(text), width);
}

// Leaves an empty text when the path has no port. The name may fill its field without a NUL, so
// the precision bounds the read and callers provide one byte more than the field.
static void PortText(const MpxDevice *path, char *text, size_t size)
{
    text[0] = '\0';
    if (path->bus != nullptr && path->bus->port != nullptr)
        snprintf(text, size, "%.*s", (int)sizeof path->bus->port->key.portName,
                 path->bus->port->key.portName);
}

// Used for log lines, where a path without a bus shows as 0.
static uint32_t BusNumber(const MpxDevice *path)
{
    return path->bus != nullptr ? path->bus->hbaPortNumber : 0;
}

// ---- commands 274, 275, 278 ----------------------------------------------------------------------------

// A record's text field of `width` bytes into the block: at most the width,
// the rest zero.
static void StoreText(uint8_t *to, const char *from, uint32_t width)
{
    // A text that fills the width is stored without a NUL, which is why later readers measure it
    // with TextLength. Clearing the field first keeps the tail of a longer, older text from
    // surviving behind a shorter new one.
    uint32_t n = (uint32_t)strnlen(from, width);
    memset(to, 0, width);
    memcpy(to, from, n);
}

// Stores the record and its time under one hold of the semaphore, then marks the bus ports so that
// the periodic pass registers them again. Nothing is sent from here. The length must match the
// record exactly, and a wrong one is refused before anything is read.
uint32_t MpxIocmdSetHostRegInfo(void *record, uint32_t length)
{
    if (length != sizeof(MpxHostRegInfo))
        return OXS_STATUS_BAD_SIZE;
    if (mpxEngine.hostRegInfo == nullptr)
        return OXS_STATUS_NOT_STARTED;
    const auto *info = static_cast<const MpxHostRegInfo *>(record);
    const char *texts = reinterpret_cast<const char *>(info);
    ZarvoGetSema(&mpxEngine.hostRegInfoSema);
    uint8_t *to = Block() + MPX_HOSTREG_BLOCK_RECORD;
    StoreText(to, info->hostName, MPX_HOSTREG_NAME_BYTES);
    StoreText(to + MPX_HOSTREG_NAME_BYTES, info->canonName, MPX_HOSTREG_NAME_BYTES);
    // The MPX_HOSTREG offsets count from the start of the registration data, while the record
    // starts at its host name. Subtracting the host name's offset turns them into offsets within
    // the record, valid for source and destination alike.
    uint32_t slots = MPX_HOSTREG_SLOTS - MPX_HOSTREG_HOSTNAME;
    for (uint32_t i = 0; i < 11; i++)
        StoreText(to + slots + i * MPX_HOSTREG_SLOT_BYTES, texts + slots + i * MPX_HOSTREG_SLOT_BYTES,
                  MPX_HOSTREG_SLOT_BYTES);
    uint32_t vm = MPX_HOSTREG_VM - MPX_HOSTREG_HOSTNAME;
    // The VM and cluster fields lie next to each other, so one copy takes both. They are copied
    // byte for byte, without the cut at the first NUL that StoreText makes.
    memcpy(to + vm, texts + vm, MPX_HOSTREG_VM_BYTES + MPX_HOSTREG_CLUSTER_BYTES);
    uint64_t now = OxsPlatformGetTime();
    // Written in the same hold of the lock as the record: whoever sees a nonzero time also sees a
    // complete record.
    memcpy(Block() + MPX_HOSTREG_BLOCK_TIME, &now, sizeof now);
    // Command 278 takes this lock under "pMpxRWSema": give it up first.
    ZarvoPutSema(&mpxEngine.hostRegInfoSema);
    // Every array is registered again with the new information; a
    // registration in progress finds the newer time when it ends.
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    for (MpxBusPort *bus = mpxGlobals.buses; bus != nullptr; bus = bus->next) {
        ZarvoPlatformLock(&bus->busLock);
        // A port that is REGISTERING keeps its mark, because MpxTryHostRegistration writes the
        // final state itself after comparing times.
        if (bus->registered != MPX_BUSPORT_REGISTERING)
            bus->registered = MPX_BUSPORT_UNREGISTERED;
        ZarvoPlatformUnlock(&bus->busLock);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return OXS_STATUS_SUCCESS;
}

// Returns the record without its time. Before anything has been stored it still succeeds and hands
// out the block's bytes as they are, so success is no proof of stored information.
uint32_t MpxIocmdGetHostRegInfo(void *record, uint32_t length)
{
    if (length != sizeof(MpxHostRegInfo))
        return OXS_STATUS_BAD_SIZE;
    if (mpxEngine.hostRegInfo == nullptr)
        return OXS_STATUS_NOT_STARTED;
    ZarvoGetSema(&mpxEngine.hostRegInfoSema);
    memcpy(record, Block() + MPX_HOSTREG_BLOCK_RECORD, sizeof(MpxHostRegInfo));
    ZarvoPutSema(&mpxEngine.hostRegInfoSema);
    return OXS_STATUS_SUCCESS;
}

// Whether the path's module and storage system take registrations.
// "mpxHostRegInfoSema" held.
static int32_t Registers(const MpxDevice *path)
{
    // Each value must be exactly 1, not merely nonzero. registrationPending does not drop after a
    // successful registration: it stays 1 while the array takes registrations, and
    // MpxHostRegisterAasAaq clears it when the array rejects AAQ as unsupported. That switches off
    // registration for the storage system on all its paths.
    const LamDescriptor *lam = path->lam;
    return lam != nullptr && lam->hostRegSupported == 1 && lam->hostRegEnabled == 1 &&
           path->stsys != nullptr && path->stsys->registration.registrationPending == 1;
}

static int32_t CanCarry(const MpxDevice *path)
{
    // A dead path is still accepted when it is a LUNZ path whose test found it usable; a path that
    // is gone or has no lower device never is.
    return !path->gone && path->lower != nullptr && (!path->dead || (path->lunz && path->testUsable));
}

// Registers each bus port now, through one path, without looking at its current state, the
// interval or the retry time. It reports success whatever the arrays answered; the outcome is
// found in each port's registered field.
uint32_t MpxIocmdUpdateHostRegistration(void *, uint32_t)
{
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    for (MpxBusPort *bus = mpxGlobals.buses; bus != nullptr; bus = bus->next) {
        MpxDevice *chosen = nullptr;
        MpxForEach<MpxDevice>(bus->paths, offsetof(MpxDevice, busLink), [&](MpxDevice *p) {
            // The lowest LUN wins, and the first one found wins a tie: usable paths with LUNs 5, 0
            // and 3 give LUN 0.
            if (CanCarry(p) && (chosen == nullptr || p->lun < chosen->lun))
                chosen = p;
        });
        if (chosen == nullptr)
            continue;
        ZarvoGetSema(&mpxEngine.hostRegInfoSema);
        int32_t registers = Registers(chosen);
        // Given up before the registration starts, because MpxTryHostRegistration takes the same
        // semaphore itself. rwSema stays held for reading over the whole walk, sends included.
        ZarvoPutSema(&mpxEngine.hostRegInfoSema);
        if (registers)
            MpxTryHostRegistration(chosen);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return OXS_STATUS_SUCCESS;
}

// ---- when a bus port registers -------------------------------------------------------------------------

void MpxPeriodicHostRegistration(MpxDevice *path)
{
    MpxVol *volume = path->vol;
    MpxBusPort *bus = path->bus;
    if (volume == nullptr || bus == nullptr)
        return;
    // Carries the decision out of the locks. The registration allocates with waiting, sends
    // commands and takes both locks again, so it cannot run inside them.
    int32_t start = 0;
    ZarvoGetSema(&mpxEngine.hostRegInfoSema);
    if (Registers(path)) {
        uint64_t now = OxsPlatformGetTime();
        ZarvoPlatformLock(&bus->busLock);
        // Seconds since the last attempt. The comparison with now keeps the unsigned subtraction
        // from wrapping when the clock has not moved forward; such a case counts as 0 seconds.
        uint64_t since =
            bus->lastRegTime != 0 && now > bus->lastRegTime ? (now - bus->lastRegTime) / NS_PER_SECOND : 0;
        // For a nonzero array type, a state other than UNREGISTERED settles the matter with no
        // time limit. Type 0 is registered again after the module's interval: with an interval of
        // 3600, a port registered 4000 seconds ago is due and one registered 100 seconds ago is
        // not.
        bool registeredLately = bus->registered != MPX_BUSPORT_UNREGISTERED &&
                                (volume->arrayType != 0 || since < (uint64_t)path->lam->hostRegInterval);
        // lastRegTime is set by failed attempts too, so this spaces out retries. With a retry time
        // of 60, an attempt made 45 seconds ago blocks a new one; a port never tried is due at
        // once.
        bool retryDue = bus->lastRegTime == 0 || since >= mpxTunables.registrationRetryTime;
        // A dead path is let through only for types 1, 12 and 16, and only as a LUNZ path whose
        // test succeeded.
        bool usable = !path->dead || (IsQrtType(volume->arrayType) && path->lunz && path->testUsable);
        if (!registeredLately && retryDue && usable) {
            // Marked in the same hold of busLock as the decision, so the state tested above cannot
            // change in between.
            bus->registered = MPX_BUSPORT_REGISTERING;
            start = 1;
        }
        ZarvoPlatformUnlock(&bus->busLock);
    }
    ZarvoPutSema(&mpxEngine.hostRegInfoSema);
    if (start)
        MpxTryHostRegistration(path);
}

// Runs one registration from start to end and writes the result into the bus port. The caller must
// hold neither "mpxHostRegInfoSema" nor the port's busLock, as both are taken here. Failures are
// not returned: they show as UNREGISTERED, which lets the periodic pass try again once the retry
// time is over.
void MpxTryHostRegistration(MpxDevice *path)
{
    MpxBusPort *bus = path->bus;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Registration starts on BusPort %p pMpxDevice %p",
                 (void *)bus, (void *)path);
    if (bus == nullptr || path->vol == nullptr)
        return;
    auto *data = static_cast<uint8_t *>(
        ZarvoPlatformMalloc(MPX_HOSTREG_DATA_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    // The result stays UNREGISTERED when nothing is stored or when the array type has no
    // registration method here.
    uint32_t state = MPX_BUSPORT_UNREGISTERED;
    uint64_t start = 0;
    if (MpxGetHostRegData(path, data)) {
        start = OxsPlatformGetTime();
        ZarvoPlatformLock(&bus->busLock);
        // Set before the command goes out, so an attempt that fails also starts the retry time.
        // Without stored information this is skipped, and the port does not have to wait once
        // information arrives.
        bus->lastRegTime = start;
        ZarvoPlatformUnlock(&bus->busLock);
        int32_t type = path->vol->arrayType;
        if (type == 0)
            state = MpxHostRegisterLogSelect(path, data);
        else if (IsQrtType(type))
            state = MpxHostRegisterAasAaq(path, data);
    }
    ZarvoPlatformFree(data);
    ZarvoGetSema(&mpxEngine.hostRegInfoSema);
    // Information stored while the registration ran must be sent again.
    if (mpxEngine.hostRegInfo == nullptr || StoredTime() > start)
        state = MPX_BUSPORT_UNREGISTERED;
    // The semaphore is still held from the time check. A store that comes later must wait for it,
    // and its own walk over the bus ports then meets the state written here and resets it.
    ZarvoPlatformLock(&bus->busLock);
    bus->registered = state;
    ZarvoPlatformUnlock(&bus->busLock);
    ZarvoPutSema(&mpxEngine.hostRegInfoSema);
}

// Copies the stored information into the caller's buffer of MPX_HOSTREG_DATA_BYTES and puts this
// path's name in the device field. Returns 1 when information was stored; on 0 the buffer is left
// as it was. Takes "mpxHostRegInfoSema", so the caller must not hold it.
int32_t MpxGetHostRegData(MpxDevice *path, uint8_t *data)
{
    if (mpxEngine.hostRegInfo == nullptr || data == nullptr)
        return 0;
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    int32_t qrt = path != nullptr && path->vol != nullptr && IsQrtType(path->vol->arrayType);
    ZarvoGetSema(&mpxEngine.hostRegInfoSema);
    int32_t stored = StoredTime() != 0;
    if (stored) {
        memcpy(data, Block() + 8, MPX_HOSTREG_DATA_BYTES);
        // The name goes into the copy, not into the block, which paths share. snprintf cuts a long
        // name to the field and ends it with a NUL. A path named X gives "Zelk:X" for types 1, 12
        // and 16, and plain "X" otherwise.
        memset(data + MPX_HOSTREG_DEVICE, 0, MPX_HOSTREG_DEVICE_BYTES);
        snprintf(reinterpret_cast<char *>(data + MPX_HOSTREG_DEVICE), MPX_HOSTREG_DEVICE_BYTES,
                 qrt ? "Zelk:%s" : "%s", name);
    }
    ZarvoPutSema(&mpxEngine.hostRegInfoSema);
    return stored;
}

// ---- Kalderion: LOG SELECT 0x3D ------------------------------------------------------------------------

static constexpr uint32_t CrcEntry(uint32_t n)
{
    // Eight shift steps for one byte value, with the reflected CRC-32 polynomial. Entry 0x80 shows
    // it: seven shifts bring it down to 1, and the eighth finds the low bit set and leaves
    // 0xEDB88320.
    for (int k = 0; k < 8; k++)
        n = (n & 1u) ? 0xEDB88320u ^ (n >> 1) : n >> 1;
    return n;
}

struct CrcTable {
    uint32_t entry[256];
};

static constexpr CrcTable MakeCrcTable(void)
{
    CrcTable t{};
    for (uint32_t i = 0; i < 256; i++)
        t.entry[i] = CrcEntry(i);
    return t;
}

// Built by the compiler, so no start-up step has to run before the first checksum.
static constexpr CrcTable kCrcTable = MakeCrcTable();

// The common CRC-32, with an all-ones start and a final inversion: the text "123456789" gives
// 0xCBF43926, and a length of 0 gives 0.
uint32_t MpxHostRegCrc32(const uint8_t *buffer, uint32_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; i++)
        crc = kCrcTable.entry[(crc ^ buffer[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

// Writes the high byte first whatever the host's byte order: 0x01020304 becomes 01 02 03 04.
static void PutBe32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// One field of the payload from the registration data, logged as it is
// filled: the text is printed within its field.
static void PayloadText(uint8_t *to, const uint8_t *from, uint32_t width, const char *format)
{
    // Copies the full width, including what follows a NUL, and adds no terminator. The format must
    // hold one %.*s, which consumes the length and the pointer in that order.
    memcpy(to, from, width);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, format, TextLength(to, width),
                 reinterpret_cast<const char *>(to));
}

static uint8_t OverflowToSend(const MpxStsysRegistration *r)
{
    // States 1 and 0xFF are each announced until their own sent flag is set: sentFlags[0] belongs
    // to 1 and sentFlags[1] to 0xFF. The flags are only read here. State 1 with its flag already
    // set gives 0, an ordinary registration.
    if (r->state == 1 && !r->sentFlags[0])
        return 1;
    if (r->state == 0xFF && !r->sentFlags[1])
        return 0xFF;
    return 0;
}

// Lays the registration data out at fixed offsets in a buffer of MPX_HOSTREG_PAYLOAD_BYTES. The
// order matters: texts, checksum, overflow byte, time stamp. path may be null, which gives
// overflow 0, and so may overflowSent.
void MpxBuildHostRegPayload(MpxDevice *path, uint8_t *payload, const uint8_t *data, uint8_t *overflowSent)
{
    // The fields do not touch everywhere: the UUID ends at 260 + 36 = 296 and the OS version
    // starts at 300. The bytes in between enter the checksum, so they must be zero and not
    // leftovers.
    memset(payload, 0, MPX_HOSTREG_PAYLOAD_BYTES);
    payload[2] = 1;
    PayloadText(payload + 4, data + MPX_HOSTREG_HOSTNAME, 256,
                "Quorvanel Host Registration payload: Hostname=%.*s");
    PayloadText(payload + 260, MpxHostRegSlot(data, MPX_HOSTREG_SLOT_UUID), 36,
                "Quorvanel Host Registration payload: UUID=%.*s");
    PayloadText(payload + 300, MpxHostRegSlot(data, MPX_HOSTREG_SLOT_OS_VERSION), 16,
                "Quorvanel Host Registration payload: OS Version=%.*s");
    PayloadText(payload + 316, MpxHostRegSlot(data, MPX_HOSTREG_SLOT_OS_REVISION), 32,
                "Quorvanel Host Registration payload: OS Revision=%.*s");
    PayloadText(payload + 380, MpxHostRegSlot(data, MPX_HOSTREG_SLOT_HW_VENDOR), 16,
                "Quorvanel Host Registration payload: HW Vendor=%.*s");
    PayloadText(payload + 396, MpxHostRegSlot(data, MPX_HOSTREG_SLOT_PRODUCT_VERSION), 16,
                "Quorvanel Host Registration payload: QV Version=%.*s");
    PayloadText(payload + 412, MpxHostRegSlot(data, MPX_HOSTREG_SLOT_PATCH_LEVEL), 32,
                "Quorvanel Host Registration payload: QV Patch Level=%.*s");
    PayloadText(payload + 476, data + MPX_HOSTREG_VM, MPX_HOSTREG_VM_BYTES,
                "Quorvanel Host Registration payload: VM Data=%.*s");
    PayloadText(payload + 7652, data + MPX_HOSTREG_CLUSTER, MPX_HOSTREG_CLUSTER_BYTES,
                "Quorvanel Host Registration payload: Cluster Data=%.*s");
    // The checksum covers the payload with the overflow byte and the time
    // stamp still 0: a receiver checks it with them zeroed.
    uint32_t crc = MpxHostRegCrc32(payload, MPX_HOSTREG_PAYLOAD_BYTES);
    // The checksum's own four bytes were zero as well while it was calculated. A new text field
    // has to be filled before that calculation, or the checksum will not cover it.
    PutBe32(payload + MPX_HOSTREG_PAYLOAD_CRC, crc);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Quorvanel Host Registration payload: Checksum=%u",
                 crc);
    uint8_t overflow = 0;
    if (path != nullptr && path->stsys != nullptr)
        overflow = OverflowToSend(&path->stsys->registration);
    payload[MPX_HOSTREG_PAYLOAD_OVERFLOW] = overflow;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "Quorvanel Host Registration payload: host_reg_overflow=%u", (unsigned)overflow);
    // Whole seconds, cut to the 32 bits the payload has for them.
    uint32_t stamp = (uint32_t)(OxsPlatformGetTime() / NS_PER_SECOND);
    PutBe32(payload + MPX_HOSTREG_PAYLOAD_TIME, stamp);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "Quorvanel Host Registration payload: Timestamp=%u", stamp);
    // Handed back so that the caller reports the very value the payload carries, without deriving
    // it a second time from a registration state that may have changed.
    if (overflowSent != nullptr)
        *overflowSent = overflow;
}

// Sends the payload through the module and turns its answer into a bus port state. Only a return
// of exactly 1 counts as accepted. An accepted payload with a nonzero overflow byte still leaves
// the port UNREGISTERED, since it carried an indication; a later attempt has to send the ordinary
// registration.
uint32_t MpxHostRegisterLogSelect(MpxDevice *path, const uint8_t *data)
{
    MpxStsys *stsys = path->stsys;
    LamDescriptor *lam = path->lam;
    if (stsys == nullptr || lam == nullptr || lam->sendHostDetails == nullptr)
        return MPX_BUSPORT_UNREGISTERED;
    auto *payload = static_cast<uint8_t *>(
        ZarvoPlatformMalloc(MPX_HOSTREG_PAYLOAD_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    uint8_t overflow = 0;
    MpxBuildHostRegPayload(path, payload, data, &overflow);
    int32_t accepted = lam->sendHostDetails(path, payload, MPX_HOSTREG_PAYLOAD_BYTES, overflow) == 1;
    ZarvoPlatformFree(payload);
    const MpxStsysRegistration *r = &stsys->registration;
    // sizeof does not evaluate its operand, so this works even when the path has no bus or port;
    // PortText then leaves the text empty.
    char port[sizeof path->bus->port->key.portName + 1];
    PortText(path, port, sizeof port);
    uint32_t bus = BusNumber(path);
    uint32_t state = MPX_BUSPORT_UNREGISTERED;
    if (accepted) {
        if (overflow == 0) {
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                         "Quorvanel Auto Host Registration to %s-%s is successfully done on Bus %d Port %s",
                         stsys->name, stsys->serial, (int)bus, port);
            // The state is read after the send. Acceptance alone is not enough: while the storage
            // system's state is nonzero, the port stays UNREGISTERED and is tried again.
            state = r->state == 0 ? MPX_BUSPORT_REGISTERED : MPX_BUSPORT_UNREGISTERED;
        }
        OxavLogEvent(
            ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
            "Log select 0x3d to %s-%s on Bus %d Port %s succeeded: bHostRegDone=%d overflow_sent_now=%d "
            "overflow_stored=%d overflow+1_sent=%d overflow-1_sent=%d",
            stsys->name, stsys->serial, (int)bus, port, (int)state, (int)overflow, (int)r->state,
            (int)r->sentFlags[0], (int)r->sentFlags[1]);
        // Only a LUNZ path asks for this, and each such success starts the count of tries from 0
        // again.
        if (state == MPX_BUSPORT_REGISTERED && path->lunz) {
            // The periodic pass re-reads the array's port data sooner until
            // the array names the initiator group.
            stsys->registration.groupNameWanted = 1;
            stsys->registration.groupNameTries = 0;
        }
        return state;
    }
    if (overflow == 0 && r->state == 1)
        OxavLogEvent(
            ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
            "Quorvanel Auto Host Registration to %s-%s failed on Bus %d Port %s as the array's host record "
            "table is full.",
            stsys->name, stsys->serial, (int)bus, port);
    else
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                     "Quorvanel Auto Host Registration to %s-%s failed on Bus %d Port %s", stsys->name,
                     stsys->serial, (int)bus, port);
    // The array knows of this host once it took the table-full indication.
    if (r->state == 1 && r->sentFlags[0])
        state = MPX_BUSPORT_REGISTERED;
    // Example of the rule above: with state 1 and sentFlags[0] set, the payload carried overflow
    // 0. A refusal then counts as REGISTERED, which keeps a full array from being tried at each
    // retry time.
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "Log select 0x3d to %s-%s on Bus %d Port %s failed: bHostRegDone=%d overflow_sent_now=%d "
                 "overflow_stored=%d overflow+1_sent=%d overflow-1_sent=%d",
                 stsys->name, stsys->serial, (int)bus, port, (int)state, (int)overflow, (int)r->state,
                 (int)r->sentFlags[0], (int)r->sentFlags[1]);
    return state;
}

// ---- QRT: AAQ and AAS ----------------------------------------------------------------------------------

static uint32_t Be24(const uint8_t *p)
{
    // High byte first: 00 01 2C is 300.
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

// The code of a failed AAQ or AAS from its sense data (fixed format with at
// least 14 bytes, descriptor format with at least 4).
static uint32_t FailureCode(const ZarvoSCSIStatus_t *status, const char *format)
{
    uint32_t code = MPX_HOSTREG_FAILED;
    uint8_t key = 0, asc = 0, ascq = 0;
    // The reported count is cut to the size of the sense buffer, so the length tests below also
    // hold against the array that is read.
    uint32_t n = status->nSenseBytesXfered < ZARVO_SCSI_SENSE_BYTES ? status->nSenseBytesXfered
                                                                    : ZARVO_SCSI_SENSE_BYTES;
    const uint8_t *s = status->arSenseData;
    bool decoded = false;
    if (status->cmdStatus == ZARVO_SCSI_CMD_DONE && n > 0) {
        // The top bit is not part of the response code. Fixed format needs 14 bytes because byte
        // 13 is read, and descriptor format needs 4 because byte 3 is read. Shorter data stays
        // undecoded and is logged as zeros.
        uint8_t response = s[0] & 0x7Fu;
        if ((response == 0x70 || response == 0x71) && n >= 14) {
            key = s[2] & 0x0Fu;
            asc = s[12];
            ascq = s[13];
            decoded = true;
        } else if ((response == 0x72 || response == 0x73) && n >= 4) {
            key = s[1] & 0x0Fu;
            asc = s[2];
            ascq = s[3];
            decoded = true;
        }
    }
    // Sense key 5 with 24/00 gives INVALID_FIELD and with 20/00 gives UNSUPPORTED; other
    // combinations, 24/01 among them, stay FAILED. UNSUPPORTED weighs most, as it makes
    // MpxHostRegisterAasAaq stop registering with the array.
    if (decoded && key == SENSE_KEY_ILLEGAL_REQUEST && asc == 0x24)
        code = ascq == 0 ? MPX_HOSTREG_INVALID_FIELD : MPX_HOSTREG_FAILED;
    else if (decoded && key == SENSE_KEY_ILLEGAL_REQUEST && asc == 0x20 && ascq == 0)
        code = MPX_HOSTREG_UNSUPPORTED;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, format, (unsigned)status->scsiStatus,
                 (unsigned)key, (unsigned)asc, (unsigned)ascq);
    return code;
}

// One 10-byte vendor command on the path's device: 1 when it succeeded.
static int32_t SendVendorCommand(MpxDevice *path, uint8_t opcode, uint8_t cdb2, uint8_t cdb3, void *buffer,
                                 uint32_t length, uint32_t direction, ZarvoSCSIStatus_t *status)
{
    ZarvoSCSICdb_t cdb;
    memset(&cdb, 0, sizeof cdb);
    cdb.arCommandBytes[0] = opcode;
    cdb.arCommandBytes[2] = cdb2;
    cdb.arCommandBytes[3] = cdb3;
    // The length is sent in three bytes, high byte first: 20000 (0x004E20) becomes 00 4E 20. It
    // must stay below 16 MiB, since higher bits have no place in the command.
    cdb.arCommandBytes[6] = (uint8_t)(length >> 16);
    cdb.arCommandBytes[7] = (uint8_t)(length >> 8);
    cdb.arCommandBytes[8] = (uint8_t)length;
    cdb.nCommandBytes = 10;
    cdb.pExtendedData = (uint64_t)(uintptr_t)buffer;
    cdb.nExtendedDataBytes = (int32_t)length;
    cdb.flags = direction;
    // Cleared first, so that a send that fails before filling it leaves no sense bytes and
    // FailureCode does not read stack contents.
    memset(status, 0, sizeof *status);
    return MpxSendScsiCmd(path->lower, &cdb, 0, status);
}

// One AAQ into a new buffer of `length` bytes: 0 with the buffer and the
// bytes received, or a code (no buffer).
static uint32_t QueryOnce(MpxDevice *path, uint32_t length, uint8_t cdb2, uint8_t cdb3, uint8_t **buffer,
                          uint32_t *received, ZarvoSCSIStatus_t *status)
{
    auto *reply = static_cast<uint8_t *>(
        ZarvoPlatformMalloc(length, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    if (!SendVendorCommand(path, AAQ_OPCODE, cdb2, cdb3, reply, length, ZARVO_CDB_DATA_IN, status)) {
        ZarvoPlatformFree(reply);
        return FailureCode(status, "AAQ Error Response ScsiStatus %x SKey %x ASC %x ASCQ %x ");
    }
    // The transferred count is capped at the buffer's length. Testing it first keeps the header
    // checks inside the buffer, and a request shorter than 9 bytes cannot pass at all. Bytes 3 and
    // 4 must repeat the two command bytes, which ties the reply to this query.
    uint32_t n = status->nBytesXfered < length ? status->nBytesXfered : length;
    if (n < REPLY_HEADER_BYTES || reply[0] != 0x00 || reply[1] != MPX_CTLD_REPLY_HEADER || reply[2] != 0x06 ||
        reply[3] != cdb2 || reply[4] != cdb3) {
        ZarvoPlatformFree(reply);
        return MPX_HOSTREG_BAD_REPLY;
    }
    *buffer = reply;
    *received = n;
    return 0;
}

// length goes in as the size to ask for and comes out as the usable reply length. On success the
// caller owns the buffer and releases it with ZarvoPlatformFree. On a failed query the buffer is
// null and length keeps its old value.
uint32_t MpxSendAaqCommand(MpxDevice *path, uint8_t **buffer, uint32_t *length, uint8_t cdb2, uint8_t cdb3)
{
    if (path == nullptr || path->lower == nullptr || buffer == nullptr || length == nullptr || *length == 0)
        return MPX_HOSTREG_NO_COMMAND;
    *buffer = nullptr;
    ZarvoSCSIStatus_t status;
    uint8_t *reply = nullptr;
    uint32_t received = 0;
    uint32_t code = QueryOnce(path, *length, cdb2, cdb3, &reply, &received, &status);
    if (code == 0 && (reply[5] & 0x01u)) {
        // More data: once more with the length the array asked for.
        uint32_t wanted = Be24(reply + 6);
        // The wanted length was read from the reply before this release. If the first reply asks
        // for 00 20 00, a new buffer of 8192 bytes is queried; a wanted length below the 9-byte
        // header is a bad reply. There is no third query, whatever the second reply says.
        ZarvoPlatformFree(reply);
        reply = nullptr;
        code = wanted >= REPLY_HEADER_BYTES ? QueryOnce(path, wanted, cdb2, cdb3, &reply, &received, &status)
                                            : MPX_HOSTREG_BAD_REPLY;
    }
    if (code != 0)
        return code;
    // The reply length counts from the first byte; never beyond the bytes
    // received.
    uint32_t replyLength = Be24(reply + 6);
    *buffer = reply;
    *length = replyLength < received ? replyLength : received;
    return 0;
}

// Returns 0 or a failure code. The cast only fits the buffer to the shared helper, which also
// serves reads; the direction given here is data out.
uint32_t MpxSendAasCommand(MpxDevice *path, const uint8_t *buffer, uint32_t length, uint8_t cdb2,
                           uint8_t cdb3)
{
    if (path == nullptr || path->lower == nullptr || buffer == nullptr || length == 0)
        return MPX_HOSTREG_NO_COMMAND;
    ZarvoSCSIStatus_t status;
    if (!SendVendorCommand(path, AAS_OPCODE, cdb2, cdb3, const_cast<uint8_t *>(buffer), length,
                           ZARVO_CDB_DATA_OUT, &status))
        return FailureCode(&status, "AAS Error Response ScsiStatus %x SKey %x ASC %x ASCQ %x ");
    return 0;
}

// Asks the array first and registers only on an answer that can be decoded. Any other failed query
// returns UNREGISTERED and leaves registrationPending alone, so the next due pass asks again.
uint32_t MpxHostRegisterAasAaq(MpxDevice *path, const uint8_t *data)
{
    MpxStsys *stsys = path->stsys;
    if (stsys == nullptr)
        return MPX_BUSPORT_UNREGISTERED;
    MpxStsysRegistration *r = &stsys->registration;
    int32_t queried = 0;
    if (r->registrationPending) {
        uint8_t *reply = nullptr;
        uint32_t length = MPX_HOSTREG_CMD_BYTES;
        uint32_t code = MpxSendAaqCommand(path, &reply, &length, 1, 1);
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                     "CheckHostRegistration: AAQ on pMpxDevice=%p returns %x", (void *)path, code);
        if (code == MPX_HOSTREG_UNSUPPORTED) {
            // Clearing this makes Registers refuse the storage system from now on, so neither the
            // periodic pass nor the update command asks it again.
            r->registrationPending = 0;
            r->registered = 1;
            OxavLogEvent(
                ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                "Quorvanel Auto Host Registration on %s-%s is unavailable: Feature not supported by array",
                stsys->name, stsys->serial);
        } else if (code == 0) {
            MpxLogDump(ZX_LOG_DEBUG, "CheckHostReg AAQ Buff: ", reply, length);
            // A reply that cannot be walked is no answer to register on.
            if (MpxDecodeInitInfo(path, data, reply, length) == 0) {
                r->registrationPending = 1;
                r->registered = 1;
                // Set only when the reply could be walked to its end. Without it no AAS goes out,
                // even though the query itself succeeded.
                queried = 1;
            }
        }
        if (reply != nullptr)
            ZarvoPlatformFree(reply);
    }
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "CheckHostRegistration: pMpxDevice=%p, supported=%d", (void *)path,
                 (int)r->registrationPending);
    if (!queried)
        return MPX_BUSPORT_UNREGISTERED;
    auto *command = static_cast<uint8_t *>(
        ZarvoPlatformMalloc(MPX_HOSTREG_CMD_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    uint32_t length = MpxBuildRegisterCmd(path, data, command, MPX_HOSTREG_CMD_BYTES);
    // A length of 0 means that no command was built. It borrows the bad-reply code so that it
    // takes the same failure path as a rejected AAS.
    uint32_t status = length != 0 ? MpxSendAasCommand(path, command, length, 1, 0) : MPX_HOSTREG_BAD_REPLY;
    ZarvoPlatformFree(command);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "DoHostRegistration: returns status %d",
                 (int)status);
    char port[sizeof path->bus->port->key.portName + 1];
    PortText(path, port, sizeof port);
    if (status == 0) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                     "Quorvanel Auto Host Registration to %s-%s is successfully done on Bus %d Port %s",
                     stsys->name, stsys->serial, (int)BusNumber(path), port);
        return MPX_BUSPORT_REGISTERED;
    }
    OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                 "Quorvanel Auto Host Registration to %s-%s failed on Bus %d Port %s", stsys->name,
                 stsys->serial, (int)BusNumber(path), port);
    return MPX_BUSPORT_UNREGISTERED;
}

// ---- the rewrite of a caller's AAS command ---------------------------------------------------------------

struct AasWalk {
    // Starting at -1 keeps an element that is absent apart from one whose value is 0.
    int32_t howRegistered; // the last value seen, -1 none
};

// The text elements of an AAS payload and the name each is logged by.
struct AasTextTag {
    uint32_t tag;
    const char *label;
};

// VisitAas searches this table for tags its switch does not handle; a tag missing from both is
// logged as unknown and otherwise ignored.
static const AasTextTag kAasTextTags[] = {
    {MPX_CTLD_DEVICE_STRING, "Device string"}, {MPX_CTLD_HOSTNAME, "Hostname"},
    {MPX_CTLD_HOST_IP, "Host IP Address"},     {MPX_CTLD_DRIVER_VERSION, "Driver version"},
    {MPX_CTLD_VENDOR_STRING, "Vendor string"}, {MPX_CTLD_HOST_ID, "Host ID"},
};

// Logs one element and remembers how the host was registered. It changes nothing in the payload,
// and returns 0 for unknown or short elements too, so they do not make the command fail.
static uint32_t VisitAas(void *context, const MpxCtldElement *e, const uint8_t *header, const uint8_t *value,
                         uint64_t remaining, uint32_t)
{
    auto *walk = static_cast<AasWalk *>(context);
    OxavLogEvent(
        ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
        "MpxDecodeAASPayload: pLocBuff=%p nCTLDLen=%d Ctrl: tag_bytes=%d nested=%d len_bytes=%d tag=0x%x "
        "data len=%ld",
        (const void *)header, (int)remaining, (int)e->tagBytes, (int)e->nested, (int)e->lengthBytes, e->tag,
        (long)e->length);
    // The data of a container is a run of further elements, not a value, so it must not be printed
    // as text or read as a number.
    if (e->nested || e->tag == MPX_CTLD_INITIATOR_INFO)
        return 0;
    // Texts are printed within their element.
    int n = e->length < 256 ? (int)strnlen(reinterpret_cast<const char *>(value), (size_t)e->length) : 255;
    const char *text = reinterpret_cast<const char *>(value);
    switch (e->tag) {
    case MPX_CTLD_INTERFACE_TYPE:
        // The length is tested before the value is read, because an element may carry no data. One
        // that is too short is passed over silently.
        if (e->length >= 1)
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "AAS Payload: INTERFACE_TYPE initiator type 0x%02x", value[0]);
        break;
    case MPX_CTLD_INTERFACE_OPTIONS:
        if (e->length >= 4)
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "AAS Payload: INTERFACE_OPTIONS: bytes 0x%02x 0x%02x 0x%02x 0x%02x", value[0],
                         value[1], value[2], value[3]);
        break;
    case MPX_CTLD_HOW_REGISTERED:
        if (e->length >= 1) {
            // A later element overrides an earlier one, so the last value in the payload decides
            // about the rewrite.
            walk->howRegistered = value[0];
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "AAS Payload: HOW_REGISTERED 0x%02x",
                         value[0]);
        }
        break;
    default:
        for (const AasTextTag &t : kAasTextTags)
            if (t.tag == e->tag) {
                OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "AAS Payload %s=%.*s", t.label, n,
                             text);
                return 0;
            }
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "AAS payload: unknown tag=0x%x len=%ld",
                     e->tag, (long)e->length);
        break;
    }
    return 0;
}

// Checks the whole payload with one walk before anything is written. newBuffer must hold
// MPX_HOSTREG_CMD_BYTES. A newLength of 0 tells the caller to send the original, whether the walk
// failed, the values did not call for a rewrite, or the result did not fit.
uint32_t MpxDecodeAASPayload(MpxDevice *path, const uint8_t *buffer, uint32_t length, uint8_t *newBuffer,
                             uint32_t *newLength)
{
    *newLength = 0;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "MpxDecodeAASPayload: pBuff=%p nBuffLen=%ld",
                 (const void *)buffer, (long)length);
    AasWalk walk = {-1};
    uint32_t code = MpxCtldWalk(buffer, length, VisitAas, &walk);
    if (code != 0)
        return code;
    // Only values 1 and 3 lead to a rewrite; a payload without the element still has -1 and is
    // left alone.
    if (walk.howRegistered != 1 && walk.howRegistered != 3)
        return 0;
    MpxStsys *stsys = path->stsys;
    char port[sizeof path->bus->port->key.portName + 1];
    PortText(path, port, sizeof port);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "AAS command detected to array %s-%s on Bus %d Port %s", stsys != nullptr ? stsys->name : "",
                 stsys != nullptr ? stsys->serial : "", (int)BusNumber(path), port);
    int32_t n = MpxCreateNewCmdBuffFromAASOrAAQBuff(path, buffer, length, newBuffer, MPX_HOSTREG_CMD_BYTES);
    // A command that does not fit goes out as the caller sent it.
    if (n > 0)
        *newLength = (uint32_t)n;
    return 0;
}

int32_t MpxCreateNewCmdBuffFromAASOrAAQBuff(MpxDevice *path, const uint8_t *in, uint32_t inLength,
                                            uint8_t *out, uint32_t size)
{
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "MpxCreateNewCmdBuffFromAASOrAAQBuff: pInBuff=%p nInBuffLen=%ld", (const void *)in,
                 (long)inLength);
    MpxLogDump(ZX_LOG_DEBUG, "pInBuff", in, inLength);
    MpxCtldElement first;
    // Without room for the largest header the subtraction below would wrap to a huge size.
    if (MpxCtldDecode(in, &first, inLength) == 0 || size < MPX_CTLD_MAX_HEADER)
        return -1;
    // The caller's first element's data, to the end of the caller's buffer.
    int32_t n =
        MpxAddNestedRegisterCmdToNewCmdBuff(path, in + first.headerBytes, inLength - first.headerBytes,
                                            out + MPX_CTLD_MAX_HEADER, size - MPX_CTLD_MAX_HEADER);
    if (n < 0)
        return -1;
    // The content was written behind a gap of MPX_CTLD_MAX_HEADER bytes, because its length, and
    // with it the header, is known only now. The wrap returns the length of the finished element,
    // which starts at out.
    n = MpxCtldWrap(out, MPX_CTLD_REGISTER_CMD, 1, (uint32_t)n);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "MpxCreateNewCmdBuffFromAASOrAAQBuff: pNewCmdBuff=%p pNewCmdBuffLen=%ld", (void *)out,
                 (long)n);
    MpxLogDump(ZX_LOG_DEBUG, "pNewCmdBuff", out, (uint32_t)n);
    return n;
}

// Copies one whole element (header and data) of the caller's: its bytes,
// or -1 when it does not fit.
static int32_t CopyElement(const uint8_t *element, const MpxCtldElement *e, uint8_t *out, uint32_t size)
{
    // CopyElements has already checked that the element lies within the input; this test is about
    // the room left in the output.
    uint64_t bytes = e->headerBytes + e->length;
    if (bytes > size)
        return -1;
    memcpy(out, element, (size_t)bytes);
    return (int32_t)bytes;
}

// The elements of `in` one after the other into `out`; `rebuild` (may be
// null) writes an initiator-info container in place of the caller's, and
// `skip` (may be null) drops elements. Elements are not entered: each is
// taken whole, inside the bytes given.
static int32_t CopyElements(MpxDevice *path, const uint8_t *in, uint32_t inLength, uint8_t *out,
                            uint32_t size, int32_t rebuild, int32_t (*skip)(uint32_t tag))
{
    uint32_t at = 0, written = 0;
    while (at < inLength) {
        MpxCtldElement e;
        // Compares the data length with what remains behind the header. With 20 input bytes, an
        // element at 12 with a 3-byte header may carry up to 5. This also makes the 32-bit casts
        // below lossless and keeps the position from passing the end.
        if (MpxCtldDecode(in + at, &e, inLength - at) == 0 || e.length > inLength - at - e.headerBytes)
            return -1;
        // Stays 0 for a skipped element: nothing is written, but the input position still moves
        // past it.
        int32_t n = 0;
        if (rebuild && e.tag == MPX_CTLD_INITIATOR_INFO)
            n = MpxAddNestedInitiatorInfoToNewCmdBuff(path, in + at + e.headerBytes, (uint32_t)e.length,
                                                      out + written, size - written);
        else if (skip == nullptr || !skip(e.tag))
            n = CopyElement(in + at, &e, out + written, size - written);
        if (n < 0)
            return -1;
        written += (uint32_t)n;
        at += e.headerBytes + (uint32_t)e.length;
    }
    return (int32_t)written;
}

int32_t MpxAddNestedRegisterCmdToNewCmdBuff(MpxDevice *path, const uint8_t *in, uint32_t inLength,
                                            uint8_t *out, uint32_t size)
{
    // Rebuilding is on at this level only. The initiator-info container is copied with rebuilding
    // off, so the nesting goes one level deep.
    return CopyElements(path, in, inLength, out, size, 1, nullptr);
}

// These three tags are the ones MpxAddQVTagsToNewCmdBuff writes. The two lists must agree: a tag
// only there would appear twice, and a tag only here would be lost.
static int32_t ReplacedByDriver(uint32_t tag)
{
    return tag == MPX_CTLD_DEVICE_STRING || tag == MPX_CTLD_DRIVER_VERSION || tag == MPX_CTLD_VENDOR_STRING;
}

// Builds a new container from the caller's elements, less the three replaced ones, followed by the
// driver's own. Returns its length with the header, or -1 when something does not fit or the input
// is malformed.
int32_t MpxAddNestedInitiatorInfoToNewCmdBuff(MpxDevice *path, const uint8_t *in, uint32_t inLength,
                                              uint8_t *out, uint32_t size)
{
    if (size < MPX_CTLD_MAX_HEADER)
        return -1;
    uint32_t room = size - MPX_CTLD_MAX_HEADER;
    int32_t kept = CopyElements(path, in, inLength, out + MPX_CTLD_MAX_HEADER, room, 0, ReplacedByDriver);
    if (kept < 0)
        return -1;
    // Continues right behind the kept elements with the room they left; kept cannot exceed room,
    // so the subtraction does not wrap.
    int32_t added = MpxAddQVTagsToNewCmdBuff(path, out + MPX_CTLD_MAX_HEADER + kept, room - (uint32_t)kept);
    if (added < 0)
        return -1;
    return MpxCtldWrap(out, MPX_CTLD_INITIATOR_INFO, 0, (uint32_t)(kept + added));
}

// Writes the driver's three text elements and returns their bytes, 0 when no host information is
// stored, or -1 when one does not fit. MpxHostRegRewriteAas checks for stored information
// beforehand. Takes "mpxHostRegInfoSema" through MpxGetHostRegData.
int32_t MpxAddQVTagsToNewCmdBuff(MpxDevice *path, uint8_t *out, uint32_t size)
{
    auto *data = static_cast<uint8_t *>(
        ZarvoPlatformMalloc(MPX_HOSTREG_DATA_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    int32_t written = 0;
    if (MpxGetHostRegData(path, data)) {
        struct {
            uint32_t tag;
            const uint8_t *text;
            uint32_t width;
        } items[] = {
            {MPX_CTLD_DEVICE_STRING, data + MPX_HOSTREG_DEVICE, MPX_HOSTREG_DEVICE_BYTES},
            {MPX_CTLD_DRIVER_VERSION, MpxHostRegSlot(data, MPX_HOSTREG_SLOT_DRIVER_VERSION),
             MPX_HOSTREG_SLOT_BYTES},
            {MPX_CTLD_VENDOR_STRING, MpxHostRegSlot(data, MPX_HOSTREG_SLOT_VENDOR), MPX_HOSTREG_SLOT_BYTES},
        };
        for (const auto &item : items) {
            // The text ends at its first NUL or at its field width, so the element carries neither
            // padding nor a terminator.
            int length = TextLength(item.text, item.width);
            OxavLogEvent(
                ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                "MpxAddQVTagsToNewCmdBuff: pBuff=%p pBuffLen=%ld : Adding tag=0x%x data=%.*s length=%ld",
                (void *)(out + written), (long)(size - (uint32_t)written), item.tag, length,
                reinterpret_cast<const char *>(item.text), (long)length);
            int32_t n =
                MpxCtldPut(out + written, size - (uint32_t)written, item.tag, 0, item.text, (uint32_t)length);
            if (n < 0) {
                // Leaves the loop instead of returning, so that the data buffer is still released
                // below.
                written = -1;
                break;
            }
            written += n;
        }
    }
    ZarvoPlatformFree(data);
    return written;
}

// Returns the length of a replacement for the caller's AAS data, or 0 when the command should go
// out unchanged. With a nonzero length the caller owns newBuffer and must free it; with 0 it is
// null. The caller's own data is not modified.
uint32_t MpxHostRegRewriteAas(MpxDevice *path, const uint8_t *cdb, const uint8_t *data, uint32_t length,
                              uint8_t **newBuffer)
{
    *newBuffer = nullptr;
    if (path == nullptr || cdb == nullptr || data == nullptr || length == 0 || cdb[0] != AAS_OPCODE)
        return 0;
    ZarvoGetSema(&mpxEngine.hostRegInfoSema);
    // The null test comes first, because StoredTime reads through the block.
    int32_t rewrite = mpxEngine.hostRegInfo != nullptr && Registers(path) && StoredTime() != 0;
    // Must be released before the rewrite, which takes this semaphore again when it fetches the
    // registration data.
    ZarvoPutSema(&mpxEngine.hostRegInfoSema);
    if (!rewrite)
        return 0;
    auto *buffer = static_cast<uint8_t *>(
        ZarvoPlatformMalloc(MPX_HOSTREG_CMD_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    uint32_t newLength = 0;
    MpxDecodeAASPayload(path, data, length, buffer, &newLength);
    // The returned code is not needed: newLength is above 0 only when a complete new command was
    // built.
    if (newLength == 0) {
        ZarvoPlatformFree(buffer);
        return 0;
    }
    *newBuffer = buffer;
    return newLength;
}

// Connects the timing check to the periodic pass. It replaces whatever was in the slot and sends
// nothing itself.
void MpxHostRegInstall(void)
{
    mpxPeriodicHooks.registerBus = MpxPeriodicHostRegistration;
}
