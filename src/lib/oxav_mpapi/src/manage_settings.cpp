// Array-module and driver-wide settings: each change reads a module's
// extension-mode record (multipath command 12), changes one or two words and
// writes it back (13); a driver-wide setting goes to every module's record,
// or once under an empty key. Autostandby adds the proximity command 114,
// host registration commands 274 and 278, the performance monitor the
// service commands 311 and 312.
#include "manage_common.h"

#include "oxav_mpapi/mpapi_hostreg.h"
#include "oxav_mpapi/mpapi_query.h"

#include <stdlib.h>
#include <string.h>

using namespace mpapim;

namespace
{

// Words of the extension-mode record the settings change.
constexpr size_t kSelector = 68, kPeriodicOff = 100, kReactiveOff = 108, kLatencyOn = 132, kLatencyMs = 136,
                 kPersistPathInfo = 140, kNonRwBalancing = 144, kFederated = 148, kProxOn = 156,
                 kIopfOn = 160, kIopfLimit = 164, kIopfAging = 168, kProxThreshold = 172,
                 kHostRegSupported = 180, kHostRegOn = 184, kAppFingerprint = 192, kPerfReport = 200,
                 kInUseReport = 208;
// One past the last real slot in the loops below: it selects every module and must not index
// MpapiLamSlotKey.
constexpr uint32_t kEverySlot = MPAPI_LAM_SLOT_ALL;

// The settings reach the record by byte offset, so the word is copied by memcpy. The offset must
// leave four bytes inside the record; nothing here checks it.
uint32_t get(const MpxExtModeInfo &record, size_t offset)
{
    uint32_t word;
    memcpy(&word, reinterpret_cast<const uint8_t *>(&record) + offset, sizeof word);
    return word;
}

void put(MpxExtModeInfo &record, size_t offset, uint32_t word)
{
    memcpy(reinterpret_cast<uint8_t *>(&record) + offset, &word, sizeof word);
}

// Anything past the last slot gives the empty key, under which a driver-wide setting is read and
// stored.
const char *slot_key(uint32_t slot)
{
    return slot < QVMP_LAM_SLOTS ? MpapiLamSlotKey[slot] : "";
}

// The record is cleared first, so the driver receives only the module's key and zeros. Keys are
// cut at 63 characters.
int query(const char *key, MpxExtModeInfo *record, qvmp_StatusMsg_t *status)
{
    memset(record, 0, sizeof *record);
    snprintf(record->moduleName, sizeof record->moduleName, "%.63s", key);
    return send(MPAPI_MODULE_MPX, MP_IOCMD_GET_EXT_MODE, record, sizeof *record, status);
}

// Sends the whole record, so it must come from a successful query: a record built from zeros would
// overwrite the module's other settings.
int store(MpxExtModeInfo *record, qvmp_StatusMsg_t *status)
{
    return send(MPAPI_MODULE_MPX, MP_IOCMD_SET_EXT_MODE, record, sizeof *record, status);
}

// One change to a record: a byte offset from the list above and the word to put there.
struct Word {
    size_t offset;
    uint32_t value;
};

// Query and set one module: the command's result, the status as the
// command left it.
int apply(const char *key, const Word *words, size_t count, qvmp_StatusMsg_t *status)
{
    MpxExtModeInfo record;
    int result = query(key, &record, status);
    if (result != 0)
        return result;
    // Words are written in array order after the query, so a caller's value replaces what the
    // driver reported, and words not listed go back unchanged.
    for (size_t w = 0; w < count; ++w)
        put(record, words[w].offset, words[w].value);
    return store(&record, status);
}

// The same, a failure logged as the library's internal error.
int apply_logged(const char *key, const Word *words, size_t count, qvmp_StatusMsg_t *status)
{
    // Any non-zero result becomes -1 here; a caller that needs the command's own result uses
    // apply.
    if (apply(key, words, count, status) == 0)
        return 0;
    MpapiLogMessage(MPAPI_MSG_INTERNAL);
    return -1;
}

// Every module in slot order; the first failure stops.
int apply_every_slot(const Word *words, size_t count, qvmp_StatusMsg_t *status)
{
    // Slots written before a failure keep their new value, as nothing is rolled back.
    for (uint32_t slot = 0; slot < QVMP_LAM_SLOTS; ++slot)
        if (apply_logged(MpapiLamSlotKey[slot], words, count, status) != 0)
            return -1;
    return 0;
}

// Puts one class's outcome in its reply row; the text is cut at 120 characters.
void row_text(qvmp_pvtErrMsg_t &row, int32_t errStatus, uint32_t errNo, const char *text)
{
    row.errStatus = errStatus;
    row.errNo = static_cast<int32_t>(errNo);
    snprintf(row.data, sizeof row.data, "%.120s", text);
}

// One zeroed status row per named class: 0, or -1 with `noneText` when the
// request names none.
int class_rows(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, const char *noneText, qvmp_StatusMsg_t *status)
{
    // No class is an error with the caller's own wording, and it is caught before an allocation of
    // zero rows.
    if (in->numArrays == 0) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, noneText);
        return -1;
    }
    // The slots live in a 14-entry array, and the reply's rows are made here.
    if (in->numArrays > QVMP_MAX_ARRAYS || out->pStatus) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The rows stay in the reply when a later step fails, since the methods here do not free them.
    // Zeroed rows let a class that succeeds be left untouched.
    out->pStatus = static_cast<qvmp_pvtErrMsg_t *>(calloc(in->numArrays, sizeof(qvmp_pvtErrMsg_t)));
    if (!out->pStatus) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_NO_MEMORY, "Insufficient memory.");
        return -1;
    }
    // Callers raise the count as they reach each class, so after an early return it covers only
    // the classes that were tried.
    out->numStatus = 0;
    return 0;
}

