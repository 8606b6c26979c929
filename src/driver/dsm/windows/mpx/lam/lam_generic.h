// The generic array module's operations and the rules its tests check.
#pragma once

#include <cstddef>

#include "lam_ops.h"

int32_t GenericKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t GenericKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId);
int32_t GenericKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
int32_t GenericKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info);
int32_t GenericKLam_getPathStorageInfo(MpxDevice *path, void *testRecord);

// A Tobrask server of software version 5.6 or later.
int32_t GenericIsTobrask(const uint8_t *inquiry);
// The first suitable designator (types 1 to 3; binary under 22 bytes or
// ASCII of at most 32) of a VPD 0x83 page of which `available` bytes are
// held, or null; the walk ends at the page length or the bytes held.
const uint8_t *GenericSuitableDesignator(const uint8_t *page, uint32_t available);
// A Tobrask server's 16-byte network address in its INQUIRY data, or null.
const uint8_t *GenericTobraskAddress(const uint8_t *inquiry);
// Its text: dotted IPv4 (version 5.6, or a mapped address), else eight
// groups of hexadecimal digits.
void GenericFormatAddress(const uint8_t *inquiry, const uint8_t *address, char *text, size_t size);
