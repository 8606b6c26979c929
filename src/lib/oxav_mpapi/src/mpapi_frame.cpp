// Library start and end, management sessions and the client lock.
//
// The library state is one process-wide record without a lock of its own:
// clients serialise every call with the client mutex (qvmp_Lock 1 and 2).
#include "oxav_mpapi/mpapi_frame.h"

#include "oxav_mpapi/oxav_util.h"
#include "oxav_mpapi/session_mem.h"

#include "qvwin/shlobj.h"
#include "qvwin/windows.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Zero-filled at load: markers clear, and the client mutex in its initial
// state (an all-zero mutex is an initialised default one).
MpapiLibraryState g_state;
int g_traceCell; // OXAVMPAPI_TRACE
int g_sessMemCell;

#define MPAPI_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, __VA_ARGS__)

void destroy_holders(MpapiLibraryState *s)
{
    if (s->volumes) {
        if (s->volumes->volumes)
            OxavListDestroy(&s->volumes->volumes);
        free(s->volumes);
        s->volumes = nullptr;
    }
    if (s->arrays) {
        if (s->arrays->list)
            OxavListDestroy(&s->arrays->list);
        free(s->arrays);
        s->arrays = nullptr;
    }
    if (s->hbas) {
        if (s->hbas->list)
            OxavListDestroy(&s->hbas->list);
        free(s->hbas);
        s->hbas = nullptr;
    }
}

// The three library-wide holders with their empty lists; -1 with the status
// set (and nothing made kept) when memory is short.
int create_holders(MpapiLibraryState *s, qvmp_StatusMsg_t *status)
{
    s->volumes = static_cast<MpapiSnapshot *>(calloc(1, sizeof(MpapiSnapshot)));
    s->arrays = static_cast<MpapiListHolder *>(calloc(1, sizeof(MpapiListHolder)));
    s->hbas = static_cast<MpapiListHolder *>(calloc(1, sizeof(MpapiListHolder)));
    if (!s->volumes || !s->arrays || !s->hbas) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        destroy_holders(s);
        return -1;
    }
    s->volumes->volumes = MpapiSnapVolumeListNew();
    s->arrays->list = MpapiSnapArrayListNew();
    s->hbas->list = MpapiSnapHbaListNew();
    if (!s->volumes->volumes || !s->arrays->list || !s->hbas->list) {
        MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        destroy_holders(s);
        return -1;
    }
    return 0;
}

// Gives back the control device's handle and the path copy of a marked
// driver record, and leaves the record empty and unmarked.
void release_driver(DsmHandle *driver)
{
    if (driver->marker == DSM_HANDLE_MARKER) {
        if (driver->fileHandle != INVALID_HANDLE_VALUE && driver->fileHandle != nullptr)
            CloseHandle(driver->fileHandle);
        free(driver->devicePath);
    }
    memset(driver, 0, sizeof *driver);
    driver->fileHandle = INVALID_HANDLE_VALUE;
}

// What a failed initialisation made is given back: the library is then as
// it was before the call, so that a process that gives up leaks nothing and
// one that tries again starts clean.
int fail_initialize(bool madeDriver, bool madeSessions)
{
    if (madeDriver)
        release_driver(&g_state.driver);
    if (madeSessions) {
        OxavListDestroy(&g_state.sessions);
        g_state.sessionListMarker = 0;
    }
    return -1;
}

bool session_registered(qvmp_Session_t *session)
{
    if (g_state.sessionListMarker != MPAPI_STATE_MARKER || !g_state.sessions || !session)
        return false;
    for (OxavListNode *n = g_state.sessions->first; n; n = n->next)
        if (n->item == session)
            return true;
    return false;
}

} // namespace

MpapiLibraryState *MpapiState(void)
{
    return &g_state;
}

DsmHandle *MpapiLibraryDriverHandle(void)
{
    return &g_state.driver;
}

