// The mappings of the KMD store with what the base driver says of each, and
// their removal.
#include "zarvokmd.h"

#include "kmd_list.h"
#include "oxav_core.h"
#include "oxav_log.h"
#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "pn/base_ctl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Maps '0'-'9' to 0-9 and letters of either case to 10-15. There is no error result: a character
// that is neither a digit nor a lower-case letter takes the last return, where 'C' gives 12.
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Writes 2 * count digits plus a terminator and checks no size. The largest count passed here is
// 28, which takes 57 bytes of the 81 in KmdDevice::logicalId.
void hex_text(const uint8_t *bytes, size_t count, char *text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    text[2 * count] = '\0';
}

// The source is a fixed-width field that need not hold a terminator, so one is added after count
// bytes. A zero byte inside the field ends the text early for string functions.
void chars_text(const uint8_t *bytes, size_t count, char *text)
{
    memcpy(text, bytes, count);
    text[count] = '\0';
}

// Commands 104 and 101 of module "oxav" with the device's identity: the
// pseudo name, the has-top flag and whether the driver counts it dead.
void query_device(BaseCtlHandle *control, const OxsDevIdUnion *identity, KmdDevice *device)
{
    OxsDeviceIdInfo info;
    memset(&info, 0, sizeof info);
    info.deviceId = *identity;
    uint32_t detail = 0;
    int result = BaseCtlIocmd(control, OXAV_BASE_MODULE, OXS_IOCMD_GET_USER_DEV, &info, sizeof info, &detail);
    if (result == 0) {
        // A number that cannot be turned into a name ends the query here. The device's dead flag
        // then keeps the zero from calloc, so KmdSelectRemovals does not mark the mapping.
        uint32_t nameDetail = 0;
        int named = Oxav_UserDevToName(static_cast<int32_t>(info.userDev), device->pseudoName, &nameDetail);
        if (named != 0) {
            device->status = named;
            device->detail = nameDetail;
            return;
        }
    } else {
        // The failure of this first command goes into neither status nor detail. The second
        // command decides both, so a device without a pseudo device can still end with status 0.
        snprintf(device->pseudoName, sizeof device->pseudoName, "%s", KMD_DEAD_NAME);
    }
    // The block was an in/out buffer for the first command, so it is cleared and the identity set
    // again before it is reused.
    memset(&info, 0, sizeof info);
    info.deviceId = *identity;
    info.userDev = 0xFFFFFFFFu;
    result =
        BaseCtlIocmd(control, OXAV_BASE_MODULE, OXS_IOCMD_GET_DEVICE_ID_INFO, &info, sizeof info, &detail);
    if (result == 0) {
        device->hasTopDevice = info.hasStack;
        // An answered query makes the two flags exact opposites: either the device has its top
        // device or it is dead.
        device->dead = info.hasStack == 0;
    } else {
        device->status = result;
        device->detail = detail;
        // Only "not found" from the driver also counts as dead. Any other failure leaves the flag
        // 0, because a driver that did not answer does not prove the device gone. The status stays
        // -3 even for a dead device.
        device->dead = result == -3 && detail == OXS_STATUS_NOT_FOUND;
    }
}

} // namespace

int KmdDidToIdentity(const char *did, OxsDevIdUnion *identity)
{
    // strnlen reads at most 80 characters, so a short text is refused before the loop indexes it.
    // Characters after the 80th are ignored.
    if (!did || !identity || strnlen(did, KMD_DID_CHARS) < KMD_DID_CHARS)
        return 1;
    memset(identity, 0, sizeof *identity);
    memcpy(identity->owner, "oxav", 4);
    identity->version = 1;
    // The decoded bytes are laid over the structure from the kind field on, so the first pairs of
    // digits become the kind that KmdLogicalIdText switches on.
    auto *unionBytes = reinterpret_cast<uint8_t *>(&identity->kind);
    // Two digits make one byte, high one first: "1F" becomes 1 << 4 | 15 = 31. The 80 digits fill
    // 40 bytes.
    for (int i = 0; i < KMD_DID_CHARS / 2; ++i)
        unionBytes[i] = static_cast<uint8_t>(nibble(did[2 * i]) << 4 | nibble(did[2 * i + 1]));
    return 0;
}

int KmdLogicalIdText(const OxsDevIdUnion *identity, char *text, uint32_t *detail)
{
    // Emptied first so that an unknown kind leaves an empty id, which KmdSelectRemovals takes as
    // "cannot be matched".
    text[0] = '\0';
    // The union's identifying bytes start at its offset 8.
    const uint8_t *value = identity->value;
    // The widths are fixed by kind. Kinds 6 and 8 skip the first four bytes of the value and use
    // the next 28, which gives 28 characters for 6 and 56 hex digits for 8.
    switch (identity->kind) {
    case 2:
        hex_text(value, 8, text);
        break;
    case 5:
    case 9:
        hex_text(value, 16, text);
        break;
    case 6:
        chars_text(value + 4, 28, text);
        break;
    case 7:
        chars_text(value, 32, text);
        break;
    case 8:
        hex_text(value + 4, 28, text);
        break;
    default:
        *detail = MPAPI_ERR_CANNOT_OPEN;
        return 1;
    }
    return 0;
}