// Tells only that the option is set; numArrays may still be 0 and is checked apart.
bool names_classes(const qvmp_InBuf_t *in)
{
    return (in->optionMask & QVMP_OPT_BY_CLASS) != 0;
}

// A call's start: false without a status record, or with -2 / 0x0EBAD001
// for a missing argument.
bool begin(const void *a, const void *b, qvmp_StatusMsg_t *status)
{
    // Without a status record there is nowhere to report, so the call just fails. Methods with a
    // single argument to check pass it twice.
    if (!status)
        return false;
    MpapiStatusReset(status);
    if (!a || !b) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    return true;
}

void log_error(const char *format, int value)
{
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_ERROR, MPAPI_EVENT_MODULE, 0, MPAPI_MSGNUM_INTERNAL,
                       format, value);
}

} // namespace

// Stores the switch in every module's record before it touches the collected maxima, so a module
// that fails leaves them alone.
int MpapiSetPathLatencyMonitor(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status)
{
    if (!begin(in, in, status))
        return -1;
    MANAGE_TRACE("Set path latency monitor...\n");
    const Word on[] = {{kLatencyOn, in->setVal}};
    if (apply_every_slot(on, 1, status) != 0)
        return -1;
    // Off also forgets the maxima, so that a later monitor starts afresh.
    if (in->setVal == 0 && send(MPAPI_MODULE_MPX, MP_IOCMD_RESET_PATH_LATENCY, nullptr, 0, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    return 0;
}

// The value goes to each module's record as given, without a range check here.
int MpapiSetPathLatencyThreshold(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status)
{
    if (!begin(in, in, status))
        return -1;
    MANAGE_TRACE("Set path latency threshold...\n");
    const Word threshold[] = {{kLatencyMs, in->setVal}};
    return apply_every_slot(threshold, 1, status);
}

int MpapiSetPersistPathInfo(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status)
{
    if (!begin(in, in, status))
        return -1;
    MANAGE_TRACE("Set Persist Path Info...\n");
    const Word persist[] = {{kPersistPathInfo, in->setVal}};
    // The empty key makes this one driver-wide record, unlike the latency settings, which are
    // written slot by slot.
    return apply_logged("", persist, 1, status);
}

// Without named classes the change goes to every module and no rows are made. With them each class
// gets a row, in request order.
int MpapiSetAutoRestore(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!begin(in, out, status))
        return -1;
    MANAGE_TRACE("Set auto restore...\n");
    // The driver keeps disable switches: setVal 0 is "on", stored as it comes.
    size_t word = in->cmd == QVMP_MANAGE_REACTIVE_RESTORE ? kReactiveOff : kPeriodicOff;
    // The selector 1 goes out with the restore word, where MpapiSetModulePolicy writes 0 for a
    // policy change. Both words travel in the same set command.
    const Word words[] = {{kSelector, 1}, {word, in->setVal}};
    if (!names_classes(in))
        return apply_every_slot(words, 2, status);
    if (class_rows(in, out, "Got 0 class.", status) != 0)
        return -1;
    for (uint32_t k = 0; k < in->numArrays; ++k) {
        // The row is counted before the slot is checked, so rows and named classes stay aligned.
        // For one valid slot followed by QVMP_LAM_SLOTS, row 0 stays zero, row 1 reads
        // "Unsupported class.", numStatus is 2 and the call returns 0.
        qvmp_pvtErrMsg_t &row = out->pStatus[out->numStatus++];
        uint32_t slot = in->arrayIdxs[k];
        if (slot >= QVMP_LAM_SLOTS) {
            row_text(row, -2, MPAPI_ERR_INVALID_ARG, "Unsupported class.");
            continue;
        }
        // A driver failure ends the call, while an unsupported class only fills its row and lets
        // the next one run.
        if (apply_logged(MpapiLamSlotKey[slot], words, 2, status) != 0)
            return -1;
    }
    return 0;
}

namespace
{

void log_non_rw_failure(const qvmp_StatusMsg_t *status)
{
    // Picks the log message from the status, so it must run before the status is overwritten.
    MpapiLogMessage(status->errNo == OXS_STATUS_BAD_SIZE ? MPAPI_MSG_BUFFER_SIZE : MPAPI_MSG_INVALID_ARGS);
}

} // namespace

// This setting exists only per class: a request without the class option is refused, not spread
// over every module.
int MpapiSetNonRwLoadBalancing(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!begin(in, out, status))
        return -1;
    MANAGE_TRACE("Enable or Disable load balancing of non-RW commands...\n");
    if (!names_classes(in)) {
        log_non_rw_failure(status);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (class_rows(in, out, "No class found.", status) != 0)
        return -1;
    const Word words[] = {{kNonRwBalancing, in->setVal}};
    for (uint32_t k = 0; k < in->numArrays; ++k) {
        qvmp_pvtErrMsg_t &row = out->pStatus[out->numStatus++];
        uint32_t slot = in->arrayIdxs[k];
        if (slot >= QVMP_LAM_SLOTS) {
            row_text(row, -2, MPAPI_ERR_INVALID_ARG, "Unsupported class.");
            continue;
        }
        // Uses apply and not apply_logged, because the failure is logged here by its status code.
        if (apply(MpapiLamSlotKey[slot], words, 1, status) != 0) {
            log_non_rw_failure(status);
            return -1;
        }
    }
    return 0;
}

// Three commands share this method and differ only in the word they change. The setting is for
// modules whose key begins with "kald"; other named classes are refused in their rows.
int MpapiSetKaldReport(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!begin(in, out, status))
        return -1;
    // The fingerprint word is the starting choice, and any command other than the two tested below
    // selects the in-use word.
    size_t word = kAppFingerprint;
    if (in->cmd == QVMP_MANAGE_APP_FINGERPRINT) {
        MANAGE_TRACE("Set app finger printing...\n");
    } else if (in->cmd == QVMP_MANAGE_PERF_REPORT) {
        MANAGE_TRACE("Set device performance report...\n");
        word = kPerfReport;
    } else {
        MANAGE_TRACE("Set device use report status...\n");
        word = kInUseReport;
    }
    bool classes = names_classes(in);
    if (in->cmd != QVMP_MANAGE_APP_FINGERPRINT)
        MANAGE_TRACE("OXA_DBG: cout %d\n", classes ? static_cast<int>(in->numArrays) : 0);
    if (classes && class_rows(in, out, "Got 0 class.", status) != 0)
        return -1;
    const Word words[] = {{word, in->setVal}};
    // Without named classes the body runs once and touches no rows, as none were allocated.
    uint32_t runs = classes ? in->numArrays : 1;
    for (uint32_t r = 0; r < runs; ++r) {
        if (classes) {
            qvmp_pvtErrMsg_t &row = out->pStatus[out->numStatus++];
            uint32_t slot = in->arrayIdxs[r];
            // The bounds test comes first, because the key lookup on its right needs a valid slot.
            if (slot >= QVMP_LAM_SLOTS || strncmp(MpapiLamSlotKey[slot], "kald", 4) != 0) {
                row_text(row, -2, MPAPI_ERR_INVALID_ARG, "Unsupported class.");
                continue;
            }
        }
        // An accepted class acts as a gate: the word is then stored for every slot with a "kald"
        // key, not just for the named one.
        for (uint32_t slot = 0; slot < QVMP_LAM_SLOTS; ++slot)
            if (strncmp(MpapiLamSlotKey[slot], "kald", 4) == 0 &&
                apply_logged(MpapiLamSlotKey[slot], words, 1, status) != 0)
                return -1;
    }
    return 0;
}