int qvmp_Initialize(uint32_t flags, const MpapiSimulatorConfig *simulator, qvmp_StatusMsg_t *status)
{
    MPAPI_TRACE("Initialize function invoked\n");
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (g_state.stateMarker == MPAPI_STATE_MARKER)
        return 0;
    if (!simulator && (flags & 0xFF)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_INITIALIZED);
        return -1;
    }
    bool madeDriver = false;
    if ((flags & QVMP_INIT_SIMULATOR) || g_state.simulator) {
        // Simulator mode: no driver command; the transport checks the host
        // before its first connection, without a command shell.
        if (flags & QVMP_INIT_SIMULATOR) {
            memcpy(&g_state.simConfig, simulator, sizeof g_state.simConfig);
            g_state.simulator = 1;
        }
        g_state.driver.simConfig = &g_state.simConfig;
        g_state.transport = MpapiSimulatorTransport;
    } else {
        // A record left by an earlier start (clean-up keeps its mark) is
        // emptied before the new one is made.
        release_driver(&g_state.driver);
        g_state.driver.marker = DSM_HANDLE_MARKER;
        g_state.driver.devicePath = strdup(DSM_CONTROL_DEVICE);
        madeDriver = true;
        if (!g_state.driver.devicePath) {
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            MpapiLogMessage(MPAPI_MSG_INIT_ERROR);
            return fail_initialize(madeDriver, false);
        }
        g_state.transport = MpapiDriverTransport;
        uint8_t extMode[MPAPI_MPX_EXT_MODE_BYTES];
        memset(extMode, 0, sizeof extMode);
        uint32_t driverStatus = 0;
        int r = g_state.transport(&g_state.driver, MPAPI_MODULE_MPX, MPAPI_MPX_CMD_GET_EXT_MODE, extMode,
                                  sizeof extMode, &driverStatus);
        // A driver that answers with an error status still counts as there.
        if (r != 0 && r != -3) {
            MpapiStatusSetText(status, -2, MPAPI_ERR_CANNOT_OPEN, MpapiErrorText(MPAPI_ERR_CANNOT_OPEN));
            return fail_initialize(madeDriver, false);
        }
    }
    bool madeSessions = false;
    if (g_state.sessionListMarker != MPAPI_STATE_MARKER) {
        g_state.sessions = OxavListNew(nullptr, nullptr, nullptr);
        if (!g_state.sessions) {
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            fail_initialize(madeDriver, false);
            return static_cast<int>(MPAPI_ERR_INTERNAL);
        }
        g_state.sessionListMarker = MPAPI_STATE_MARKER;
        madeSessions = true;
    }
    MpapiStatusReset(status);
    if (create_holders(&g_state, status) != 0)
        return fail_initialize(madeDriver, madeSessions);
    g_state.configId.boot_time = 0xDEADBEEF;
    g_state.configId.config_id = 0;
    g_state.configId.minor_config_id = 0;
    g_state.rescan = MpapiRescanDevicesOnce;
    g_state.stateMarker = MPAPI_STATE_MARKER;
    return 0;
}

int qvmp_CleanUp(uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    MPAPI_TRACE("cleanup function entered\n");
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (g_state.stateMarker != MPAPI_STATE_MARKER)
        return 0;
    int result = 0;
    if (!g_state.simulator) {
        if (g_state.driver.marker == DSM_HANDLE_MARKER) {
            if (g_state.driver.fileHandle != INVALID_HANDLE_VALUE && g_state.driver.fileHandle != nullptr)
                CloseHandle(g_state.driver.fileHandle);
            g_state.driver.fileHandle = INVALID_HANDLE_VALUE;
            free(g_state.driver.devicePath);
            g_state.driver.devicePath = nullptr;
        } else {
            MpapiStatusSet(status, -2, MPAPI_ERR_NOT_INITIALIZED);
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            result = -1;
        }
    }
    destroy_holders(&g_state);
    if (g_state.sessionListMarker == MPAPI_STATE_MARKER) {
        // The session list has no release operation: the objects of sessions
        // still open are not released (clients close their sessions first),
        // but their records are freed with the nodes.
        OxavListDestroy(&g_state.sessions);
        g_state.sessionListMarker = 0;
    }
    g_state.stateMarker = 0;
    return result;
}

int qvmp_SessionOpen(uint64_t, qvmp_Session_t **session, uint64_t flags, uint64_t, qvmp_StatusMsg_t *status)
{
    MPAPI_TRACE("open session\n");
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (!session) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (!g_state.simulator && !IsUserAnAdmin()) {
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_ERROR, MPAPI_EVENT_MODULE, 0, MPAPI_MSGNUM_INTERNAL,
                           "Insufficient user privilege.\n");
        MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_ADMIN, MpapiErrorText(MPAPI_ERR_NOT_ADMIN));
        return -1;
    }
    *session = qvmp_SessionMemListNew();
    if (!*session) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    if (flags == QVMP_SESSION_NO_SNAPSHOT)
        return 0;
    return qvmp_SessionRefresh(*session, status);
}

int qvmp_SessionClose(qvmp_Session_t *session, uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    MPAPI_TRACE("close session\n");
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (!session_registered(session)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    OxavUtilTracePrint("MPAPI_SESSMEM_DBG", &g_sessMemCell, "DBG: del session mem list\n");
    // These two results are numbers, not -1; the status record reports them
    // too, so that a caller reading only the record sees the failure.
    if (!session->memList) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return static_cast<int>(MPAPI_ERR_INVALID_ARG);
    }
    if (OxavListDestroy(&session->memList) != OXAV_LIST_OK) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return static_cast<int>(MPAPI_ERR_INTERNAL);
    }
    OxavUtilTracePrint("MPAPI_SESSMEM_DBG", &g_sessMemCell, "DBG: del session mem list: success\n");
    for (OxavListNode *n = g_state.sessions->first; n; n = n->next)
        if (n->item == session) {
            OxavListRemove(g_state.sessions, n);
            return 0;
        }
    MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    return static_cast<int>(MPAPI_ERR_INVALID_ARG);
}

int qvmp_Lock(int32_t operation, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    switch (operation) {
    case 0:
        pthread_mutex_init(&g_state.clientMutex, nullptr);
        return 0;
    case 1:
        pthread_mutex_lock(&g_state.clientMutex);
        return 0;
    case 2:
        pthread_mutex_unlock(&g_state.clientMutex);
        return 0;
    case 3:
        return 0;
    default:
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
}