// A non-zero return means there is no list at all. Trouble with a single mapping is kept in that
// entry's status and detail, so one bad record does not hide the others.
int KmdListDevices(KmdContext *context, KmdDevice **devices, uint32_t *count, uint32_t *detail)
{
    *devices = nullptr;
    *count = 0;
    KmdPair *dids = nullptr;
    uint32_t n = 0;
    int result = Kmd_ListDids(context, &dids, &n, detail);
    if (result != 0)
        return result;
    if (n == 0) {
        *detail = 0;
        return 0;
    }
    // The zero fill matters: an entry that is skipped or only partly queried reads as not dead and
    // without a top device.
    auto *list = static_cast<KmdDevice *>(calloc(n, sizeof(KmdDevice)));
    if (!list) {
        Kmd_FreePairs(dids, n);
        *detail = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    BaseCtlHandle control;
    memset(&control, 0, sizeof control);
    uint32_t openStatus = 0;
    // A failed open does not end the listing. The store's records are still shown, each carrying
    // the open error and the placeholder name.
    int opened = BaseCtlOpen(&control, &openStatus);
    if (opened == 0)
        control.marker = BASE_CTL_MARKER;
    for (uint32_t i = 0; i < n; ++i) {
        KmdDevice &d = list[i];
        snprintf(d.did, sizeof d.did, "%s", dids[i].value);
        OxsDevIdUnion identity;
        // The two calls run in this order because the second needs the decoded identity. A failure
        // of either leaves the logical id empty and skips the driver.
        if (KmdDidToIdentity(d.did, &identity) != 0 ||
            KmdLogicalIdText(&identity, d.logicalId, &d.detail) != 0) {
            d.status = 1;
            d.detail = MPAPI_ERR_CANNOT_OPEN;
            continue;
        }
        if (opened != 0) {
            d.status = opened;
            d.detail = openStatus;
            snprintf(d.pseudoName, sizeof d.pseudoName, "%s", KMD_DEAD_NAME);
            continue;
        }
        query_device(&control, &identity, &d);
    }
    BaseCtlClose(&control);
    Kmd_FreePairs(dids, n);
    *devices = list;
    *count = n;
    *detail = 0;
    return 0;
}

int KmdSelectRemovals(const KmdDevice *devices, uint32_t count, const char *device, uint8_t *remove,
                      uint32_t *detail)
{
    memset(remove, 0, count);
    *detail = 0;
    if (!device) {
        // With no name given, entries whose queries failed are passed over silently, since their
        // dead flag is 0.
        for (uint32_t i = 0; i < count; ++i)
            remove[i] = devices[i].dead && !devices[i].hasTopDevice;
        return 0;
    }
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        const KmdDevice &d = devices[i];
        // A mapping whose kind cannot be shown has no logical id to match.
        if (d.logicalId[0] == '\0' || strcmp(d.logicalId, device) != 0)
            continue;
        // The search goes on after a match, so every mapping with this logical id is checked and
        // marked. If a later one is alive, the call fails with earlier flags still set, and the
        // caller must not act on them.
        found = true;
        if (d.hasTopDevice) {
            *detail = KMD_DETAIL_ALIVE;
            return KMD_STATUS_TOOL;
        }
        // The driver could not say whether the device is gone: its answer
        // is the result, and the mapping stays.
        if (!d.dead) {
            *detail = d.detail;
            // The -2 keeps the result non-zero even if the entry carries no status of its own, so
            // an unmarked mapping is not reported as removed.
            return d.status != 0 ? d.status : -2;
        }
        remove[i] = 1;
    }
    if (!found) {
        *detail = KMD_DETAIL_NOT_FOUND;
        return KMD_STATUS_TOOL;
    }
    return 0;
}

int KmdRemoveMapping(KmdContext *context, const char *device, uint32_t *detail)
{
    KmdDevice *devices = nullptr;
    uint32_t count = 0;
    int result = KmdListDevices(context, &devices, &count, detail);
    if (result != 0)
        return result;
    // A null device and "all" both become null, which KmdSelectRemovals reads as "every dead
    // device".
    const char *named = device && strcmp(device, "all") != 0 ? device : nullptr;
    // At least one byte is asked for, because calloc of zero bytes may return null and an empty
    // store would then look like a lack of memory.
    auto *remove = static_cast<uint8_t *>(calloc(count ? count : 1, 1));
    if (!remove) {
        free(devices);
        *detail = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    result = KmdSelectRemovals(devices, count, named, remove, detail);
    // The condition on result skips the loop entirely when the selection failed, whatever flags it
    // had set. The first failed deletion stops the rest; the deletions made before it are not
    // undone here.
    for (uint32_t i = 0; result == 0 && i < count; ++i) {
        if (!remove[i])
            continue;
        const KmdDevice &d = devices[i];
        // KmdPair holds non-const pointers, hence the casts. The value points into the devices
        // list, which therefore has to outlive the loop and its log lines.
        KmdPair key = {const_cast<char *>("did"), const_cast<char *>(d.did)};
        result = Kmd_DeleteRecord(context, "dev_conf", &key, detail);
        if (result != 0) {
            Oxav_Log(KMD_LOG_MODULE, OXAV_EVENT_ERROR, KMD_LOG_CATEGORY, -1, 0,
                     "Failed to remove persistent mapping for device: %s (%s).", d.did, d.logicalId);
            break;
        }
        Oxav_Log(KMD_LOG_MODULE, OXAV_EVENT_INFO, KMD_LOG_CATEGORY, -1, 0,
                 "Persistent mapping for device was removed: %s (%s).", d.did, d.logicalId);
    }
    free(remove);
    free(devices);
    return result;
}
