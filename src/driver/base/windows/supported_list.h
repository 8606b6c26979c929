// The product's supported-device list ("SupportedDeviceList" of the control
// key) and MPIO's ("MPIOSupportedDeviceList" of Control\MPDEV), held in driver
// memory, replaced whole on every reload and read only under the
// supported-list mutex.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

// Reload failures name the field that was wrong: 1 vendor, 2 product, 3
// exclusion text, 4 flags.
#ifndef STATUS_INVALID_PARAMETER_3
#define STATUS_INVALID_PARAMETER_3 ((NTSTATUS)0xC00000F1L)
#endif
#ifndef STATUS_INVALID_PARAMETER_4
#define STATUS_INVALID_PARAMETER_4 ((NTSTATUS)0xC00000F2L)
#endif

#define ZARVO_WIN_SUPPORTED_VENDOR_LEN 8
#define ZARVO_WIN_SUPPORTED_PRODUCT_LEN 16
#define ZARVO_WIN_SUPPORTED_EXCLUSION_LEN 16
#define ZARVO_WIN_SUPPORTED_FLAGS_LEN 8

// One entry; the array ends with an entry whose vendor is empty. Texts are
// upper case and terminated.
struct ZarvoWinSupportedEntry {
    WCHAR vendor[ZARVO_WIN_SUPPORTED_VENDOR_LEN + 1];
    WCHAR product[ZARVO_WIN_SUPPORTED_PRODUCT_LEN + 1];
    WCHAR exclusion[ZARVO_WIN_SUPPORTED_EXCLUSION_LEN + 2]; // empty for none
    uint32_t flags;
};
static_assert(sizeof(ZarvoWinSupportedEntry) == 92, "supported-device entry is 92 bytes");

// Flag bits of an entry.
#define ZARVO_WIN_SUPPORTED_EXCLUDED 0x80000000u // neither a native-disk nor a LUN filter
#define ZARVO_WIN_SUPPORTED_LUN_LEVEL 0x4u       // LUN filters under a port filter
#define ZARVO_WIN_SUPPORTED_IDENTITY_MASK 0x3u   // how the started filter forms the identity

// The lists (null when empty; the MPIO list as read, a multi-string).
extern ZarvoWinSupportedEntry *zarvoWinSupportedList;
extern WCHAR *zarvoWinMpioSupportedList;

// Reloads both lists; the caller holds the supported-list mutex. A failed
// product list keeps both lists as they were and returns
// STATUS_INVALID_PARAMETER_1 to _4 (vendor, product, exclusion text, flags too
// long or missing) or the registry's failure; the MPIO list's own query never
// changes the result.
NTSTATUS ZarvoWinUpdateSupportedDeviceList(void);
// Frees both lists (unload).
void ZarvoWinFreeSupportedLists(void);

// Parses a multi-string of "vendor\product\exclusion\flags" strings into a
// new array (upper-cased; ended by an empty string); *out is null for an
// empty list. Failures leave *out null and free what was built.
NTSTATUS ZarvoWinParseSupportedDeviceList(const WCHAR *multi, ZarvoWinSupportedEntry **out);
// The flags field: characters from the last backwards in pairs, each pair one
// byte of the little-endian word (a digit counts its value, a letter 10 plus
// its distance from 'A', anything else 0; the high nibble keeps its low four
// bits).
uint32_t ZarvoWinParseSupportedFlags(const WCHAR *text, size_t length);

// Upper-cases the identifier and turns underscores into blanks, in place,
// then returns 1 with the flags of the first matching entry, else 0.
int32_t ZarvoWinLookupSupportedDevice(WCHAR *identifier, const ZarvoWinSupportedEntry *list, uint32_t *flags);

// Whether MPIO's list covers one of the identifiers of a multi-string: the
// first 24 characters of an entry, blanks read as underscores, occur
// (case-sensitive) in an identifier.
int32_t ZarvoWinMpioListCovers(const WCHAR *identifiers, const WCHAR *mpioList);
