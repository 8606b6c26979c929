// The option checks every command passes before anything is built or sent,
// and the request loop that splits list values for the builders.
#include "zarvomt_keywords.h"
#include "zarvomt_exec.h"
#include "zarvomt_requests.h"
#include "zarvomt_usage.h"

#include "oxav_mpapi/oxav_util.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

// Refuses option combinations a command cannot carry out and turns list values into request
// entries. chkCmdOp applies the rules shared by the commands, tests the given options against the
// command's row in a table, and then hands display, set and scsi to a checker of their own.
// Numbers and flags the checkers work out are left in this shared state, and some later checks
// read what chkCmdOp stored there, so chkCmdOp has to run first. splitOptValue cuts a dev, hba,
// class or cdb value into words, and initCmdReq passes these to the builder that fits the command.
ZarvomtCheckState zarvomtChecked;

namespace
{

const char kInvalidOption[] = "ERROR: Invalid option \n\n";
const char kInvalidOptions[] = "ERROR: Invalid options.\n\n";
const char kInternal[] = "ERROR: Internal error.\n\n";

// A refusal: the record, the message on standard error and, when asked, the
// command's usage.
int refuse(int index, OxavLibError_t *error, const char *message, bool usage, int result, int line)
{
    // The same two codes are recorded for each refusal, so only the message and the line tell them
    // apart in the record. What the caller does next depends on `result` alone.
    ZarvomtFailWith(error, -2, MPAPI_ERR_INTERNAL, message, "zarvomt", line);
    if (usage)
        ZarvomtUsage(index);
    return result;
}
// A macro, so that __LINE__ is the line of the failed check and not one inside refuse(). It picks
// up `index` and `error` from the calling function, which must have both under these names.
#define REFUSE(message, usage, result) refuse(index, error, message, usage, result, __LINE__)

int opt(int id)
{
    return ZarvomtOpt(id);
}

const char *text(int id)
{
    return ZarvomtOptText(id);
}

bool is(int id, const char *value)
{
    // An option without a value never matches, so strcmp does not see a null pointer. The
    // comparison is case-sensitive: "ALL" is not "all".
    const char *t = text(id);
    return t && strcmp(t, value) == 0;
}

// A whole decimal number in [low, high].
bool number_in(const char *value, int32_t low, int32_t high, int32_t *out)
{
    // Both limits are included: with 80 and 160, "80" and "160" pass and "161" fails. On failure
    // *out is left as it was, so a refused value never reaches the shared check state.
    int32_t n = 0;
    if (OxavUtilStrToInt(value, &n) != OXAV_STRTOINT_OK || n < low || n > high)
        return false;
    if (out)
        *out = n;
    return true;
}

// The options each command accepts, by command number.
// Each row: the command number, then its options, ended by 0.
#define ROW_OPTIONS 40
// Unused places in `options` are zero, which is also the end mark. A row can therefore hold 39
// options besides its 0; the longest one, for set, has 33.
struct AllowedRow {
    int command;
    int options[ROW_OPTIONS];
};
// Appends the closing 0, so a row cannot be written without its end mark.
#define ROW(command, ...)                                                                                    \
    {                                                                                                        \
        command,                                                                                             \
        {                                                                                                    \
            __VA_ARGS__, 0                                                                                   \
        }                                                                                                    \
    }
// An option missing from a command's row is refused by chkCmdOp before the command's own checker
// sees it. A new option therefore needs an entry here as well as its rules there. Being listed is
// not enough to be accepted: the checks ahead of the table and the command's checker can still
// refuse it.
const AllowedRow kAllowed[] = {
    ROW(ZCMD_DISPLAY, ZOPT_LATENCY, ZOPT_OPTIONS, ZOPT_BUS, ZOPT_PORTS, ZOPT_ALUA, ZOPT_PERF, ZOPT_VERBOSE,
        ZOPT_WIDTH, ZOPT_WIDE, ZOPT_DEV, ZOPT_CLASS, ZOPT_HOST, ZOPT_NOWAIT, ZOPT_XML, ZOPT_CONTINUOUS,
        ZOPT_EVERY, ZOPT_UNMANAGED, ZOPT_PORT, ZOPT_USE_LOCKBOX, ZOPT_USERNAME, ZOPT_PASSWORD, ZOPT_HBA_MODE,
        ZOPT_PORT_MODE_FLAG, ZOPT_NONVIRTUAL, ZOPT_NO_PASSWORD),
    ROW(ZCMD_SET, ZOPT_PATH_LATENCY_MONITOR, ZOPT_PATH_LATENCY_THRESHOLD, ZOPT_PERSIST_PATH_INFO, ZOPT_POLICY,
        ZOPT_PERIODIC_AUTORESTORE, ZOPT_REACTIVE_AUTORESTORE, ZOPT_MODE, ZOPT_AUTOSTANDBY, ZOPT_TRIGGER,
        ZOPT_THRESHOLD, ZOPT_IOPFLIMIT, ZOPT_AGINGPERIOD, ZOPT_PORT_DISABLE, ZOPT_PERFMON, ZOPT_INTERVAL,
        ZOPT_SAMPLES, ZOPT_AUTO_HOST_REGISTRATION, ZOPT_DEV, ZOPT_CLASS, ZOPT_HBA, ZOPT_HOST,
        ZOPT_STREAMIO_THRESHOLD, ZOPT_PORT, ZOPT_USE_LOCKBOX, ZOPT_FORCE, ZOPT_USERNAME, ZOPT_PASSWORD,
        ZOPT_NO_PASSWORD, ZOPT_PORT_MODE, ZOPT_APP_FINGER_PRINTING, ZOPT_DEVICE_PERF_TO_ARRAY_REPORT,
        ZOPT_DEV_INUSE_TO_ARRAY_REPORT, ZOPT_LB_NON_RW_CMDS),
    ROW(ZCMD_RESTORE, ZOPT_DEV, ZOPT_CLASS, ZOPT_HBA, ZOPT_FORCE, ZOPT_HOST, ZOPT_PORT, ZOPT_USE_LOCKBOX,
        ZOPT_USERNAME, ZOPT_PASSWORD, ZOPT_NO_PASSWORD),
    ROW(ZCMD_REMOVE, ZOPT_FORCE, ZOPT_DEV, ZOPT_CLASS, ZOPT_HBA),
    ROW(ZCMD_CHECK, ZOPT_FORCE, ZOPT_RECONFIG, ZOPT_DEV, ZOPT_CLASS, ZOPT_HBA),
    ROW(ZCMD_UPDATE, ZOPT_LUN_NAMES, ZOPT_HOST, ZOPT_PORT, ZOPT_USE_LOCKBOX, ZOPT_USERNAME, ZOPT_PASSWORD,
        ZOPT_NO_PASSWORD, ZOPT_HOST_REGISTRATION),
    ROW(ZCMD_SCSI, ZOPT_CDB, ZOPT_DEV, ZOPT_HOST, ZOPT_PORT, ZOPT_DATA, ZOPT_BUFLEN, ZOPT_STATUS,
        ZOPT_USERNAME, ZOPT_PASSWORD, ZOPT_USE_LOCKBOX, ZOPT_NO_PASSWORD),
    ROW(ZCMD_DUMP, ZOPT_HOST, ZOPT_PORT, ZOPT_USE_LOCKBOX, ZOPT_XML_MINOR),
    ROW(ZCMD_LOAD, ZOPT_FILE),
    ROW(ZCMD_SAVE, ZOPT_FILE),
    ROW(ZCMD_ADD_GENERIC_ARRAY, ZOPT_PID, ZOPT_VID, ZOPT_HOST, ZOPT_PORT, ZOPT_USERNAME, ZOPT_PASSWORD,
        ZOPT_NO_PASSWORD),
    ROW(ZCMD_REMOVE_GENERIC_ARRAY, ZOPT_PID, ZOPT_VID, ZOPT_HOST, ZOPT_PORT, ZOPT_USERNAME, ZOPT_PASSWORD,
        ZOPT_NO_PASSWORD),
    ROW(ZCMD_DISPLAY_GENERIC_ARRAY, ZOPT_HOST, ZOPT_PORT, ZOPT_USERNAME, ZOPT_PASSWORD, ZOPT_NO_PASSWORD),
};
#undef ROW

// Must stay above the highest option id and be a multiple of 8. An id of 104 or more would be
// dropped from both sets alike, and the option would then never be refused as unaccepted.
#define OPTION_SET_BITS 104

struct OptionSet {
    uint8_t bits[OPTION_SET_BITS / 8];
};

// Id 10, for example, lands in byte 10 / 8 = 1 as bit 10 % 8 = 2, so the mask is 0x04. Id 0 is the
// end mark of a row and is never stored.
void set_bit(OptionSet *s, int id)
{
    if (id > 0 && id < OPTION_SET_BITS)
        s->bits[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
}

bool has_bit(const OptionSet *s, int id)
{
    return id > 0 && id < OPTION_SET_BITS && (s->bits[id / 8] & (1u << (id % 8)));
}

// Counts runs of non-space characters: "12 00 00" gives 3, while null, empty or blank text gives
// 0. The casts to unsigned char are needed because isspace is undefined for negative char values.
int count_words(const char *value)
{
    int words = 0;
    for (const char *p = value; p && *p;) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (!*p)
            break;
        ++words;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            ++p;
    }
    return words;
}

// An index outside the keyword table gives -1, which chkCmdOp and initCmdReq then turn into an
// internal error.
int command_of(int index)
{
    const CliKeyword *table = CliKeywords();
    return table && index >= 0 && index < zarvomtKeywordCount ? table[index].commandId : -1;
}

} // namespace

