// Records of the I/O tagging commands of the multipath driver: the arrays'
// process-name tables, the process-to-tag lookup tables user mode installs,
// the per-path tags and the finger printing support words.
//
// Little-endian; every offset is noted and checked below. Text fields need
// no NUL: a reader stops at the end of the field. Buffer addresses are the
// caller's own (the driver copies through them).
#pragma once

#include <stdint.h>

#include "oxav_mpapi/device_id.h"

// One entry of an array's process-name table: the tag index and the
// process name, NUL-padded.
#define MP_PNT_ENTRY_BYTES 33
#define MP_PNT_PROC_NAME_BYTES 32
// An array serial as MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN returns it.
#define MP_IOTAG_SERIAL_BYTES 21
// The most a caller's table or serial list may take in the driver.
#define MP_IOTAG_MAX_CALLER_BYTES (1024u * 1024u)

// MP_IOCMD_GET_ARRAY_PNT_HEADER (96 bytes). The array is the one with the
// serial, else the first with finger printing of the volume's federation.
struct MpxPntHeaderRequest {
    uint32_t header;               // 0: out, the table's 4-byte header (byte 3: entry count)
    uint32_t unused4;              // 4
    struct OxsDevIdUnion identity; // 8: volume identity
    char serial[24];               // 72: array serial, empty: use the identity
};

// MP_IOCMD_GET_ARRAY_PNT_DATA (104 bytes).
struct MpxPntDataRequest {
    uint64_t buffer;               // 0: the caller's buffer
    struct OxsDevIdUnion identity; // 8
    uint32_t bytes;                // 72: bytes to copy (at most the table's entries)
    char serial[28];               // 76
};

// One entry of a lookup table from user mode (72 bytes); the driver keeps
// the process id and the tag index.
struct MpxIoTagLookupEntry {
    uint32_t processId;                         // 0
    uint8_t tagIndex;                           // 4
    char arrayProcName[MP_PNT_PROC_NAME_BYTES]; // 5: the array's name of the process
    char realProcName[35];                      // 37
};

// MP_IOCMD_SET_ARRAY_LOOKUP_TABLE_DATA (104 bytes).
struct MpxLookupTableRequest {
    uint32_t count;                // 0: entries at `entries`
    uint32_t unused4;              // 4
    struct OxsDevIdUnion identity; // 8
    uint64_t entries;              // 72: the caller's MpxIoTagLookupEntry array
    char serial[24];               // 80
};

// MP_IOCMD_GET_IO_TAGGING_STATE (4 bytes).
struct MpxIoTaggingState {
    uint32_t enabled; // 0: out, 1 when some module has finger printing enabled
};

// MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL (360 bytes).
struct MpxSetIoTagIndex {
    struct OxsDevIdUnion identity; // 0: volume identity
    char deviceName[256];          // 64: printed when no volume is found
    uint8_t tagIndex;              // 320: 0: find the tag by the process name
    char procName[39];             // 321
};

// MP_IOCMD_GET_APP_FP_SUPPORT (12 bytes).
struct MpxAppFpSupport {
    uint32_t mghait_bQvEnabled;    // 0: out, some module has appFpEnabled 1
    uint32_t mghait_bArrayEnabled; // 4: out, some array has finger printing
    uint32_t mghait_numOfArrays;   // 8: out, how many arrays have it
};

// MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS (4 bytes).
struct MpxClearIoTags {
    uint32_t value; // 0: must not be 0
};

// MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN (16 bytes).
struct MpxIoTagArraysRequest {
    uint32_t count;  // 0: serials the buffer holds, not 0
    uint32_t unused; // 4
    uint64_t buffer; // 8: count x MP_IOTAG_SERIAL_BYTES, zero-filled past the arrays found
};

#ifdef __cplusplus
static_assert(sizeof(MpxPntHeaderRequest) == 96 && __builtin_offsetof(MpxPntHeaderRequest, serial) == 72,
              "PNT header record");
static_assert(sizeof(MpxPntDataRequest) == 104 && __builtin_offsetof(MpxPntDataRequest, bytes) == 72 &&
                  __builtin_offsetof(MpxPntDataRequest, serial) == 76,
              "PNT data record");
static_assert(sizeof(MpxIoTagLookupEntry) == 72 &&
                  __builtin_offsetof(MpxIoTagLookupEntry, realProcName) == 37,
              "lookup entry");
static_assert(sizeof(MpxLookupTableRequest) == 104 &&
                  __builtin_offsetof(MpxLookupTableRequest, entries) == 72 &&
                  __builtin_offsetof(MpxLookupTableRequest, serial) == 80,
              "lookup table record");
static_assert(sizeof(MpxIoTaggingState) == 4, "tagging state record");
static_assert(sizeof(MpxSetIoTagIndex) == 360 && __builtin_offsetof(MpxSetIoTagIndex, tagIndex) == 320 &&
                  __builtin_offsetof(MpxSetIoTagIndex, procName) == 321,
              "tag index record");
static_assert(sizeof(MpxAppFpSupport) == 12, "finger printing support record");
static_assert(sizeof(MpxClearIoTags) == 4, "clear tags record");
static_assert(sizeof(MpxIoTagArraysRequest) == 16 && __builtin_offsetof(MpxIoTagArraysRequest, buffer) == 8,
              "serials record");
#endif
