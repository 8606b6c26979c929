// The usage and help texts of zarvomt.
#include "zarvomt_usage.h"

#include "zarvomt.h"
#include "zarvomt_keywords.h"

#include <string.h>

// The usages share blocks of lines; each line ends with its line break.
#define USAGE_HEAD                                                                                           \
    "Usage:\n"                                                                                               \
    "  zarvomt <command> \n"                                                                                 \
    "          "                                                                                             \
    "[class={all|kald|zep|vortagen|dorva|malvine|netapp|hitachi|hpxp|ess|fenquil|quend|bv|generic}]\n"       \
    "          \n"
// Part of both the general and the display usage, so a change shows in both. The texts for single
// display forms further down repeat the same syntax by hand and have to be changed along with it.
#define USAGE_DISPLAY                                                                                        \
    "  zarvomt display [dev=<device>|all [verbose]] [class=<class>|all] [every=<#seconds>]\n"                \
    "          [width=<#col>]\n"                                                                             \
    "  zarvomt display alua dev=<device>|all [class=<class>|all] [every=<#seconds>]\n"                       \
    "          [width=<#col>]\n"                                                                             \
    "  zarvomt display latency [dev=<device>|all] [class=<class>|all]\n"                                     \
    "          [every=<#seconds>] [width=<#col>]\n"                                                          \
    "  zarvomt display nonvirtual dev=<device>|all \n"                                                       \
    "          [every=<#seconds>] [class=<class>|all] [width=<#col>]\n"                                      \
    "  zarvomt display options\n"                                                                            \
    "  zarvomt display bus [class=<class>|all] [every=<#seconds>] \n"                                        \
    "          [width=<#col>]\n"                                                                             \
    "  zarvomt display perf dev=<device>|all [continuous] [verbose] [xml] [nowait]\n"                        \
    "          \n"                                                                                           \
    "  zarvomt display perf bus [continuous] [verbose] [xml] [nowait]\n"                                     \
    "          \n"                                                                                           \
    "  zarvomt display port_mode [class=<class>|all]\n"                                                      \
    "  zarvomt display ports [dev=<device>|all] [class=<class>|all]\n"                                       \
    "          [every=<#seconds>] [width=<#col>]\n"
// Opens the set commands in both the general and the set usage. It also carries the
// auto_host_registration line, which therefore always follows the autostandby forms.
#define USAGE_SET_AUTOSTANDBY                                                                                \
    "  zarvomt set autostandby={on|off|reinitialize} \n"                                                     \
    "           [trigger={prox [class=<class>[threshold=<value>]]|iopf}]\n"                                  \
    "  zarvomt set autostandby iopflimit=<value>\n"                                                          \
    "  zarvomt set autostandby agingperiod={<#days>|<#hours>h|<#hours>H} \n"                                 \
    "  zarvomt set auto_host_registration={on|off} class=<class>          \n"
// A block of its own because its place differs: the general usage prints it before the mode block,
// the set usage after it.
#define USAGE_SET_APPS                                                                                       \
    "  zarvomt set app_finger_printing={on|off} [class=<class>|all]\n"                                       \
    "  zarvomt set device_perf_to_array_report={on|off} [class=<class>|all]\n"                               \
    "  zarvomt set dev_inuse_to_array_report={on|off} [class=<class>|all]\n"
// The policy names listed here are the ones policy() accepts in zarvomt_requests.cpp, so a new
// settable policy must be added here, in kPolicyUsage and in that table.
#define USAGE_SET_MODE_TO_STREAMIO                                                                           \
    "  zarvomt set mode={active|standby} [hba=<hba#>|all] \n"                                                \
    "          [dev=<path>|<device>|all] [class=<class>|all] [force]\n"                                      \
    "  zarvomt set path_latency_monitor={on|off} \n"                                                         \
    "  zarvomt set path_latency_threshold=<#seconds>|<#milliseconds>ms \n"                                   \
    "  zarvomt set perfmon={on [interval=<#seconds>] | off}\n"                                               \
    "           \n"                                                                                          \
    "  zarvomt set periodic_autorestore={on|off} [class=<class>|all] \n"                                     \
    "  zarvomt set persist_path_info={on|off} \n"                                                            \
    "  zarvomt set policy={ad|co|lb|li|re|rr|so|si} \n"                                                      \
    "          [dev=<device>|all] [class=<class>|all]\n"                                                     \
    "  zarvomt set streamio_threshold=<threshold_count> \n"                                                  \
    "          [dev=<device>|all] [class=<class>|all]\n"