// The order of the checks decides which message the user sees when several rules are broken, since
// the first failing check returns. The general refusals come first, then the table, then the
// command's own rules.
int chkCmdOp(int index, OxavLibError_t *error)
{
    int command = command_of(index);
    // These two are refused here only when they carry a value. Given bare, they go on to the
    // table, where use_lockbox is accepted for the commands that list it and cim_sessionid is in
    // no row.
    if ((opt(ZOPT_USE_LOCKBOX) && text(ZOPT_USE_LOCKBOX)) ||
        (opt(ZOPT_CIM_SESSIONID) && text(ZOPT_CIM_SESSIONID)))
        return REFUSE(kInvalidOption, true, ZREQ_INTERNAL);
    // Stands ahead of the table, so a row that lists ZOPT_HOST does not let the option through.
    if (opt(ZOPT_HOST))
        return REFUSE(kInvalidOption, true, ZREQ_REFUSED);
    // Restore, remove and check take force by themselves. Any other command needs mode or
    // port_mode beside it, so a set with policy and force stops here although the set row lists
    // force.
    if (opt(ZOPT_FORCE) && command != ZCMD_RESTORE && command != ZCMD_REMOVE && command != ZCMD_CHECK &&
        !opt(ZOPT_MODE) && !opt(ZOPT_PORT_MODE))
        return REFUSE(kInvalidOption, true, ZREQ_REFUSED);
    if (opt(ZOPT_DEVFILE))
        return REFUSE("ERROR: \"devfile\" is not supported on the command line.\n\n", true, ZREQ_REFUSED);
    // Has to be done before the switch below, because chkSetupOp relies on devAll and classAll to
    // tell one named target from "all".
    zarvomtChecked.devAll = is(ZOPT_DEV, "all");
    zarvomtChecked.hbaAll = is(ZOPT_HBA, "all");
    zarvomtChecked.classAll = is(ZOPT_CLASS, "all");
    // Help returns before the table is consulted, so it needs no row and its other options are not
    // compared with one.
    if (command == ZCMD_HELP)
        return ZREQ_OK;
    // A keyword index that names no command arrives here as -1. No usage is printed, as there is
    // no command it could belong to.
    if (command < 0 || command > 33)
        return REFUSE(kInternal, false, ZREQ_REFUSED);
    // Both sets must start empty. A command without a row keeps an empty accepted set, so any
    // option given with it is refused.
    OptionSet accepted{}, present{};
    for (const AllowedRow &row : kAllowed)
        if (row.command == command)
            for (int i = 0; i < ROW_OPTIONS && row.options[i]; ++i)
                set_bit(&accepted, row.options[i]);
    // Command and help keywords are left out, since they are not options and would otherwise be
    // looked for in the row. The table ends at the entry without a name.
    for (const CliKeyword *e = CliKeywords(); e && e->name; ++e)
        if (e->present && e->kind != CLI_COMMAND && e->kind != CLI_HELP)
            set_bit(&present, e->optionId);
    for (int id = 1; id < OPTION_SET_BITS; ++id)
        if (has_bit(&present, id) && !has_bit(&accepted, id))
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    switch (command) {
    case ZCMD_DISPLAY:
        return chkDisplayOp(index, error);
    case ZCMD_SET:
        return chkSetupOp(index, error);
    case ZCMD_SCSI:
        return chkScsiOp(index, error);
    // A class alone does not select anything to remove; dev or hba must be there too.
    case ZCMD_REMOVE:
        if (!opt(ZOPT_DEV) && !opt(ZOPT_HBA))
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
        return ZREQ_OK;
    // The row accepts an update that names no action, so this makes sure at least one of the two
    // is given.
    case ZCMD_UPDATE:
        if (!opt(ZOPT_LUN_NAMES) && !opt(ZOPT_HOST_REGISTRATION))
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
        return ZREQ_OK;
    default:
        return ZREQ_OK;
    }
}

