// The array-module registry: lookup, the start-up walk over the registration
// table, the claim walk and the supported-device lists.
#include "mpx_lam.h"

#include <cstring>

#include "mpx_hooks.h"
#include "scsi_status.h"
#include "zarvo_log.h"

// The table itself lives with the array modules.
const MpxLamRegistrationFn *mpxLamRegistrations = mpxLamRegistrationTable;

uint32_t mpxPathTestInterval;
uint32_t mpxNoAutoPathTests;
uint32_t mpxLamSetting408;

ZarvoSema mpxLamSema;
LamDescriptor *mpxLamDescriptors;
int32_t mpxLamsInitialised;

MpxPlatformHooks mpxPlatformHooks;
LogSettings mpxLogSettings = {ZX_LOG_INFO, 0, 0, 0, 0, 0};

// Every module name gets the same settings, so a change to mpxLogSettings applies to all callers
// of this function.
LogSettings *MpxLogMask(const char *module)
{
    (void)module;
    return &mpxLogSettings;
}

LamDescriptor *MpxLamDescriptorFind(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next)
        if (strncmp(d->lamName, name, MPX_LAM_NAME_LEN) == 0)
            return d;
    return nullptr;
}

// A lookup is more than a search: it creates a missing descriptor, takes a reference, and puts
// several fields back to their defaults even on an existing one. A registration entry must
// therefore set its own values for those fields after this call.
LamDescriptor *MpxLamDescriptorLookup(const char *name)
{
    if (name == nullptr)
        return nullptr;
    LamDescriptor *d = MpxLamDescriptorFind(name);
    if (d == nullptr) {
        d = static_cast<LamDescriptor *>(
            ZarvoPlatformMalloc(sizeof(LamDescriptor), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        // Copies at most 63 characters; the block was allocated zeroed, so the last byte remains
        // the terminator.
        strncpy(d->lamName, name, MPX_LAM_NAME_LEN - 1);
        ZarvoInitializeSema(&d->lamSema, "MpxLamDescriptorSema", 1);
        // Inserting at the head makes the newest module the first one MpxLamClaim asks.
        d->next = mpxLamDescriptors;
        mpxLamDescriptors = d;
    }
    d->lamRefCount++;
    d->noAutoPathTests = mpxNoAutoPathTests;
    d->lamSetting408 = mpxLamSetting408;
    d->pathTestInterval = mpxPathTestInterval;
    d->relaxedPortKey = 0;
    d->rewritePathIdent = nullptr;
    d->keepAltPosition = 1;
    return d;
}

void MpxInitLams(void)
{
    ZxRegisterModuleForLog(MPX_LOG_MODULE, MpxLogMask, mpxPlatformHooks.eventTable);
    ZarvoInitializeSema(&mpxLamSema, "MpxLamSema", 1);
    // Held across the whole walk because the entries add descriptors to the registry; the
    // afterRegistration hook runs under it too, while afterRelease runs once it is free.
    ZarvoGetSema(&mpxLamSema);
    for (const MpxLamRegistrationFn *entry = mpxLamRegistrations; entry != nullptr && *entry != nullptr;
         entry++)
        (*entry)();
    if (mpxPlatformHooks.afterRegistration != nullptr)
        mpxPlatformHooks.afterRegistration();
    ZarvoPutSema(&mpxLamSema);
    if (mpxPlatformHooks.afterRelease != nullptr)
        mpxPlatformHooks.afterRelease();
    mpxLamsInitialised = 1;
}

void MpxFreeLamDescriptors(void)
{
    // Before MpxInitLams has finished, the semaphore below may not be initialised, so there is
    // nothing to take or free. Clearing the flag at the end makes a second call harmless.
    if (!mpxLamsInitialised)
        return;
    ZarvoGetSema(&mpxLamSema);
    while (LamDescriptor *d = mpxLamDescriptors) {
        d->lamRefCount--;
        mpxLamDescriptors = d->next;
        // Each entry is unlinked before it is freed, so `next` is read while the entry still
        // exists.
        while (MpxSupportedDevice *e = d->supportedDevices) {
            d->supportedDevices = e->next;
            ZarvoPlatformFree(e);
        }
        ZarvoFreeSema(&d->lamSema);
        ZarvoPlatformFree(d);
    }
    ZarvoPutSema(&mpxLamSema);
    ZarvoFreeSema(&mpxLamSema);
    mpxLamsInitialised = 0;
}

int32_t MpxLamClaim(DsmZarvoDev *device, uint8_t *inquiry, LamDescriptor **out, ZarvoSCSIStatus_t *status)
{
    if (mpxPlatformHooks.inquiry == nullptr || mpxPlatformHooks.inquiry(device, inquiry, status) != 0)
        return 1;
    // The first module to claim the device wins, so list order matters when two would take it. The
    // descriptor's semaphore is held around each claim and released before the result is used.
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next) {
        ZarvoGetSema(&d->lamSema);
        bool claimed =
            d->lamState != MPX_LAM_STATE_REGISTERED && d->claim != nullptr && d->claim(device, inquiry, 0);
        ZarvoPutSema(&d->lamSema);
        if (claimed) {
            if (out != nullptr)
                *out = d;
            return 0;
        }
    }
    return 1;
}

MpxSupportedDevice *MpxFindSupportedDevice(MpxSupportedDevice *list, const char *vendor, const char *product)
{
    if (vendor == nullptr || product == nullptr)
        return nullptr;
    // strncmp stops at a NUL, so padding counts: "AB" and "AB" followed by spaces are different
    // vendors.
    for (MpxSupportedDevice *e = list; e != nullptr; e = e->next)
        if (strncmp(e->vendor, vendor, 8) == 0 && strncmp(e->product, product, 16) == 0)
            return e;
    return nullptr;
}

int32_t MpxAddSupportedDevice(MpxSupportedDevice **list, const char *vendor, const char *product)
{
    // An already listed pair is refused before anything is allocated, so a list built through this
    // function holds no duplicates.
    if (list == nullptr || vendor == nullptr || product == nullptr ||
        MpxFindSupportedDevice(*list, vendor, product) != nullptr)
        return 1;
    auto *e = static_cast<MpxSupportedDevice *>(
        ZarvoPlatformMalloc(sizeof(MpxSupportedDevice), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    // The fields are longer than the 8 and 16 characters copied and the block is zeroed, so both
    // texts end in a NUL even at full length.
    strncpy(e->vendor, vendor, 8);
    strncpy(e->product, product, 16);
    e->inUse = 1;
    e->next = *list;
    *list = e;
    return 0;
}