// Needs its closing line break although it ends the set usage, because the general usage goes on
// with the update commands right behind it.
#define USAGE_SET_PORT_MODE "  zarvomt set port_mode={active|standby} dev=<path> [force]\n"

// The blocks and the plain strings are adjacent literals that the compiler joins into one text.
// Nothing is inserted between them, so a piece without its closing line break would run into the
// next command.
const char ZarvomtGeneralUsage[] =
    "\n" USAGE_HEAD "  zarvomt check [hba=<hba#>|all] [dev=<path>|<device>|all] [class=<class>|all]\n"
    "          [force] [reconfig]\n" USAGE_DISPLAY "  zarvomt help [<command>] \n"
    "  zarvomt load [file=<filename>]\n"
    "  zarvomt remove hba=<hba#>|all | dev=<path>|<device>|all [class=<class>|all]\n"
    "          [force]\n"
    "  zarvomt restore [hba=<hba#>|all] dev=<path>|<device>|all [class=<class>|all]\n"
    "  zarvomt save [file=<filename>] \n" USAGE_SET_AUTOSTANDBY USAGE_SET_APPS USAGE_SET_MODE_TO_STREAMIO
        USAGE_SET_PORT_MODE "  zarvomt update lun_names \n"
    "  zarvomt update host_registration           \n"
    "  zarvomt version \n";
const char ZarvomtDisplayUsage[] = USAGE_HEAD USAGE_DISPLAY;
// Uses the same blocks as the general usage in another order. A new set block must be added to
// both texts by hand.
const char ZarvomtSetUsage[] =
    USAGE_HEAD USAGE_SET_AUTOSTANDBY USAGE_SET_MODE_TO_STREAMIO USAGE_SET_APPS USAGE_SET_PORT_MODE;

const char ZarvomtVersionUsage[] = "Usage:\n  zarvomt version \n\n\n";
const char ZarvomtRestoreUsage[] =
    "Usage:\n   zarvomt restore \n            [hba=<hba#>|all] | [dev=<path>|<device>|all] | "
    "[class=<class>|all] \n             \n\n";
const char ZarvomtRemoveUsage[] =
    "Usage:\n   zarvomt remove \n            hba=<hba#>|all | dev=<path>|<device>|all "
    "[class=<class>|all] \n            [force]  \n\n";
const char ZarvomtCheckUsage[] =
    "Usage:\n   zarvomt check \n            [hba=<hba#>|all] | [dev=<path>|<device>|all] | "
    "[class=<class>|all] \n            [force] [reconfig]  \n\n";
const char ZarvomtUpdateUsage[] =
    "Usage:\n  zarvomt update lun_names           \n  zarvomt update host_registration           \n";
// The two cdb forms follow initScsiReq: hex values need buflen, while a single name such as inq
// brings its own data length.
const char ZarvomtScsiUsage[] =
    "Usage:\n   zarvomt scsi dev=<device> cdb=<cdb hex value> \n           "
    "buflen=<buffer_length>\n           |{inq|evpd0|evpd80|evpd83|evpdc0|rtpg}\n           "
    "[data=<filename> status=<filename>]  \n\n";
const char ZarvomtDumpUsage[] = "Usage:\n   zarvomt dump \n\n";
const char ZarvomtLoadUsage[] = "Usage:\n   zarvomt load [file=<filename>] \n\n";
const char ZarvomtSaveUsage[] = "Usage:\n   zarvomt save [file=<filename>]  \n\n";
// Has no "Usage:" heading because it is printed right after the error message when perfmon=off is
// given an interval.
const char ZarvomtPerfmonUsageLine[] =
    "  zarvomt set perfmon={on [interval=<#seconds>] | off}\n           \n";
// Printed after the refusal of an unknown class name. It has no line break of its own, since the
// caller adds one. USAGE_HEAD holds the same list written out again, so a new class belongs in
// both.
const char ZarvomtClassUsageLine[] =
    "    class={all|kald|zep|vortagen|dorva|malvine|netapp|hitachi|hpxp|ess|fenquil|quend|bv|generic}";