// Checks combinations first, then the numbers, and copies the flags into the shared state near the
// end. A display refused by one of the earlier checks leaves these flags as they were, but width
// and every are stored as soon as they have been parsed.
int chkDisplayOp(int index, OxavLibError_t *error)
{
    const bool dev = opt(ZOPT_DEV) || opt(ZOPT_DEVFILE);
    if (opt(ZOPT_UNMANAGED) || opt(ZOPT_HBA_MODE) || opt(ZOPT_WIDE))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    // Counts the kinds of display asked for, of which one at most may be given. Bus counts only
    // together with perf, as the two form one kind: bus, perf and ports add up to 2 and are
    // refused, while perf alone adds nothing.
    int kinds = opt(ZOPT_LATENCY) + opt(ZOPT_OPTIONS) + (opt(ZOPT_BUS) && opt(ZOPT_PERF)) + opt(ZOPT_PORTS) +
                opt(ZOPT_ALUA) + opt(ZOPT_PORT_MODE_FLAG) + opt(ZOPT_NONVIRTUAL);
    if (kinds > 1)
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    if (opt(ZOPT_BUS) && dev)
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    // Alua, and perf without bus, report on devices and so must be given a dev.
    if ((opt(ZOPT_ALUA) || (opt(ZOPT_PERF) && !opt(ZOPT_BUS))) && !opt(ZOPT_DEV))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    if (opt(ZOPT_PERF)) {
        if (opt(ZOPT_CLASS))
            return REFUSE("Invalid option: class=<class>|all is not supported for this version.\n\n", true,
                          ZREQ_REFUSED);
        if (opt(ZOPT_EVERY))
            return REFUSE("Invalid option: every=<sec> is not supported\n\n", true, ZREQ_REFUSED);
        if (opt(ZOPT_WIDTH))
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    } else {
        // Collects all the words that do not fit into one message instead of stopping at the
        // first. The buffer must hold the whole set: 16 characters of prefix, 11, 7 and 8 for the
        // words and 2 newlines make 44, well below 80. A further word has to be counted in.
        char message[80] = "Invalid option: ";
        const size_t empty = strlen(message);
        if (opt(ZOPT_CONTINUOUS))
            strcat(message, "continuous ");
        if (opt(ZOPT_NOWAIT))
            strcat(message, "nowait ");
        // Without perf, verbose is good only for a plain device display: "dev=all verbose" passes,
        // but verbose without dev, or together with ports or every, is refused.
        if (opt(ZOPT_VERBOSE) &&
            (opt(ZOPT_LATENCY) || opt(ZOPT_OPTIONS) || opt(ZOPT_ALUA) || opt(ZOPT_BUS) || opt(ZOPT_PORTS) ||
             opt(ZOPT_PORT_MODE_FLAG) || opt(ZOPT_NONVIRTUAL) || opt(ZOPT_EVERY) || !opt(ZOPT_DEV)))
            strcat(message, "verbose ");
        if (strlen(message) > empty) {
            strcat(message, "\n\n");
            return REFUSE(message, true, ZREQ_REFUSED);
        }
    }
    // The option wins over the environment. The variable is checked even when width= is absent, so
    // a QV_DISPLAY_WIDTH of 200 makes an otherwise correct display fail, with a message that names
    // the variable instead of the value.
    const char *width = opt(ZOPT_WIDTH) ? text(ZOPT_WIDTH) : getenv("QV_DISPLAY_WIDTH");
    if (opt(ZOPT_WIDTH) || width) {
        int32_t columns = 0;
        if (!number_in(width, 80, 160, &columns)) {
            char message[160];
            snprintf(message, sizeof message,
                     "ERROR: \"width\" value %.60s is not an integer in the range of (%d - %d).\n\n",
                     opt(ZOPT_WIDTH) ? (width ? width : "") : "in envar QV_DISPLAY_WIDTH", 80, 160);
            return REFUSE(message, false, ZREQ_REFUSED);
        }
        // The environment's width stays the default of the width rule (the
        // generic class may widen it); only width= is the request's.
        if (opt(ZOPT_WIDTH))
            zarvomtChecked.width = static_cast<uint32_t>(columns);
    }
    // The upper limit of 86400 seconds is one day; 0 is refused.
    if (opt(ZOPT_EVERY)) {
        int32_t seconds = 0;
        if (!number_in(text(ZOPT_EVERY), 1, 86400, &seconds)) {
            char message[160];
            snprintf(message, sizeof message,
                     "ERROR: \"every\" value %.60s is not an integer in the range of (1 - %d).\n\n",
                     text(ZOPT_EVERY) ? text(ZOPT_EVERY) : "", 86400);
            return REFUSE(message, false, ZREQ_REFUSED);
        }
        zarvomtChecked.every = static_cast<uint32_t>(seconds);
    }
    // Comes after the number checks, so a width or every that is out of range is reported with its
    // range, not as a plain invalid option.
    if (opt(ZOPT_OPTIONS) && (opt(ZOPT_DEV) || opt(ZOPT_WIDTH) || opt(ZOPT_EVERY) || opt(ZOPT_CLASS)))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    if (opt(ZOPT_PORT_MODE_FLAG) && (opt(ZOPT_DEV) || opt(ZOPT_EVERY)))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    ZarvomtCheckState &c = zarvomtChecked;
    c.latency = opt(ZOPT_LATENCY);
    c.options = opt(ZOPT_OPTIONS);
    c.portMode = opt(ZOPT_PORT_MODE_FLAG);
    c.ports = opt(ZOPT_PORTS);
    c.alua = opt(ZOPT_ALUA);
    c.verbose = opt(ZOPT_VERBOSE);
    c.xml = opt(ZOPT_XML);
    c.continuous = opt(ZOPT_CONTINUOUS);
    c.nowait = opt(ZOPT_NOWAIT);
    c.nonvirtual = opt(ZOPT_NONVIRTUAL);
    // Bus and perf together set busPerf and perf but leave bus at 0, so bus stands for the display
    // without performance figures only.
    c.busPerf = opt(ZOPT_BUS) && opt(ZOPT_PERF);
    c.bus = opt(ZOPT_BUS) && !opt(ZOPT_PERF);
    c.perf = opt(ZOPT_PERF);
    if (opt(ZOPT_NONVIRTUAL) && (!opt(ZOPT_DEV) || opt(ZOPT_HBA)))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    return ZREQ_OK;
}

