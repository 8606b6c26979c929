// Page helpers of the array modules that read standard VPD pages: the page
// read with the bytes received, the end of a page's valid bytes, designator
// searches by association, code set and type, hexadecimal digits of serial
// texts, the one-entry nice-name answer and the port record of a path.
//
// Every search reads only designators that lie wholly within the bytes the
// caller says are valid; a length byte that runs past them ends the walk.
#pragma once

#include "lam_ops.h"

// INQUIRY of a VPD page (3 retries) into a zeroed `buffer` of `allocation`
// bytes: 1 with *received set, 0 on failure (*received 0).
int32_t LamReadVpdPage(DsmZarvoDev *device, uint8_t page, uint32_t allocation, uint8_t *buffer,
                       uint32_t *received);

// The valid bytes of a page: its 16-bit length (bytes 2-3) plus 4, at most
// the bytes received.
uint32_t LamPageEnd(const uint8_t *page, uint32_t received);

#define LAM_ANY -1
// Association (bits 4-5 of byte 1), code set (low nibble of byte 0) and
// type (low nibble of byte 1) of a designator.
#define LAM_ASSOC(d) (((d)[1] >> 4) & 3)
#define LAM_CODE_SET(d) ((d)[0] & 0x0F)
#define LAM_TYPE(d) ((d)[1] & 0x0F)
// The first designator of a page (valid bytes `end`) with the association,
// code set and type (each LAM_ANY for any), or null.
const uint8_t *LamFindDesignatorOf(const uint8_t *page, uint32_t end, int32_t association, int32_t codeSet,
                                   int32_t type);

// 1 when the designators of a page end exactly at its valid bytes `end`,
// 0 when one runs past them.
int32_t LamDesignatorsWhole(const uint8_t *page, uint32_t end);

// The value of up to `count` hexadecimal characters: leading blanks are
// skipped, the first other character ends the read; an empty read gives 0.
uint32_t LamHexValue(const uint8_t *text, uint32_t count);

// The 2 x count upper-case hexadecimal digits of bytes, terminated.
void LamHexText(const uint8_t *bytes, uint32_t count, char *text);

// The nice-name answer of one volume: count 1 and one zeroed entry.
MpxNiceNameEntry *LamNiceNameEntry(MpxNiceNameList *answer);
// A failed answer holds no entry.
void LamDropNiceNames(MpxNiceNameList *answer);
// Copies a name of `length` bytes into a field of MPX_NICE_NAME_FIELD bytes
// when it fits with its terminator: 1, else 0 (nothing copied).
#define LAM_NICE_NAME_FIELD 64u
int32_t LamTakeNiceName(char *field, const uint8_t *name, uint32_t length);
// The volume's name for the nice-name log lines ("" without a volume).
const char *LamVolumeName(const MpxDevice *path);

// The array-port record of an added path, or null.
const LamPortRecord *LamPathPort(const MpxDevice *path);
// The path's stored INQUIRY record (256 bytes).
const uint8_t *LamPathRecord(const MpxDevice *path);

// The storage information of a module whose paths are all active: cleared;
// INQUIRY byte 0, lunState 1, defaultOwner 1, controller 0, the port
// number of the port record `portName` makes (0 when it cannot), the last
// family state byte 3 (ifopt: active-active).
void LamActiveFill(const uint8_t *inquiry, MpxStsysInfo *info,
                   int32_t (*portName)(const uint8_t *, MpxPortKey *));
// What a refresh that read the path's pages ends with: ready as the
// not-ready flag says, info-valid, ifopt from the filled record and the
// volume id of the refreshed INQUIRY copy.
void LamRefreshed(MpxPathState *state, uint32_t notReady,
                  int32_t (*volId)(const uint8_t *, OxsDiskIdUnion *));
// A port-name field of getPortNames with a number in hexadecimal.
void LamPutPortHex(char *field, uint32_t value);

// VPD 0x83 of a nice-name request's path in a pool block the caller frees,
// or null when the command failed.
uint8_t *LamReadNiceNamePage(MpxDevice *path, uint32_t allocation, uint32_t *received);

// Checks a nice-name request of code 108: 0 with *request set, else the
// answer for the command (0x8120 another code or size).
uint32_t LamVolumeNiceNameRequest(uint32_t command, void *block, uint32_t size, MpxNiceNameRequest **request);
