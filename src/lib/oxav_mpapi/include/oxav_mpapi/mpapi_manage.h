// What the volume and path methods of the management library share: the
// private options (private slot 1), the selection context of one management
// call with its status rows and path warnings, the path operations (remove,
// check, restore, path and port mode, LUN names) and the volume policy
// operations (volume and module policy, stream-I/O threshold, public slot
// 20).
//
// Volume records are the session snapshot's (MpapiSnapVolume); path records
// are the driver's 1472-byte MpxPathInfo records the snapshot keeps. A
// policy or threshold the driver accepted is written into the volume record
// too, so that the session's view follows what it set. Every
// operation returns 0 or -1 and fills the status record as noted; nothing
// here locks: callers hold the library's client lock.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "oxav_mpapi/session_mem.h"

// ---- request codes and option bits -----------------------------------------------------------

#define QVMP_MANAGE_CHECK 1u
#define QVMP_MANAGE_REMOVE 7u
#define QVMP_MANAGE_RESTORE 8u
#define QVMP_MANAGE_POLICY 13u
#define QVMP_MANAGE_PATH_MODE 15u
#define QVMP_MANAGE_STREAM_THRESHOLD 17u
#define QVMP_MANAGE_PORT_MODE 33u

#define QVMP_OPT_BY_HBA 0x1u
#define QVMP_OPT_BY_CLASS 0x2u
#define QVMP_OPT_BY_DEVICE 0x4u
#define QVMP_OPT_FORCE 0x10u
#define QVMP_OPT_RECONFIGURE 0x20u
#define QVMP_OPT_MODULE_POLICY 0x40u

// ---- private options (private slot 1) ---------------------------------------------------------

#define MPAPI_PERF_SVC_OPTIONS_READ 3u

// The driver's per-module and driver-wide settings and its performance
// service into `options`, and the library's configuration id. The session
// is not used. A failure keeps what was filled so far.
int qvmp_PvtOption(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_pvtOptionInfo_t *options,
                   qvmp_StatusMsg_t *status);

// ---- selection context ------------------------------------------------------------------------

#define QVMP_ROW_TEXT_BYTES 121 // a row or warning text, at most 120 characters

typedef struct qvmp_RowMark_t {
    int32_t errStatus;
    uint32_t errNo;
} qvmp_RowMark_t;

// One management call's bookkeeping; the dispatcher clears it and frees
// rowMarks when the call ends.
typedef struct qvmp_ManageSelection_t {
    uint32_t rows;                     // status rows of the reply
    uint32_t pathEntries;              // path warnings of the reply
    char currentName[QVMP_NAME_BYTES]; // the current target's name; empty: none
    uint32_t currentSlot;              // array-module slot of the current volume
    uint32_t nameMatched;              // a named device matched a target in this call
    uint32_t classMatched;             // a named class matched a target in this call
    uint32_t row;                      // the row of the current named item
    qvmp_RowMark_t *rowMarks;          // rows entries; set when the row got a path warning
} qvmp_ManageSelection_t;

// A path's name by its device number: "c%dt%dd%d" (negative), "harddisk%d",
// "unknown" (-1); into at least 20 bytes.
void MpapiPathName(int32_t deviceNumber, char *name);
// Writes the path warning the request's code calls for into the reply's next
// entry: 0 when written (or when the code writes none), -1 with `local`
// telling why (-2 with 0x0EBAD01C when no entry or row is left, 0x0EBAD001
// for a missing argument).
int MpapiAddPathWarning(const qvmp_InBuf_t *in, qvmp_ManageSelection_t *selection, const uint8_t *path,
                        qvmp_OutBuf_t *out, qvmp_StatusMsg_t *local);
// 0: a path of a volume may always be removed; -2 with 0x0EBAD001 when one
// is missing.
int MpapiRemoveAllowed(const MpapiSnapVolume *volume, const uint8_t *path, qvmp_StatusMsg_t *status);

// ---- path and device maintenance ------------------------------------------------------------------

#define MPAPI_MPIO_CONFIGURE 110u
#define MPAPI_MPIO_UNCONFIGURE 111u
#define MPAPI_VOL_BY_ID_READY_OFFSET 428u     // command 100 answer: non-zero, nothing to reconfigure
#define MPAPI_VOL_BY_ID_LAST_PATH_OFFSET 212u // command 100 answer: 1, the volume's device goes first
#define MPAPI_VOL_BY_ID_IDENTITY_OFFSET 80u

// Restore flags of MpapiRestorePath.
#define MPAPI_RESTORE_BY_METHOD 1u
#define MPAPI_RESTORE_BY_CLASS 0u

int MpapiRemovePath(const uint8_t *path, qvmp_ManageSelection_t *selection, qvmp_StatusMsg_t *status);
int MpapiCheckReconfigPath(const uint8_t *path, qvmp_ManageSelection_t *selection, qvmp_StatusMsg_t *status);
int MpapiRestorePath(const uint8_t *path, uint32_t restoreFlag, qvmp_StatusMsg_t *status);
int MpapiRestorePathWithWarning(const uint8_t *path, const qvmp_InBuf_t *in,
                                qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out,
                                qvmp_StatusMsg_t *status);
// Mode from in->setVal (0 active, else standby); a path in autostandby is
// left alone without the force bit: result 0 with -2 / 0x0EBAD010.
int MpapiSetPathMode(const qvmp_InBuf_t *in, const uint8_t *path, qvmp_StatusMsg_t *status);
int MpapiSetPathModeWithWarning(const qvmp_InBuf_t *in, const uint8_t *path,
                                qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out,
                                qvmp_StatusMsg_t *status);
int MpapiSetPortMode(const qvmp_ConfigId_t *configId, const qvmp_InBuf_t *in, const uint8_t *path,
                     qvmp_StatusMsg_t *status);
int MpapiUpdateLunNames(qvmp_StatusMsg_t *status);

// ---- volume policy and stream-I/O threshold ----------------------------------------------------------

#define QVMP_POLICY_CODE_COUNT 13
// Two-letter names by policy code 0 to 12.
extern const char *const MpapiPolicyCodeName[QVMP_POLICY_CODE_COUNT];
// The extension index of a volume (0 "Mp" .. 3 "Mpap", 4 any other) by its
// identity's owner; for an identity of "Mpx", by the record's array class.
int MpapiVolumeExtensionIndex(const MpapiSnapVolume *volume);

int MpapiSetVolModePolicy(MpapiSnapVolume *volume, uint32_t policy, qvmp_StatusMsg_t *status);
int MpapiSetPolicy(const qvmp_InBuf_t *in, MpapiSnapVolume *volume, qvmp_ManageSelection_t *selection,
                   qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
int MpapiSetModulePolicy(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status);
int MpapiSetStreamIoThreshold(const qvmp_InBuf_t *in, MpapiSnapVolume *volume,
                              qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out,
                              qvmp_StatusMsg_t *status);
// Public slot 20: the policy of the volume named (its pseudo-device name) by
// one policy bit (0x1 "rr" ... 0x400000 "si").
int qvmp_SetVolPolicy(qvmp_Session_t *session, uint64_t, const char *volumeName, uint32_t policyBit, uint64_t,
                      uint64_t, qvmp_StatusMsg_t *status);