// Exactly one setting may be changed per command. The rest of the function checks which modifiers
// and targets (dev, hba, class) go with that setting. classAll and devAll must already have been
// filled in by chkCmdOp.
int chkSetupOp(int index, OxavLibError_t *error)
{
    const bool dev = opt(ZOPT_DEV), hba = opt(ZOPT_HBA), cls = opt(ZOPT_CLASS);
    if (opt(ZOPT_REACTIVE_AUTORESTORE) || opt(ZOPT_PORT_DISABLE))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    // Only what counts as a setting is listed. Modifiers such as trigger, threshold, agingperiod,
    // interval and force are left out, as they accompany a setting and would otherwise push the
    // count above 1.
    static const int kSettings[] = {
        ZOPT_APP_FINGER_PRINTING,
        ZOPT_DEVICE_PERF_TO_ARRAY_REPORT,
        ZOPT_DEV_INUSE_TO_ARRAY_REPORT,
        ZOPT_AUTOSTANDBY,
        ZOPT_PERFMON,
        ZOPT_AUTO_HOST_REGISTRATION,
        ZOPT_PATH_LATENCY_MONITOR,
        ZOPT_PATH_LATENCY_THRESHOLD,
        ZOPT_PERSIST_PATH_INFO,
        ZOPT_POLICY,
        ZOPT_MODE,
        ZOPT_STREAMIO_THRESHOLD,
        ZOPT_PERIODIC_AUTORESTORE,
        ZOPT_PORT_MODE,
        ZOPT_LB_NON_RW_CMDS,
    };
    int settings = 0;
    for (int id : kSettings)
        settings += opt(id);
    ZarvomtTrace("QVMT chkSetupOp numOptSet = %d\n", settings);
    // Policy with a dev counts 1 and passes; policy with mode counts 2, and a dev alone counts 0,
    // so both are refused.
    if (settings != 1)
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    // These four cannot be narrowed to a device or an adapter. A class is not refused here.
    if ((opt(ZOPT_PERIODIC_AUTORESTORE) || opt(ZOPT_APP_FINGER_PRINTING) ||
         opt(ZOPT_DEVICE_PERF_TO_ARRAY_REPORT) || opt(ZOPT_DEV_INUSE_TO_ARRAY_REPORT)) &&
        (dev || hba))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    // Needs one named class as its only target; class=all does not count as one.
    if (opt(ZOPT_LB_NON_RW_CMDS) && (dev || hba || !cls || zarvomtChecked.classAll))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    // A modifier without its setting is refused, since it would have nothing to act on.
    if ((opt(ZOPT_INTERVAL) && !opt(ZOPT_PERFMON)) ||
        ((opt(ZOPT_AGINGPERIOD) || opt(ZOPT_IOPFLIMIT)) && !opt(ZOPT_AUTOSTANDBY)))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    if ((opt(ZOPT_PATH_LATENCY_MONITOR) || opt(ZOPT_PATH_LATENCY_THRESHOLD) || opt(ZOPT_PERFMON)) &&
        (dev || cls || hba))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    if (opt(ZOPT_POLICY) && hba)
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    const char *standby = text(ZOPT_AUTOSTANDBY);
    // Autostandby has two forms. With a value (on, off or reinitialize) it may take trigger and
    // threshold; the bare keyword, handled in the other branch, takes either agingperiod or
    // iopflimit instead.
    if (opt(ZOPT_AUTOSTANDBY) && standby) {
        if ((strcmp(standby, "off") != 0 && strcmp(standby, "on") != 0 &&
             strcmp(standby, "reinitialize") != 0) ||
            opt(ZOPT_AGINGPERIOD) || opt(ZOPT_IOPFLIMIT))
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
        if (opt(ZOPT_TRIGGER) && !is(ZOPT_TRIGGER, "prox") && !is(ZOPT_TRIGGER, "iopf"))
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
        if (opt(ZOPT_THRESHOLD)) {
            if (!opt(ZOPT_TRIGGER)) {
                ZarvomtUsage(index);
                return ZREQ_REFUSED;
            }
            if (!is(ZOPT_TRIGGER, "prox"))
                return REFUSE("ERROR: \"threshold\" is allowed only with\"trigger=prox\" \n", true,
                              ZREQ_REFUSED);
        }
    } else if (opt(ZOPT_AUTOSTANDBY)) {
        // The bare form needs exactly one of agingperiod and iopflimit: both are refused here, and
        // neither ends in the last branch below.
        if (opt(ZOPT_TRIGGER) || (opt(ZOPT_AGINGPERIOD) && opt(ZOPT_IOPFLIMIT)))
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
        if (opt(ZOPT_AGINGPERIOD)) {
            // The parsed period goes to agingHours. The two limits in the message are the same
            // span, as 24855 days times 24 gives 596520 hours, so they must be changed together.
            if (CliParseAgingPeriod(text(ZOPT_AGINGPERIOD), &zarvomtChecked.agingHours) != 0) {
                char message[200];
                snprintf(message, sizeof message,
                         "ERROR: \"autostandby agingperiod\" must be an integer greater than or equal to 0 "
                         "\n\t\tand "
                         "less than %d days (%ld hours)\n",
                         24855, 596520L);
                return REFUSE(message, true, ZREQ_REFUSED);
            }
        } else if (opt(ZOPT_IOPFLIMIT)) {
            if (!number_in(text(ZOPT_IOPFLIMIT), 2, 100000000, &zarvomtChecked.iopfLimit)) {
                char message[200];
                snprintf(message, sizeof message,
                         "ERROR: \"autostandby iopflimit\" must be an integer greater than 1 \n\t\tand less "
                         "than or "
                         "equal to %d\n",
                         100000000);
                return REFUSE(message, true, ZREQ_REFUSED);
            }
        } else {
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
        }
    }
    // Rules for autostandby targets. The setting takes no dev or hba, and a class only together
    // with a trigger.
    if (opt(ZOPT_AUTOSTANDBY) || opt(ZOPT_TRIGGER) || opt(ZOPT_THRESHOLD)) {
        if (dev || hba)
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
        if (opt(ZOPT_TRIGGER)) {
            if (!opt(ZOPT_AUTOSTANDBY))
                return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
            // Threshold and class belong to the prox trigger, so trigger=iopf must be given
            // without either of them.
            if ((opt(ZOPT_THRESHOLD) || cls) && !is(ZOPT_TRIGGER, "prox"))
                return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
            // A threshold applies to one class, so the class is required. The value is parsed
            // before the test for "off", so with autostandby=off an out-of-range threshold gets
            // the range message and a correct one the plain refusal.
            if (opt(ZOPT_THRESHOLD)) {
                if (!cls)
                    return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
                if (!number_in(text(ZOPT_THRESHOLD), 0, 5000, &zarvomtChecked.proxThreshold))
                    return REFUSE(
                        "ERROR: \"autostandby proximity threshold\" must be an integer in the range of (0 "
                        "- 5000) micro seconds\n",
                        true, ZREQ_REFUSED);
                if (standby && strcmp(standby, "off") == 0)
                    return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
            }
            if (cls) {
                if (zarvomtChecked.classAll)
                    return REFUSE("ERROR: Specify the class <value> for which the threshold value should be "
                                  "applied.\n\n",
                                  true, ZREQ_REFUSED);
                // A class without a threshold makes sense only for switching off: autostandby=off
                // trigger=prox class=X passes, while the same with "on" needs a threshold.
                if (!opt(ZOPT_THRESHOLD) && !(standby && strcmp(standby, "off") == 0))
                    return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
                // An index of ZARVOMT_CLASS_COUNT or more means that the name is not a known
                // class. The message cuts the name to 150 characters so that it fits its buffer.
                if (ZarvomtClassIndex(text(ZOPT_CLASS)) >= ZARVOMT_CLASS_COUNT) {
                    char message[200];
                    snprintf(message, sizeof message, "ERROR: Unsupported class name: %.150s.\n\n",
                             text(ZOPT_CLASS));
                    return REFUSE(message, true, ZREQ_REFUSED);
                }
            }
        } else if (opt(ZOPT_THRESHOLD) || cls) {
            return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
        }
    }
    // The port mode is set on named devices only: dev is required, "all" is refused, and so is a
    // class or hba beside it.
    if (opt(ZOPT_PORT_MODE) && (!dev || zarvomtChecked.devAll || cls || hba))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    if (opt(ZOPT_AUTO_HOST_REGISTRATION) && (!cls || zarvomtChecked.classAll || dev || hba))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    return ZREQ_OK;
}

