// The tagged elements (CTLD) of the array query (AAQ, opcode 0xEF) and array
// set (AAS, opcode 0xEE) commands of the QRT families, and what the host
// registration reads from and writes into them.
//
// An element is a control byte (bits 7-6 the tag size - 1, bit 5 the data
// are elements, bits 4-2 the length field's size - 1), the tag (1 to 4
// bytes), the data length (1 to 8 bytes) and the data; numbers are
// big-endian. Every walk stays inside the bytes it was given and inside each
// parent: an element that runs past either ends the walk with
// MPX_HOSTREG_BAD_REPLY.
#pragma once

#include <cstdint>

struct MpxDevice;

#define MPX_CTLD_MAX_HEADER 13u // 1 + 4 + 8
#define MPX_CTLD_MAX_DEPTH 16u

// Tags of the host registration.
#define MPX_CTLD_INITIATOR_INFO 0x13u
#define MPX_CTLD_REGISTER_CMD 0x19u
#define MPX_CTLD_REPLY_HEADER 0x24u
#define MPX_CTLD_INTERFACE_TYPE 0x3Du
#define MPX_CTLD_INTERFACE_OPTIONS 0x3Eu
#define MPX_CTLD_HOST_REG_VERSION 0x100u
#define MPX_CTLD_DEVICE_STRING 0x101u
#define MPX_CTLD_HOSTNAME 0x102u
#define MPX_CTLD_HOST_IP 0x103u
#define MPX_CTLD_DRIVER_VERSION 0x104u
#define MPX_CTLD_VENDOR_STRING 0x106u
#define MPX_CTLD_HOST_ID 0x107u
#define MPX_CTLD_HOW_REGISTERED 0x120u

// One element's header.
struct MpxCtldElement {
    uint32_t tagBytes;    // 1..4
    uint32_t nested;      // the data are elements
    uint32_t lengthBytes; // 1..8
    uint32_t tag;
    uint64_t length;      // data bytes
    uint32_t headerBytes; // 1 + tagBytes + lengthBytes
};

// Reads the header at `buffer` from at most `size` bytes: its size, or 0
// when it does not fit. The data length is not checked against `size`.
uint32_t MpxCtldDecode(const uint8_t *buffer, MpxCtldElement *element, uint64_t size);
// Writes the header of `element` (tag, length and nested taken from it; tag
// and length in the fewest bytes, at least 1) into at most `size` bytes:
// its size (also set in the element with the field sizes), or 0 when it
// does not fit.
uint32_t MpxCtldEncode(MpxCtldElement *element, uint8_t *buffer, uint64_t size);

// Called for every element of a walk, containers before their children:
// `depth` counts the containers around it; nonzero stops the walk with
// that code.
typedef uint32_t (*MpxCtldVisitFn)(void *context, const MpxCtldElement *element, const uint8_t *header,
                                   const uint8_t *data, uint64_t remaining, uint32_t depth);
// Walks the elements of `length` bytes, entering those with the nested bit
// and every initiator-info container: 0, the visitor's code, or
// MPX_HOSTREG_BAD_REPLY for an element that does not fit.
uint32_t MpxCtldWalk(const uint8_t *buffer, uint64_t length, MpxCtldVisitFn visit, void *context);

// Writes an element of tag `tag` with `length` bytes of `data` (null: the
// data are already in place after the header's room, see MpxCtldWrap) into
// at most `size` bytes: the bytes written, or -1 when it does not fit.
int32_t MpxCtldPut(uint8_t *buffer, uint32_t size, uint32_t tag, uint32_t nested, const void *data,
                   uint32_t length);
// Turns `length` bytes of content written at buffer + MPX_CTLD_MAX_HEADER
// into one element at `buffer`: the element's bytes.
int32_t MpxCtldWrap(uint8_t *buffer, uint32_t tag, uint32_t nested, uint32_t length);

// Reads an AAQ reply of `length` bytes into the path's storage system, with
// the registration data (MpxHostRegData) the host name is compared with:
// 0 or MPX_HOSTREG_BAD_REPLY.
uint32_t MpxDecodeInitInfo(MpxDevice *path, const uint8_t *data, const uint8_t *reply, uint32_t length);
// Builds the AAS register command for the path into `buffer`: its bytes, or
// 0 when it does not fit in `length`.
uint32_t MpxBuildRegisterCmd(MpxDevice *path, const uint8_t *data, uint8_t *buffer, uint32_t length);
// Writes one initiator-info item: its bytes, or -1 when it does not fit.
int32_t MpxAddInitiatorInfoTag(MpxDevice *path, const uint8_t *data, uint32_t tag, uint8_t *buffer,
                               uint32_t length);
