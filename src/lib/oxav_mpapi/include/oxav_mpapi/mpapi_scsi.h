// The manage and SCSI methods of the demultiplexer (XML methods 3 and 8) and
// the private operation behind method 8 (private slot 4): one SCSI command
// down the path a device name selects in the session's snapshot.
//
// Nothing here locks: callers hold the library's client lock.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/qvmp_scsi.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "oxav_mpapi/session_mem.h"

// Method 3: the input and output buffers, the manage operation (private
// slot 3), and both buffers back as the operation left them.
int CmdDemuxPvtManageMethodInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                qvmp_StatusMsg_t *status, char **reply);
// Method 8: the device name, the command record and its completion record,
// the SCSI operation, and the three records back.
int CmdDemuxPvtScsiInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                        qvmp_StatusMsg_t *status, char **reply);

// Frees, zeroed first, the name lists of an input buffer and the result
// lists of an output buffer that a reader or an operation attached.
void qvmp_InBufClearLists(qvmp_InBuf_t *in);
void qvmp_OutBufClearLists(qvmp_OutBuf_t *out);

// Private slot 4: sends request->cdb down the path of request->devName. 0
// with the outcome in request->status, the device's data in the command's
// buffer and the library's configuration id in *configId; -1 with the
// status record telling why (errStatus the sending's result and errNo the
// driver's status when the driver refused the command). Refused in
// simulator mode and for more than 16 command bytes.
int qvmp_PvtScsiMethod(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_pvtScsiInfo_t *request,
                       qvmp_StatusMsg_t *status);

// The path record (MpxPathInfo, 1472 bytes) a device name selects into
// `path`: for a managed pseudo device name its volume's first path, for a
// "c%dt%dd%d" name the first path in snapshot order with that bus, target
// and LUN. 0, or -1 with "Bad dev value %s, or not under Quorvanel control."
// when nothing matches. The name is not changed.
int qvmp_PvtScsiFindPath(qvmp_Session_t *session, qvmp_ConfigId_t *configId, const char *name, void *path,
                         qvmp_StatusMsg_t *status);