int chkScsiOp(int index, OxavLibError_t *error)
{
    if (!error)
        return ZREQ_INTERNAL;
    if (!opt(ZOPT_CDB) || !opt(ZOPT_DEV))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    int words = count_words(text(ZOPT_CDB));
    // The number of words tells the two cdb forms apart. Several words, such as "12 00 00", are
    // hex bytes and need buflen; a single word must come without it.
    if ((words > 1 && !opt(ZOPT_BUFLEN)) || (words == 1 && opt(ZOPT_BUFLEN)))
        return REFUSE("ERROR: buflen parameter is required when specifying cdb in hex format.\n\n", true,
                      ZREQ_REFUSED);
    // Data and status are of no use without a value, so the bare keywords are refused.
    if ((opt(ZOPT_DATA) && !text(ZOPT_DATA)) || (opt(ZOPT_STATUS) && !text(ZOPT_STATUS)))
        return REFUSE(kInvalidOptions, true, ZREQ_REFUSED);
    return ZREQ_OK;
}

// Splits the selector's option value at white space into `names`, which the caller provides with
// room for ZARVOMT_LIST_NAMES entries. An option without a value gives a count of 0, and
// initCmdReq is still called, so a command without a target gets its request built too.
int splitOptValue(int index, int selector, char (*names)[ZARVOMT_LIST_NAME_BYTES],
                  ZarvomtDisplayReq *displayReq, qvmp_InBuf_t *inBuf, ZarvomtScsiReq *scsiReq,
                  OxavLibError_t *error)
{
    // Any other selector gives 0, which the next check refuses as an internal error.
    int option = selector == ZSEL_HBA     ? ZOPT_HBA
                 : selector == ZSEL_CLASS ? ZOPT_CLASS
                 : selector == ZSEL_DEV   ? ZOPT_DEV
                 : selector == ZSEL_CDB   ? ZOPT_CDB
                                          : 0;
    if (!displayReq || !inBuf || !names || !error || option == 0)
        return REFUSE(kInternal, false, ZREQ_INTERNAL);
    uint32_t count = 0;
    for (const char *p = text(option); p && *p;) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (!*p)
            break;
        const char *start = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        size_t length = static_cast<size_t>(p - start);
        char message[ZARVOMT_LIST_NAME_BYTES + 64];
        // Tested before the copy, so names[count] always lies inside the array. Exactly
        // ZARVOMT_LIST_NAMES words pass, and the next one is refused.
        if (count == ZARVOMT_LIST_NAMES) {
            snprintf(message, sizeof message,
                     "ERROR: Got too many devices on the command line, max is %d.\n\n", ZARVOMT_LIST_NAMES);
            return REFUSE(message, false, ZREQ_INTERNAL);
        }
        // One byte is needed for the terminator, so a word may have at most
        // ZARVOMT_LIST_NAME_BYTES - 1 characters. It is refused and not cut, as a shortened name
        // could mean another target.
        if (length >= ZARVOMT_LIST_NAME_BYTES) {
            snprintf(message, sizeof message, "ERROR: Invalid input: %.*s.\n\n", ZARVOMT_LIST_NAME_BYTES - 1,
                     start);
            return REFUSE(message, false, ZREQ_INTERNAL);
        }
        // The word is a slice of the option text and has no terminator of its own, so one is added
        // after the copy.
        memcpy(names[count], start, length);
        names[count][length] = '\0';
        ++count;
    }
    return initCmdReq(index, selector, count, names, displayReq, inBuf, scsiReq, error);
}

