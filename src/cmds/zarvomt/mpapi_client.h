// The client side of the management library: binding the library at run
// time (its two operation tables, the start and end sequences, the locked
// calls), the XML command transport with its version negotiation, and the
// command clients that read the library's records back.
//
// Every operation returns 0 on success and -1 (or the failing step's
// result) on failure, reporting through the caller's status record, unless
// noted. One thread: the binding state and the negotiated version are
// process-wide; each library call is bracketed by the library's client lock.
#pragma once

#include "oxav_mpapi/cmddemux.h"
#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "oxav_mpapi/qvxml.h"
#include "oxav_mpapi/qvmp_scsi.h"
#include "oxav_mpapi/qvmp_volinfo.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "qvwin/wintypes.h"

#include <stdint.h>

// The product key and the value naming the library's path.
#define MPAPI_CLIENT_PRODUCT_KEY "Software\\Oxa\\Quorvanel"
#define MPAPI_LIBRARY_VALUE "liboxav_mpapi_rtl.dll"

// A fresh client status record: zero, version 6.4.0 build 220, "WINDOWS".
void MpapiClientStatus(qvmp_StatusMsg_t *status);

// ---- binding ----------------------------------------------------------------------------------

// 1 with *path a zeroed process-heap text (freed with HeapFree) holding the
// library's absolute path from the product key; 0 when the key cannot be
// opened or its value is no terminated REG_SZ or REG_EXPAND_SZ text naming an
// absolute path (nothing is allocated then). The library is never looked up
// by its bare file name.
int MpapiLibraryPath(char **path);
// 0 and code 0 with the handle; 1 with 0x0EBAD008 when the library cannot be
// loaded (or no path is known), 1 with 0x0EBAD001 for a null handle pointer.
int MpapiLoadLibraryHandle(HMODULE *module, uint32_t *code);
// load 1: loads once per process and hands back the handle; load 0: unloads.
int MpapiLoadLibrary(int load, HMODULE *module, qvmp_StatusMsg_t *status);
int GetMpapiProc(const char *name, void **address, qvmp_StatusMsg_t *status);
int MpapiSessionOpen(uint64_t *session, uint64_t flags, qvmp_StatusMsg_t *status);
int MpapiSessionClose(uint64_t session, qvmp_StatusMsg_t *status);
int MpapiGetConfigId(qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status);
// On success returns holding the client lock: the caller makes one private
// call with *session and then releases the lock (MpapiUnlock).
int MpapiGetPvtFuncs(uint64_t session, const qvmp_PvtExportedFuncs_t **table, qvmp_Session_t **sessionObject,
                     qvmp_StatusMsg_t *status);
// One private operation in a session of its own, opened with the snapshot
// load: `call` runs under the client lock with the private table and the
// session object; the lock is released and the session closed after it. The
// call's result, or the failing step's (a failed release turns a success
// into -1 with the release's status).
typedef int (*MpapiPvtCall)(const qvmp_PvtExportedFuncs_t *table, qvmp_Session_t *session, void *context,
                            qvmp_StatusMsg_t *status);
int MpapiPvtCallInSession(MpapiPvtCall call, void *context, qvmp_StatusMsg_t *status);
// Releases the client lock with `status`.
int MpapiUnlock(qvmp_StatusMsg_t *status);
// Loads and binds the library (the client lock made for a new binding
// only) and starts it with `init` (may be null).
int MpapiInitialize(uint64_t reserved, const MpapiSimulatorConfig *init, qvmp_StatusMsg_t *status);
// Ends the library under the client lock and unloads it; a failed end
// leaves it loaded and bound.
int MpapiCleanup(uint64_t reserved1, uint64_t reserved2, qvmp_StatusMsg_t *status);
int MpapiLibraryOpen(qvmp_StatusMsg_t *status);
// Always 0; safe when the library was never opened.
int MpapiLibraryClose(qvmp_StatusMsg_t *status);
// The public table while bound, else null.
const qvmp_ExportedFuncs_t *MpapiBoundTable(void);
// The tool's session number (0 before the start sequence).
uint64_t MpapiToolSession(void);

