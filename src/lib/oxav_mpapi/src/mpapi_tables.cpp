// The exported operation tables and the policy-name table behind them.
#include "oxav_mpapi/mpapi_tables.h"

#include "oxav_mpapi/cmddemux.h"
#include "oxav_mpapi/mpapi_events.h"
#include "oxav_mpapi/mpapi_hostreg.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_perf.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/mpapi_scsi.h"
#include "oxav_mpapi/oxav_util.h"

// Publishes two constant tables of function pointers through which clients reach the library, and
// defines small functions that answer without doing any work. Those functions either report
// success, or return -1 with an error in the status record. Those that take a status record check
// it for null before writing to it, and reset it before setting an error. A client calls through a
// slot's position, so the order of entries is part of the interface.
int qvmp_CimOnlyOp(qvmp_Session_t *session, uint64_t, uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    // The result is -1 either way; the session check only decides whether the caller is told that
    // the command is unsupported or that its session is invalid.
    if (qvmp_SessionValidate(session) == 0)
        MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_SUPPORTED,
                           "The command is only supported on CIM Clients.");
    else
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    return -1;
}

// Ignores its seven numeric arguments and reports success, so a client calling this slot sees a
// completed operation although nothing was done.
int qvmp_StubOp22(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                  qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    return 0;
}

int qvmp_StubOp23(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    return 0;
}

// Accepts only 0, which succeeds without any effect; any other argument is reported as invalid.
int qvmp_StubOp25(int32_t argument, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (argument == 0)
        return 0;
    MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    return -1;
}

// Takes no status record, so the -1 is all that a caller learns.
int qvmp_PvtRefused(void)
{
    return -1;
}

// What every slot whose operation is not carried answers.
static int RefuseOperation(qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    MpapiStatusSet(status, -2, MPAPI_ERR_NOT_SUPPORTED);
    return -1;
}

// Only the status record is touched: the session is not checked, and the output pointers are left
// as the caller had them.
int qvmp_GetEventsRefused(qvmp_Session_t *, char **, uint32_t, uint64_t, uint64_t, int32_t, uint64_t,
                          uint32_t, uint32_t *, uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    return RefuseOperation(status);
}

int qvmp_PvtManageMethodRefused(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *,
                                qvmp_StatusMsg_t *status)
{
    return RefuseOperation(status);
}

int qvmp_PvtGetSetHostRegInfoRefused(qvmp_Session_t *, uint32_t, uint32_t *, const qvmp_pvtHostRegInfo_t *,
                                     qvmp_pvtHostRegInfo_t *, uint32_t, qvmp_StatusMsg_t *status)
{
    return RefuseOperation(status);
}

int qvmp_PvtLogDataRefused(qvmp_Session_t *, uint32_t, const qvmp_pvt_LogData_t *, qvmp_StatusMsg_t *status)
{
    return RefuseOperation(status);
}

// Entries are matched by position, so inserting or swapping one shifts what clients call. Counted
// from 0 after the header, qvmp_StubOp22, qvmp_StubOp23 and qvmp_StubOp25 sit at 22, 23 and 25.
// Entries cast to qvmp_OpaqueOp lose their signature: the compiler no longer checks them, and a
// caller must cast back to the real type before calling. The extern "C" also gives the constant
// external linkage, which a namespace-scope const lacks by default.
extern "C" __attribute__((visibility("default"))) const qvmp_ExportedFuncs_t qvmp_ExportedFuncs = {
    QVMP_TABLE_HEADER,
    qvmp_Initialize,
    qvmp_CleanUp,
    qvmp_SessionOpen,
    qvmp_SessionClose,
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getConfigId),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getVolList),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getVolShow),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getPathList),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getPathShow),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getArrayList),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getArrayShow),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getHbaList),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getHbaShow),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_getVersion),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_setVerbosity),
    qvmp_SessionRefresh,
    qvmp_SessionObjRelease,
    qvmp_SessionLookup,
    qvmp_Lock,
    qvmp_CmdDemux,
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_SetVolPolicy),
    qvmp_CimOnlyOp,
    qvmp_StubOp22,
    qvmp_StubOp23,
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_GetEvents),
    qvmp_StubOp25,
};

// The names at the end are indexed differently from MpapiPolicyDisplayName: index 1 is "ADaptive"
// here but "Basic Failover" there, so an index into one must not be used for the other.
extern "C" __attribute__((visibility("default"))) const qvmp_PvtExportedFuncs_t qvmp_PvtExportedFuncs = {
    QVMP_TABLE_HEADER,
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_PvtGetVersion),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_PvtOption),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_PvtVolInfo),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_PvtManageMethod),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_PvtScsiMethod),
    qvmp_PvtRefused,
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_PvtPerfGetCooked),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_PvtGetSetHostRegInfo),
    reinterpret_cast<qvmp_OpaqueOp>(qvmp_PvtLogData),
    {"unknown", "ADaptive", "LeastIos", "LeastBlocks", "RoundRobin", "REquest", "STicky", "NoRedirect",
     "BasicFailover", "StreamIo", "ArrayOpt"},
};