namespace
{

// Usages of the display forms.
const char kLatencyUsage[] =
    "Usage:\n   zarvomt display latency \n            [dev=<device>|all | class=<class>|all] "
    "\n            [every=<#seconds>] [width=<#col>]  \n\n";
const char kOptionsUsage[] = "Usage:\n   zarvomt display options  \n\n";
const char kBusUsage[] =
    "Usage:\n   zarvomt display bus \n            [class=<class>|all] [every=<#seconds>] \n  "
    "          [width=<#col>]  \n\n";
// Chosen when bus and perf are given together; kBusUsage covers bus alone.
const char kBusPerfUsage[] =
    "Usage:\n  zarvomt display perf bus [continuous] [verbose] [xml] [nowait]\n          \n";
const char kPortsUsage[] =
    "Usage:\n   zarvomt display ports \n            [dev=<device>|all | class=<class>|all] \n "
    "           [every=<#seconds>] [width=<#col>]  \n\n";
const char kAluaUsage[] =
    "Usage:\n   zarvomt display alua \n            dev=<device>|all [class=<class>|all] "
    "[every=<#seconds>] \n            [width=<#col>]  \n\n";
// Shows the device form and the bus form, because perf without bus does not tell which of the two
// was meant.
const char kPerfUsage[] =
    "Usage:\n  zarvomt display perf dev=<device>|all [continuous] [verbose] [xml] [nowait]\n   "
    "       \n  zarvomt display perf bus [continuous] [verbose] [xml] [nowait]\n          \n";
const char kPortModeUsage[] = "Usage:\n   zarvomt display port_mode \n            [class=<class>|all]\n\n";
const char kNonvirtualUsage[] = "Usage:\n   zarvomt display nonvirtual \n            dev=<device>|all "
                                "[every=<#seconds>] \n            [class=<class>|all] [width=<#col>]\n\n";

// Usages of the settings.
const char kPathLatencyMonitorUsage[] = "Usage:\n   zarvomt set path_latency_monitor={on|off}   \n\n";
const char kPathLatencyThresholdUsage[] =
    "Usage:\n   zarvomt set path_latency_threshold=<#seconds>|<#milliseconds>ms \n             \n\n";
const char kPolicyUsage[] = "Usage:\n   zarvomt set policy={ad|co|lb|li|re|rr|so|si} \n            "
                            "[dev=<device>|all | class=<class>|all] \n             \n\n";
const char kModeUsage[] = "Usage:\n   zarvomt set mode={active|standby} \n            [hba=<hba#>|all] "
                          "[dev=<path>|<device>|all] [class=<class>|all] [force]\n             \n\n";
// Covers all three autostandby forms, since they share the one option that selects this text.
const char kAutostandbyUsage[] =
    "Usage:\n  zarvomt set autostandby={on|off|reinitialize} \n           [trigger={prox "
    "[class=<class>[threshold=<value>]]|iopf}]\n  zarvomt set autostandby iopflimit=<value>\n  zarvomt set "
    "autostandby agingperiod={<#days>|<#hours>h|<#hours>H} \n\n           \n\n";
const char kPerfmonUsage[] = "Usage:\n  zarvomt set perfmon={on [interval=<#seconds>] | off}\n           \n";
const char kAutoHostRegistrationUsage[] =
    "Usage:\n  zarvomt set auto_host_registration={on|off} class=<class>          \n";
// Describes an update command, yet it is listed among the set rules: it appears when
// host_registration is present on a set command.
const char kHostRegistrationUsage[] = "Usage:\n  zarvomt update host_registration           \n";
const char kPeriodicAutorestoreUsage[] =
    "Usage:\n   zarvomt set periodic_autorestore={on|off} [class=<class>|all] \n             \n\n";
const char kPersistPathInfoUsage[] =
    "Usage:\n   zarvomt set persist_path_info={on|off} [class=<class>|all] \n             \n\n";
const char kPortModeSetUsage[] = "Usage:\n   zarvomt set port_mode={active|standby} dev=<path> [force] \n\n";
// The shared set blocks do not list this setting, so its syntax appears only when the option
// itself is present.
const char kLbNonRwCmdsUsage[] = "Usage:\n   zarvomt set lbNonRWCmds={on|off} class=<class> \n\n";
// This text and the next two have no "Usage:" heading, so they print as a bare syntax line.
const char kAppFingerPrintingUsage[] = "  zarvomt set app_finger_printing={on|off} [class=<class>|all]\n";
const char kDevicePerfUsage[] = "  zarvomt set device_perf_to_array_report={on|off} [class=<class>|all]\n";
const char kDevInuseUsage[] = "  zarvomt set dev_inuse_to_array_report={on|off} [class=<class>|all]\n";

// Pairs an option with the text shown when that option is present. A null text marks a row whose
// usage is chosen in code, as display_usage does for bus.
struct UsageRule {
    int option;
    const char *text;
};

// The first present option of each list chooses the usage.
const UsageRule kDisplayRules[] = {
    {ZOPT_LATENCY, kLatencyUsage},
    {ZOPT_OPTIONS, kOptionsUsage},
    {ZOPT_BUS, nullptr},
    {ZOPT_PORTS, kPortsUsage},
    {ZOPT_ALUA, kAluaUsage},
    {ZOPT_PERF, kPerfUsage},
    {ZOPT_PORT_MODE_FLAG, kPortModeUsage},
    {ZOPT_NONVIRTUAL, kNonvirtualUsage},
};
// Order decides when several options are present: policy together with mode shows the policy
// usage. A setting without a row, such as streamio_threshold, gets the full set usage.
const UsageRule kSetRules[] = {
    {ZOPT_PATH_LATENCY_MONITOR, kPathLatencyMonitorUsage},
    {ZOPT_PATH_LATENCY_THRESHOLD, kPathLatencyThresholdUsage},
    {ZOPT_POLICY, kPolicyUsage},
    {ZOPT_MODE, kModeUsage},
    {ZOPT_AUTOSTANDBY, kAutostandbyUsage},
    {ZOPT_PERFMON, kPerfmonUsage},
    {ZOPT_AUTO_HOST_REGISTRATION, kAutoHostRegistrationUsage},
    {ZOPT_HOST_REGISTRATION, kHostRegistrationUsage},
    {ZOPT_PERIODIC_AUTORESTORE, kPeriodicAutorestoreUsage},
    {ZOPT_PERSIST_PATH_INFO, kPersistPathInfoUsage},
    {ZOPT_PORT_MODE, kPortModeSetUsage},
    {ZOPT_LB_NON_RW_CMDS, kLbNonRwCmdsUsage},
    {ZOPT_APP_FINGER_PRINTING, kAppFingerPrintingUsage},
    {ZOPT_DEVICE_PERF_TO_ARRAY_REPORT, kDevicePerfUsage},
    {ZOPT_DEV_INUSE_TO_ARRAY_REPORT, kDevInuseUsage},
};

// Narrows the usage to the display form the user began to type. The result is constant text that
// must not be freed.
const char *display_usage(void)
{
    for (const UsageRule &rule : kDisplayRules) {
        if (!ZarvomtOpt(rule.option))
            continue;
        // Has to be handled before rule.text is returned, because the text of this row is null.
        // The bus row also stands before the perf row, so "display perf bus" arrives here and gets
        // kBusPerfUsage, while "display perf" alone goes on to kPerfUsage.
        if (rule.option == ZOPT_BUS)
            return ZarvomtOpt(ZOPT_PERF) ? kBusPerfUsage : kBusUsage;
        return rule.text;
    }
    // No form was recognised, so the usage of all display forms is shown.
    return ZarvomtDisplayUsage;
}

// The same search as in display_usage, but every row of kSetRules has a text, so no row needs
// special handling.
const char *set_usage(void)
{
    for (const UsageRule &rule : kSetRules)
        if (ZarvomtOpt(rule.option))
            return rule.text;
    // Reached for a set command without any listed setting, for example a bare "zarvomt set".
    return ZarvomtSetUsage;
}

// Help descriptions by command number.
const char *help_description(int commandId)
{
    switch (commandId) {
    case ZCMD_DISPLAY:
        return "\ndisplay - Display multipathing information. \n\n";
    case ZCMD_VERSION:
        return "\nversion - Display zarvomt version. \n\n";
    case ZCMD_SET:
        return "\nset - Set various features on the devices. \n\n";
    case ZCMD_RESTORE:
        return "\nrestore - Restore the path. \n\n";
    case ZCMD_REMOVE:
        return "\nremove - Remove the device(s). \n\n";
    case ZCMD_CHECK:
        return "\ncheck - Validate paths are alive and remove any dead or ghost paths. \n\n";
    case ZCMD_UPDATE:
        return "\nupdate - Update the lun names or host registration. \n\n";
    case ZCMD_SCSI:
        return "\nscsi - Issue a scsi command. \n\n";
    case ZCMD_LOAD:
        return "\nload - Load a saved configuration from a local file. \n\n";
    case ZCMD_SAVE:
        return "\nsave - Save Quorvanel configuration into a local file. \n\n";
    // Null means there is no description. ZarvomtHelp then prints the command's usage alone, so an
    // unlisted command still gets help.
    default:
        return nullptr;
    }
}

// Chooses the text for one row of the keyword table: display and set are narrowed by the options
// present, the other listed commands use the text of their row, and everything else gets the
// general usage.
const char *command_usage(int index)
{
    const CliKeyword *table = CliKeywords();
    // A negative index, a missing table or an index past the end gives the general usage, so
    // callers can ask for a usage even when no command was recognised. The tests must come before
    // the table is read.
    if (index < 0 || !table || index >= zarvomtKeywordCount)
        return ZarvomtGeneralUsage;
    switch (table[index].commandId) {
    case ZCMD_DISPLAY:
        return display_usage();
    case ZCMD_SET:
        return set_usage();
    // Only commands listed here show the usage of their own row. A new command needs a case, or it
    // falls to the general usage even if its row has a text.
    case ZCMD_VERSION:
    case ZCMD_RESTORE:
    case ZCMD_REMOVE:
    case ZCMD_CHECK:
    case ZCMD_UPDATE:
    case ZCMD_SCSI:
    case ZCMD_LOAD:
    case ZCMD_SAVE:
        // The pointer is passed on unchecked and printed with %s, so the rows of these commands
        // must have a usage text.
        return table[index].usage;
    default:
        return ZarvomtGeneralUsage;
    }
}

} // namespace

