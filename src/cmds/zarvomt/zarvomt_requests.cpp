// The request builders: the setting of a set, the selection lists of the
// manage request, and the display request.
#include "zarvomt_requests.h"
#include "zarvomt_keywords.h"
#include "zarvomt_usage.h"

#include "oxav_mpapi/oxav_util.h"
#include "qvwin/windows.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Turns the options given on the command line into the records that requests carry. initSetReq
// stores the one setting of a set command in a qvmp_InBuf_t, initReqList adds the hba, class or
// device selection to such a record, and initDisplayReq does the same work for a
// ZarvomtDisplayReq. The setting has to be stored before the class list, because the class list is
// checked against the policy found in cmd and setVal. Values come from the option table and from
// zarvomtChecked. Refusals go through fail, which reports a message and hands back a ZREQ_ result.
const char *const ZarvomtPolicyAbbrev[ZARVOMT_POLICY_CODES] = {
    "ad", "li", "lb", "rr", "re", "st", "nr", "bf", "si", "unknown", "unknown", "so", "co", "nil",
};

namespace
{

// Reported when the caller breaks a precondition, such as a null record or an empty name list, or
// when no known setting is present. Bad values typed by the user get messages of their own.
const char kInternal[] = "ERROR: Internal error.\n\n";

// A null error drops the message but not the result, so callers must act on the return value and
// not on the error record.
int fail(OxavLibError_t *error, const char *message, int result, int line)
{
    // The codes are the same for every refusal made here; only the message and the returned result
    // tell a bad value from an internal error.
    if (error)
        ZarvomtFailWith(error, -2, MPAPI_ERR_INTERNAL, message, "zarvomt", line);
    return result;
}
// Needs a variable named error in scope. It is a macro so that __LINE__ is the line of the refusal
// and not a line inside fail.
#define FAIL(message, result) fail(error, message, result, __LINE__)

// The comparisons with fixed words test the result for null before strcmp, and new ones must do
// the same.
const char *text(int id)
{
    return ZarvomtOptText(id);
}

// The invalid-option refusal: the message with the value, then the usage.
int invalid_value(int index, OxavLibError_t *error, const char *value, int line)
{
    // The value is cut at 150 characters, so the longest message is 23 + 150 + 3 = 176 characters
    // and its closing line breaks are not lost.
    char message[200];
    snprintf(message, sizeof message, "ERROR: Invalid options:%.150s.\n\n", value ? value : "");
    fail(error, message, ZREQ_REFUSED, line);
    // Without an error record the refusal is silent: neither message nor usage appears, only the
    // result.
    if (error)
        ZarvomtUsage(index);
    return ZREQ_REFUSED;
}
// Needs both index and error in scope; index selects the usage that follows the message.
#define INVALID(value) invalid_value(index, error, value, __LINE__)

// "on" 1 / "off" 0 (reversed for the autorestore settings).
int on_off(int index, const char *value, bool reversed, uint32_t *setVal, OxavLibError_t *error, int line)
{
    // The match is exact, so "On" is refused. With reversed set, periodic_autorestore=on stores 0
    // and off stores 1. A refused value leaves setVal as it was.
    if (value && strcmp(value, "on") == 0)
        *setVal = reversed ? 0 : 1;
    else if (value && strcmp(value, "off") == 0)
        *setVal = reversed ? 1 : 0;
    else
        return invalid_value(index, error, value, line);
    return ZREQ_OK;
}
// Writes straight to inBuf->setVal, so it works only where index, inBuf and error are in scope
// under these names.
#define ON_OFF(value, reversed) on_off(index, value, reversed, &inBuf->setVal, error, __LINE__)

// Both bounds are inclusive. On failure *out keeps its old value, which lets a caller preset a
// default.
bool whole_number(const char *value, int32_t low, int32_t high, int32_t *out)
{
    int32_t n = 0;
    if (OxavUtilStrToInt(value, &n) != OXAV_STRTOINT_OK || n < low || n > high)
        return false;
    *out = n;
    return true;
}

// Accepts whole seconds or a number directly followed by "ms", and stores milliseconds either way:
// "5" gives 5000 and "250ms" gives 250. The largest values, "3600" and "3600000ms", give the same
// 3600000.
int path_latency_threshold(qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    const char *value = text(ZOPT_PATH_LATENCY_THRESHOLD);
    bool ok = false;
    if (value && *value) {
        char *end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
        // refuse a good value.
        errno = 0;
        long long n = strtoll(value, &end, 10);
        // end equal to value means that no digit was read, which refuses a bare "ms". Negative
        // numbers stop here too, before the cast to unsigned.
        if (end != value && errno != ERANGE && n >= 0) {
            // The text must end right after the digits or after "ms", so "5s", "5 ms" and "5MS"
            // are all refused.
            if (*end == '\0' && n <= 3600) {
                inBuf->setVal = static_cast<uint32_t>(n * 1000);
                ok = true;
            } else if (strcmp(end, "ms") == 0 && n <= 3600000) {
                inBuf->setVal = static_cast<uint32_t>(n);
                ok = true;
            }
        }
    }
    if (ok)
        return ZREQ_OK;
    char message[200];
    // The value is cut at 60 characters so that both ranges still fit behind it in the buffer.
    snprintf(message, sizeof message,
             "ERROR: Path latency threshold value %.60s is not an integer in the range of (0 - %d) or (0 - "
             "%dms).\n",
             value ? value : "", 3600, 3600000);
    return FAIL(message, ZREQ_REFUSED);
}

// Looks the abbreviation up among the policies a user may set and stores its code. The refusal has
// its own wording and so does not use INVALID, but it prints the usage in the same way.
int policy(int index, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    // The codes are positions in ZarvomtPolicyAbbrev, for example "si" at 8 and "so" at 11.
    // initReqList turns the code back into a name through that table, so both must change
    // together. "st", "nr", "bf" and "nil" have codes but cannot be set.
    static const struct {
        const char *name;
        uint32_t code;
    } kSettable[] = {{"ad", 0}, {"li", 1}, {"lb", 2},  {"rr", 3},
                     {"re", 4}, {"si", 8}, {"so", 11}, {"co", 12}};
    const char *value = text(ZOPT_POLICY);
    for (const auto &p : kSettable)
        if (value && strcmp(value, p.name) == 0) {
            inBuf->setVal = p.code;
            return ZREQ_OK;
        }
    char message[200];
    snprintf(message, sizeof message, "ERROR: Unsupported policy:%.150s.\n\n", value ? value : "");
    FAIL(message, ZREQ_REFUSED);
    if (error)
        ZarvomtUsage(index);
    return ZREQ_REFUSED;
}

// Handles three forms in order of precedence: a value for autostandby itself, then agingperiod,
// then iopflimit. setVal tells them apart, with 0 to 2 for the first form, 3 for the second and 4
// for the third.
void autostandby(qvmp_InBuf_t *inBuf)
{
    const char *value = text(ZOPT_AUTOSTANDBY);
    if (value) {
        // Stands for "no threshold given". It is replaced only when trigger=prox, a class and a
        // threshold are all present.
        inBuf->xtraSetVal[0] = 0xFFFFFFFFu;
        // Any word other than on and off, such as reinitialize in the usage, becomes 2 here
        // without a check.
        inBuf->setVal = strcmp(value, "on") == 0 ? 1 : strcmp(value, "off") == 0 ? 0 : 2;
        if (ZarvomtOpt(ZOPT_TRIGGER)) {
            const char *trigger = text(ZOPT_TRIGGER);
            if (trigger && strcmp(trigger, "prox") == 0) {
                inBuf->optionMask |= ZMASK_TRIGGER_PROX;
                // A threshold counts only together with a class; trigger=prox alone sets its mask
                // bit and leaves 0xFFFFFFFF in place.
                if (ZarvomtOpt(ZOPT_CLASS) && ZarvomtOpt(ZOPT_THRESHOLD))
                    inBuf->xtraSetVal[0] = static_cast<uint32_t>(zarvomtChecked.proxThreshold);
            } else if (trigger && strcmp(trigger, "iopf") == 0) {
                inBuf->optionMask |= ZMASK_TRIGGER_IOPF;
            }
        }
    } else if (ZarvomtOpt(ZOPT_AGINGPERIOD)) {
        // This form and the next replace the command the record came with, so a caller must read
        // cmd after this call and not before it.
        inBuf->cmd = 18;
        inBuf->setVal = 3;
        // Hours become seconds: 48 hours are stored as 172800.
        inBuf->xtraSetVal[0] = static_cast<uint32_t>(zarvomtChecked.agingHours) * 3600u;
    } else if (ZarvomtOpt(ZOPT_IOPFLIMIT)) {
        inBuf->cmd = 18;
        inBuf->setVal = 4;
        inBuf->xtraSetVal[0] = static_cast<uint32_t>(zarvomtChecked.iopfLimit);
    }
}

// Both numbers are checked before anything is stored, so a refused interval or sample count leaves
// the record unchanged.
int perfmon(int index, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    const char *value = text(ZOPT_PERFMON);
    if (value && strcmp(value, "on") == 0) {
        // These defaults stand when the options are absent, since whole_number is then not called
        // at all.
        int32_t interval = 900, samples = 3;
        char message[200];
        if (ZarvomtOpt(ZOPT_INTERVAL) && !whole_number(text(ZOPT_INTERVAL), 60, 86400, &interval)) {
            snprintf(
                message, sizeof message,
                "ERROR: Perf Monitor Interval value %.60s is not an integer in the range of (%d - %d).\n",
                text(ZOPT_INTERVAL), 60, 86400);
            return FAIL(message, ZREQ_REFUSED);
        }
        if (ZarvomtOpt(ZOPT_SAMPLES) && !whole_number(text(ZOPT_SAMPLES), 3, 200, &samples)) {
            snprintf(message, sizeof message,
                     "ERROR: Perf Monitor Samples value %.60s is not an integer in the range of (%d - %d).\n",
                     text(ZOPT_SAMPLES), 3, 200);
            return FAIL(message, ZREQ_REFUSED);
        }
        inBuf->setVal = 1;
        // The interval is typed in seconds and stored in milliseconds: the default 900 becomes
        // 900000, and the maximum 86400 becomes 86400000, which still fits 32 bits.
        inBuf->xtraSetVal[0] = static_cast<uint32_t>(interval) * 1000u;
        inBuf->xtraSetVal[1] = static_cast<uint32_t>(samples);
        return ZREQ_OK;
    }
    if (value && strcmp(value, "off") == 0) {
        // An interval has no meaning when monitoring is switched off, so it is refused instead of
        // ignored.
        if (ZarvomtOpt(ZOPT_INTERVAL)) {
            // The result of FAIL is dropped because the usage line has to be printed after the
            // message and before the return.
            FAIL("\nERROR: Invalid option: interval\n\n", ZREQ_REFUSED);
            ZarvomtPrint("%s\n", ZarvomtPerfmonUsageLine);
            return ZREQ_REFUSED;
        }
        inBuf->setVal = 0;
        return ZREQ_OK;
    }
    return INVALID(value);
}

int streamio_threshold(qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    const char *env = zarvomtStreamioThreshEnv;
    // The upper limit is 2048 unless the environment text is exactly "y" or "yes", which raises it
    // to 2097152. The refusal below prints the limit in force.
    int32_t bound = (env && (strcmp(env, "y") == 0 || strcmp(env, "yes") == 0)) ? 2097152 : 2048;
    int32_t value = 0;
    if (whole_number(text(ZOPT_STREAMIO_THRESHOLD), 64, bound, &value)) {
        inBuf->setVal = static_cast<uint32_t>(value);
        ZarvomtTrace("QVMT SetStreamIO Thresh val=%d\n", value);
        return ZREQ_OK;
    }
    char message[200];
    snprintf(message, sizeof message,
             "ERROR: StreamIO threshold value %.60s is not an integer in the range of (64 - %d).\n",
             text(ZOPT_STREAMIO_THRESHOLD) ? text(ZOPT_STREAMIO_THRESHOLD) : "", bound);
    return FAIL(message, ZREQ_REFUSED);
}

// The policy rule of each array family: which abbreviations it refuses.
bool policy_allowed(int classIndex, const char *abbrev)
{
    // Each list ends with nullptr, which is what stops the search loop below; a list without it
    // would be read past its end.
    static const char *const kald[] = {"ad", "co", nullptr};
    static const char *const vortagen[] = {"so", "nr", "ad", nullptr};
    static const char *const generic[] = {"so", "co", "bf", nullptr};
    static const char *const hsx[] = {"so", "co", nullptr};
    const char *const *refused = nullptr;
    // The cases are class indexes as ZarvomtClassIndex numbers them, so they must follow any
    // change there. For example, "co" is refused for index 0 but allowed for index 1.
    switch (classIndex) {
    case 0:
        refused = kald;
        break;
    case 1:
    case 9:
    case 12:
        refused = vortagen;
        break;
    case 6:
    case 2:
    case 8:
        refused = hsx;
        break;
    // A class without a case of its own gets the generic list, so a new family needs a case only
    // if its rules differ.
    default:
        refused = generic;
        break;
    }
    for (; *refused; ++refused)
        if (strcmp(*refused, abbrev) == 0)
            return false;
    return true;
}

// The class indexes of the names: 0, or 4 after the refusal of too many
// names or an unknown one (with the class line).
int class_indexes(uint32_t count, char (*names)[ZARVOMT_LIST_NAME_BYTES], uint32_t *indexes,
                  OxavLibError_t *error)
{
    // Sized for a name of full length plus the fixed text, so the message shows the refused name
    // whole.
    char message[ZARVOMT_LIST_NAME_BYTES + 80];
    // The requests hold 14 classes; more cannot be named.
    if (count > QVMP_MAX_ARRAYS) {
        snprintf(message, sizeof message, "ERROR: Got too many classes on the command line, max is %d.\n\n",
                 QVMP_MAX_ARRAYS);
        return FAIL(message, ZREQ_REFUSED);
    }
    for (uint32_t i = 0; i < count; ++i) {
        int classIndex = ZarvomtClassIndex(names[i]);
        // A result of ZARVOMT_CLASS_COUNT or more means an unknown name. Callers pass an array of
        // their own, so a bad name late in the list leaves the request's array untouched.
        if (classIndex >= ZARVOMT_CLASS_COUNT) {
            snprintf(message, sizeof message, "ERROR: Unsupported class name: %s.\n\n", names[i]);
            FAIL(message, ZREQ_REFUSED);
            ZarvomtPrint("%s\n", ZarvomtClassUsageLine);
            return ZREQ_REFUSED;
        }
        indexes[i] = static_cast<uint32_t>(classIndex);
    }
    return ZREQ_OK;
}

} // namespace

