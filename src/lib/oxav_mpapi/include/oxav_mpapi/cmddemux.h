// The XML command demultiplexer (public slot 19) and its method handlers.
//
// A client sends a numbered method with a request document, plain or in the
// base64 form; the demultiplexer decodes it, negotiates the stream version,
// refreshes the session (every method but -1, 0 and 7), runs the handler and
// stores the reply, in the request's form, as a session object of type
// 0x1008 that the caller copies and releases through slot 16. The next
// refreshing method drops every reply that was not released.
//
// Nothing here locks: the stream version is process-wide and changes with
// every call, so callers hold the client lock (qvmp_Lock 1 and 2) around it.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/qvxml.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "oxav_mpapi/session_mem.h"

// Test method -1 and capability method 7 are the demultiplexer's own; the
// highest method number its table knows is 27.
#define QVMP_CMD_TEST (-1)
#define QVMP_CMD_CAPABILITIES 7
#define QVMP_CMD_LAST 27

// A test request beginning with this text is answered in version 1.0.
#define QVMP_CMD_TEST_PREFIX "TEST"

// Result 0 when the handler ran and its reply (if the method has one) was
// stored in *reply; -1 otherwise, with the status record telling why. The
// reply slot is set only when a reply is stored, and to null when storing
// it fails; callers set it to null first. The two pointer-sized arguments
// after it are not used.
int qvmp_CmdDemux(qvmp_Session_t *session, qvmp_ConfigId_t *configId, int32_t method, const char *request,
                  char **reply, void *, void *, qvmp_StatusMsg_t *status);

// ---- the handler contract ---------------------------------------------------------------------

// A method handler: the decoded request (a zero-terminated document), the
// caller's configuration id and status record, and an empty reply slot that
// receives a new zero-terminated document (freed by the demultiplexer).
// Result 0 when the reply was written, whatever the operation's outcome
// (which travels in the reply's qvmp_Status_t and the status record).
typedef int (*CmdDemuxHandler)(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                               qvmp_StatusMsg_t *status, char **reply);
// A handler of a method that never replies (method 20).
typedef int (*CmdDemuxNoReplyHandler)(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                      qvmp_StatusMsg_t *status);

// Reads the method's records inside an open request: the path stands at the
// command element on entry and must stand there again on return. Result 1
// when every required leaf was read, 0 when one was missing.
typedef int (*CmdDemuxRecordReader)(MpapiXmlReader *reader, void *context);
// Writes the method's records after the reply's comment; 1 or 0.
typedef int (*CmdDemuxRecordWriter)(MpapiXmlWriter *writer, const void *context);

// Reads a request as every handler does: the frame (the request's status
// record into `status`, its configuration id into `configId`, its status
// word into *statusWord when given), then the records through `records`
// (may be null), then the close. Result 0 when
// the handler goes on: the status cleared when everything was read, or
// errStatus -13 with 0x0EBAD300 when only leaves were missing. Result -1
// with errStatus -2 when the frame or the close failed: no reply then.
int CmdDemuxReadRequest(const char *request, const char *command, qvmp_ConfigId_t *configId,
                        int32_t *statusWord, qvmp_StatusMsg_t *status, CmdDemuxRecordReader records,
                        void *context);

// Writes a reply as every handler does: the frame with `statusWord`, the
// caller's status record and configuration id, the comment, the records
// through `records` (may be null), the close; the text goes into *reply,
// which must be empty. Result 0; when the reply cannot be written, the
// event "Internal error occured.", errStatus -2 with 0x0EBAD000 and -1.
int CmdDemuxWriteReply(const char *command, int32_t statusWord, qvmp_StatusMsg_t *status,
                       const qvmp_ConfigId_t *configId, const char *comment, CmdDemuxRecordWriter records,
                       const void *context, char **reply);

// The reply to a method this library does not carry: after the interface
// version, the UINT32 leaf "UnsupportedCmd" 1. 1 when written, 0 when not.
int CmdDemuxUnsupportedCmd(char **reply);
// The unsupported-method document as a handler's reply, for a method whose
// operation this build does not carry: 0, or -1 with errStatus -2 and
// 0x0EBAD000 when it cannot be written.
int CmdDemuxReplyUnsupported(qvmp_StatusMsg_t *status, char **reply);
// The test reply: after the interface version only the comment "Sample
// Command". 1 when written, 0 when not.
int CmdDemuxSampleCmd(char **reply);

