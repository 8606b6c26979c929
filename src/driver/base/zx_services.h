// Small services of the base driver that the extension drivers link
// against: a timed sleep, hexadecimal conversions, the multipath-volume test
// of an identity and the link steps of a mapping at bottom.
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"

struct ZarvoDev;
struct ZarvoDevState;

// Sleeps for `ticks` system clock intervals (KeQueryTimeIncrement units).
// PASSIVE_LEVEL; never fails.
void ZxSnooze(int64_t ticks);

// Hexadecimal text to bytes (n bytes from 2n characters) and to a number.
// A character counts c - '0' up to '9', c - 'A' + 10 up to 'Z', c - 'a' + 10
// above, so both cases of A to F give 10 to 15; nothing is validated and a
// number wraps modulo 2^64.
void ZxHexStringToBinChar(const char *hex, unsigned char *out, uint64_t n);
uint64_t ZxHtoU64(const char *text);

// 1 when the identity is a multipath volume's: owner not empty, version 1
// and kind 2, 5, 6, 7, 8 or 9; else 0.
int32_t ZxDeviceIdIsMpVol(const OxsDevIdUnion *identity);

// Links a device-id state and the device state mapped at its bottom to each
// other, with one more reference on each; the unmap drops them and clears
// both links.
void ZxMapBottom(OxsDeviceIdState *idState, ZarvoDevState *devState);
void ZxUnmapBottom(OxsDeviceIdState *idState, ZarvoDevState *devState);
