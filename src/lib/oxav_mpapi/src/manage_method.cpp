// Private slot 3: the one entry through which a client changes the
// multipath configuration. It checks the request, rewrites the module state
// files from the driver, runs the method of the request's code, writes an
// audit entry for every named item a settings change succeeded on, and
// returns the configuration id.
#include "manage_common.h"

#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_hostreg.h"
#include "oxav_mpapi/mpapi_query.h"

#include <stdlib.h>
#include <string.h>

using namespace mpapim;

namespace
{

int g_traceCell; // OXAVMPAPI_TRACE

// What a method needs of one call.
struct Call {
    qvmp_Session_t *session;
    qvmp_ConfigId_t *configId;
    qvmp_InBuf_t *in;
    // Lives in qvmp_PvtManageMethod, which frees rowMarks after the run; a method that sets it
    // must allocate it for free.
    qvmp_ManageSelection_t *selection;
    qvmp_OutBuf_t *out;
    qvmp_StatusMsg_t *status;
};

// The one wrapper that hands on the selection, so row marks can come from the codes routed here
// and from no other.
int perform_commands(const Call &c)
{
    return MpapiPerformCommands(c.session, c.configId, c.in, c.selection, c.out, c.status);
}
// Does the same driver work as lun_names; the two codes differ in trace and audit text.
int config(const Call &c)
{
    MANAGE_TRACE("Perform config...\n");
    return MpapiUpdateLunNames(c.status);
}
int lun_names(const Call &c)
{
    return MpapiUpdateLunNames(c.status);
}
int latency_monitor(const Call &c)
{
    return MpapiSetPathLatencyMonitor(c.in, c.status);
}
int latency_threshold(const Call &c)
{
    return MpapiSetPathLatencyThreshold(c.in, c.status);
}
// Serves the periodic and the reactive code alike; the request goes along, so its cmd tells them
// apart.
int auto_restore(const Call &c)
{
    return MpapiSetAutoRestore(c.in, c.out, c.status);
}
int autostandby(const Call &c)
{
    return MpapiSetAutostandby(c.session, c.in, c.status);
}
int perf_monitor(const Call &c)
{
    MANAGE_TRACE("Set Performance monitor PMI\n");
    return MpapiSetPerfMonitor(c.in, c.status);
}
int host_registration(const Call &c)
{
    return mpapi_SetHostRegistration(c.in, c.status);
}
int persist_path_info(const Call &c)
{
    return MpapiSetPersistPathInfo(c.in, c.status);
}
int non_rw_balancing(const Call &c)
{
    return MpapiSetNonRwLoadBalancing(c.in, c.out, c.status);
}
int update_host_registration(const Call &c)
{
    return mpapi_UpdateHostRegistration(c.status);
}
int kald_report(const Call &c)
{
    return MpapiSetKaldReport(c.in, c.out, c.status);
}

// How a code's audit text fills its placeholder.
enum AuditWord {
    // The text has no placeholder and is printed as it stands.
    kNoWord,
    kOnWhenSet,   // "on" for a non-zero setVal
    kOnWhenClear, // "on" for setVal 0: the value switches auto restore off
    kMilliseconds,
    // Fills three placeholders: on or off from setVal, then the two xtraSetVal numbers as interval
    // and samples.
    kPerfMonitor,
    // A mode name picked by setVal from 0 to 4, with a number added for two of the modes.
    kAutostandby,
};

// One row per request code. `word` must match the placeholders in `audit`, because audit_text
// passes that text to snprintf as the format.
struct Method {
    uint32_t code;
    int (*run)(const Call &c);
    const char *audit; // the audit text; null: the method audits nothing itself
    AuditWord word;
};

// A code missing from this table is refused by qvmp_PvtManageMethod. A new row needs a wrapper for
// `run` and, if its text has a placeholder, the AuditWord that fills it.
const Method kMethods[] = {
    {QVMP_MANAGE_CHECK, perform_commands, nullptr, kNoWord},
    {QVMP_MANAGE_CONFIG, config, "config", kNoWord},
    {QVMP_MANAGE_REMOVE, perform_commands, nullptr, kNoWord},
    {QVMP_MANAGE_RESTORE, perform_commands, nullptr, kNoWord},
    {QVMP_MANAGE_LATENCY_MONITOR, latency_monitor, "set path latency monitor:%s", kOnWhenSet},
    {QVMP_MANAGE_LATENCY_THRESHOLD, latency_threshold, "set path latency threshold:%dms", kMilliseconds},
    {QVMP_MANAGE_PERIODIC_RESTORE, auto_restore, "set periodic auto restore:%s", kOnWhenClear},
    {QVMP_MANAGE_POLICY, perform_commands, nullptr, kNoWord},
    {QVMP_MANAGE_PATH_MODE, perform_commands, nullptr, kNoWord},
    {QVMP_MANAGE_LUN_NAMES, lun_names, "update lun names", kNoWord},
    {QVMP_MANAGE_STREAM_THRESHOLD, perform_commands, nullptr, kNoWord},
    {QVMP_MANAGE_AUTOSTANDBY, autostandby, "set Autostandby:%s", kAutostandby},
    {QVMP_MANAGE_PERF_MONITOR, perf_monitor, "set perf monitor:%s interval %umsecs, samples %u",
     kPerfMonitor},
    {QVMP_MANAGE_REACTIVE_RESTORE, auto_restore, "set reactive auto restore:%s", kOnWhenClear},
    {QVMP_MANAGE_HOST_REGISTRATION, host_registration, "set auto host registration:%s", kOnWhenSet},
    {QVMP_MANAGE_PORT_MODE, perform_commands, nullptr, kNoWord},
    {QVMP_MANAGE_PERSIST_PATH_INFO, persist_path_info, "perform unknown command", kNoWord},
    {QVMP_MANAGE_NON_RW_BALANCING, non_rw_balancing, "perform unknown command", kNoWord},
    {QVMP_MANAGE_UPDATE_HOST_REG, update_host_registration, "update host registration", kNoWord},
    {QVMP_MANAGE_APP_FINGERPRINT, kald_report, "perform unknown command", kNoWord},
    {QVMP_MANAGE_PERF_REPORT, kald_report, "perform unknown command", kNoWord},
    {QVMP_MANAGE_IN_USE_REPORT, kald_report, "perform unknown command", kNoWord},
};

const Method *method_of(uint32_t code)
{
    for (const Method &m : kMethods)
        if (m.code == code)
            return &m;
    return nullptr;
}

// The limit is one below the buffer size, which leaves room for the terminating zero.
constexpr size_t kAuditBytes = 1025, kAuditLimit = 1024;

// The code's text with its placeholders into `text`: its length.
size_t audit_text(const qvmp_InBuf_t *in, char *text, size_t size, size_t used)
{
    const Method *m = method_of(in->cmd);
    // A code outside the table and a row with a null text both get the general wording.
    const char *format = m && m->audit ? m->audit : "perform unknown command";
    AuditWord word = m ? m->word : kNoWord;
    int n = 0;
    switch (word) {
    case kOnWhenSet:
        n = snprintf(text + used, size - used, format, in->setVal ? "on" : "off");
        break;
    case kOnWhenClear:
        // setVal 0 therefore reads "set periodic auto restore:on", the reverse of the other
        // switches.
        n = snprintf(text + used, size - used, format, in->setVal == 0 ? "on" : "off");
        break;
    case kMilliseconds:
        n = snprintf(text + used, size - used, format, static_cast<int>(in->setVal));
        break;
    case kPerfMonitor:
        n = snprintf(text + used, size - used, format, in->setVal ? "on" : "off", in->xtraSetVal[0],
                     in->xtraSetVal[1]);
        break;
    case kAutostandby: {
        static const char *const modes[] = {"off", "on", "reinitialize", "SetAgingPeriod", "SetIopfLimit"};
        // The index is checked first, so that a setVal of 5 or more reads "unknown" and does not
        // run past the array.
        const char *mode = in->setVal < 5 ? modes[in->setVal] : "unknown";
        n = snprintf(text + used, size - used, format, mode);
        // A number is appended when the first part fitted; `at` is then the position of its
        // terminating zero, which the second text overwrites.
        if (n >= 0 && static_cast<size_t>(n) < size - used) {
            size_t at = used + static_cast<size_t>(n);
            if (in->setVal == QVMP_ASB_AGING_PERIOD)
                n += snprintf(text + at, size - at, "add val %d secs", static_cast<int>(in->xtraSetVal[0]));
            else if (in->setVal == QVMP_ASB_IOPF_LIMIT)
                n += snprintf(text + at, size - at, "add val %d", static_cast<int>(in->xtraSetVal[0]));
        }
        break;
    }
    case kNoWord:
        n = snprintf(text + used, size - used, "%s", format);
        break;
    }
    // snprintf returns the length it wanted, which can exceed the room, and a negative value on
    // error. After "Succeeded to " (13 characters), "update lun names" (16) ends at 29; a longer
    // text is held to size - 1, where the terminating zero stands.
    size_t end = used + (n > 0 ? static_cast<size_t>(n) : 0);
    return end < size ? end : size - 1;
}

} // namespace