// Handles one setting per call: the first present option in the order below wins and later ones
// are ignored. With both policy and mode present, only the policy is stored. The mask is only
// added to, so the caller must have initialised the record.
int initSetReq(int index, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    if (!inBuf)
        return FAIL(kInternal, ZREQ_INTERNAL);
    // Comes before the settings because each of them returns at once; further down, force would be
    // lost.
    if (ZarvomtOpt(ZOPT_FORCE))
        inBuf->optionMask |= ZMASK_FORCE;
    if (ZarvomtOpt(ZOPT_PATH_LATENCY_MONITOR))
        return ON_OFF(text(ZOPT_PATH_LATENCY_MONITOR), false);
    if (ZarvomtOpt(ZOPT_PERSIST_PATH_INFO))
        return ON_OFF(text(ZOPT_PERSIST_PATH_INFO), false);
    if (ZarvomtOpt(ZOPT_PATH_LATENCY_THRESHOLD))
        return path_latency_threshold(inBuf, error);
    // The two autorestore settings are stored reversed, so on becomes 0.
    if (ZarvomtOpt(ZOPT_PERIODIC_AUTORESTORE))
        return ON_OFF(text(ZOPT_PERIODIC_AUTORESTORE), true);
    if (ZarvomtOpt(ZOPT_REACTIVE_AUTORESTORE))
        return ON_OFF(text(ZOPT_REACTIVE_AUTORESTORE), true);
    if (ZarvomtOpt(ZOPT_POLICY))
        return policy(index, inBuf, error);
    if (ZarvomtOpt(ZOPT_MODE)) {
        const char *mode = text(ZOPT_MODE);
        if (mode && strcmp(mode, "active") == 0)
            inBuf->setVal = 0;
        else if (mode && strcmp(mode, "standby") == 0)
            inBuf->setVal = 1;
        else
            return INVALID(mode);
        return ZREQ_OK;
    }
    // The agingperiod and iopflimit forms are reached only through this test, so the autostandby
    // option must be present for them as well.
    if (ZarvomtOpt(ZOPT_AUTOSTANDBY)) {
        autostandby(inBuf);
        return ZREQ_OK;
    }
    if (ZarvomtOpt(ZOPT_PORT_DISABLE))
        return ON_OFF(text(ZOPT_PORT_DISABLE), false);
    if (ZarvomtOpt(ZOPT_AUTO_HOST_REGISTRATION))
        return ON_OFF(text(ZOPT_AUTO_HOST_REGISTRATION), false);
    if (ZarvomtOpt(ZOPT_PERFMON))
        return perfmon(index, inBuf, error);
    if (ZarvomtOpt(ZOPT_STREAMIO_THRESHOLD))
        return streamio_threshold(inBuf, error);
    if (ZarvomtOpt(ZOPT_PORT_MODE)) {
        const char *mode = text(ZOPT_PORT_MODE);
        if (mode && strcmp(mode, "active") == 0)
            inBuf->setVal = 0;
        else if (mode && strcmp(mode, "standby") == 0)
            inBuf->setVal = 1;
        else
            return INVALID(mode);
        return ZREQ_OK;
    }
    if (ZarvomtOpt(ZOPT_LB_NON_RW_CMDS))
        return ON_OFF(text(ZOPT_LB_NON_RW_CMDS), false);
    if (ZarvomtOpt(ZOPT_APP_FINGER_PRINTING))
        return ON_OFF(text(ZOPT_APP_FINGER_PRINTING), false);
    if (ZarvomtOpt(ZOPT_DEVICE_PERF_TO_ARRAY_REPORT))
        return ON_OFF(text(ZOPT_DEVICE_PERF_TO_ARRAY_REPORT), false);
    if (ZarvomtOpt(ZOPT_DEV_INUSE_TO_ARRAY_REPORT))
        return ON_OFF(text(ZOPT_DEV_INUSE_TO_ARRAY_REPORT), false);
    // Reached when no handled setting is present. A new setting needs a branch above or it ends
    // here as an internal error.
    return FAIL(kInternal, ZREQ_INTERNAL);
}

