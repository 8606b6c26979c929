// The maker's Brastovine module ("bv"): every path active; identities from
// VPD 0x83 designators, the controller id and nice names from the ASCII
// operating definition page VPD 0x82 ("CID:", "VolName:", "SysName:").
//
// The INQUIRY record keeps (bytes 128-169 cleared before every read):
//   128-143 the volume's 16-byte NAA identifier
//   144-160 the target device's 8-byte NAA identifier as 16 hexadecimal
//           digits and a terminator
//   161-167 the controller id text (at most 6 characters) and a terminator
//   168, 169 the relative target port, low byte then high byte
#pragma once

#include "lam_ops.h"

#define BV_VOLUME_AT 128u
#define BV_TARGET_AT 144u
#define BV_CID_AT 161u
#define BV_CID_MAX 6u
#define BV_PORT_AT 168u
#define BV_AREA_END 170u

int32_t BvIsBrastovine(const uint8_t *inquiry);
// Keeps the designators of a VPD 0x83 answer: 0, or 1 when one is missing or
// wrongly sized.
int32_t BvStoreVpd83(uint8_t *record, const uint8_t *page, uint32_t received);
// The text after `key` up to "|" or the text's end in a usable VPD 0x82
// page of `received` bytes: its length (*text set), or -1 when the page
// fails its length checks or has no such key.
int32_t BvPageText(const uint8_t *page, uint32_t received, const char *key, const uint8_t **text);
// Keeps the controller id of a VPD 0x82 answer (nothing when unusable).
void BvStoreControllerId(uint8_t *record, const uint8_t *page, uint32_t received);

int32_t BvKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t BvKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