// Writes one event-log line made of the outcome, the request's text and the item in `row`; a
// negative row names no item. -1 stands for a null request or reply, 0 for everything else,
// including a request that asked for no audit.
int OxavUtil_audit_cmd(int failed, const qvmp_InBuf_t *in, int32_t row, const qvmp_OutBuf_t *out)
{
    if (!in || !out)
        return -1;
    char text[kAuditBytes];
    size_t used =
        static_cast<size_t>(snprintf(text, sizeof text, "%s", failed ? "Failed to " : "Succeeded to "));
    used = audit_text(in, text, sizeof text, used);
    if (row >= 0) {
        uint32_t r = static_cast<uint32_t>(row);
        char item[QVMP_NAME_BYTES + 8] = "";
        // The selection bits are tried in the order HBA, class, device, which must agree with the
        // order in `audit`, or a row number would index the wrong array.
        if (in->optionMask & QVMP_OPT_BY_HBA) {
            if (r < QVMP_MAX_HBAS)
                snprintf(item, sizeof item, " on %d", static_cast<int>(in->hbaNums[r]));
        } else if (in->optionMask & QVMP_OPT_BY_CLASS) {
            // Only a slot's own key names it: a row of another slot names nothing.
            if (r < QVMP_MAX_ARRAYS && in->arrayIdxs[r] < QVMP_LAM_SLOTS)
                snprintf(item, sizeof item, " on %s", MpapiLamSlotKey[in->arrayIdxs[r]]);
        } else if ((in->optionMask & QVMP_OPT_BY_DEVICE) && in->devNames && r < in->numDevs) {
            // The precision stops the read after QVMP_NAME_BYTES - 1 characters, so a name that
            // fills its slot without a terminator is not overrun.
            snprintf(item, sizeof item, " on %.*s", QVMP_NAME_BYTES - 1, in->devNames[r]);
        }
        size_t length = strlen(item);
        // The item is added whole or left out. The copy takes its terminating zero along, and with
        // the sum below 1024 that zero lands at index 1023 at most.
        if (used + length < kAuditLimit) {
            memcpy(text + used, item, length + 1);
            used += length;
        }
    }
    if (in->optionMask & QVMP_OPT_NO_AUDIT)
        return 0;
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_INFO, MPAPI_AUDIT_MODULE, 0, 0, "cmd=%s: %s",
                       MPAPI_EVENT_MODULE, text);
    return 0;
}