// ---- transport ----------------------------------------------------------------------------------

// The negotiated interface version (0.4 at start).
void MpapiNegotiatedVersion(uint32_t *major, uint32_t *minor);
// The capabilities the library answered (the tool's own before).
const QvXmlCapabilities *MpapiCapabilities(void);

int MpapiConnect(void *context, qvmp_StatusMsg_t *status, const char *appName);
// The reply slot must be empty; on return it may hold a plain document the
// caller frees (also after a failure).
int MpapiXmlCall(int32_t method, const char *request, char **reply, void *ignored, qvmp_StatusMsg_t *status);
int MpapiSendXml(int32_t method, const char *request, char **reply, qvmp_StatusMsg_t *status);
int MpapiGetVersionInfo(qvmp_pvtVersionInfo_t *version, qvmp_StatusMsg_t *status);
// 64-bit hexadecimal leaf ("%llx", type INT64).
int QvXmlWriteInt64Hex(MpapiXmlWriter *w, const char *name, uint64_t value);

// The client steps every command client shares. Write: a fresh status,
// the negotiated version in the writer, the command header (status word 0,
// configuration id 0), a comment (none when null) and the method's records (`records`, given
// `context`), with the command element left open; -1 with the status set and
// nothing left allocated when the document cannot be written.
typedef int (*MpapiRecordWriter)(MpapiXmlWriter *w, void *context);
int MpapiRequestWrite(MpapiXmlWriter **writer, const char *command, const char *comment,
                      MpapiRecordWriter records, void *context, qvmp_StatusMsg_t *status);
// Exchange: closes the request, sends it and reads the reply header into
// `status`, leaving the reader at the command element for the method's
// records: 1, or 0 when a header leaf was missing (the records are still
// read, the result is then incomplete); -1 with the status filled and both
// texts freed when the exchange or the reply's frame failed.
int MpapiRequestExchange(int32_t method, MpapiXmlWriter **writer, const char *command,
                         MpapiXmlReader **reader, char **reply, int32_t *statusWord,
                         qvmp_StatusMsg_t *status);
// Closes the reader and frees the reply; the client result from the status
// word and whether every record was read.
int MpapiRequestFinish(MpapiXmlReader **reader, const char *command, char **reply, int32_t statusWord,
                       int recordsRead, qvmp_StatusMsg_t *status);

// ---- command clients ----------------------------------------------------------------------------

// One unmanaged device as method 13 lists it.
#define MPAPI_UNMANAGED_TEXT_BYTES 129
typedef struct qvmp_UnmanagedDisplayList_t {
    uint32_t numPaths;
    char **ppPaths;   // numPaths texts of 129 bytes
    char **ppHwPaths; // numPaths texts of 129 bytes
    char strSssn[MPAPI_UNMANAGED_TEXT_BYTES];
    char strVid[MPAPI_UNMANAGED_TEXT_BYTES];
    char strVn[MPAPI_UNMANAGED_TEXT_BYTES];
    char strArray[MPAPI_UNMANAGED_TEXT_BYTES];
    char lamName[MPAPI_UNMANAGED_TEXT_BYTES];
    char lamPrintable[MPAPI_UNMANAGED_TEXT_BYTES];
} qvmp_UnmanagedDisplayList_t;

// Method 2, or the library's private volume information while
// QVMT_DISABLE_XML holds: *count volumes in a new array (MpapiFreeVolInfo)
// and the output buffer's status rows (qvmp_OutBufFreeLists).
int MpapiGetPvtVolInfo(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
                       qvmp_StatusMsg_t *status);
