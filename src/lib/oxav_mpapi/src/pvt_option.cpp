// Private slot 1: the multipath driver's settings per array module and
// driver-wide, the module states of the module list file and the driver's
// performance service, read into one options record. It only reads; the
// option methods change what it shows.
#include "oxav_mpapi/mpapi_manage.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdio.h>
#include <string.h>

namespace
{

int g_dbgCell; // OXAVMPAPI_DBG

// Command 12 for one module key through the library's transport: errStatus
// the transport's result, errNo the driver's status.
int read_ext_mode(const char *key, MpxExtModeInfo *record, qvmp_StatusMsg_t *status)
{
    memset(record, 0, sizeof *record);
    snprintf(record->moduleName, sizeof record->moduleName, "%.63s", key);
    MpapiLibraryState *state = MpapiState();
    uint32_t driverStatus = MPAPI_ERR_NOT_INITIALIZED;
    int result = -2;
    if (state->transport)
        result = state->transport(&state->driver, MPAPI_MODULE_MPX, MP_IOCMD_GET_EXT_MODE, record,
                                  sizeof *record, &driverStatus);
    status->errStatus = result;
    status->errNo = driverStatus;
    return result;
}

void copy_slot(qvmp_pvtOptionInfo_t *o, uint32_t slot, const MpxExtModeInfo &m)
{
    o->ASBProxLatencyThreshold[slot] = m.proxThreshold;
    o->bSupportFedStorage[slot] = m.proxCapable;
    o->bLamFederationAutoStandbyEnable[slot] = m.proxEnabled;
    // The driver keeps both auto-restore words as disable switches.
    o->bPeriodicAutoRestore[slot] = m.noAutoPathTests;
    o->bReactiveAutoRestore[slot] = m.lamSetting408;
    o->bSupportAutoHostRegistration[slot] = m.hostRegSupported;
    o->bAutoHostRegistrationEnable[slot] = m.hostRegEnabled;
    o->bStatusAppFingerPrinting[slot] = m.appFpEnabled;
    o->bStatusDevToArrayPerfReport[slot] = m.perfRptEnabled;
    o->bStatusDevInUseReport[slot] = m.devUsageEnabled;
}

void copy_globals(qvmp_pvtOptionInfo_t *o, const MpxExtModeInfo &m)
{
    o->bPathLatencyMonitor = m.latencyMonitor;
    o->bFederationAutoStandbyEnable = 0;
    o->PersistPathInfo = m.persistPathInfo;
    o->bIopfAutoStandbyEnable = m.iopfStandby;
    o->pathLatencyThreshold = m.latencyThreshold;
    o->secsIopfAutostandbyAgingPeriod = m.iopfAging;
    // The driver keeps three times the limit the user gave.
    o->nIopfAutostandbyLimitUser = m.iopfLimit / 3u;
}

// 0, or the failing step's result with the status filled.
int fill_options(qvmp_pvtOptionInfo_t *options, qvmp_StatusMsg_t *status)
{
    MpxExtModeInfo record;
    for (uint32_t slot = 0; slot < QVMP_LAM_SLOTS; ++slot) {
        const char *key = MpapiLamSlotKey[slot];
        if (read_ext_mode(key, &record, status) != 0)
            return -1;
        copy_slot(options, slot, record);
        char *name = options->printableLamName[slot];
        if (slot == 0)
            snprintf(name, QVMP_LAM_TEXT_BYTES, "%s", "Kalderion");
        else
            LamArrayDisplayName(key, name);
        name[QVMP_LAM_TEXT_BYTES - 1] = '\0';
        char state[QVMP_LAM_TEXT_BYTES];
        memset(state, 0, sizeof state);
        uint32_t found = LamLookupLamsEntry(key, state);
        status->errNo = found;
        if (found != 0 && found != MPAPI_ERR_CANNOT_OPEN) {
            // A refused lookup is the library's own failure, not a success.
            status->errStatus = -2;
            return -1;
        }
        if (found == 0)
            snprintf(options->lamState[slot], QVMP_LAM_TEXT_BYTES, "%.25s", state);
    }
    copy_globals(options, record);

    if (MpapiLibraryDriverHandle()->marker != DSM_HANDLE_MARKER) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_INITIALIZED);
        return -1;
    }
    GetSetPerfSvc service;
    memset(&service, 0, sizeof service);
    service.ver = MPAPI_PERF_SVC_OPTIONS_READ;
    uint32_t driverStatus = 0;
    int result = DsmExtensionCommand(MpapiLibraryDriverHandle(), MPAPI_MODULE_MPX, MP_IOCMD_GET_PERF_SVC,
                                     &service, sizeof service, &driverStatus);
    status->errStatus = result;
    status->errNo = driverStatus;
    if (result != 0)
        return -1;
    memcpy(&options->perfSvcsInfo, &service, 6 * sizeof(uint32_t));
    OxavUtilTracePrint(
        "OXAVMPAPI_DBG", &g_dbgCell,
        "pvtoption: perf bEnabled %d\npvtoption: perf nSamples %d\npvtoption: perf current raw %d\n",
        static_cast<int>(service.bEnable), static_cast<int>(service.nSamples),
        static_cast<int>(service.iCurRaw));
    return 0;
}

} // namespace

int qvmp_PvtOption(qvmp_Session_t *, qvmp_ConfigId_t *configId, qvmp_pvtOptionInfo_t *options,
                   qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (!configId || !options) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    memset(options, 0, sizeof *options);
    if (fill_options(options, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    *configId = MpapiState()->configId;
    return 0;
}
