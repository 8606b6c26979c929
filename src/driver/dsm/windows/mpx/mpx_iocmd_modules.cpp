// Array-module state, module lists, supported devices, the periodic-test
// switch and the excluded-device list.
#include "mpx_iocmd_modules.h"

#include <cstring>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_records.h"

#include "mpx_hooks.h"
#include "mpx_iocmd.h"
#include "mpx_lam.h"
#include "mpx_objects.h"

// The module of a caller's name, which need not end inside the record; no
// reference. The caller holds "MpxLamSema".
static LamDescriptor *FindModule(const char *name, size_t bytes)
{
    // A copy with room for one more byte, so the text ends even when the caller filled the whole
    // field. Longer input is cut at MP_EXCLUDED_NAME_BYTES.
    char text[MP_EXCLUDED_NAME_BYTES + 1];
    size_t n = bytes < sizeof text - 1 ? bytes : sizeof text - 1;
    memcpy(text, name, n);
    text[n] = 0;
    // An empty name finds no module and never reaches the registry lookup.
    return text[0] != 0 ? MpxLamDescriptorFind(text) : nullptr;
}

// ---- 60: module state --------------------------------------------------------------------------------

static void RemoveExcludedOf(const char *lamName)
{
    // The walk keeps the address of the link that leads to the entry, so the head needs no case of
    // its own. After an unlink "at" stays put, because the link already leads to the next entry to
    // look at. The caller holds "MpxLamSema", which guards this list.
    MpxExcludedDevice **at = &mpxGlobals.excluded;
    while (MpxExcludedDevice *e = *at) {
        if (strncmp(e->lamName, lamName, MPX_LAM_NAME_LEN) != 0) {
            at = &e->next;
            continue;
        }
        ZarvoLogDump(ZX_LOG_DEBUG, "Remove Excluded", reinterpret_cast<const unsigned char *>(&e->identity),
                     sizeof e->identity);
        *at = e->next;
        ZarvoPlatformFree(e);
    }
}

uint32_t MpxIocmdSetLamState(void *record, uint32_t length)
{
    if (length != sizeof(MpxLamStateBlock))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxLamStateBlock *>(record);
    ZarvoGetSema(&mpxLamSema);
    LamDescriptor *lam = FindModule(request->lamName, sizeof request->lamName);
    if (lam != nullptr) {
        // The module's own semaphore nests inside "MpxLamSema", in the same order as in
        // MpxIocmdGetLamInfo; taking them the other way round could deadlock with these two
        // handlers.
        ZarvoGetSema(&lam->lamSema);
        lam->lamState = request->lamState;
        ZarvoPutSema(&lam->lamSema);
        // A module set to the registered state loses its entries in the excluded list. This
        // happens in the same hold of "MpxLamSema" as the state change, so the commands on that
        // list don't see one without the other.
        if (request->lamState == MPX_LAM_STATE_REGISTERED)
            RemoveExcludedOf(lam->lamName);
    }
    ZarvoPutSema(&mpxLamSema);
    return lam != nullptr ? OXS_STATUS_SUCCESS : OXS_STATUS_NOT_FOUND;
}

// ---- 61: the n-th module of a class --------------------------------------------------------------------

uint32_t MpxIocmdGetLamInfo(void *record, uint32_t length)
{
    if (length != sizeof(MpxLamInfoBlock))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxLamInfoBlock *>(record);
    uint32_t answer = OXS_STATUS_NOT_FOUND;
    ZarvoGetSema(&mpxLamSema);
    uint32_t seen = 0;
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next) {
        // The count goes up only for modules of the wanted class, since the second test runs only
        // when the first one passes. With classes 1, 2, 1 and a request for class 1, index 1, the
        // first module raises "seen" to 1, the second is skipped and the third is the answer.
        if (d->extensionClass != request->extensionClass || seen++ != request->index)
            continue;
        ZarvoGetSema(&d->lamSema);
        request->lamVersion = d->lamVersion;
        memcpy(request->lamName, d->lamName, sizeof request->lamName);
        request->lamState = d->lamState;
        ZarvoPutSema(&d->lamSema);
        answer = OXS_STATUS_SUCCESS;
        break;
    }
    ZarvoPutSema(&mpxLamSema);
    return answer;
}

