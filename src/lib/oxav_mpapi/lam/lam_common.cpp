// The operation variants several array modules share, and the small readers
// of records and pages they all use.
#include "lam_internal.h"

#include <stdio.h>
#include <stdlib.h>

// Init and Fini: the state is a word holding 1. Variant A and B differ in
// the answer to no memory, A and C clear the caller's word on Fini.
static int InitCommon(void **state, uint32_t *status, int noMemoryResult)
{
    LAM_STATUS(status);
    if (!state) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The caller owns this word through *state and gives it back through one of the Fini variants.
    uint32_t *word = (uint32_t *)malloc(sizeof *word);
    if (!word) {
        *status = MPAPI_ERR_NO_MEMORY;
        return noMemoryResult;
    }
    *word = 1;
    *state = word;
    *status = 0;
    return 0;
}

int LamInitA(void **state, uint32_t *status)
{
    return InitCommon(state, status, -2);
}

int LamInitB(void **state, uint32_t *status)
{
    return InitCommon(state, status, -1);
}

static int FiniCommon(void **state, uint32_t *status, int clear, int nullResult)
{
    LAM_STATUS(status);
    if (!state) {
        *status = MPAPI_ERR_INVALID_ARG;
        return nullResult;
    }
    // Freeing null does nothing, so a word that was cleared can be passed here again.
    free(*state);
    if (clear)
        *state = nullptr;
    *status = 0;
    return 0;
}

int LamFiniA(void **state, uint32_t *status)
{
    return FiniCommon(state, status, 1, -2);
}

int LamFiniB(void **state, uint32_t *status)
{
    return FiniCommon(state, status, 0, -2);
}

// Differs from LamFiniA only in answering 1 instead of -2 for a null `state`.
int LamFiniC(void **state, uint32_t *status)
{
    return FiniCommon(state, status, 1, 1);
}

int LamReserved(void *state, void *argument, uint32_t *word, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !argument || !word) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    *word = 0;
    *status = 0;
    return 0;
}

// A null vendor leaves vendorProduct as the caller had it. Otherwise both texts are padded with
// blanks to 8 and 16 columns, so "Brastovine Vol" gets two blanks.
int LamFillLamName(void *state, LamModuleInfo *info, const char *vendor, const char *product,
                   const char *name, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !info) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    info->version = 1;
    if (vendor)
        snprintf(info->vendorProduct, sizeof info->vendorProduct, "%-*s%-*s", 8, vendor, 16, product);
    snprintf(info->moduleName, sizeof info->moduleName, "%s", name);
    *status = 0;
    return 0;
}

// The 8 vendor bytes, ':', the 16 product bytes and a NUL.
static void VendorProductLine(const uint8_t *inquiry, char *text)
{
    memcpy(text, inquiry + 8, 8);
    text[8] = ':';
    memcpy(text + 9, inquiry + 16, 16);
    text[25] = 0;
}

// Has no detailed form: asking for one empties the text and fails with 1. The text buffer needs 26
// bytes.
int LamLineShort(void *state, const uint8_t *inquiry, int detailed, char *text, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !inquiry || !text) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    if (detailed) {
        text[0] = 0;
        *status = MPAPI_ERR_CANNOT_OPEN;
        return 1;
    }
    VendorProductLine(inquiry, text);
    *status = 0;
    return 0;
}

// Ignores the detailed flag by passing 0, so it gives the short line where LamLineShort would
// fail.
int LamLinePlain(void *state, const uint8_t *inquiry, int, char *text, uint32_t *status)
{
    return LamLineShort(state, inquiry, 0, text, status);
}

int LamLineJoined(void *state, const uint8_t *inquiry, int, char *text, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !inquiry || !text) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    VendorProductLine(inquiry, text);
    return 0;
}

// The result is -2 either way; only the status tells bad arguments from an unsupported request.
int LamAttributesUnsupported(void *, const uint8_t *inquiry, char *text, uint32_t *status)
{
    LAM_STATUS(status);
    *status = inquiry && text ? MPAPI_ERR_NOT_SUPPORTED : MPAPI_ERR_INVALID_ARG;
    return -2;
}