// Chooses the builder by command and returns its result. Only the part of the request that this
// builder fills is touched: displayReq for display, inBuf for set, restore, remove and check,
// scsiReq for scsi.
int initCmdReq(int index, int selector, uint32_t count, char (*names)[ZARVOMT_LIST_NAME_BYTES],
               ZarvomtDisplayReq *displayReq, qvmp_InBuf_t *inBuf, ZarvomtScsiReq *scsiReq,
               OxavLibError_t *error)
{
    if (!displayReq || !inBuf || (count > 0 && !names))
        return REFUSE(kInternal, false, ZREQ_INTERNAL);
    // All class names are checked before a builder runs, so one unknown name in the list refuses
    // the command with nothing built.
    if (selector == ZSEL_CLASS)
        for (uint32_t i = 0; i < count; ++i)
            if (ZarvomtClassIndex(names[i]) >= ZARVOMT_CLASS_COUNT) {
                char message[ZARVOMT_LIST_NAME_BYTES + 64];
                snprintf(message, sizeof message, "ERROR: Unsupported class name: %s.\n\n", names[i]);
                // The message goes out without the full usage, because the line of class names
                // printed next is the help that fits this error. The macro's result is not needed,
                // as the return below gives the same code.
                REFUSE(message, false, ZREQ_REFUSED);
                ZarvomtPrint("%s\n", ZarvomtClassUsageLine);
                return ZREQ_REFUSED;
            }
    switch (command_of(index)) {
    case ZCMD_DISPLAY:
        return initDisplayReq(selector, count, names, displayReq, error);
    // The setting goes into the buffer first and the targets are added after it. If the setting is
    // refused, the list is not built and that result is returned.
    case ZCMD_SET: {
        int r = initSetReq(index, inBuf, error);
        return r != ZREQ_OK ? r : initReqList(selector, count, names, inBuf, error);
    }
    case ZCMD_RESTORE:
    case ZCMD_REMOVE:
    case ZCMD_CHECK:
        return initReqList(selector, count, names, inBuf, error);
    case ZCMD_SCSI:
        return initScsiReq(selector, count, names, scsiReq, error);
    default:
        // Commands without a list builder end here, so a new command that takes targets needs its
        // own case above.
        return REFUSE(kInternal, false, ZREQ_REFUSED);
    }
}
