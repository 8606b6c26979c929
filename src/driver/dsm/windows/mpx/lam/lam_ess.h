// The IBM module ("ess"): the 2105, 2107 and 2810XIV models; no controller
// ownership. Identities, serials and port names come from INQUIRY data and
// VPD 0x83, which the claim keeps in the INQUIRY record from byte 128:
// 2105 and 2107 the page's first 128 bytes; 2810XIV a zero word, the LUN
// designator at 132 (identifier from 136) and the relative-target-port
// designator directly behind it when the page has one.
#pragma once

#include "lam_ess_id.h"
#include "lam_ops.h"

#define ESS_AREA_AT 128u
#define ESS_LUN_AT 132u
#define ESS_ID_AT 136u

// The model of an "IBM     " device (ESS_MODEL_NONE for any other vendor).
EssModel EssModelOf(const uint8_t *inquiry);
// Keeps a VPD 0x83 answer in the record: 0, or 1 when the page does not
// carry the model's LUN designator or does not fit.
int32_t EssStoreVpd83(uint8_t *record, const uint8_t *page, uint32_t received);
// The model's array serial (21 bytes).
void EssSerial(const uint8_t *inquiry, char *serial);

int32_t EssKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t EssKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId);
int32_t EssKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
int32_t EssKLam_formatDeviceId(const uint8_t *inquiry, const OxsDiskIdUnion *volId, char *text);
int32_t EssKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info);
// The display names of a port record of a model: 0, or 1 for another model.
int32_t EssPortDisplayNames(const uint8_t *inquiry, const LamPortRecord *port, char *first, char *second);
// The 2810XIV names of a VPD 0x83 answer into an answer with one entry.
void EssParseNiceNames(const uint8_t *page, uint32_t received, MpxNiceNameList *answer, const char *volume);