void MpapiFreeVolInfo(uint32_t count, qvmp_pvtVolInfo_t *volumes);
// The library's private volume information (operation 2) in a session of its
// own, opened with the snapshot load: as MpapiGetPvtVolInfo's private road,
// for callers that never use the XML methods (the product service).
int MpapiPvtVolInfo(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
                    qvmp_StatusMsg_t *status);
// Method 16: with in->cmd 0 reads the host registration record into *result,
// with 1 sends *current and receives the record the library set. 0 when the
// reply carries success; -1 with the status filled otherwise.
int MpapiPvtHostRegInfo(qvmp_InBuf_t *in, const qvmp_pvtHostRegInfo_t *current, qvmp_pvtHostRegInfo_t *result,
                        qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
// The XML echo of volumes, in the tool's own output version, to standard
// error.
void MpapiEchoVolInfo(qvmp_InBuf_t *in, const qvmp_OutBuf_t *out, const qvmp_StatusMsg_t *status,
                      const qvmp_pvtVolInfo_t *volumes, uint32_t count);
// The list `pVolInfo` of `count` volumes, in the tool's own output version
// (each item closed by its own element in version 0.1): 1, or 0 at the first
// writing failure.
int MpapiWriteVolInfoList(MpapiXmlWriter *w, const qvmp_pvtVolInfo_t *volumes, uint32_t count);
// Ends an echo document's command element and "MpapiLibrary" and, when `ok`
// and that succeeded, prints it to standard error ("%s\n"); the writer is
// freed in every case.
void MpapiEchoFinish(MpapiXmlWriter **writer, const char *command, int ok);

// Cooked performance data of sample in->setVal: private slot 6 in a
// session of its own that loads the snapshot, or XML method 15 while
// QVMT_DISABLE_PMIXML is off. The operation's result (0 on success), or -1
// when the call cannot be made; the reply's status lists and the record
// belong to the caller (qvmp_OutBufFreeLists, qvmp_PMIConsolidatedPerfDataFree).
struct PMIConsolidatedPerfData;
int MpapiPerfGetCooked(qvmp_InBuf_t *in, qvmp_OutBuf_t *out, struct PMIConsolidatedPerfData *data,
                       qvmp_StatusMsg_t *status);

// Method 1: the options record from the reply.
int MpapiGetPvtOptions(qvmp_pvtOptionInfo_t *options, qvmp_StatusMsg_t *status);
// Method 3: both buffers read back from the reply (the output buffer's
// status lists belong to the caller: qvmp_OutBufFreeLists; so do the
// identities the request's writer attaches to a named device list,
// in->devIds).
int MpapiManageMethod(qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
// Method 8: one SCSI command to request->devName (shorter than 1024
// characters). The reply replaces request->devName with a new 256-byte
// buffer (the caller keeps its own name and frees both), the command record
// (its data buffer included: one the record held is freed) and the
// completion record.
int MpapiScsiCmd(qvmp_pvtScsiInfo_t *request, qvmp_StatusMsg_t *status);
// Method 20: passes `word` to the multipath driver (no reply comes back).
// 0, or -1 with the library's status (errStatus -2 and 0x0EBAD000 when the
// request cannot be written, 0x0EBAD001 for a missing word).
int MpapiSetPvtOption(const qvmp_pvtMp_CmdStatus_t *word, qvmp_StatusMsg_t *status);
// Method 13: a new array of *count entries (MpapiFreeUnmanagedList).
int MpapiGetUnmanagedList(qvmp_UnmanagedDisplayList_t **entries, uint32_t *count, qvmp_StatusMsg_t *status);
void MpapiFreeUnmanagedList(qvmp_UnmanagedDisplayList_t *entries, uint32_t count);
// One entry at the current volumeList item: 1 when every leaf was read.
int qvmp_UnmanagedDisplayListXml2Struct(MpapiXmlReader *r, qvmp_UnmanagedDisplayList_t *entry,
                                        qvmp_StatusMsg_t *status);