// ---- methods 0, 1, 2, 5, 18, 19 and 20 ------------------------------------------------------

int CmdDemuxPvtVersionInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtOptionInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                          qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtVolInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                       qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtLogMaskInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtGenericArrayData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtGenericArrayDisplayData(qvmp_Session_t *session, const char *request,
                                       qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtMpCmdStatus(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status);

// ---- methods 9 to 12: the persistent configuration ------------------------------------------------

int CmdDemuxPvtVolsPersistData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                               qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtArrPortsPersistData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                   qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtMpExtsPersistData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                 qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxPvtMpGlobalPersistData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                   qvmp_StatusMsg_t *status, char **reply);

// ---- method 15: cooked performance data -------------------------------------------------------

// The request's input buffer, reply buffer and consolidated record to
// private slot 6, answered with the three records (raw sets only with flag
// 2); the operation's result travels in the status word.
int CmdDemuxPvtGetCooked(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                         qvmp_StatusMsg_t *status, char **reply);

// ---- methods 16, 17 and 24 to 26 ------------------------------------------------------------

// 16: the input buffer's `cmd` 0 reads the driver's host registration
// record, 1 refreshes it from the host's facts.
int CmdDemuxPvtHostRegInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status, char **reply);
// 17: the audit record becomes an event-log entry (log type 1 only).
int CmdDemuxPvtLogData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                       qvmp_StatusMsg_t *status, char **reply);
// 24, 25 and 26 read their whole request document; a reading that fails
// with errStatus -2 ends them with the reader's status and no reply.
int qvmp_PvtHostIoTagStruct2Xml(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxSetIoTagVolumeData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                               qvmp_StatusMsg_t *status, char **reply);
int CmdDemuxClearIoTagonHost(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                             qvmp_StatusMsg_t *status, char **reply);

// The private command word of method 20, passed to the driver unchanged.
typedef struct qvmp_pvtMp_CmdStatus_t {
    uint32_t Cmd;
    uint32_t Status;
} qvmp_pvtMp_CmdStatus_t;

// The only command word the library passes on.
#define QVMP_PVT_CMD_CONFIG_LOAD 100u

// Reads a whole method-20 document: the frame, then "pMpInCmdInfo" with
// "Cmd" and "Status" (missing leaves read as 0). 0 on success; -1 with the
// status record filled (-2 for the frame and the close, -13 with 0x0EBAD300
// for a missing leaf).
int qvmp_PvtMpCmdStatusCmdXml2Struct(const char *request, qvmp_pvtMp_CmdStatus_t *record,
                                     qvmp_ConfigId_t *configId, int32_t *statusWord,
                                     qvmp_StatusMsg_t *status);

// ---- driver blocks ------------------------------------------------------------------------------

// Blocks of commands 62 and 63 to module "Mpx" (MP_IOCMD_SET_LAM_DEVICE,
// MP_IOCMD_GET_LAM_DEVICE), which methods 18 and 19 send themselves.
#define QVMP_LAM_MODULE_NAME_BYTES 64
#define QVMP_GENERIC_LAM_NAME "generic"

// Adds (addFlag 1) or removes (0) a vendor and product pair of an array
// module's supported devices.
typedef struct MpxSetLamDeviceBlock {
    uint32_t addFlag;
    char lamName[QVMP_LAM_MODULE_NAME_BYTES];
    char vendor[8];
    char product[16];
} MpxSetLamDeviceBlock;

// The index-th supported device of an array module; a non-zero status past
// the end.
typedef struct MpxGetLamDeviceBlock {
    uint32_t index;
    char lamName[QVMP_LAM_MODULE_NAME_BYTES];
    char vendor[9];
    char product[17];
    uint8_t reserved[2];
} MpxGetLamDeviceBlock;

#ifdef __cplusplus
static_assert(sizeof(qvmp_pvtMp_CmdStatus_t) == 8, "the command word block is 8 bytes");
static_assert(sizeof(MpxSetLamDeviceBlock) == 92, "command 62 takes 92 bytes");
static_assert(sizeof(MpxGetLamDeviceBlock) == 96, "command 63 takes 96 bytes");
#endif
