// The two operation tables the library exports as data, `qvmp_ExportedFuncs`
// (26 slots) and `qvmp_PvtExportedFuncs` (9 slots, followed in the same
// object by the policy-name table). A client binds them by name and calls
// every operation through them: slot n lies at byte 8 + 8n. No slot is
// null: one whose operation this build does not carry holds a refusing
// function of the operation's signature, which answers -1 with error status
// -2 and MPAPI_ERR_NOT_SUPPORTED in the caller's status record.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/session_mem.h"

// Names under which a client looks the tables up.
#define QVMP_EXPORTED_FUNCS_SYMBOL "qvmp_ExportedFuncs"
#define QVMP_PVT_EXPORTED_FUNCS_SYMBOL "qvmp_PvtExportedFuncs"

// The bytes in front of both tables; no operation or caller reads them.
#define QVMP_TABLE_HEADER                                                                                    \
    {                                                                                                        \
        0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x06, 0x00                                                       \
    }

// A slot of an operation whose signature its own module declares.
typedef void (*qvmp_OpaqueOp)(void);

typedef struct qvmp_ExportedFuncs_t {
    uint8_t header[8];
    int (*qvmp_Initialize)(uint32_t flags, const MpapiSimulatorConfig *simulator,
                           qvmp_StatusMsg_t *status);                  // 0
    int (*qvmp_CleanUp)(uint64_t, uint64_t, qvmp_StatusMsg_t *status); // 1
    int (*qvmp_SessionOpen)(uint64_t, qvmp_Session_t **session, uint64_t flags, uint64_t,
                            qvmp_StatusMsg_t *status);                                               // 2
    int (*qvmp_SessionClose)(qvmp_Session_t *session, uint64_t, uint64_t, qvmp_StatusMsg_t *status); // 3
    qvmp_OpaqueOp qvmp_getConfigId;                                                                  // 4
    qvmp_OpaqueOp qvmp_getVolList;                                                                   // 5
    qvmp_OpaqueOp qvmp_getVolShow;                                                                   // 6
    qvmp_OpaqueOp qvmp_getPathList;                                                                  // 7
    qvmp_OpaqueOp qvmp_getPathShow;                                                                  // 8
    qvmp_OpaqueOp qvmp_getArrayList;                                                                 // 9
    qvmp_OpaqueOp qvmp_getArrayShow;                                                                 // 10
    qvmp_OpaqueOp qvmp_getHbaList;                                                                   // 11
    qvmp_OpaqueOp qvmp_getHbaShow;                                                                   // 12
    qvmp_OpaqueOp qvmp_getVersion;                                                                   // 13
    qvmp_OpaqueOp qvmp_setVerbosity;                                                                 // 14
    int (*qvmp_SessionRefresh)(qvmp_Session_t *session, qvmp_StatusMsg_t *status);                   // 15
    int (*qvmp_SessionObjRelease)(qvmp_Session_t *session, const void *address,
                                  qvmp_StatusMsg_t *status); // 16
    int (*qvmp_SessionLookup)(int32_t kind, uint32_t handle, qvmp_Session_t *session, void *out,
                              qvmp_StatusMsg_t *status);           // 17
    int (*qvmp_Lock)(int32_t operation, qvmp_StatusMsg_t *status); // 18
    int (*qvmp_CmdDemux)(qvmp_Session_t *session, qvmp_ConfigId_t *configId, int32_t method,
                         const char *request, char **reply, void *, void *, qvmp_StatusMsg_t *status); // 19
    qvmp_OpaqueOp qvmp_SetVolPolicy;                                                                   // 20
    int (*qvmp_CimOnlyOp)(qvmp_Session_t *session, uint64_t, uint64_t, uint64_t,
                          qvmp_StatusMsg_t *status); // 21
    int (*qvmp_StubOp22)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         qvmp_StatusMsg_t *status);                                                   // 22
    int (*qvmp_StubOp23)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, qvmp_StatusMsg_t *status); // 23
    qvmp_OpaqueOp qvmp_GetEvents;                                                                     // 24
    int (*qvmp_StubOp25)(int32_t argument, qvmp_StatusMsg_t *status);                                 // 25
} qvmp_ExportedFuncs_t;

