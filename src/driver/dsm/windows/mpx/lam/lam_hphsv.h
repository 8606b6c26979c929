// The HP HSV module ("hphsx"): the older HSV100 and HSV110 controllers
// under four vendor identifications. Two controllers and a preferred owner
// per volume; a trespass starts the logical unit on the path's controller.
//
// INQUIRY bytes read: 0 qualifier and type, 36-45 and 46-55 the ids of the
// path's and the other controller, 96 (bit 0 in transition, bit 6 this
// controller is the preferred owner), 130-137 the array identity, 145 (bit
// 0 the port, bit 2 the controller, low nibble the port record's port).
// The claim keeps VPD 0x80 bytes 4-13 at 150-159 and VPD 0x83 bytes 8-23
// (the logical unit's identity) at 180-195.
#pragma once

#include "lam_ops.h"

#define HPHSV_ID_AT 180u
#define HPHSV_TRESPASS_CONFIRMS 4
#define HPHSV_TRESPASS_WAITS 9

// The array type of a device: 3 HSV100, 4 HSV110, -1 not the module's.
int32_t HphsvKLam_getArrayType(const uint8_t *inquiry, MpxDevice *path);
int32_t HphsvKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t HphsvKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
int32_t HphsvKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info);
int32_t HphsvKLam_getPathStorageInfo(MpxDevice *path, void *testRecord);
// START STOP UNIT on the path: result 0 the path's controller owns the LUN,
// 3 the LUN is not ready there, 1 the command failed otherwise.
void HphsvKLam_trespass(MpxDevice *path, uint32_t *result);