// Changes one record: that of the first named class, or the driver-wide one under the empty key
// when none is named. Further classes in the request are not looked at.
int mpapi_SetHostRegistration(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status)
{
    if (!begin(in, in, status))
        return -1;
    MANAGE_TRACE("Set host registration...");
    const char *key = "";
    if (names_classes(in) && in->numArrays > 0) {
        if (in->arrayIdxs[0] >= QVMP_LAM_SLOTS) {
            MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Unsupported class.");
            return -1;
        }
        key = MpapiLamSlotKey[in->arrayIdxs[0]];
    }
    MpxExtModeInfo record;
    // query and store are called directly, not through apply, because the support word has to be
    // tested between them.
    int result = query(key, &record, status);
    if (result != 0) {
        log_error("Getting Ext Mode failed with error=%d", result);
        return -1;
    }
    // The module's own record tells whether it supports registration. Without this test the switch
    // would be stored for a module that reports no support.
    if (get(record, kHostRegSupported) == 0) {
        char text[QVMP_STATUS_TEXT_BYTES];
        snprintf(text, sizeof text, "%s does not support host registration.\n", key);
        MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_ALLOWED, text);
        return -1;
    }
    MANAGE_TRACE("mpapi_SetHostRegistration lam=%s bAutoHostRegistrationEnable = %d\n", key,
                 static_cast<int>(in->setVal));
    // The value is stored as the client gave it; the rest of the record goes back as read.
    put(record, kHostRegOn, in->setVal);
    result = store(&record, status);
    if (result != 0) {
        log_error("Setting host reg state failed with error=%d", result);
        return -1;
    }
    return 0;
}