#define QVMP_POLICY_NAME_COUNT 11
#define QVMP_POLICY_NAME_BYTES 16

typedef struct qvmp_PvtExportedFuncs_t {
    uint8_t header[8];
    qvmp_OpaqueOp qvmp_PvtGetVersion;        // 0
    qvmp_OpaqueOp qvmp_PvtOption;            // 1
    qvmp_OpaqueOp qvmp_PvtVolInfo;           // 2
    qvmp_OpaqueOp qvmp_PvtManageMethod;      // 3
    qvmp_OpaqueOp qvmp_PvtScsiMethod;        // 4
    int (*qvmp_PvtRefused)(void);            // 5: -1, touching nothing
    qvmp_OpaqueOp qvmp_PvtPerfGetCooked;     // 6
    qvmp_OpaqueOp qvmp_PvtGetSetHostRegInfo; // 7
    qvmp_OpaqueOp qvmp_PvtLogData;           // 8
    // Indexed by load-balancing policy + 1: "unknown" for -1, then 0 to 9.
    char policyNames[QVMP_POLICY_NAME_COUNT][QVMP_POLICY_NAME_BYTES];
} qvmp_PvtExportedFuncs_t;

#ifdef __cplusplus
static_assert(sizeof(qvmp_ExportedFuncs_t) == 8 + 26 * 8, "26 slots behind the header");
static_assert(__builtin_offsetof(qvmp_PvtExportedFuncs_t, policyNames) == 8 + 9 * 8,
              "the policy names lie directly behind the private table");
extern "C" {
#endif
extern const qvmp_ExportedFuncs_t qvmp_ExportedFuncs;
extern const qvmp_PvtExportedFuncs_t qvmp_PvtExportedFuncs;
#ifdef __cplusplus
}
#endif

int qvmp_CimOnlyOp(qvmp_Session_t *session, uint64_t, uint64_t, uint64_t, qvmp_StatusMsg_t *status);
int qvmp_StubOp22(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                  qvmp_StatusMsg_t *status);
int qvmp_StubOp23(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, qvmp_StatusMsg_t *status);
int qvmp_StubOp25(int32_t argument, qvmp_StatusMsg_t *status);
int qvmp_PvtRefused(void);

// The refusing functions of the slots not carried yet, each with its
// operation's arguments, the status record last (a null record: -1 alone).
struct qvmp_InBuf_t;
struct qvmp_OutBuf_t;
struct qvmp_pvtScsiInfo_t;
struct qvmp_pvtHostRegInfo_t;
struct qvmp_pvt_LogData_t;
// Public slot 24: session, text out, flush flag, reserved, reserved, mode,
// last event time, last instance number, count in/out, reserved, reserved.
int qvmp_GetEventsRefused(qvmp_Session_t *session, char **text, uint32_t flush, uint64_t, uint64_t,
                          int32_t mode, uint64_t lastTime, uint32_t lastInstance, uint32_t *count, uint64_t,
                          uint64_t, qvmp_StatusMsg_t *status);
// Private slots 3, 7 and 8.
int qvmp_PvtManageMethodRefused(qvmp_Session_t *session, qvmp_ConfigId_t *configId, struct qvmp_InBuf_t *in,
                                struct qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
int qvmp_PvtGetSetHostRegInfoRefused(qvmp_Session_t *session, uint32_t currentLength, uint32_t *mode,
                                     const struct qvmp_pvtHostRegInfo_t *current,
                                     struct qvmp_pvtHostRegInfo_t *result, uint32_t resultLength,
                                     qvmp_StatusMsg_t *status);
int qvmp_PvtLogDataRefused(qvmp_Session_t *session, uint32_t length, const struct qvmp_pvt_LogData_t *record,
                           qvmp_StatusMsg_t *status);