// ---- 62, 63: supported devices
// -----------------------------------------------------------------------------

uint32_t MpxIocmdSetLamDevice(void *record, uint32_t length)
{
    if (length != sizeof(MpxLamDeviceBlock))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxLamDeviceBlock *>(record);
    // Zero-filled, so that names shorter than their fields still end before they are compared or
    // handed on.
    char vendor[9] = {}, product[17] = {};
    memcpy(vendor, request->vendor, sizeof request->vendor);
    memcpy(product, request->product, sizeof request->product);
    ZarvoGetSema(&mpxLamSema);
    LamDescriptor *lam = FindModule(request->lamName, sizeof request->lamName);
    if (lam == nullptr) {
        ZarvoPutSema(&mpxLamSema);
        return OXS_STATUS_INVALID_ARGUMENT;
    }
    // Operation 1 adds and any other value removes. Removing a pair that isn't listed changes
    // nothing and still answers success.
    if (request->operation == 1) {
        MpxAddSupportedDevice(&lam->supportedDevices, vendor, product);
    } else {
        for (MpxSupportedDevice **at = &lam->supportedDevices; *at != nullptr; at = &(*at)->next) {
            MpxSupportedDevice *e = *at;
            if (strncmp(e->vendor, vendor, 8) == 0 && strncmp(e->product, product, 16) == 0) {
                *at = e->next;
                ZarvoPlatformFree(e);
                // The loop must end here: its step reads through *at, which is null once the last
                // entry has been unlinked. It also means that one command removes one entry.
                break;
            }
        }
    }
    ZarvoPutSema(&mpxLamSema);
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdGetLamDevice(void *record, uint32_t length)
{
    if (length != sizeof(MpxLamDeviceByIndex))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxLamDeviceByIndex *>(record);
    ZarvoGetSema(&mpxLamSema);
    LamDescriptor *lam = FindModule(request->lamName, sizeof request->lamName);
    if (lam == nullptr) {
        ZarvoPutSema(&mpxLamSema);
        return OXS_STATUS_INVALID_ARGUMENT;
    }
    // Emptied before the search, so an index past the end comes back with empty names as well as
    // OXS_STATUS_NOT_FOUND. An unknown module has already returned above with the record
    // untouched.
    request->vendor[0] = 0;
    request->product[0] = 0;
    uint32_t answer = OXS_STATUS_NOT_FOUND;
    uint32_t n = 0;
    for (MpxSupportedDevice *e = lam->supportedDevices; e != nullptr; e = e->next) {
        if (n++ != request->index)
            continue;
        // Both fields are cleared in full first, so no bytes of the request are left behind the
        // copied names.
        memset(request->vendor, 0, sizeof request->vendor);
        memset(request->product, 0, sizeof request->product);
        memcpy(request->vendor, e->vendor, 8);
        memcpy(request->product, e->product, 16);
        answer = OXS_STATUS_SUCCESS;
        break;
    }
    ZarvoPutSema(&mpxLamSema);
    return answer;
}

// ---- 64: the periodic-test switch
// ----------------------------------------------------------------------------

uint32_t MpxIocmdGetLamSetting(void *record, uint32_t length)
{
    if (length != sizeof(MpxLamSettingBlock))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxLamSettingBlock *>(record);
    ZarvoGetSema(&mpxLamSema);
    LamDescriptor *lam = FindModule(request->lamName, sizeof request->lamName);
    // For an unknown module the word gets the value of mpxNoAutoPathTests, although the answer is
    // OXS_STATUS_INVALID_ARGUMENT.
    request->noAutoPathTests = lam != nullptr ? lam->noAutoPathTests : mpxNoAutoPathTests;
    ZarvoPutSema(&mpxLamSema);
    return lam != nullptr ? OXS_STATUS_SUCCESS : OXS_STATUS_INVALID_ARGUMENT;
}

// ---- 70, 71: excluded devices
// ------------------------------------------------------------------------------

// Identities this driver makes carry "Mp..." as their owner.
static int32_t IsOwnIdentity(const OxsDevIdUnion *identity)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(identity);
    return bytes[4] == 'M' && bytes[5] == 'p';
}

