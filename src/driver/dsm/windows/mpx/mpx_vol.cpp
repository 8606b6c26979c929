// Volumes of the multipath engine: naming, open, lookup, release and free.
#include <cstring>

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "mpx_pmi.h"
#include "mpx_services.h"
#include "oxav_mpapi/mpx_events.h"
#include "platform_services.h"

// Keeps the global list of volumes, found by the bytes of their disk id, and runs each one from
// first open to free. MpxVolOpen finds or creates the record and counts the open; the first open
// also sets up the pseudo device, policy and thresholds. MpxVolRelease undoes that at the last
// close and either frees the record or leaves it listed for a later open, depending on
// mpxGlobals.volumeFree. MpxObjectsInit must run before any of this, and MpxObjectsFini frees
// whatever is still listed.
MpxGlobals mpxGlobals;

static const char *const extensionNames[4] = {"Mp", "Mpc", "Mpaa", "Mpap"};

// Memory comes back zeroed, and the code below counts on it: a new volume starts with refCount 0
// and with no module, pseudo record or federation.
void *MpxAllocate(size_t bytes, uint32_t tagIndex)
{
    return ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, tagIndex);
}

void MpxObjectsInit(void)
{
    // Must come first, as it would wipe the lock and semaphore set up after it. The three switches
    // start at 1 and everything else at 0.
    memset(&mpxGlobals, 0, sizeof mpxGlobals);
    ZarvoInitializeLock(&mpxGlobals.mpxLock, "mpxLock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoRWSemaInit(&mpxGlobals.rwSema, "pMpxRWSema");
    mpxGlobals.pseudoRecords = 1;
    mpxGlobals.newPathsNotDeferred = 1;
    mpxGlobals.volumeFree = 1;
}

void MpxObjectsFini(void)
{
    // Each pass takes the current head, and the loop ends because MpxVolFree unlinks the volume.
    // Open counts are not looked at, so no user of a volume may remain.
    while (MpxVol *volume = mpxGlobals.volumes)
        MpxVolFree(volume);
    while (MpxExcludedDevice *e = mpxGlobals.excluded) {
        mpxGlobals.excluded = e->next;
        ZarvoPlatformFree(e);
    }
    ZarvoFreeRWSema(&mpxGlobals.rwSema);
    ZarvoFreeLock(&mpxGlobals.mpxLock);
}

void MpxMakeVolName(LamDescriptor *lam, const uint8_t *inquiry, const OxsDiskIdUnion *volId, char *name)
{
    // The whole buffer is cleared, so it must hold MPX_NAME_TEXT bytes. MpxVolOpen later copies a
    // fixed size out of it, not just the text.
    memset(name, 0, MPX_NAME_TEXT);
    if (lam != nullptr && lam->getVolName != nullptr)
        lam->getVolName(inquiry, volId, name);
    else
        ZarvoDiskIdToAscii(volId, name);
}

static void FormatNumber(void (*hook)(uint64_t, char *, size_t), uint64_t value, char *text, size_t size)
{
    if (hook != nullptr)
        hook(value, text, size);
    else
        RtlStringCbPrintfA(text, size, "%lld", (long long)value);
}

void MpxFormatTarget(uint64_t target, char *text, size_t size)
{
    FormatNumber(mpxPlatformHooks.formatTarget, target, text, size);
}

void MpxFormatLun(uint64_t lun, char *text, size_t size)
{
    FormatNumber(mpxPlatformHooks.formatLun, lun, text, size);
}

// Walks the list without taking a lock or adding a reference, so the caller must keep the list
// stable and the volume alive while using the result.
MpxVol *MpxVolLookup(const OxsDiskIdUnion *volId)
{
    for (MpxVol *v = mpxGlobals.volumes; v != nullptr; v = v->next)
        if (memcmp(&v->volId, volId, sizeof *volId) == 0)
            return v;
    return nullptr;
}

static MpxDevice *NewPseudoRecord(void)
{
    auto *pseudo = static_cast<MpxDevice *>(MpxAllocate(sizeof(MpxDevice), MPX_OBJECT_TAG));
    ZarvoInitializeLock(&pseudo->deviceLock, "pseudo->lock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeLock(&pseudo->ioChainLock, "pseudo->ioChainLock", ZARVO_LOCK_CLASS_OBJECT);
    // Zero-filled memory would leave both fields at 0, so the values for no slot and no group are
    // written explicitly.
    pseudo->slot = MPX_NO_SLOT;
    pseudo->tpg = -1;
    return pseudo;
}

static void FreePseudoRecord(MpxDevice *pseudo)
{
    ZarvoFreeLock(&pseudo->ioChainLock);
    ZarvoFreeLock(&pseudo->deviceLock);
    ZarvoPlatformFree(pseudo);
}

MpxVol *MpxVolOpen(const OxsDiskIdUnion *volId, LamDescriptor *lam, MpxStsysInfo *info,
                   const uint8_t *inquiry)
{
    (void)info;
    char name[MPX_NAME_TEXT];
    MpxMakeVolName(lam, inquiry, volId, name);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_STATE_CHANGE, nullptr, "MpxVolOpen %s.",
                 name);

    MpxVol *volume = MpxVolLookup(volId);
    if (volume == nullptr) {
        // Instance numbers only go up: MpxVolFree does not give one back, so the limit counts
        // volumes ever created and not those present. At the limit the open returns null before
        // anything is allocated.
        if (mpxGlobals.nextInstance == MPX_MAX_VOL_INSTANCE)
            return nullptr;
        volume = static_cast<MpxVol *>(MpxAllocate(sizeof(MpxVol), MPX_OBJECT_TAG));
        memcpy(&volume->volId, volId, sizeof *volId);
        memcpy(&volume->volIdCopy, volId, sizeof *volId);
        memcpy(volume->idName, name, sizeof volume->idName);
        volume->instance = mpxGlobals.nextInstance++;
        strcpy(volume->extensionName, "Mpx");
        volume->logMask = 7;
        // This call and the hook after it run before the volume's locks and semaphores are
        // initialised, so they must not use them.
        MpxPmiVolumeCreated(volume);
        if (mpxPlatformHooks.volumeCreated != nullptr)
            mpxPlatformHooks.volumeCreated(volume, volume->deviceName);
        volume->next = mpxGlobals.volumes;
        mpxGlobals.volumes = volume;
        mpxGlobals.volumeCount++;
        ZarvoInitializeLock(&volume->volLock, "MpxVolLock", ZARVO_LOCK_CLASS_OBJECT);
        ZarvoInitializeCondVar(&volume->waitChannel);
        ZarvoInitializeSema(&volume->reservationSema, "MpxVolReservationSema", 1);
        ZarvoInitializeSema(&volume->swapSema, "MpxVolSwapSema", 1);
        volume->rwSema = static_cast<ZarvoRWSema *>(MpxAllocate(sizeof(ZarvoRWSema), MPX_OBJECT_TAG));
        ZarvoRWSemaInit(volume->rwSema, "MpxVolRWSema");
        ZarvoInitializeLock(&volume->tagChainLock, "MpxVolTagChainLock", ZARVO_LOCK_CLASS_OBJECT);
    }
    // The first module given stays. A volume opened without one takes it from a later open.
    if (volume->lam == nullptr && lam != nullptr)
        volume->lam = lam;
    // Later opens stop here, so they cannot reset a policy changed since the first. A volume kept
    // after its last release comes back with a count of 0, so it passes through and gets its
    // pseudo record and defaults again.
    if (++volume->refCount > 1)
        return volume;

    if (mpxGlobals.pseudoRecords && volume->pseudo == nullptr) {
        volume->pseudo = NewPseudoRecord();
        volume->pseudo->vol = volume; // requests to the volume's device find their volume
    }
    volume->position = 0;
    LamDescriptor *module = volume->lam;
    // A module default of -1 means it has no preference, and the global policy is used, as it is
    // without a module.
    volume->policy = module != nullptr && module->defaultPolicy != -1 ? (uint32_t)module->defaultPolicy
                                                                      : mpxGlobals.defaultPolicy;
    volume->policyMode[0] = 0;
    volume->policyMode[1] = -1;
    // Extension classes 0 and 1 get 1024; higher classes and volumes without a module get 128.
    volume->streamThreshold = module != nullptr && module->extensionClass <= 1 ? 1024 : 128;
    if (mpxPlatformHooks.volumeOpened != nullptr)
        mpxPlatformHooks.volumeOpened(volume);
    return volume;
}

const char *MpxExtensionName(uint32_t extensionClass)
{
    // The bound protects the four-entry table: class 3 gives "Mpap", and 4 or more falls back to
    // "Mpx".
    return extensionClass < 4 ? extensionNames[extensionClass] : "Mpx";
}

// Takes the volume out of its federation; a federation left without a frame
// goes with it.
static void LeaveFederation(MpxVol *volume)
{
    MpxFederation *federation = volume->federation;
    if (federation == nullptr)
        return;
    ZarvoDequeueLe(&federation->volumes, &volume->federationLink);
    // Clearing the pointer makes a second call harmless, which matters because MpxVolRelease calls
    // this and then MpxVolFree calls it again.
    volume->federation = nullptr;
    if (federation->frameCount == 0)
        MpxFederationFree(federation);
}

// Every pointer is set to null once freed, for two reasons: MpxVolFree repeats this call after
// MpxVolRelease, and a volume that stays listed must be ready for its next open.
static void FreeParts(MpxVol *volume)
{
    if (volume->pseudo != nullptr) {
        FreePseudoRecord(volume->pseudo);
        volume->pseudo = nullptr;
    }
    for (void *&buffer : volume->buffers) {
        if (buffer != nullptr)
            ZarvoPlatformFree(buffer);
        buffer = nullptr;
    }
    // No request is in flight once the last open is gone, so no chain owns one.
    MpxTagChain **lists[2] = {&volume->tagChains, &volume->spareTagChains};
    for (MpxTagChain **list : lists)
        while (MpxTagChain *chain = *list) {
            *list = chain->next;
            ZarvoPlatformFree(chain);
        }
    volume->spareTagChainCount = 0;
    for (MpxVolArrayPerf *&record : volume->arrayPerf) {
        if (record != nullptr)
            ZarvoPlatformFree(record);
        record = nullptr;
    }
}

void MpxVolFree(MpxVol *volume)
{
    LeaveFederation(volume);
    FreeParts(volume);
    // The walk holds the address of the link, so removing the head needs no special case. The
    // count drops only if the volume was really in the list.
    MpxVol **at = &mpxGlobals.volumes;
    while (*at != nullptr && *at != volume)
        at = &(*at)->next;
    if (*at == volume) {
        *at = volume->next;
        mpxGlobals.volumeCount--;
    }
    ZarvoFreeSema(&volume->reservationSema);
    ZarvoFreeSema(&volume->swapSema);
    // The semaphore is a separate allocation, so it is torn down first and its memory freed next,
    // both before the volume that points to it.
    ZarvoFreeRWSema(volume->rwSema);
    ZarvoPlatformFree(volume->rwSema);
    ZarvoFreeCondVar(&volume->waitChannel);
    ZarvoFreeLock(&volume->volLock);
    ZarvoFreeLock(&volume->tagChainLock);
    ZarvoPlatformFree(volume);
}

void MpxVolRelease(MpxVol *volume)
{
    if (volume == nullptr || --volume->refCount > 0)
        return;
    // The hook runs before anything is taken apart, so it still sees the federation, the pseudo
    // record and the buffers.
    if (mpxPlatformHooks.volumeDestroying != nullptr)
        mpxPlatformHooks.volumeDestroying(volume);
    LeaveFederation(volume);
    FreeParts(volume);
    if (!mpxGlobals.volumeFree)
        return; // found again by the next open of its id
    // The event is built, logged and freed while the volume still exists, as both the data and the
    // message are made from it.
    MpxEventData *data = MpxNewVolEventData(volume);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_DELETED, data, "Volume destroyed %s.",
                 volume->idName);
    MpxFreeEventData(data);
    MpxVolFree(volume);
}

MpxExcludedDevice *MpxExcludedVolLookup(const OxsDiskIdUnion *volId)
{
    for (MpxExcludedDevice *e = mpxGlobals.excluded; e != nullptr; e = e->next)
        if (memcmp(&e->volId, volId, sizeof *volId) == 0)
            return e;
    return nullptr;
}

// One matching path is enough, and a volume without paths gives 0.
int32_t MpxVolHasUsablePath(MpxVol *volume)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (!p->dead && p->accessState != 1)
            return 1;
    return 0;
}

// Tests everAlive and not dead, so a dead path with everAlive set still counts, provided it is not
// gone and has a lower device.
int32_t MpxVolHasOptimizedPath(MpxVol *volume)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (p->everAlive && p->accessState == 0 && !p->gone && p->lower != nullptr)
            return 1;
    return 0;
}