// Adds the names of one selector to the record. After a refusal the record may be partly filled,
// with its mask bit already set, so it must not be used unless the result allows it.
int initReqList(int kind, uint32_t count, char (*names)[ZARVOMT_LIST_NAME_BYTES], qvmp_InBuf_t *inBuf,
                OxavLibError_t *error)
{
    // Other selectors are accepted and ignored before the pointer checks, so they may come with
    // null names.
    if (kind != ZSEL_HBA && kind != ZSEL_CLASS && kind != ZSEL_DEV)
        return ZREQ_OK;
    if (!inBuf || !names || count == 0)
        return FAIL(kInternal, ZREQ_INTERNAL);
    char message[ZARVOMT_LIST_NAME_BYTES + 80];
    if (kind == ZSEL_CLASS) {
        inBuf->optionMask |= ZMASK_CLASS_LIST;
        inBuf->numArrays = 0;
        uint32_t indexes[QVMP_MAX_ARRAYS];
        int r = class_indexes(count, names, indexes, error);
        if (r != ZREQ_OK)
            return r;
        uint32_t refused = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t classIndex = indexes[i];
            // The index is stored before the policy check but counted only after it. When the
            // first of two classes is refused, the second overwrites slot 0 and numArrays ends at
            // 1. class_indexes has already limited count to the size of the array.
            inBuf->arrayIdxs[inBuf->numArrays] = classIndex;
            // Only command 13 holds a policy code in setVal. The range test keeps setVal from
            // reading past ZarvomtPolicyAbbrev.
            if (inBuf->cmd == 13 && inBuf->setVal < ZARVOMT_POLICY_CODES &&
                !policy_allowed(static_cast<int>(classIndex), ZarvomtPolicyAbbrev[inBuf->setVal])) {
                snprintf(message, sizeof message, "ERROR: '%s' is not a valid policy for %s.\n",
                         ZarvomtPolicyAbbrev[inBuf->setVal], names[i]);
                // A refused class does not stop the loop: the others stay selected, and the result
                // becomes ZREQ_PARTLY_REFUSED.
                FAIL(message, ZREQ_PARTLY_REFUSED);
                ++refused;
                continue;
            }
            inBuf->numArrays++;
        }
        // With every class refused nothing is left to act on, so the caller gets a full failure
        // and not a partial one.
        if (inBuf->numArrays == 0)
            return ZREQ_INTERNAL;
        return refused ? ZREQ_PARTLY_REFUSED : ZREQ_OK;
    }
    if (kind == ZSEL_HBA) {
        inBuf->optionMask |= ZMASK_HBA_LIST;
        // Tested before the loop, which writes one hbaNums slot for each name.
        if (count > QVMP_MAX_HBAS) {
            snprintf(message, sizeof message, "ERROR: Got too many hba# on the command line, max is %d.\n\n",
                     QVMP_MAX_HBAS);
            return FAIL(message, ZREQ_REFUSED);
        }
        inBuf->numHbas = count;
        for (uint32_t i = 0; i < count; ++i) {
            int32_t number = 0;
            // Negative numbers are refused here because the cast below would turn -1 into a very
            // large hba number.
            if (OxavUtilStrToInt(names[i], &number) != OXAV_STRTOINT_OK || number < 0) {
                snprintf(message, sizeof message,
                         "ERROR: Bad hba value %s, or not under Quorvanel control.\n\n", names[i]);
                return FAIL(message, ZREQ_REFUSED);
            }
            inBuf->hbaNums[i] = static_cast<uint32_t>(number);
        }
        return ZREQ_OK;
    }
    inBuf->optionMask |= ZMASK_DEV_LIST;
    inBuf->numDevs = count;
    // The names are not copied, so the list must outlive the use of the record. The cast also
    // relies on qvmp_Name_t having the size of one row, ZARVOMT_LIST_NAME_BYTES.
    inBuf->devNames = reinterpret_cast<qvmp_Name_t *>(names);
    return ZREQ_OK;
}

