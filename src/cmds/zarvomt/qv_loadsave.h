// The saved configuration of zarvomt: the four persist clients of methods 9
// to 12, the save command that writes "zarvomt.custom.xml" (or the file
// given), and the load command that reads it back (or the older line form
// "zarvomt.custom") under its lock file and applies it through the same
// methods.
//
// One thread, one command per process. A load's pending error (a library
// error number, 0 when none) decides its result; every failed request sets
// it and loading goes on.
#pragma once

#include "zarvomt.h"

#include "oxav_mpapi/qvmp_persist.h"
#include "oxav_mpapi/qvxml_cmd.h"

#include <stdint.h>

#define ZARVOMT_SAVE_FILE "zarvomt.custom.xml"
#define ZARVOMT_OLD_SAVE_FILE "zarvomt.custom"
#define ZARVOMT_SAVE_NAME_MAX 251 // so that the name and ".tmp" fit 255
#define ZARVOMT_LOAD_NAME_BYTES 1024
#define ZARVOMT_LOCK_BYTES 65535u  // bytes 0 to 65534 of the lock file
#define ZARVOMT_LOAD_LUN_NAMES 16u // the manage operation the dispatcher runs after a load

// The persist clients: the sent list (may be empty), the list received
// (allocated here, the caller's), the output buffer received (its status
// lists the caller's) and the status. 0; the reply's non-zero status word;
// or -1 (-2 with 0x0EBAD001 for a missing list or buffer).
int ZarvomtVolsPersistCmd(qvmp_InBuf_t *in, const qvmp_pvtVols_PersistData_t *sent,
                          qvmp_pvtVols_PersistData_t *received, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
int ZarvomtArrPortsPersistCmd(qvmp_InBuf_t *in, const qvmp_pvtArrPorts_PersistData_t *sent,
                              qvmp_pvtArrPorts_PersistData_t *received, qvmp_OutBuf_t *out,
                              qvmp_StatusMsg_t *status);
int ZarvomtExtsPersistCmd(qvmp_InBuf_t *in, const qvmp_pvtMp_ExtsPersistData_t *sent,
                          qvmp_pvtMp_ExtsPersistData_t *received, qvmp_OutBuf_t *out,
                          qvmp_StatusMsg_t *status);
int ZarvomtGlobalPersistCmd(qvmp_InBuf_t *in, const qvmp_pvtMp_GlobalPersistData_t *sent,
                            qvmp_pvtMp_GlobalPersistData_t *received, qvmp_OutBuf_t *out,
                            qvmp_StatusMsg_t *status);

// Command 24: 0, 2 on failure, -1 without an error record. The temporary
// file is created exclusively, named for this process, beside the file,
// and removed again after a failure.
int ZarvomtSave(const char *fileName, qvmp_InBuf_t *inBuf, uint64_t reserved, OxavLibError_t *error);

// Command 23: 0, 2, -1 (a pending error) or 0x0EBAD000 (the end notice
// failed).
int zarvomtLoad(const char *fileName, int skipLock, qvmp_InBuf_t *inBuf, OxavLibError_t *error);
// The XML form: 0 when the extension request succeeded, 2 after a reading
// failure or a failed extension request, 4 for a missing argument.
int zarvomtLoadXml(const char *fileName, qvmp_InBuf_t *inBuf, OxavLibError_t *error);
// The older line form from a text that ends with its string end (the
// caller's writable copy); the pending error gains what failed.
void zarvomtLoadOldText(char *text, qvmp_InBuf_t *inBuf, OxavLibError_t *error);
// The pending error of the load that runs (0 when none).
extern uint32_t zarvomtLoadPending;

// ---- the older line form ----------------------------------------------------------------------

// Field n of the line (0 the tag) into `out` (at least `size` bytes, the
// field cut to size - 1): 1, or 0 when the line has fewer than n
// separators, n is negative, the buffer is missing or the field is longer
// than the buffer.
int zarvomtLoadGetField(const char *line, int n, char *out, size_t size);
// Field n as a C-notation number; 0 when missing or not wholly a number.
uint32_t zarvomtLoadGetNumber(const char *line, int n);
// The 64-byte identity from fields 1, 13 and 18: 0, or 1 when a field is
// missing or the owner is none of "Mp", "Mpc", "Mpaa", "Mpap".
int zarvomtLoadVolumeId(const char *line, uint8_t *identity);
// The array whose first line starts at *cursor: converted, sent with
// method 10, the cursor moved behind the lines examined (the tag word is
// "arrPort", whose four tags are the array-port lines). 0, the request's
// non-zero result, or -1 after a format error (message printed).
int zarvomtLoadArrPorts(qvmp_InBuf_t *inBuf, char **cursor, const char *tag, OxavLibError_t *error);
// The six-bit text form into at most `size` bytes: the bytes decoded, or -2
// when the text's length is no multiple of four.
int zarvomtLoadAsciiToBin(const char *text, uint8_t *bytes, size_t size);