namespace
{

// At most `characters` of the text in a field of `field` bytes.
void copy_text(char *to, const char *from, size_t field, size_t characters)
{
    // The scan stops at the smaller of the two limits, so a source without a terminator is not
    // read past its field. The target needs one byte more than the text: a 64-byte slot is
    // therefore copied with a limit of 63.
    size_t n = strnlen(from, field < characters ? field : characters);
    memcpy(to, from, n);
    to[n] = '\0';
}

// Byte offsets and sizes inside the record: 11 slots of 64 bytes from 514, a block of 7176 bytes,
// then 8 entries of 16 bytes.
constexpr size_t kHostRegSlots = 11, kHostRegSlotBytes = 64, kHostRegSlotsAt = 514, kHostRegCarriedAt = 1218,
                 kHostRegCarriedBytes = 7176, kHostRegEntriesAt = 8394, kHostRegEntries = 8,
                 kHostRegEntryBytes = 16;
// The sums close without gaps: 514 + 11 * 64 = 1218, 1218 + 7176 = 8394, and 8394 + 8 * 16 = 8522
// must equal the record's size. A changed layout stops the build here and not in a wrong copy.
static_assert(kHostRegSlotsAt + kHostRegSlots * kHostRegSlotBytes == kHostRegCarriedAt &&
                  kHostRegCarriedAt + kHostRegCarriedBytes == kHostRegEntriesAt &&
                  kHostRegEntriesAt + kHostRegEntries * kHostRegEntryBytes == QVMP_HOST_REG_BYTES,
              "the host registration record's fields fill it");

} // namespace

// Texts are copied up to their terminator and the rest byte for byte. Both records must be
// separate, because the target is cleared before the source is read.
int MpapiCopyHostRegInfo(qvmp_pvtHostRegInfo_t *to, const qvmp_pvtHostRegInfo_t *from)
{
    if (!to || !from)
        return -1;
    // Clearing first means that bytes behind each text's terminator are zero and nothing left over
    // in the source is carried along.
    memset(to, 0, sizeof *to);
    copy_text(to->hostName, from->hostName, sizeof from->hostName, 256);
    copy_text(to->canonName, from->canonName, sizeof from->canonName, 256);
    auto *t = reinterpret_cast<char *>(to);
    const auto *f = reinterpret_cast<const char *>(from);
    for (size_t i = 0; i < kHostRegSlots; ++i)
        copy_text(t + kHostRegSlotsAt + i * kHostRegSlotBytes, f + kHostRegSlotsAt + i * kHostRegSlotBytes,
                  kHostRegSlotBytes, kHostRegSlotBytes - 1);
    memcpy(t + kHostRegCarriedAt, f + kHostRegCarriedAt, kHostRegCarriedBytes);
    memcpy(t + kHostRegEntriesAt, f + kHostRegEntriesAt, kHostRegEntries * kHostRegEntryBytes);
    return 0;
}

