// The executors of the changing commands (set, restore, update, remove,
// check), of scsi and of version, with the request builder of scsi and the
// answer reader of the interactive commands.
//
// Every executor takes the run's error record and returns the command
// result the program entry maps to the exit code: 0 success, 2 a failure
// reported here, 4 a bad value, otherwise what ZarvomtReportError gave.
#pragma once

#include "zarvomt.h"
#include "zarvomt_requests.h"

#include "oxav_mpapi/qvxml_cmd.h"

#include <stdint.h>
#include <stdio.h>

// The value that tells the library the request's device identities are to
// be used: the eight characters "OxsDevId" read from the most significant
// byte.
#define ZARVOMT_DEV_ID_MAGIC 0x4F78734465764964ull

// Manage-method operation codes the executors look at.
#define ZOP_CHECK 1u
#define ZOP_REMOVE 7u
#define ZOP_RESTORE 8u
#define ZOP_LATENCY_THRESHOLD 11u
#define ZOP_PATH_MODE 15u
#define ZOP_PORT_MODE 33u
#define ZOP_PERSIST_PATH_INFO 34u

// The SCSI builder's limits.
#define ZARVOMT_SCSI_MIN_BUFLEN 4
#define ZARVOMT_SCSI_MAX_BUFLEN 0x200000
#define ZARVOMT_SCSI_TIMEOUT 15u

// ---- answers --------------------------------------------------------------------------------------

// The result that ends a command whose answer line ran to 1024 characters.
#define ZARVOMT_ANSWER_TOO_LONG 0x0EBAD01Cu
#define ZARVOMT_ANSWER_LINE 1024

// One answer line from `in`: its first character in *answer ('\0' for an
// empty line) and its length without the line end in *length. 0; -1 at the
// end of input with nothing read; ZARVOMT_ANSWER_TOO_LONG (with errStatus
// -11 and 0x0EBAD000 in the record) for a line of 1024 characters or more.
int ZarvomtReadAnswer(FILE *in, char *answer, uint32_t *length, OxavLibError_t *error);
// Where the interactive commands read their answers (standard input when
// null).
extern FILE *zarvomtAnswerInput;

// ---- manage-method commands ---------------------------------------------------------------------

int cmdManageMp(qvmp_InBuf_t *inBuf, OxavLibError_t *error);
int reportManageStatus(const qvmp_InBuf_t *inBuf, const qvmp_OutBuf_t *outBuf, OxavLibError_t *error);
int cmdRemove(qvmp_InBuf_t *inBuf, OxavLibError_t *error);
int cmdCheck(qvmp_InBuf_t *inBuf, OxavLibError_t *error);
int cmdSetPortMode(qvmp_InBuf_t *inBuf, OxavLibError_t *error);

// ---- scsi and version ---------------------------------------------------------------------------

// Kind ZSEL_DEV keeps the first value as the device name (not copied),
// kind ZSEL_CDB builds the command record from the cdb= values; other
// kinds do nothing. 0, 2 or 4.
int initScsiReq(int kind, uint32_t count, char (*values)[ZARVOMT_LIST_NAME_BYTES], ZarvomtScsiReq *scsiReq,
                OxavLibError_t *error);
// An INQUIRY of 255 bytes, standard data or the vital product data page.
int initInquiryCdb(ZarvoSCSICdb_t *cdb, int evpd, uint8_t page, OxavLibError_t *error);
int cmdScsi(ZarvomtScsiReq *scsiReq, OxavLibError_t *error);
int printScsiResult(const ZarvomtScsiReq *scsiReq, OxavLibError_t *error);

// The version banner, then the installed updates through the hook (none
// until the program entry sets one). 0.
int cmdVersion(void);
extern void (*zarvomtListInstalledUpdates)(void);
