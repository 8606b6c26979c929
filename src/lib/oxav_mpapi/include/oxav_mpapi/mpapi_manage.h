// What the volume and path methods of the management library share: the
// private options (private slot 1), the selection context of one management
// call with its status rows and path warnings, the path operations (remove,
// check, restore, path and port mode, LUN names) and the volume policy
// operations (volume and module policy, stream-I/O threshold, public slot
// 20), the array-module and driver-wide settings, the target selection of
// the volume and path methods, and the dispatcher of private slot 3 that
// runs them all by request code and audits the settings it changed.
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
#include "oxav_mpapi/qvmp_records.h"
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

// ---- array-module and driver-wide settings -------------------------------------------------------

#define QVMP_MANAGE_CONFIG 5u
#define QVMP_MANAGE_LATENCY_MONITOR 10u
#define QVMP_MANAGE_LATENCY_THRESHOLD 11u
#define QVMP_MANAGE_PERIODIC_RESTORE 12u
#define QVMP_MANAGE_LUN_NAMES 16u
#define QVMP_MANAGE_AUTOSTANDBY 18u
#define QVMP_MANAGE_PERF_MONITOR 19u
#define QVMP_MANAGE_REACTIVE_RESTORE 27u
#define QVMP_MANAGE_NO_FILE_SAVE_CODE 28u // refused, and the module files are not rewritten first
#define QVMP_MANAGE_HOST_REGISTRATION 32u
#define QVMP_MANAGE_PERSIST_PATH_INFO 34u
#define QVMP_MANAGE_NON_RW_BALANCING 44u
#define QVMP_MANAGE_UPDATE_HOST_REG 45u
#define QVMP_MANAGE_APP_FINGERPRINT 47u
#define QVMP_MANAGE_PERF_REPORT 48u
#define QVMP_MANAGE_IN_USE_REPORT 49u

#define QVMP_OPT_NO_FILE_SAVE 0x80u
#define QVMP_OPT_PROXIMITY 0x100u
#define QVMP_OPT_IOPF 0x200u
#define QVMP_OPT_NO_AUDIT 0x400u

// Autostandby modes (setVal of code 18).
#define QVMP_ASB_OFF 0u
#define QVMP_ASB_ON 1u
#define QVMP_ASB_REINITIALIZE 2u
#define QVMP_ASB_AGING_PERIOD 3u
#define QVMP_ASB_IOPF_LIMIT 4u

// Flags MpapiSetProximityAutostandby and MpapiSetAutostandby's reinitialize
// pass between them: no slot had the part switched on.
#define MPAPI_ASB_PROX_NOT_ENABLED 0x100u
#define MPAPI_ASB_IOPF_NOT_ENABLED 0x200u

// The one sampling range of the performance service, in seconds, and of its
// sample count: whatever a client sets here loads back from a saved
// configuration.
#define MPAPI_PERF_INTERVAL_MIN_SECS 60u
#define MPAPI_PERF_INTERVAL_MAX_SECS 86400u
#define MPAPI_PERF_SAMPLES_MIN 3u
#define MPAPI_PERF_SAMPLES_MAX 200u

// Every setting method: the request, the reply that gets one status row per
// named class where the method keeps rows, the status record; 0 or -1. A
// failure on one slot of a driver-wide setting stops the method, and the
// slots already written keep the new value.
int MpapiSetPathLatencyMonitor(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status);
int MpapiSetPathLatencyThreshold(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status);
int MpapiSetPersistPathInfo(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status);
// Codes 12 (periodic) and 27 (reactive); setVal 0 switches auto restore on.
int MpapiSetAutoRestore(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
int MpapiSetNonRwLoadBalancing(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
// Codes 47, 48 and 49: settings of the "kald" module only.
int MpapiSetKaldReport(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
int mpapi_SetHostRegistration(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status);
int mpapi_UpdateHostRegistration(qvmp_StatusMsg_t *status);
// The host registration record field by field into `to` (8522 bytes, every
// byte outside the fields zero): 0, or -1 for a missing record.
int MpapiCopyHostRegInfo(qvmp_pvtHostRegInfo_t *to, const qvmp_pvtHostRegInfo_t *from);
int MpapiSetPerfMonitor(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status);
// Code 18; the session's volumes are restored when a federated module's
// proximity part is applied again.
int MpapiSetAutostandby(qvmp_Session_t *session, const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status);
// One slot (0 to 13) or every slot (14). `flags` may be null; it gains
// MPAPI_ASB_PROX_NOT_ENABLED where the mode needs the part on and it is not.
int MpapiSetProximityAutostandby(uint32_t mode, uint32_t slot, uint32_t value, uint32_t optionMask,
                                 uint32_t *flags, qvmp_StatusMsg_t *status);
int MpapiSetIopfAutostandby(uint32_t on, qvmp_StatusMsg_t *status);
int MpapiReapplyFederatedAutostandby(qvmp_Session_t *session, uint32_t slot, qvmp_StatusMsg_t *status);
// Restores every path of the session's volumes of one slot, whatever each
// restore answers; the result of taking the volume shows.
int MpapiRestoreClassPaths(qvmp_Session_t *session, uint32_t slot, qvmp_StatusMsg_t *status);

// The performance service switched through multipath command 312: the
// current settings are read into `scratch` first, and a change of the
// enable word empties the persisted performance data. 0 or -1 (with the
// Error entry "Internal error occured.").
int PerfSetService(GetSetPerfSvc *settings, qvmp_StatusMsg_t *status, GetSetPerfSvc *scratch);
// The same operation under the name the setting methods know it by.
#define qvmp_PerfSvcSet PerfSetService
// "quorvanel_pmi.txt" in the library's directory, rewritten as "%d:" and the
// text under the exclusive lock of its lock file: 0, or -1 when the lock,
// the file or a write fails (nothing is written without the lock).
int PmiFileWrite(int32_t index, const char *text);

// ---- target selection for the volume and path methods ------------------------------------------------

// Codes 1, 7, 8, 13, 15, 17 and 33 on the volumes and paths the request names
// (HBAs, devices, classes, or every volume), over the session's snapshot:
// one status row per named item and one warning per path not acted on. Sets
// QVMP_OPT_NO_AUDIT in the request. On a non-zero result the reply's rows and
// warnings are freed again.
int MpapiPerformCommands(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                         qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
// One target: a path record when `isPath`, else a volume (MpapiSnapVolume).
int PerformCmd(const qvmp_InBuf_t *in, void *target, int isPath, qvmp_ManageSelection_t *selection,
               qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
#define MPAPI_MATCH_PATH_BY_HBA 1
#define MPAPI_MATCH_VOLUME_BY_NAME 2
// 1 when the current target passes the request's name and class filters.
int MpapiTargetMatches(int mode, const qvmp_InBuf_t *in, qvmp_ManageSelection_t *selection,
                       const qvmp_OutBuf_t *out);

// ---- the dispatcher (private slot 3) --------------------------------------------------------------------

// Runs one management method by request code: the module files rewritten
// first (unless QVMP_OPT_NO_FILE_SAVE or code 28), each successful settings
// change audited per named item, the configuration id returned. The reply
// must come in empty; its rows and warnings are the caller's once the call
// returns 0.
int qvmp_PvtManageMethod(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                         qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
// One audit entry for row `row` of the request (-1: none); 0, or -1 for a
// missing request or reply.
int OxavUtil_audit_cmd(int failed, const qvmp_InBuf_t *in, int32_t row, const qvmp_OutBuf_t *out);