namespace
{

// The named items the request's selection bit counts, and their bounds:
// `hbaNums` and `arrayIdxs` hold 32 and 14 entries.
bool selection_valid(const qvmp_InBuf_t *in)
{
    // The bounds hold for every request, even without the matching selection bit, because later
    // loops index the arrays by these counts.
    if (in->numHbas > QVMP_MAX_HBAS || in->numArrays > QVMP_MAX_ARRAYS)
        return false;
    if ((in->optionMask & QVMP_OPT_BY_DEVICE) && (in->numDevs == 0 || !in->devNames))
        return false;
    if ((in->optionMask & QVMP_OPT_BY_CLASS) && in->numArrays == 0)
        return false;
    // With no selection bit set the request is valid too: it names no items.
    return !((in->optionMask & QVMP_OPT_BY_HBA) && in->numHbas == 0);
}

// Both files are attempted even if the first fails, and a failure is traced without stopping the
// request.
void save_module_files(void)
{
    if (LamSaveLamsFile() != 0)
        MANAGE_TRACE("Unable to update configuration file\n");
    if (LamSaveExcludedFile() != 0)
        MANAGE_TRACE("Update of unmanaged devices failed\n");
}

void audit(const qvmp_InBuf_t *in, const qvmp_ManageSelection_t *selection, const qvmp_OutBuf_t *out)
{
    // With none of the three bits set there are no rows, and the request leaves no entry.
    uint32_t rows = (in->optionMask & QVMP_OPT_BY_HBA)      ? in->numHbas
                    : (in->optionMask & QVMP_OPT_BY_CLASS)  ? in->numArrays
                    : (in->optionMask & QVMP_OPT_BY_DEVICE) ? in->numDevs
                                                            : 0;
    // Without status rows each named item counts as succeeded, since this runs after the method
    // returned 0. With them, their number caps the loop: five devices and three status rows give
    // at most three entries.
    bool hasRows = out->numStatus > 0 && out->pStatus;
    if (hasRows && rows > out->numStatus)
        rows = out->numStatus;
    for (uint32_t r = 0; r < rows; ++r) {
        if (hasRows) {
            // An item can have failed in either place, the method's private marks or the reply's
            // rows; one error is enough to skip it.
            bool marked = selection->rowMarks && r < selection->rows && selection->rowMarks[r].errStatus != 0;
            if (marked || out->pStatus[r].errStatus != 0)
                continue;
        }
        // A class row whose index is no module slot has no name to report, so it gets no entry.
        // The test is skipped when the HBA bit decides the selection.
        if (!(in->optionMask & QVMP_OPT_BY_HBA) && (in->optionMask & QVMP_OPT_BY_CLASS) &&
            in->arrayIdxs[r] >= QVMP_LAM_SLOTS)
            continue;
        if (OxavUtil_audit_cmd(0, in, static_cast<int32_t>(r), out) != 0)
            break;
    }
}

// Takes back the rows a failed method left. They must come from the malloc family, and clearing
// pointers and counts keeps the caller from freeing them again.
void free_rows(qvmp_OutBuf_t *out)
{
    free(out->pStatus);
    free(out->pPathStatus);
    out->pStatus = out->pPathStatus = nullptr;
    out->numStatus = out->numPathStatus = 0;
}

} // namespace