// Returns the address of a link, not an entry: the link to the match, or the null link at the
// list's end. The caller can therefore test *at for presence and unlink through it. The identities
// are compared over their full size, and the caller holds "MpxLamSema" for as long as it uses the
// link.
static MpxExcludedDevice **FindExcluded(const OxsDevIdUnion *identity)
{
    MpxExcludedDevice **at = &mpxGlobals.excluded;
    while (*at != nullptr && memcmp(&(*at)->identity, identity, sizeof *identity) != 0)
        at = &(*at)->next;
    return at;
}

uint32_t MpxIocmdExcludeDevice(void *record, uint32_t length)
{
    if (length != sizeof(MpxExcludedDeviceBlock))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxExcludedDeviceBlock *>(record);
    // Allocated before the semaphore: the wait for memory holds no lock.
    MpxExcludedDevice *fresh = nullptr;
    // Only operation 0 on an identity of this driver's own gets an entry. In the other cases
    // "fresh" stays null, which keeps the add branch below from running.
    if (request->operation == 0 && IsOwnIdentity(&request->identity))
        fresh = static_cast<MpxExcludedDevice *>(ZarvoPlatformMalloc(
            sizeof(MpxExcludedDevice), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    ZarvoGetSema(&mpxLamSema);
    MpxExcludedDevice **at = FindExcluded(&request->identity);
    if (request->operation != 0 && *at != nullptr) {
        MpxExcludedDevice *gone = *at;
        *at = gone->next;
        ZarvoPlatformFree(gone);
    } else if (fresh != nullptr && *at == nullptr) {
        // An identity already in the list doesn't get here, so adding it twice leaves one entry.
        memcpy(&fresh->identity, &request->identity, sizeof fresh->identity);
        MpxVolIdOfIdentity(&request->identity, &fresh->volId);
        // One byte less than the field is copied; the zeroed allocation supplies the terminator.
        memcpy(fresh->lamName, request->lamName, sizeof fresh->lamName - 1);
        // New entries go to the head, so the newest one has index 0 in MpxIocmdGetExcludedDevice
        // and the indexes of the others move up by one.
        fresh->next = mpxGlobals.excluded;
        mpxGlobals.excluded = fresh;
        // The list owns the entry now; clearing the pointer keeps the release below from freeing
        // it.
        fresh = nullptr;
    }
    ZarvoPutSema(&mpxLamSema);
    // Still set only when the identity was listed already: the spare entry is freed after the
    // semaphore is released.
    if (fresh != nullptr)
        ZarvoPlatformFree(fresh);
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdGetExcludedDevice(void *record, uint32_t length)
{
    if (length != sizeof(MpxExcludedDeviceBlock))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxExcludedDeviceBlock *>(record);
    uint32_t answer = OXS_STATUS_NOT_FOUND;
    ZarvoGetSema(&mpxLamSema);
    uint32_t n = 0;
    for (MpxExcludedDevice *e = mpxGlobals.excluded; e != nullptr; e = e->next) {
        // The record's operation word serves as a zero-based index here. A caller reads the list
        // by counting up from 0 until OXS_STATUS_NOT_FOUND, though entries can shift between two
        // calls because the semaphore is dropped.
        if (n++ != request->operation)
            continue;
        memcpy(request->lamName, e->lamName, sizeof request->lamName);
        memcpy(&request->identity, &e->identity, sizeof request->identity);
        answer = OXS_STATUS_SUCCESS;
        break;
    }
    ZarvoPutSema(&mpxLamSema);
    return answer;
}