// Collects the host's data, copies it into a clean record, gives that to the driver and then asks
// for the update. The chain stops at the first step that fails, so the update is never asked for
// with data the driver refused.
int mpapi_UpdateHostRegistration(qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    MANAGE_TRACE("mpapi_UpdateHostRegistration\n");
    auto *info = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(1, sizeof(qvmp_pvtHostRegInfo_t)));
    auto *copy = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(1, sizeof(qvmp_pvtHostRegInfo_t)));
    // Stays -1 through the allocation, collection and copy branches; only the two driver commands
    // assign it, and their failures are turned back into -1.
    int result = -1;
    if (!info || !copy) {
        MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
    } else if (qvmp_CollectHostRegInfo(info, status) != 0) {
        log_error("Collecting host info failed with error=%d", status->errStatus);
    } else if (MpapiCopyHostRegInfo(copy, info) != 0) {
        log_error("Copying back MP host reg info from MPAPI failed with error=%d", -1);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    } else if ((result = send(MPAPI_MODULE_MPX, MP_IOCMD_SET_HOST_REG_INFO, copy, sizeof *copy, status)) !=
               0) {
        log_error("Setting host reg info failed with error=%d", result);
        result = -1;
    } else if ((result = send(MPAPI_MODULE_MPX, MP_IOCMD_UPDATE_HOST_REGISTRATION, nullptr, 0, status)) !=
               0) {
        log_error("Update host registration failed with error=%d", result);
        result = -1;
    }
    // Reached from every branch. free accepts null, so this also holds when only one of the two
    // allocations succeeded.
    free(info);
    free(copy);
    return result;
}

// Reads the service's state first, since the request's meaning depends on it: on while on is
// refused, off while on stops it, off while off does nothing, and on while off starts it with a
// new interval and sample count.
int MpapiSetPerfMonitor(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status)
{
    if (!begin(in, in, status))
        return -1;
    MANAGE_TRACE("setting performance monitor enable = %d with interval = %d msecs %d samples\n",
                 static_cast<int>(in->setVal), static_cast<int>(in->xtraSetVal[0]),
                 static_cast<int>(in->xtraSetVal[1]));
    GetSetPerfSvc service, scratch;
    memset(&service, 0, sizeof service);
    memset(&scratch, 0, sizeof scratch);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_PERF_SVC, &service, sizeof service, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    // A running monitor is not changed in place; the client has to switch it off before it can
    // give another interval.
    if (service.bEnable != 0 && in->setVal != 0) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG,
                           "PerfMon is already enabled.\nTo change interval, set perfmon off first");
        return -1;
    }
    if (service.bEnable != 0) {
        // Only the switch is cleared: the interval and sample count go back as the driver reported
        // them.
        service.bEnable = 0;
        return qvmp_PerfSvcSet(&service, status, &scratch);
    }
    if (in->setVal == 0)
        return 0;
    // The block is filled before the range checks but sent only after them, so a refused value
    // leaves the driver's service as it was.
    service.bEnable = 1;
    service.iMsecInt = in->xtraSetVal[0];
    service.nSamples = in->xtraSetVal[1];
    // Cut to the status record's text when the value is long.
    char text[2 * QVMP_STATUS_TEXT_BYTES];
    if (service.iMsecInt < MPAPI_PERF_INTERVAL_MIN_SECS * 1000u ||
        service.iMsecInt > MPAPI_PERF_INTERVAL_MAX_SECS * 1000u) {
        // The limits are in seconds and the interval in milliseconds, so the message divides: 2500
        // is shown as 2.
        snprintf(text, sizeof text,
                 "perfmon interval of is %u out of range.\n\tSupported range is %uto %useconds",
                 service.iMsecInt / 1000u, MPAPI_PERF_INTERVAL_MIN_SECS, MPAPI_PERF_INTERVAL_MAX_SECS);
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, text);
        return -1;
    }
    if (service.nSamples < MPAPI_PERF_SAMPLES_MIN || service.nSamples > MPAPI_PERF_SAMPLES_MAX) {
        snprintf(text, sizeof text,
                 "perfmon samples count of is out of range.\n\tSupported range is %uto %useconds",
                 MPAPI_PERF_SAMPLES_MIN, MPAPI_PERF_SAMPLES_MAX);
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, text);
        return -1;
    }
    return qvmp_PerfSvcSet(&service, status, &scratch);
}

// ---- autostandby ----------------------------------------------------------------------------------