// Clears the outputs before checking the arguments, so a failed call leaves zeros behind. Either
// output may be null, but not both. Success does not set the status; the caller does that.
int LamClearInfoOutputs(const void *state, const uint8_t *inquiry, LamDeviceInfo *info,
                        LamDeviceInfoStrings *strings, uint32_t *status)
{
    if (info)
        memset(info, 0, sizeof *info);
    if (strings)
        memset(strings, 0, sizeof *strings);
    if (!state || !inquiry || (!info && !strings)) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    return 0;
}

int LamRereadStandard(const char *device, uint8_t *inquiry, uint32_t *status)
{
    return OxavScsiStdInquiry(device, inquiry, status);
}

int LamReadPage(const char *device, uint8_t page, uint8_t *buffer, uint16_t size, uint32_t *status)
{
    // Bytes the device does not send read as zero, so a short reply cannot expose old buffer
    // contents.
    memset(buffer, 0, size);
    return OxavScsiInquiry(device, page, 1, buffer, size, status);
}

// Total page size with its 4-byte header, capped at the buffer: a length field of 0x0050 gives 84.
// The result is the limit that the designator searches expect.
uint32_t LamPageBytes(const uint8_t *page, uint32_t size)
{
    uint32_t stated = 4 + LamBe16(page + 2);
    return stated < size ? stated : size;
}

// For pages whose length is the single byte 3; byte 2 is ignored.
uint32_t LamPageBytes8(const uint8_t *page, uint32_t size)
{
    uint32_t stated = 4u + page[3];
    return stated < size ? stated : size;
}

// A negative argument accepts every value of that field.
static int Matches(const uint8_t *d, int association, int codeSet, int type)
{
    return (association < 0 || ((d[1] >> 4) & 3) == association) &&
           (codeSet < 0 || (d[0] & 0x0F) == codeSet) && (type < 0 || (d[1] & 0x0F) == type);
}

// Returns the first match as a pointer into the list, or null. The list starts directly at a
// designator, without a page header.
const uint8_t *LamFindInList(const uint8_t *list, uint32_t limit, int association, int codeSet, int type)
{
    for (uint32_t at = 0; at + 4 <= limit && at + 4 + list[at + 3] <= limit; at += 4u + list[at + 3])
        if (Matches(list + at, association, codeSet, type))
            return list + at;
    return nullptr;
}

const uint8_t *LamFindDesignator(const uint8_t *page, uint32_t limit, int association, int codeSet, int type)
{
    // Also keeps the unsigned subtraction below from wrapping to a huge limit.
    if (limit <= 4)
        return nullptr;
    return LamFindInList(page + 4, limit - 4, association, codeSet, type);
}

// Prepares the common fields and returns the value area for the caller to fill, or null after an
// error. The caller passes on *result in both cases, as BvGetExtensionData does.
uint8_t *LamStartIdentity(const void *state, const uint8_t *inquiry, OxsDevIdUnion *identity,
                          const char *owner, uint32_t kind, uint32_t *status, int *result)
{
    if (!state || !inquiry || !identity) {
        *status = MPAPI_ERR_INVALID_ARG;
        *result = -2;
        return nullptr;
    }
    memset(identity, 0, sizeof *identity);
    snprintf(identity->owner, sizeof identity->owner, "%s", owner);
    identity->version = 1;
    identity->kind = kind;
    *status = 0;
    *result = 0;
    return identity->value;
}

// `count` may be at most 7, since the NUL needs the eighth byte. Conversion stops at the first
// character that is no hexadecimal digit: "01F " gives 31.
unsigned long LamHexNumber(const uint8_t *at, int count)
{
    char text[8];
    memcpy(text, at, (size_t)count);
    text[count] = 0;
    return strtoul(text, nullptr, 16);
}