// Refusals give -1 with the reason in the status, a failed method gives its own result, and
// success gives the result of fetching the new configuration id.
int qvmp_PvtManageMethod(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                         qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "Call ManageMethod\n");
    if (!status)
        return -1;
    MpapiStatusReset(status);
    // The reply comes in empty: the methods make its rows and warnings.
    if (MpapiState()->stateMarker != MPAPI_STATE_MARKER || qvmp_SessionValidate(session) != 0 || !configId ||
        !in || !out || out->pStatus || out->pPathStatus) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "Call ManageMethod cmd:%d\n",
                       static_cast<int>(in->cmd));
    if (MpapiState()->simulator) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Not support for simulator.");
        return -1;
    }
    // Has to precede the method and the audit, both of which rely on the counts checked here.
    if (!selection_valid(in)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    qvmp_ManageSelection_t selection;
    // Starts rowMarks as null, so the frees below are harmless after a method that makes no marks.
    memset(&selection, 0, sizeof selection);
    if (in->cmd != QVMP_MANAGE_NO_FILE_SAVE_CODE && !(in->optionMask & QVMP_OPT_NO_FILE_SAVE)) {
        save_module_files();
        MpapiStatusReset(status);
    }
    const Method *method = method_of(in->cmd);
    // No method has run yet, so there are no rows or marks to free.
    if (!method) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_ALLOWED, "Received unsupported command.");
        return -1;
    }
    Call call = {session, configId, in, &selection, out, status};
    int result = method->run(call);
    if (result != 0) {
        free(selection.rowMarks);
        // After a failure the caller gets no partial rows; the status stays as the method left it.
        free_rows(out);
        return result;
    }
    // Must come before the free, because the audit reads the row marks.
    audit(in, &selection, out);
    free(selection.rowMarks);
    // The caller's id is cleared after the run, since the method is given it as input.
    memset(configId, 0, sizeof *configId);
    // A failure here is returned although the method has already taken effect, and the reply's
    // rows are kept; a non-zero result does not prove that nothing changed.
    return qvmp_getConfigId(configId, 0, 0, 0, status);
}
