// Page helpers of the array modules that read standard VPD pages.
#include "lam_vpd.h"

#include <cstdio>
#include <cstring>

#include "mpx_helpers.h"
#include "mpx_objects.h"

// Reads VPD pages and picks identities, names and port data out of them for the array modules. The
// usual path is LamReadVpdPage for the bytes, LamPageEnd for how many of them count, then a
// designator search bounded by that end. The nice-name helpers check a request, allocate its
// single answer entry and release it again on failure. LamActiveFill and LamRefreshed fill the
// storage information and close a path refresh, in that order.
#define LAM_VPD_RETRIES 3u

int32_t LamReadVpdPage(DsmZarvoDev *device, uint8_t page, uint32_t allocation, uint8_t *buffer,
                       uint32_t *received)
{
    *received = 0;
    // A short reply leaves zeros behind its last byte, so stale data is never taken for page
    // content.
    memset(buffer, 0, allocation);
    if (device == nullptr)
        return 0;
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    int32_t ok = LamInquiryVpd(device, page, allocation, buffer, LAM_VPD_RETRIES, status);
    if (ok)
        *received = LamBytesMoved(status, allocation);
    ZarvoPlatformFree(status);
    return ok;
}

uint32_t LamPageEnd(const uint8_t *page, uint32_t received)
{
    if (page == nullptr || received < 4)
        return 0;
    // Length bytes 00 20 give 32 + 4 = 36 valid bytes; if only 24 arrived, the answer is 24.
    uint32_t end = (((uint32_t)page[2] << 8) | page[3]) + 4;
    return end < received ? end : received;
}

const uint8_t *LamFindDesignatorOf(const uint8_t *page, uint32_t end, int32_t association, int32_t codeSet,
                                   int32_t type)
{
    // The loop has no bound of its own: it ends at a match or at the first null from
    // ZarvoFindDesignator.
    for (uint32_t i = 0;; i++) {
        const uint8_t *d = ZarvoFindDesignator(page, end, i);
        if (d == nullptr)
            return nullptr;
        if ((association == LAM_ANY || LAM_ASSOC(d) == association) &&
            (codeSet == LAM_ANY || LAM_CODE_SET(d) == codeSet) && (type == LAM_ANY || LAM_TYPE(d) == type))
            return d;
    }
}

int32_t LamDesignatorsWhole(const uint8_t *page, uint32_t end)
{
    uint32_t at = 4;
    while (at + 4 <= end) {
        // With end 20, a designator at 4 with length byte 12 ends at 20 and is whole; length byte
        // 13 gives 21 and the answer 0.
        uint32_t next = at + 4u + page[at + 3];
        if (next > end)
            return 0;
        at = next;
    }
    // One to three stray bytes after the last designator also give 0, while a page without
    // designators counts as whole.
    return at >= end ? 1 : 0;
}

static int32_t HexDigitValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

uint32_t LamHexValue(const uint8_t *text, uint32_t count)
{
    uint32_t i = 0;
    while (i < count && text[i] == ' ')
        i++;
    uint32_t value = 0;
    for (; i < count; i++) {
        int32_t digit = HexDigitValue(text[i]);
        if (digit < 0)
            break;
        // The text " 1F" gives 0x1F and "12G4" gives 0x12. Beyond eight digits the earliest ones
        // are shifted out.
        value = value << 4 | (uint32_t)digit;
    }
    return value;
}

void LamHexText(const uint8_t *bytes, uint32_t count, char *text)
{
    ZarvoBytesToHex(bytes, text, count);
    // The caller's text needs 2 x count + 1 bytes.
    text[2 * count] = '\0';
}

MpxNiceNameEntry *LamNiceNameEntry(MpxNiceNameList *answer)
{
    answer->entries = static_cast<MpxNiceNameEntry *>(LamAllocate(sizeof(MpxNiceNameEntry)));
    answer->count = 1;
    return answer->entries;
}

void LamDropNiceNames(MpxNiceNameList *answer)
{
    if (answer->entries != nullptr)
        ZarvoPlatformFree(answer->entries);
    // Clearing the pointer makes a second call harmless, since the block is freed just once.
    answer->entries = nullptr;
    answer->count = 0;
}

int32_t LamTakeNiceName(char *field, const uint8_t *name, uint32_t length)
{
    // A name of 63 bytes still fits with its terminator, one of 64 is refused.
    if (length >= LAM_NICE_NAME_FIELD)
        return 0;
    memcpy(field, name, length);
    field[length] = '\0';
    return 1;
}

const char *LamVolumeName(const MpxDevice *path)
{
    return path != nullptr && path->vol != nullptr ? path->vol->idName : "";
}

const LamPortRecord *LamPathPort(const MpxDevice *path)
{
    if (path == nullptr || path->port == nullptr)
        return nullptr;
    // The result points into the path's port object, so it is usable only while that object lives.
    return reinterpret_cast<const LamPortRecord *>(&path->port->key);
}

const uint8_t *LamPathRecord(const MpxDevice *path)
{
    return path->inquiry[0];
}

uint32_t LamVolumeNiceNameRequest(uint32_t command, void *block, uint32_t size, MpxNiceNameRequest **request)
{
    if (command != MPX_LAMCMD_VOLUME_NICE_NAME || size != sizeof(MpxNiceNameRequest) || block == nullptr)
        return 0x8120;
    *request = static_cast<MpxNiceNameRequest *>(block);
    if ((*request)->path == nullptr || (*request)->answer == nullptr)
        return 0x8150;
    return 0;
}

void LamActiveFill(const uint8_t *inquiry, MpxStsysInfo *info,
                   int32_t (*portName)(const uint8_t *, MpxPortKey *))
{
    memset(info, 0, sizeof *info);
    info->inquiryByte0 = inquiry[0];
    info->lunState = 1;
    info->defaultOwner = 1;
    info->controller = 0;
    MpxPortKey key;
    // When portName fails, moduleByte keeps the 0 from the clearing above.
    if (portName(inquiry, &key) == 0)
        info->moduleByte = reinterpret_cast<const LamPortRecord *>(&key)->portNumber;
    info->lunFlags[3] = 3;
}

// The caller must have filled state->info and state->inquiry first, because both are read here.
void LamRefreshed(MpxPathState *state, uint32_t notReady, int32_t (*volId)(const uint8_t *, OxsDiskIdUnion *))
{
    state->notReady = notReady;
    state->ready = notReady ? 0 : 1;
    state->infoValid = 1;
    OxsDiskIdUnion id;
    if (volId(state->inquiry, &id) == 0)
        LamReportPathState(state, &id);
    else
        state->ifopt = state->info.lunFlags[3];
}

void LamPutPortHex(char *field, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    LamPutPortName(field, text);
}

uint8_t *LamReadNiceNamePage(MpxDevice *path, uint32_t allocation, uint32_t *received)
{
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(allocation));
    if (LamReadVpdPage(path->lower, 0x83, allocation, page, received))
        return page;
    ZarvoPlatformFree(page);
    return nullptr;
}
