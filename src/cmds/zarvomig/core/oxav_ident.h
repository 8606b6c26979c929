// The text form of a device identity and the list helpers of the migration
// programs.
#pragma once

#include "oxav_mpapi/oxav_list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 128 upper-case hexadecimal digits and the terminator.
#define OXS_DEVICE_ID_HEX_CHARS 129
// No node of the list matched.
#define OXAV_LIST_NOT_FOUND 103

// Writes the identity text of the 64 bytes at `identity` (two digits a byte,
// high nibble first) into `text` (OXS_DEVICE_ID_HEX_CHARS bytes).
void OxsDeviceIdToHex(const uint8_t *identity, char *text);

// Converts the first 8 hexadecimal characters of `text` into 4 bytes; the
// characters are not checked.
void Wolt_HexToBytes4(const char *text, uint8_t *bytes);

// Removes the first node whose item the list's compare callback finds equal
// to `item`: OXAV_LIST_OK, OXAV_LIST_NOT_FOUND, or OXAV_LIST_NULL_ARG when the
// list, the item or the callback is missing.
int OxavListRemoveMatch(OxavList *list, void *item);

// Removes every node from the head onward; the head stays, empty.
// OXAV_LIST_NULL_ARG for a missing list, else OXAV_LIST_OK.
int OxavListClear(OxavList *list);

#ifdef __cplusplus
}
#endif