// Refusals call this after their error message, with the index of the command being run. One more
// line break is added behind the text, which already ends with its own.
void ZarvomtUsage(int index)
{
    ZarvomtPrint("%s\n", command_usage(index));
}

// Prints the general usage, or the description and usage of the commands named on the line.
// Returns 0 when help was printed and 2 when the command was not accepted.
int ZarvomtHelp(int noCommand)
{
    // A negative index means that no command was found on the line.
    int index = CliPresentCommand();
    if (index >= 0) {
        // ZarvomtOpForCommand needs a record, but help sends no request. Only its result matters
        // here, so the record is zeroed, passed in and thrown away.
        qvmp_InBuf_t scratch;
        memset(&scratch, 0, sizeof scratch);
        // Leaves before anything is printed here, so a refused command gets no help text from this
        // function.
        if (ZarvomtOpForCommand(index, &scratch) != 0)
            return 2;
    }
    // noCommand asks for the general usage even when a command was found, but that command has
    // already had to pass the check above.
    if (noCommand || index < 0) {
        ZarvomtPrint("%s\n", ZarvomtGeneralUsage);
        return 0;
    }
    const CliKeyword *table = CliKeywords();
    // The table ends with a row whose name is null. The loop does not stop at the first match, so
    // several commands present on the line are described in table order.
    for (int i = 0; table[i].name; ++i) {
        // Rows with a commandId of 0 or 1 are left out even when they are present.
        if (table[i].commandId <= 1 || !table[i].present)
            continue;
        // The description is optional and comes first; the usage below is printed either way.
        if (const char *description = help_description(table[i].commandId))
            ZarvomtPrint("%s", description);
        // Takes the usage straight from the row and not through command_usage, so options on the
        // line do not narrow the help for display or set to a single form.
        ZarvomtPrint("%s", table[i].usage);
    }
    return 0;
}