namespace
{

// All proximity and iopf operations share command 114 and differ in the operation code. The key is
// cut at 63 characters, and an empty one is used for the iopf reset.
int prox_command(uint32_t operation, const char *key, uint32_t value, qvmp_StatusMsg_t *status)
{
    MpxProxAutoStandby block;
    memset(&block, 0, sizeof block);
    block.operation = operation;
    snprintf(block.federationName, sizeof block.federationName, "%.63s", key);
    block.threshold = value;
    return send(MPAPI_MODULE_MPX, MP_IOCMD_SET_PROX_AUTOSTANDBY, &block, sizeof block, status);
}

// The format may hold at most one %s, which is filled with the key; a format without one ignores
// it. The return value is -1, so callers can return the call itself.
int refuse(qvmp_StatusMsg_t *status, const char *format, const char *key)
{
    char text[QVMP_STATUS_TEXT_BYTES];
    snprintf(text, sizeof text, format, key);
    MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_ALLOWED, text);
    return -1;
}

constexpr const char *kNotFederated = "%s is not a federated storage\n";
constexpr const char *kUseReinitialize = "Use reinitialize option to change the threshold value";

} // namespace

// Walks one slot or all of them and changes the proximity switch and threshold in each federated
// module's record. A single slot reports its problem at once; over all slots a module that cannot
// be read or is not federated is passed by. Storing a record that fails ends the call in both
// cases.
int MpapiSetProximityAutostandby(uint32_t mode, uint32_t slot, uint32_t value, uint32_t optionMask,
                                 uint32_t *flags, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (slot > kEverySlot) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    bool one = slot < kEverySlot;
    // One slot makes first and last equal, so the same loop serves both forms.
    uint32_t first = one ? slot : 0, last = one ? slot : QVMP_LAM_SLOTS - 1, notEnabled = 0;
    for (uint32_t s = first; s <= last; ++s) {
        const char *key = MpapiLamSlotKey[s];
        MpxExtModeInfo record;
        bool queried = query(key, &record, status) == 0;
        // A module that could not be read counts as switched off, so it also adds to notEnabled on
        // a reinitialize.
        uint32_t on = queried ? get(record, kProxOn) : 0;
        if (!queried || get(record, kFederated) == 0) {
            if (mode == QVMP_ASB_REINITIALIZE && on == 0)
                ++notEnabled;
            // The failed query has already filled the status, so it is returned as it is and not
            // replaced by the "not federated" text.
            if (one && !queried)
                return -1;
            if (one)
                return refuse(status, kNotFederated, key);
        } else {
            bool changed = false;
            if (mode == QVMP_ASB_REINITIALIZE && on == 0) {
                ++notEnabled;
                // Leaves the loop without an error, because the test after it decides between an
                // error and a flag.
                if (one)
                    break;
            } else if (mode == QVMP_ASB_ON && on != 0) {
                // For a named slot that is already on, a new threshold needs a reinitialize. Over
                // all slots the module is left as it is.
                if (one)
                    return refuse(status, kUseReinitialize, key);
            } else if (mode == QVMP_ASB_ON) {
                put(record, kProxOn, 1);
                changed = true;
            } else if (mode == QVMP_ASB_OFF && on == 1) {
                put(record, kProxOn, 0);
                changed = true;
            }
            if (changed || (mode == QVMP_ASB_REINITIALIZE && on != 0)) {
                // MpapiSetAutostandby passes 0 as value when no class is named. A reinitialize
                // over all slots therefore stores each record with the threshold it was read with,
                // as writing value would set them to 0. For a named slot with value 50, the
                // threshold becomes 50.
                if (one || mode != QVMP_ASB_REINITIALIZE)
                    put(record, kProxThreshold, value);
                if (store(&record, status) != 0)
                    return -1;
            }
        }
        // Switching off also sends this command for the slot, whether or not the record had to
        // change. Over all slots a failure is only logged, so that the remaining modules are still
        // reached.
        if (mode == QVMP_ASB_OFF && prox_command(MP_PROX_SET_THRESHOLD_1, key, 0, status) != 0) {
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            if (one)
                return -1;
        }
    }
    // Over all slots this holds only when not one module is on: a single enabled module is enough
    // for the reinitialize to count as done.
    if (notEnabled > 0 && (one || notEnabled == QVMP_LAM_SLOTS)) {
        // A client that asked for proximity gets an error. Otherwise the flag leaves the decision
        // to the caller, which may still find iopf switched on.
        if (optionMask & QVMP_OPT_PROXIMITY) {
            MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_ALLOWED,
                               "Enable proximity based Autostandby first.");
            return -1;
        }
        if (flags)
            *flags |= MPAPI_ASB_PROX_NOT_ENABLED;
    }
    // Clears what a passed-over query or command left in the status, so that success does not come
    // back with an old error.
    MpapiStatusReset(status);
    return 0;
}

