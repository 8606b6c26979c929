// The Hitachi ("hitachi") and HP XP ("hpxp") modules: logical units of the
// "OPEN-" emulation types (groups A and B), Hitachi's midrange model
// (group D) and HP's later HSV models (group H). Every path active; only
// "hpxp" moves volumes (SET TARGET PORT GROUPS).
//
// The claim keeps VPD data in the INQUIRY record:
//   "hitachi" A, B, D: VPD 0x83 bytes 0-33 at 132-165 (T10 text 140-159,
//                      second designator's length 163, bytes 164-165),
//                      VPD 0x80 bytes 0-9 at 166-175
//   "hpxp" A, B:       VPD 0x83 bytes 0-57 at 128-185 (text 136-155, second
//                      designator's length 159, bytes 160-161), VPD 0x80
//                      bytes 0-9 at 186-195
//   "hpxp" H:          the NAA identifier (VPD 0x83 bytes 8-23) at 186-201,
//                      VPD 0x80 bytes 4-17 at 202-215
#pragma once

#include "lam_ops.h"

enum HitachiGroup { HITACHI_NONE = 0, HITACHI_A, HITACHI_B, HITACHI_D, HITACHI_H };

HitachiGroup HitachiGroupOf(const uint8_t *inquiry);
HitachiGroup HpxpGroupOf(const uint8_t *inquiry);
// Keeps the VPD 0x83 and 0x80 answers of a device of the group: 0, or 1
// when the first designator is not the group's.
int32_t HitachiStorePages(uint8_t *record, const uint8_t *page83, uint32_t received83, const uint8_t *page80,
                          uint32_t received80);
int32_t HpxpStorePages(uint8_t *record, const uint8_t *page83, uint32_t received83, const uint8_t *page80,
                       uint32_t received80);
// The array serial (21 bytes).
void HitachiSerial(const uint8_t *inquiry, char *serial);
void HpxpSerial(const uint8_t *inquiry, char *serial);
// The value of a base-36 digit, 0 for any other character.
uint32_t HitachiBase36(uint8_t c);

int32_t HitachiKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t HpxpKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t HitachiKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
int32_t HpxpKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
int32_t HitachiKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId);
int32_t HpxpKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId);
int32_t HitachiKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info);
int32_t HpxpKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info);
// The display names of a port record: 0, or 1 outside the groups.
int32_t HitachiPortDisplayNames(const uint8_t *inquiry, const LamPortRecord *port, char *first, char *second);
int32_t HpxpPortDisplayNames(const uint8_t *inquiry, const LamPortRecord *port, char *first, char *second);
// SET TARGET PORT GROUPS of the path's controller's group (controller + 1):
// result 0 done, 2 failed.
void HpxpKLam_trespass(MpxDevice *path, uint32_t *result);