// Each call fills one part of the record: class indexes, device names or, for any other selector,
// the list mode and display options. The caller must initialise the record, since class calls add
// to the numArrays it holds.
int initDisplayReq(int kind, uint32_t count, char (*names)[ZARVOMT_LIST_NAME_BYTES],
                   ZarvomtDisplayReq *displayReq, OxavLibError_t *error)
{
    // An empty list may come with null names, because the branch for the mode and options reads no
    // names.
    if (!displayReq || (count > 0 && !names))
        return FAIL(kInternal, ZREQ_INTERNAL);
    ZarvomtTrace("initDisplayReq...\n");
    ZarvomtTrace("cmd.perfVm - %d\n", zarvomtChecked.perf);
    if (kind == ZSEL_CLASS) {
        uint32_t indexes[QVMP_MAX_ARRAYS];
        int r = class_indexes(count, names, indexes, error);
        // Classes add up over several calls, so the sum is tested as well: 10 held and 5 new
        // exceed 14, and none of the 5 is stored.
        if (r == ZREQ_OK && displayReq->numArrays + count > QVMP_MAX_ARRAYS)
            r = FAIL("ERROR: Internal error.\n\n", ZREQ_INTERNAL);
        if (r != ZREQ_OK)
            return r;
        for (uint32_t i = 0; i < count; ++i)
            displayReq->arrayIdxs[displayReq->numArrays++] = indexes[i];
    } else if (kind == ZSEL_DEV) {
        // A second device list replaces the first one. As in initReqList, the record only points
        // to the caller's names.
        displayReq->numDevs = count;
        displayReq->devNames = reinterpret_cast<qvmp_Name_t *>(names);
    } else {
        const ZarvomtCheckState &c = zarvomtChecked;
        displayReq->osType = zarvomtOsCode;
        if (ZarvomtOpt(ZOPT_DEV) || ZarvomtOpt(ZOPT_DEVFILE)) {
            // The first true flag decides, so perf together with latency gives 9. The same flag
            // has another code when no device is named: ports is 6 here and 7 below, latency 2
            // here and 3 below.
            displayReq->listMode = c.ports        ? 6
                                   : c.alua       ? 8
                                   : c.perf       ? 9
                                   : c.latency    ? 2
                                   : c.nonvirtual ? 14
                                                  : 1;
        } else {
            // bus comes first and hides the rest: bus together with latency gives 5. A display
            // with none of these flags gets 0.
            displayReq->listMode = c.bus                        ? 5
                                   : c.busPerf                  ? 10
                                   : c.ports                    ? 7
                                   : c.options                  ? 4
                                   : c.latency                  ? 3
                                   : ZarvomtOpt(ZOPT_HBA_MODE)  ? 11
                                   : ZarvomtOpt(ZOPT_UNMANAGED) ? 12
                                   : c.portMode                 ? 13
                                                                : 0;
        }
        displayReq->wide = ZarvomtOpt(ZOPT_WIDE) ? 1 : 0;
        displayReq->width = c.width;
        displayReq->numSec = c.every;
        displayReq->verbose = c.verbose ? 1 : 0;
        displayReq->xml = c.xml ? 1 : 0;
        displayReq->continuous = c.continuous ? 1 : 0;
        displayReq->nowait = c.nowait ? 1 : 0;
        displayReq->initMs = GetTickCount();
        ZarvomtTrace("listMode - %d\n", displayReq->listMode);
    }
    // These fields are set only by the last branch. After a class or device call the trace shows
    // what the record held before.
    ZarvomtTrace("QVMT wide %d\n     width %d\n     numSec %d\n     initMs %d\n", displayReq->wide,
                 displayReq->width, displayReq->numSec, displayReq->initMs);
    return ZREQ_OK;
}