// The switch is driver-wide, stored under the empty key as exactly 0 or 1. Switching off then
// resets the iopf standby, after the record says off.
int MpapiSetIopfAutostandby(uint32_t on, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    const Word words[] = {{kIopfOn, on ? 1u : 0u}};
    if (apply("", words, 1, status) != 0)
        return -1;
    if (!on && prox_command(MP_PROX_RESET_IOPF_STANDBY, "", 0, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    return 0;
}

// Asks for a restore of every path of the volumes that belong to one module. It needs a real slot,
// as MPAPI_LAM_SLOT_ALL is refused, and it takes its volumes from a list built for this call.
int MpapiRestoreClassPaths(qvmp_Session_t *session, uint32_t slot, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (slot >= QVMP_LAM_SLOTS) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    void **list = nullptr, **shows = nullptr;
    uint16_t count = 0, shown = 0;
    int result = qvmp_getVolList(session, 0, &list, &count, 0, 0, status);
    if (result != 0)
        return result;
    qvmp_StatusMsg_t scratch;
    // From here on the list belongs to this call and has to be released on each way out. The
    // release uses scratch, so the status set afterwards is what the caller sees.
    if (!qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST)) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        qvmp_SessionObjRelease(session, list, &scratch);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // An empty list has no first item to pass, so the details are asked for only when there is
    // one; the call then ends with 0.
    if (count > 0)
        result = qvmp_getVolShow(session, 0, 0, list[0], &shows, &shown, 0, nullptr, status);
    // A failed detail call skips the loop through the result test and still reaches the releases
    // below.
    for (uint16_t v = 0; result == 0 && v < count; ++v) {
        auto *entry = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[v])->entry);
        if (entry->pvt.lamType != static_cast<int32_t>(slot))
            continue;
        const MpapiSnapVolume *volume = entry->volume;
        for (uint32_t p = 0; p < volume->nPaths; ++p) {
            // Each path gets its own status, and the outcome is not looked at: one path that stays
            // dead must not keep the others from being tried.
            qvmp_StatusMsg_t local;
            MpapiRestorePath(volume->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES,
                             MPAPI_RESTORE_BY_CLASS, &local);
        }
    }
    if (shows)
        qvmp_SessionObjRelease(session, shows, &scratch);
    qvmp_SessionObjRelease(session, list, &scratch);
    return result;
}

// For each federated module with proximity autostandby on: reset the minimum latencies, restore
// the paths, then set the threshold operation again. The order matters, as the existing note below
// explains. A named slot that is not federated is an error; in a walk over all slots it is
// skipped.
int MpapiReapplyFederatedAutostandby(qvmp_Session_t *session, uint32_t slot, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (slot > kEverySlot) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    bool one = slot < kEverySlot;
    uint32_t first = one ? slot : 0, last = one ? slot : QVMP_LAM_SLOTS - 1;
    for (uint32_t s = first; s <= last; ++s) {
        const char *key = MpapiLamSlotKey[s];
        MpxExtModeInfo record;
        if (query(key, &record, status) != 0)
            return -1;
        if (get(record, kFederated) == 0) {
            if (one)
                return refuse(status, kNotFederated, key);
            continue;
        }
        // A module switched off needs no work, so after an "off" request this call sends no
        // proximity commands for it.
        if (get(record, kProxOn) == 0)
            continue;
        // The paths come back before the module chooses its preferred
        // frames again with the new latencies.
        if (prox_command(MP_PROX_RESET_MIN_LATENCY, key, 0, status) != 0)
            return -1;
        // Restore failures stay in this local record and do not stop the walk; only the query and
        // the two proximity commands can end it.
        qvmp_StatusMsg_t local;
        MpapiRestoreClassPaths(session, s, &local);
        if (prox_command(MP_PROX_SET_THRESHOLD, key, 1, status) != 0)
            return -1;
    }
    return 0;
}

