// What the array modules of user mode share: the operation variants several
// families use, the claim tests other families' operations ask, and small
// readers of the INQUIRY record.
//
// Every read of the record stays inside its LAM_INQUIRY_BYTES, whatever a
// length byte in it says; every walk of a page read from a device ends at the
// bytes read and at the page's own length, whichever comes first.
#pragma once

#include "oxav_mpapi/lam.h"

#include <stdint.h>
#include <string.h>

// An operation's status word: the caller's, or a private one.
#define LAM_STATUS(status)                                                                                   \
    uint32_t lamPrivateStatus_;                                                                              \
    if (!(status))                                                                                           \
    (status) = &lamPrivateStatus_

// The size every page read of the modules allocates, unless stated.
#define LAM_PAGE_BYTES 255u

// ---- operation variants -----------------------------------------------------------------------

int LamInitA(void **state, uint32_t *status);
int LamInitB(void **state, uint32_t *status);
int LamFiniA(void **state, uint32_t *status);
int LamFiniB(void **state, uint32_t *status);
int LamFiniC(void **state, uint32_t *status);
int LamReserved(void *state, void *argument, uint32_t *word, uint32_t *status);
// Vendor and product padded to 8 and 16, and the module name.
int LamFillLamName(void *state, LamModuleInfo *info, const char *vendor, const char *product,
                   const char *name, uint32_t *status);
int LamLineShort(void *state, const uint8_t *inquiry, int detailed, char *text, uint32_t *status);
int LamLinePlain(void *state, const uint8_t *inquiry, int detailed, char *text, uint32_t *status);
int LamLineJoined(void *state, const uint8_t *inquiry, int detailed, char *text, uint32_t *status);
int LamAttributesUnsupported(void *state, const uint8_t *inquiry, char *text, uint32_t *status);

// ---- the record -------------------------------------------------------------------------------

static inline int LamLength(const uint8_t *r)
{
    return r[4] + 5;
}
// Byte 0 is 0, or 0x20 with byte 1 not 0.
static inline int LamAttached(const uint8_t *r)
{
    return r[0] == 0 || (r[0] == 0x20 && r[1] != 0);
}
static inline int LamVendorIs(const uint8_t *r, const char *vendor8)
{
    return memcmp(r + 8, vendor8, 8) == 0;
}
static inline int LamProductBegins(const uint8_t *r, const char *product)
{
    return memcmp(r + 16, product, strlen(product)) == 0;
}
static inline uint32_t LamBe16(const uint8_t *at)
{
    return (uint32_t)at[0] << 8 | at[1];
}
// `count` bytes as upper-case hexadecimal digits and a NUL.
static inline void LamHexText(const uint8_t *bytes, uint32_t count, char *text)
{
    OxavBinToHexText(bytes, count, text);
    text[2 * count] = 0;
}

// OxavScsiInquiry that also gives the sense of a command that ended in a
// check condition (OXAV_NT_SENSE_BYTES, zero otherwise).
int LamScsiInquirySense(const char *device, uint8_t page, uint8_t evpd, void *buffer, uint16_t size,
                        uint8_t *sense, uint32_t *status);

// Both outputs cleared, and at least one present; 0, or -2 with 0x0EBAD001.
int LamClearInfoOutputs(const void *state, const uint8_t *inquiry, LamDeviceInfo *info,
                        LamDeviceInfoStrings *strings, uint32_t *status);
// Reads the standard data into the record again: 0, or the INQUIRY's result.
int LamRereadStandard(const char *device, uint8_t *inquiry, uint32_t *status);
// A VPD page into `page` (cleared first, `size` bytes); 0 or the INQUIRY's
// result with its status.
int LamReadPage(const char *device, uint8_t page, uint8_t *buffer, uint16_t size, uint32_t *status);
// The valid bytes of a page read into `size` bytes: its header and the
// length it states (bytes 2-3, or byte 3 alone), never more than were read.
uint32_t LamPageBytes(const uint8_t *page, uint32_t size);
uint32_t LamPageBytes8(const uint8_t *page, uint32_t size);
// The first designator of `association`, code set and type (-1: any)
// within the `limit` valid bytes of a page, or null.
const uint8_t *LamFindDesignator(const uint8_t *page, uint32_t limit, int association, int codeSet, int type);
// The same over a bare list of designators (no page header).
const uint8_t *LamFindInList(const uint8_t *list, uint32_t limit, int association, int codeSet, int type);

// ---- claims other operations ask ---------------------------------------------------------------

int LamIsVortagen(const uint8_t *r);
int LamIsZep(const uint8_t *r);
int LamIsQuend(const uint8_t *r);
int LamIsMalvine(const uint8_t *r);
int LamIsDorva(const uint8_t *r);
int LamIsKalderion(const uint8_t *r);
int LamIsFenquil(const uint8_t *r);
int LamIsHphsx(const uint8_t *r);
int LamIsHpxp(const uint8_t *r);
int LamIsNetapp(const uint8_t *r);
int LamIsBv(const uint8_t *r);
int LamIsEss(const uint8_t *r);
int LamIsHitachi(const uint8_t *r);
// A "managed" generic line of the module list file matches the record.
int LamIsGeneric(const uint8_t *r);
// Copies the Quend mark (bytes 161 + byte 160) to 76-80 of a "QRT" record.
void LamCopyQuendMark(uint8_t *r);
// The "OPEN-" models of HP XP and Hitachi: 1 for bytes 37-39 "400", "401",
// "450" or "451", 2 for bytes 36-37 "50" or "51", else 0.
int LamOpenModel(const uint8_t *r);
// `count` (at most 7) characters read as a hexadecimal number.
unsigned long LamHexNumber(const uint8_t *at, int count);
// A Tobrask file-server volume of the newer releases.
int LamIsNewerTobrask(const uint8_t *r);

// A family's IsMyDevice over its claim test.
#define LAM_CLAIM_OP(name, test)                                                                             \
    static int name(void *state, const uint8_t *r, uint32_t *status)                                         \
    {                                                                                                        \
        LAM_STATUS(status);                                                                                  \
        if (!state || !r) {                                                                                  \
            *status = MPAPI_ERR_INVALID_ARG;                                                                 \
            return 0;                                                                                        \
        }                                                                                                    \
        *status = 0;                                                                                         \
        return test(r);                                                                                      \
    }

// GetExtensionData's start: the arguments checked (0x0EBAD001 and -2 when
// one is missing, with *result set) and the identity cleared with its
// owner, version and kind. The identifier bytes to fill, or null.
uint8_t *LamStartIdentity(const void *state, const uint8_t *inquiry, OxsDevIdUnion *identity,
                          const char *owner, uint32_t kind, uint32_t *status, int *result);

// Vortagen's decoding of a record carrying the "VALID" mark (Kalderion falls
// back to it).
int LamQrtDeviceInfo(const uint8_t *r, LamDeviceInfo *info, LamDeviceInfoStrings *strings, uint32_t *status);
