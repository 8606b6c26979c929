// Small platform services of the base driver that the extension drivers use:
// the clock, copies between kernel and requester buffers, the identity of the
// current thread, an INQUIRY through a device's column, and the identifiers
// that Kalderion arrays encode in their inquiry data.
#pragma once

#include <cstdint>

struct ZarvoDev;
struct ZarvoSCSIStatus_t;

#define OXS_INQUIRY_BYTES 255

// Nanoseconds since 1970-01-01 00:00 UTC (modulo 2^64). Any IRQL up to
// DISPATCH_LEVEL.
uint64_t OxsPlatformGetTime(void);
// Copies from a requester buffer into kernel memory and back: 0, or 1 when
// the requester's buffer cannot be read (written). A kernel-mode requester's
// addresses are copied directly. In the requester's context.
int32_t OxsPlatformCopyIn(const void *userSource, void *kernelDestination, int32_t length);
int32_t OxsPlatformCopyOut(const void *kernelSource, void *userDestination, int32_t length);
// The current kernel thread object's address at or below DISPATCH_LEVEL,
// -1 above it.
int64_t OxsGetThreadId(void);

// Standard INQUIRY (255 bytes) through the device's column into `inquiry`:
// 0 when it succeeded with a byte count that fits its additional length (plus
// 5, or plus 4), 1 otherwise. The outcome goes to *result when given.
// PASSIVE_LEVEL.
int32_t OxsInquiry(ZarvoDev *device, unsigned char *inquiry, ZarvoSCSIStatus_t *result);

// The port id a Kalderion array encodes in its inquiry data: 0, or 1 when the
// data are not a Kalderion device's (too short, not a disk, other vendor or
// product).
int32_t OxavGetKaldPortId(const unsigned char *inquiry, uint64_t *portId);
// The volume id: 0 when it could be read, 1 otherwise.
int32_t OxavGetKaldVolId(const unsigned char *inquiry, uint64_t *volId);
// The id in decimal into buffer (at most size bytes with the terminator);
// returns the characters written.
int32_t OxavGetLunIdStr(uint64_t id, char *buffer, void *reserved, uint64_t size);
int32_t OxavGetTgtIdStr(uint64_t id, char *buffer, void *reserved, uint64_t size);