// Splits the request by mode. The aging period and iopf limit change one word and finish; on and
// off go through the proximity and iopf methods in turn; the remaining modes act on what is
// already on, and report an error when nothing is.
int MpapiSetAutostandby(qvmp_Session_t *session, const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status)
{
    if (!begin(in, in, status))
        return -1;
    MANAGE_TRACE("Set Autostandby ");
    uint32_t mode = in->setVal;
    if (mode > QVMP_ASB_IOPF_LIMIT) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Naming neither part means both. The exact value is kept because later a request for iopf
    // alone is treated more strictly.
    uint32_t parts = in->optionMask & (QVMP_OPT_PROXIMITY | QVMP_OPT_IOPF);
    bool proximity = parts == 0 || (parts & QVMP_OPT_PROXIMITY);
    bool iopf = parts == 0 || (parts & QVMP_OPT_IOPF);
    bool named = names_classes(in) && in->numArrays > 0;
    // Only the first named class counts. The bound check that follows lets MPAPI_LAM_SLOT_ALL
    // through, which here means every module.
    uint32_t slot = named ? in->arrayIdxs[0] : kEverySlot;
    if (slot > kEverySlot) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Unsupported class.");
        return -1;
    }
    // The threshold is taken from the request only for a named class and not when switching off;
    // it is 0 in all other cases.
    uint32_t value = named && mode != QVMP_ASB_OFF ? in->xtraSetVal[0] : 0;
    MpxExtModeInfo record;
    // This read comes before the mode is acted on, so a module that cannot be read stops the
    // request before anything is changed.
    if (query(slot_key(slot), &record, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    bool iopfOn = get(record, kIopfOn) != 0;
    if (mode == QVMP_ASB_AGING_PERIOD || mode == QVMP_ASB_IOPF_LIMIT) {
        // The driver keeps three times the limit the user gives.
        if (mode == QVMP_ASB_IOPF_LIMIT && in->xtraSetVal[0] > UINT32_MAX / 3) {
            // The largest limit accepted is 1431655765, which triples to 4294967295 and just fits.
            // One more would triple to 4294967298 and wrap round to 2.
            MpapiStatusSet(status, -2, MPAPI_ERR_OUT_OF_RANGE);
            return -1;
        }
        if (mode == QVMP_ASB_AGING_PERIOD)
            put(record, kIopfAging, in->xtraSetVal[0]);
        else
            put(record, kIopfLimit, 3 * in->xtraSetVal[0]);
        if (store(&record, status) != 0) {
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            return -1;
        }
        return 0;
    }
    if (mode == QVMP_ASB_OFF || mode == QVMP_ASB_ON) {
        // The && chain keeps the order: switch the modules, reapply to those that are on, then the
        // iopf switch. A failure in the proximity part leaves iopf untouched. No flags are needed,
        // since they are set only for a reinitialize.
        bool ok = true;
        if (proximity)
            ok = MpapiSetProximityAutostandby(mode, slot, value, in->optionMask, nullptr, status) == 0 &&
                 MpapiReapplyFederatedAutostandby(session, slot, status) == 0;
        if (ok && iopf)
            ok = MpapiSetIopfAutostandby(mode == QVMP_ASB_ON, status) == 0;
        if (!ok) {
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            return -1;
        }
        return 0;
    }
    MANAGE_TRACE("DBG: autostandby modes enabled %d option mask %x rIopf %d \n", static_cast<int>(mode),
                 in->optionMask, iopfOn ? 1 : 0);
    uint32_t flags = 0;
    if (proximity) {
        if (MpapiSetProximityAutostandby(mode, slot, value, in->optionMask, &flags, status) != 0)
            return -1;
        // With the flag set there is no enabled module to reapply to, so the step is skipped and
        // the iopf part still gets its turn.
        if (!(flags & MPAPI_ASB_PROX_NOT_ENABLED) &&
            MpapiReapplyFederatedAutostandby(session, slot, status) != 0)
            return -1;
    }
    if (iopf) {
        // Uses the switch read at the start from the chosen module's record, or from the
        // driver-wide one when no class is named.
        if (iopfOn) {
            if (prox_command(MP_PROX_RESET_IOPF_STANDBY, "", 0, status) != 0) {
                MpapiLogMessage(MPAPI_MSG_INTERNAL);
                return -1;
            }
        } else {
            flags |= MPAPI_ASB_IOPF_NOT_ENABLED;
            // When iopf was the only part asked for, its being off is an error at once. With both
            // parts it is only noted for the test below.
            if (parts == QVMP_OPT_IOPF) {
                MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_ALLOWED, "Enable iopf based Autostandby first.");
                return -1;
            }
        }
    }
    // Reached with both flags only when the client named neither part, since naming proximity has
    // already failed above. One enabled part is enough for success.
    if ((flags & MPAPI_ASB_PROX_NOT_ENABLED) && (flags & MPAPI_ASB_IOPF_NOT_ENABLED)) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_ALLOWED, "Enable Autostandby first.");
        return -1;
    }
    return 0;
}
