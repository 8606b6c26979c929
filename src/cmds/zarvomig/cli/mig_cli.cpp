// The spine of zarvomig: the keyword table, the start-up checks, the option
// test per command, the dispatch to one handler (or one per eligible
// migration under -all) and the console control handler.
#include "mig_cli.h"
#include "mig_console.h"

#include "oxav_core.h"
#include "oxav_log.h"
#include "wolt_api.h"
#include "wolt_db.h"
#include "wolt_engine.h"

#include <qvwin/shlobj.h>
#include <qvwin/sysinfoapi.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

MigCliValues g_migCliValues;
uint32_t g_migCurrentHandle = 0;
int g_migThrottleNoteDeferred = 0;
int g_migShownHostCopy = 0;

namespace
{

// The keyword table stores the addresses of members reached through this name, so whatever the
// parser writes through a slot lands directly in g_migCliValues.
MigCliValues &v = g_migCliValues;

// An option row carries its own id last and leaves the command id at 0. No command has id 0, which
// is why MigCli_Main can use 0 for "no command found".
#define OPT(name, alias, desc, kind, slot, usage, id)                                                        \
    {                                                                                                        \
        name, alias, desc, kind, slot, usage, 0, 0, id                                                       \
    }
// A command row has no value slot and no alias. Its last number, 27 and up, continues after the
// option ids 0 to 26, so the two ranges never overlap in the optionId field.
#define CMD(name, desc, usage, cmd, id)                                                                      \
    {                                                                                                        \
        name, "", desc, CLI_COMMAND, nullptr, usage, 0, cmd, id                                              \
    }

// This is the untouched master copy; MigCli_Reset copies it over the live table. The order of rows
// matters: options first, then commands, then help, then the null row. MigCli_Present and the
// -query loop in run_over_all stop at the first command row, so an option placed after "setup"
// would not be found by them. A new row also needs MIG_CLI_TABLE_ENTRIES raised.
const CliKeyword kTable[MIG_CLI_TABLE_ENTRIES] = {
    OPT("-handle", "-hd", "<handle>where <handle> is the handle returned by the setup operation.",
        CLI_STRING_ARG, &v.handle,
        "   -handle|-hd <handle>\n\n    Where <handle> is the handle returned by the setup operation.",
        MIG_OPT_HANDLE),
    OPT("-techtype", "-tt", "Technology Type", CLI_STRING_ARG, &v.techType,
        "   -techType|-tt <technology>\n     Where <technology> is TSL|MALV|HOSTCOPY|KALCLONE.",
        MIG_OPT_TECHTYPE),
    OPT("-target", "-tgt", "Target Device", CLI_STRING_ARG, &v.target,
        "   -target|-tgt <device>\n    Where <device> is the target device name to migrate to.",
        MIG_OPT_TARGET),
    OPT("-source", "-src", "Source Device", CLI_STRING_ARG, &v.source,
        "   -source|-src <device>\n    Where <device> is the source device name to migrate from.",
        MIG_OPT_SOURCE),
    OPT("-device", "-dev", "Device", CLI_STRING_ARG, &v.device,
        "   -device|-dev <device>\n    Where <device> is a device name involved in a migration (as provided "
        "to "
        "setup).",
        MIG_OPT_DEVICE),
    OPT("-file", "-f", "File", CLI_STRING_ARG, &v.file,
        "   -file|-f <fileName>\n    Where <fileName> is a file of source target pairs (1 pair per line) "
        "for\n"
        "    setting up multiple migrations.",
        MIG_OPT_FILE),
    OPT("-techHost", "-th", "Remote Host Name or IP Address", CLI_STRING_ARG, &v.techHost,
        "   -techHost|-th <hostname|IP address>", MIG_OPT_TECHHOST),
    OPT("-techPort", "-tp", "Remote Port Number", CLI_INT_ARG, &v.techPort, "   -techPort|-tp <port#>",
        MIG_OPT_TECHPORT),
    OPT("-throttlevalue", "-tv", "<value> where <value> is 0 to 9, 9 being the slowest.", CLI_INT_ARG,
        &v.throttleValue,
        "   -throttleValue|-tv <value>\n\n    Where <value> is 0 to 9, 9 being the slowest.",
        MIG_OPT_THROTTLE_VALUE),
    OPT("-suspendtime", "-st", "<value> where <value> is > 0 (not valid for all technologies).", CLI_INT_ARG,
        &v.suspendTime,
        "   -suspendTime|-st <value>\n\n    Where <value> is > 0 (not valid for all technologies).",
        MIG_OPT_SUSPEND_TIME),
    OPT("-rate", "", "<numeric>k or <numeric>m", CLI_STRING_ARG, &v.rate, "<numeric>k or <numeric>m",
        MIG_OPT_RATE),
    OPT("-hostcopy_ceiling", "-hcc", "<value in MBytes>|none", CLI_STRING_ARG, &v.hostcopyCeiling,
        "<value in MBytes>|none", MIG_OPT_HOSTCOPY_CEILING),
    OPT("-hostcopy_active_sessions", "-hcas", "<value>|none", CLI_STRING_ARG, &v.hostcopyActiveSessions,
        "<value>|none", MIG_OPT_HOSTCOPY_ACTIVE_SESSIONS),
    OPT("-hostcopy_checkpoint_interval", "-hcci", "<value in seconds>|none", CLI_STRING_ARG,
        &v.hostcopyCkptInterval, "<value in seconds>|none", MIG_OPT_HOSTCOPY_CKPT_INTERVAL),
    OPT("-startupInProgress", "-sip", "1=on, 0=off", CLI_INT_ARG, &v.startupInProgress, "1=on, 0=off",
        MIG_OPT_STARTUP_IN_PROGRESS),
    OPT("-format", "-form", "Format Disk", CLI_FLAG, nullptr,
        "    -format\n\n     Specifying -format causes full format of source disk during cleanup.\n",
        MIG_OPT_FORMAT),
    OPT("-force", "-forc", "Force Action", CLI_FLAG, nullptr,
        "    -force\n\n     -force can be used in the following cases:\n     1) force setup when target is "
        "in use\n"
        "     2) force setup when label verification fails\n     3) force undoRedirect when source is in "
        "use\n"
        "     4) force cleanup when device needing cleaning is not available\n\n     !!! USE WITH GREAT "
        "CAUTION !!!\n",
        MIG_OPT_FORCE),
    OPT("-cluster", "", "Migrate in a Cluster", CLI_OPTIONAL_ARG, &v.clusterType,
        "    -cluster\n\n     Indicates migration will occur in a Cluster.\n", MIG_OPT_CLUSTER),
    OPT("-exclude_nodes", "", "Exclude some nodes from migration check", CLI_WORDS_ARG, &v.excludeNodes, "",
        MIG_OPT_EXCLUDE_NODES),
    OPT("-verbose", "-v", "Verbose output", CLI_FLAG, nullptr,
        "    -verbose\n\n     request more output than is normally output by a particular command.\n",
        MIG_OPT_VERBOSE),
    OPT("-startup", "", "Startup", CLI_FLAG, nullptr, "", MIG_OPT_STARTUP),
    OPT("-thin", "", "Treat target as thin device", CLI_FLAG, nullptr, "", MIG_OPT_THIN),
    OPT("-nothin", "", "Treat target as non-thin device", CLI_FLAG, nullptr, "", MIG_OPT_NOTHIN),
    OPT("-all", "", "All Migrations", CLI_FLAG, nullptr, "Execute on all migrations", MIG_OPT_ALL),
    OPT("-count", "", "Count Migrations only", CLI_FLAG, nullptr, "", MIG_OPT_COUNT),
    OPT("-query", "-q", "Query Sync", CLI_FLAG, nullptr,
        "    -query\n\n     Specifying -query causes sync status to be checked.\n", MIG_OPT_QUERY),
    OPT("-noprompt", "-no", "No Prompt", CLI_FLAG, nullptr,
        "    -noPrompt|-no \n\n     Specifying -noPrompt suppresses confirmation.\n", MIG_OPT_NOPROMPT),
    CMD("setup", "Setup Command",
        "Usage:\n    zarvomig setup -techType <techType>\n            -src <source> -tgt <target> | -file "
        "<fileName>\n"
        "            [-throttleValue <value>]\n            [-techHost <hostname> [-techPort <port#>]]\n"
        "            [-nothin]\n            [-force]\n            [-noprompt|-no]\n            [-cluster "
        "[type]]\n"
        "            [-exclude_nodes <nodeId>{ <nodeId>}]\n\n",
        MIG_CMD_SETUP, 27),
    CMD("gethandle", "Get Handle Command", "Usage:\n    zarvomig getHandle -dev <device>\n\n",
        MIG_CMD_GET_HANDLE, 37),
    CMD("sync", "Sync Command",
        "Usage:\n    zarvomig sync -handle <handle> | -all\n            [-noprompt|-no]\n\n", MIG_CMD_SYNC,
        28),
    CMD("selectsource", "Read from source command",
        "Usage:\n    zarvomig selectSource -handle <handle> | -all\n            [-noprompt|-no]\n\n",
        MIG_CMD_SELECT_SOURCE, 30),
    CMD("selecttarget", "Read from target command",
        "Usage:\n    zarvomig selectTarget -handle <handle> | -all\n            [-noprompt|-no]\n\n",
        MIG_CMD_SELECT_TARGET, 29),
    CMD("commit", "Commit Command",
        "Usage:\n    zarvomig commit -handle <handle> | -all\n            [-noprompt|-no]\n\n",
        MIG_CMD_COMMIT, 31),
    CMD("cleanup", "Cleanup Command",
        "Usage:\n    zarvomig cleanup -handle <handle> | -all\n    [-format] [-force] [-noprompt|-no]\n\n",
        MIG_CMD_CLEANUP, 32),
    CMD("abort", "Abort Command",
        "Usage:\n    zarvomig abort -handle <handle> | -all\n            [-noprompt|-no]\n\n", MIG_CMD_ABORT,
        34),
    CMD("undoredirect", "UndoRedirect Command",
        "Usage:\n    zarvomig undoRedirect -handle <handle> | -all\n            [-force] [-noprompt|-no]\n\n",
        MIG_CMD_UNDO_REDIRECT, 33),
    CMD("recover", "Recover Command",
        "Usage:\n    zarvomig recover -handle <handle> | -all\n            [-noprompt|-no]\n\n",
        MIG_CMD_RECOVER, 35),
    CMD("transition", "Transition Command", nullptr, MIG_CMD_TRANSITION, 36),
    CMD("throttle", "Throttle Command",
        "Usage:\n    zarvomig throttle -handle <handle> | -all\n            -throttleValue <value>\n"
        "            [-noprompt|-no]\n\n",
        MIG_CMD_THROTTLE, 38),
    CMD("pause", "Pause Command",
        "Usage:\n    zarvomig pause -handle <handle> | -all\n            [-noprompt|-no]\n\n", MIG_CMD_PAUSE,
        39),
    CMD("resume", "Resume Command",
        "Usage:\n    zarvomig resume -handle <handle> | -all\n            [-noprompt|-no]\n\n",
        MIG_CMD_RESUME, 40),
    CMD("query", "Query Command", "Usage:\n    zarvomig query -handle <handle> | -all\n\n", MIG_CMD_QUERY,
        41),
    CMD("info", "Info Command", "Usage:\n    zarvomig info -handle <handle> [-query] | -all [-query]\n\n",
        MIG_CMD_INFO, 42),
    CMD("version", "GetVersion Command", "Usage:\n    zarvomig version\n\n", MIG_CMD_VERSION, 43),
    CMD("options", "Options Command",
        "Usage:\n    zarvomig options [-<option> <value>|none]\n\n            Available options are:\n"
        "                hostcopy_ceiling\n\n",
        MIG_CMD_OPTIONS, 44),
    {"help", "-h", "Help Command", CLI_HELP, nullptr,
     "\nUsage:\n  zarvomig help|-h [<operation>]\n\n  where <operation> is one of the following:\n"
     "    setup       sync          selectTarget    selectSource\n    commit      undoRedirect  cleanup      "
     "   throttle\n"
     "    getHandle   recover       abort           query\n    info        version       pause           "
     "resume\n"
     "    options\n\n",
     0, MIG_CMD_HELP, 45},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0},
};

#undef OPT
#undef CMD

// Commands 2 to 8, 11 and 13 to 17 take -handle and -all; under -all the
// dispatcher repeats those up to 16.
bool takes_handle(int32_t id)
{
    // Left out are setup (1), getHandle (9), help (10), transition (12), version (18) and options
    // (19), so MigCli_OptionAllowed refuses -handle and -all for them, transition included.
    return (id >= 2 && id <= 8) || id == 11 || (id >= 13 && id <= 17);
}
bool repeats_over_all(int32_t id)
{
    // The one difference from takes_handle is info (17): it accepts -all but is run once by the
    // dispatcher, since MigCli_Info deals with the whole list itself.
    return (id >= 2 && id <= 8) || id == 11 || (id >= 13 && id <= 16);
}

// Releases the text values with free, so a slot must hold either null or a pointer from the malloc
// family.
void free_slots()
{
    // Lists each char pointer of MigCliValues; the integer slots own nothing. A new text slot has
    // to be added here too, because the memset in MigCli_Reset would otherwise drop its pointer
    // and leak the text.
    char **texts[] = {&v.handle,
                      &v.techType,
                      &v.clusterType,
                      &v.excludeNodes,
                      &v.source,
                      &v.target,
                      &v.device,
                      &v.file,
                      &v.techHost,
                      &v.rate,
                      &v.hostcopyCeiling,
                      &v.hostcopyActiveSessions,
                      &v.hostcopyCkptInterval};
    for (char **text : texts) {
        // free accepts null, so options that were not given need no test. Nulling the slot
        // afterwards keeps a second reset from freeing the same text twice.
        free(*text);
        *text = nullptr;
    }
}

bool is_admin()
{
    return IsUserAnAdmin() != FALSE;
}

} // namespace

// The live table, in which the present marks are set and read. It is all zero until MigCli_Reset
// fills it, and a null name in the first row makes every scan end at once, so the reset has to
// come first.
CliKeyword MigCli_OptionTable[MIG_CLI_TABLE_ENTRIES];

void MigCli_Reset(void)
{
    // The texts must go before the memset, which wipes the only pointers to them.
    free_slots();
    memset(&v, 0, sizeof v);
    // Zero is a valid throttle value, so absence needs a number outside 0 to 9; the memset alone
    // would make a missing option look like -throttlevalue 0.
    v.throttleValue = -1;
    v.suspendTime = -1;
    // Copying the whole table also clears every present mark, including the -query mark that
    // run_over_all sets by itself.
    memcpy(MigCli_OptionTable, kTable, sizeof kTable);
    // The parser must work on this same table: MigCli_OptionAllowed uses the index from
    // CliFindOption to read a row here.
    CliUseKeywords(MigCli_OptionTable);
    g_migCurrentHandle = 0;
    g_migThrottleNoteDeferred = 0;
    g_migShownHostCopy = 0;
}

int MigCli_Present(int32_t optionId)
{
    // The scan ends at the first command row, so just the option part of the table is searched. An
    // id found in no row gives 0, the same as an option that was not given.
    for (const CliKeyword *e = MigCli_OptionTable; e->name && e->kind != CLI_COMMAND; ++e)
        if (e->optionId == optionId)
            return e->present;
    return 0;
}

// When more than one command is marked, table order decides and not the order typed: with both
// setup and sync marked, setup is returned. The help row has its own kind and is never returned,
// so "help" alone gives null.
const CliKeyword *MigCli_PresentCommand(void)
{
    for (const CliKeyword *e = MigCli_OptionTable; e->name; ++e)
        if (e->kind == CLI_COMMAND && e->present)
            return e;
    return nullptr;
}

// The result is never null and can go straight to printf: transition has a null usage text and an
// unknown id has no row, and both give an empty string. The kind test keeps option rows, whose
// command id is 0, out of the search.
const char *MigCli_UsageOf(int32_t commandId)
{
    for (const CliKeyword *e = MigCli_OptionTable; e->name; ++e)
        if ((e->kind == CLI_COMMAND || e->kind == CLI_HELP) && e->commandId == commandId)
            return e->usage ? e->usage : "";
    return "";
}

// Returns the caller's own buffer so that the call can stand inside a printf argument list; the
// text lasts as long as that buffer.
const char *MigCli_HandleText(uint32_t handle, char *text, size_t size)
{
    Wolt_HandleText(handle, text, size);
    return text;
}

// Reads an optional c or C, then blanks, a sign and decimal digits. For example "c12" gives
// WOLT_CLUSTER_HANDLE_BASE + 12, and "12" gives plain 12. On a refusal *handle keeps its old
// value.
int MigCli_ParseHandle(const char *text, uint32_t *handle)
{
    if (!text || !handle)
        return 0;
    uint32_t base = 0;
    // The cluster prefix counts only as the very first character; in " c5" the blank is skipped
    // later and the c is then refused as a non-digit.
    if (*text == 'c' || *text == 'C') {
        base = WOLT_CLUSTER_HANDLE_BASE;
        ++text;
    }
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint32_t value = 0;
    // Builds the number digit by digit: for "42" the value goes 0, 4, then 4 * 10 + 2 = 42.
    while (*p >= '0' && *p <= '9')
        value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    // Anything left after the digits refuses the whole text, so "12x" is not read as 12, and a
    // trailing blank is refused as well.
    if (*p)
        return 0;
    *handle = (negative ? 0u - value : value) + base;
    return 1;
}

// Tests one raw word of the command line against one command, before the parser has run. The
// common options are settled first, and the rest must stand in the command's own list.
int MigCli_OptionAllowed(int32_t commandId, const char *token)
{
    int index = CliFindOption(token);
    // A word that is not a known option passes here, since it may be the value of the option
    // before it, such as a device name. Judging such words is left to CliParseKeywords.
    if (index < 0)
        return 1;
    int32_t option = MigCli_OptionTable[index].optionId;
    if (option == MIG_OPT_HANDLE || option == MIG_OPT_ALL)
        return takes_handle(commandId);
    if (option == MIG_OPT_NOPROMPT)
        return 1;
    // The numbers in these lists are MigCliOption ids; for setup, 1 and 2 are -source and -target,
    // and 17 is -throttlevalue. A new option must be added to the list of each command that takes
    // it, or MigCli_Main rejects it with exit code 3.
    static const int32_t setup[] = {1, 2, 4, 5, 6, 7, 9, 10, 11, 14, 15, 17, 18, 19};
    static const int32_t cleanup[] = {8, 9};
    static const int32_t undo[] = {9};
    static const int32_t getHandle[] = {1, 2, 3};
    static const int32_t throttle[] = {17, 18, 19};
    static const int32_t info[] = {16, 25};
    static const int32_t options[] = {20, 21, 22, 23};
    const int32_t *list = nullptr;
    size_t n = 0;
    switch (commandId) {
    case MIG_CMD_SETUP:
        list = setup, n = sizeof setup / sizeof *setup;
        break;
    case MIG_CMD_CLEANUP:
        // The lengths here and below are written by hand and must change together with their
        // arrays.
        list = cleanup, n = 2;
        break;
    case MIG_CMD_UNDO_REDIRECT:
        list = undo, n = 1;
        break;
    case MIG_CMD_GET_HANDLE:
        list = getHandle, n = 3;
        break;
    case MIG_CMD_HELP:
    case MIG_CMD_TRANSITION:
        return 1;
    case MIG_CMD_THROTTLE:
        list = throttle, n = 3;
        break;
    case MIG_CMD_INFO:
        list = info, n = 2;
        break;
    case MIG_CMD_OPTIONS:
        list = options, n = 4;
        break;
    // Commands without a list, such as sync or commit, keep n at 0, so they accept -noprompt and,
    // where takes_handle agrees, -handle and -all. "sync -force" is therefore refused.
    default:
        break;
    }
    for (size_t i = 0; i < n; ++i)
        if (list[i] == option)
            return 1;
    return 0;
}

// Decides which migrations run_over_all hands to a command. It looks only at the record passed in,
// so the answer is as fresh as the list read at the start of the run. A null record is never
// eligible.
int MigCli_IsEligible(int32_t commandId, const WoltSessionInfo *m)
{
    if (!m)
        return 0;
    const bool cluster = m->clusterType != 0;
    const bool sourceFault = m->deviceFault == WOLT_FAULT_SOURCE;
    const bool targetFault = m->deviceFault == WOLT_FAULT_TARGET;
    switch (commandId) {
    case MIG_CMD_SYNC:
        return m->state == WOLT_STATE_SETUP;
    case MIG_CMD_SELECT_TARGET:
        // A clustered migration is not offered selectTarget; the commit case below accepts it
        // straight from the source-selected state instead.
        return m->state == WOLT_STATE_SOURCE_SELECTED && !targetFault && !cluster;
    case MIG_CMD_SELECT_SOURCE:
        // Going back to the source needs a working source, just as selectTarget and commit need a
        // working target.
        return m->state == WOLT_STATE_TARGET_SELECTED && !sourceFault;
    case MIG_CMD_COMMIT:
        return !targetFault && (m->state == WOLT_STATE_TARGET_SELECTED ||
                                (m->state == WOLT_STATE_SOURCE_SELECTED && cluster));
    case MIG_CMD_CLEANUP:
        return m->state == WOLT_STATE_SETUP || m->state == WOLT_STATE_COMMITTED;
    case MIG_CMD_UNDO_REDIRECT:
        return m->state == WOLT_STATE_COMMITTED_REDIRECTED;
    case MIG_CMD_ABORT:
        if (m->state == WOLT_STATE_SYNCING)
            return 1;
        if (m->state == WOLT_STATE_SOURCE_SELECTED || m->state == WOLT_STATE_TARGET_SELECTED)
            return !sourceFault;
        // A migration that needs recovery is judged by the operation that was interrupted. A
        // pending sync can be aborted in any case, a pending source or target selection only
        // without a source fault, and a pending commit only in a cluster.
        if (m->state == WOLT_STATE_NEEDS_RECOVERY)
            return m->pendingOp == WOLT_OP_SYNC ||
                   ((m->pendingOp == WOLT_OP_SELECT_SOURCE || m->pendingOp == WOLT_OP_SELECT_TARGET) &&
                    !sourceFault) ||
                   (m->pendingOp == WOLT_OP_COMMIT && cluster);
        return 0;
    case MIG_CMD_RECOVER:
        // The pending operation alone counts here; the state is not looked at.
        return m->pendingOp != WOLT_OP_NONE;
    case MIG_CMD_THROTTLE:
        // Before syncing has begun, a throttle can be set for every technology except TSL.
        return m->state == WOLT_STATE_SYNCING ||
               (m->state == WOLT_STATE_SETUP && m->techType != WOLT_TECH_TSL);
    case MIG_CMD_PAUSE:
        return m->state == WOLT_STATE_SYNCING && !m->paused;
    case MIG_CMD_RESUME:
        return m->paused != 0;
    // Commands without a state rule accept every migration.
    default:
        return 1;
    }
}

// Returning 1 reports the event as handled, so Ctrl-C and Ctrl-Break warn the user and the
// operation carries on. Other events return 0 and are passed on to the next handler.
int MigCli_CtrlHandler(uint32_t event)
{
    switch (event) {
    case MIG_CTRL_C_EVENT:
        MigConsole_Write("\nCtrl-C pressed. Exiting now may disrupt this migration operation. \n");
        MigConsole_Beep(750, 300);
        return 1;
    case MIG_CTRL_BREAK_EVENT:
        MigConsole_Beep(900, 200);
        MigConsole_Write("\nCtrl-Break event. Aborting now may disrupt this migration operation\n");
        return 1;
    case MIG_CTRL_CLOSE_EVENT:
        MigConsole_Beep(600, 200);
        MigConsole_Write(
            "\nCtrl-Close event. Closing this window now may disrupt this migration operation\n");
        return 1;
    default:
        return 0;
    }
}

namespace
{

int run_handler(int32_t id)
{
    switch (id) {
    case MIG_CMD_SETUP:
        return MigCli_Setup();
    case MIG_CMD_GET_HANDLE:
        return MigCli_GetHandle();
    case MIG_CMD_TRANSITION:
        return MigCli_Transition();
    case MIG_CMD_QUERY:
        return MigCli_Query();
    case MIG_CMD_INFO:
        return MigCli_Info();
    case MIG_CMD_VERSION:
        return MigCli_Version();
    case MIG_CMD_OPTIONS:
        return MigCli_Options();
    // These commands share one handler, which gets the id to tell them apart and works on the
    // migration in g_migCurrentHandle; the caller must set that first.
    case MIG_CMD_SYNC:
    case MIG_CMD_SELECT_TARGET:
    case MIG_CMD_SELECT_SOURCE:
    case MIG_CMD_COMMIT:
    case MIG_CMD_CLEANUP:
    case MIG_CMD_UNDO_REDIRECT:
    case MIG_CMD_ABORT:
    case MIG_CMD_RECOVER:
    case MIG_CMD_THROTTLE:
    case MIG_CMD_PAUSE:
    case MIG_CMD_RESUME:
        return MigCli_OneMigration(id);
    default:
        return 1;
    }
}

// Reads the list of migrations once, runs the command on each eligible one, then shows the
// resulting table. Query differs: it displays every migration in the list and skips the table
// unless the list is empty.
int run_over_all(int32_t id)
{
    if (MigCli_OpenDb() != 0)
        return 1;
    uint32_t code = 0, rc = 0;
    uint32_t count = 0;
    WoltSessionInfo *list = nullptr;
    rc = Wolt_GetSessions(&count, &list, id == MIG_CMD_QUERY ? WOLT_QUERY_ASK : 0, &code);
    // A failed read is logged but does not end the run; the loop works on whatever count was
    // delivered. Device faults are not logged here because each migration shows its own.
    if (rc != 0 && !MigCli_IsDeviceFault(rc, code))
        WoltApi_LogError(4093, "info failed", 0, rc, code);
    uint32_t eligible = 0;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (id == MIG_CMD_QUERY) {
            // One migration that cannot be shown makes the exit code 1, but the remaining ones are
            // still displayed.
            if (MigCli_ShowMigration(&list[i]) != 0)
                result = 1;
            continue;
        }
        if (!MigCli_IsEligible(id, &list[i]))
            continue;
        ++eligible;
        // Must be set before run_handler, as the handlers take no handle argument.
        g_migCurrentHandle = list[i].handle;
        if (MigCli_Present(MIG_OPT_NOPROMPT)) {
            char text[16];
            printf("Handle %s (%s, %s)\n", MigCli_HandleText(list[i].handle, text, sizeof text),
                   list[i].sourceName, list[i].targetName);
        }
        int r = run_handler(id);
        // The first failure stops the whole run: later migrations are left as they are, no table
        // is shown, and the handler's code becomes the exit code. With three eligible migrations
        // and a failure on the second, the third is never started.
        if (r != 0) {
            free(list);
            Wolt_DbClose(&code);
            printf("\n");
            return r;
        }
    }
    if (id != MIG_CMD_QUERY || count == 0) {
        // Handle 0 means no single migration, so the MigCli_Info call below is not tied to the
        // last one handled.
        g_migCurrentHandle = 0;
        // Marks -query as if the user had typed it, so that the MigCli_Info call below sees it.
        // The mark stays in the live table until the next MigCli_Reset.
        for (CliKeyword *e = MigCli_OptionTable; e->name && e->kind != CLI_COMMAND; ++e)
            if (e->optionId == MIG_OPT_QUERY)
                e->present = 1;
        printf("\n");
        result = MigCli_Info();
        // Tested after the table has been printed, so the user can see the states that ruled the
        // command out. It replaces the result of MigCli_Info with 1.
        if (count > 0 && eligible == 0 && id != MIG_CMD_QUERY) {
            printf("\nERROR: no migration is in the proper state to perform the requested operation\n\n");
            result = 1;
        } else if (g_migThrottleNoteDeferred && g_migShownHostCopy) {
            // g_migShownHostCopy is set while the table is printed, so this test only works after
            // MigCli_Info. The note appears once, below the table, and only if a HostCopy
            // migration was in it.
            printf("\n%s", MIG_THROTTLE_NOTE);
        }
    }
    free(list);
    Wolt_DbClose(&code);
    printf("\n");
    return result;
}

} // namespace

// Expects a parsed command line. Its own exit codes are 4 for no command, 3 for an unreadable
// handle and 5 for missing rights; otherwise the handler's result is passed through.
int MigCli_Dispatch(void)
{
    const CliKeyword *command = MigCli_PresentCommand();
    if (!command) {
        printf("%s", MigCli_UsageOf(MIG_CMD_HELP));
        return 4;
    }
    const int32_t id = command->commandId;
    // Without -handle the current handle keeps the 0 from MigCli_Reset.
    if (MigCli_Present(MIG_OPT_HANDLE) && !MigCli_ParseHandle(v.handle, &g_migCurrentHandle)) {
        printf("\nERROR: %s\n\n", Wolt_ErrorText(WOLT_ERROR, WOLT_E_NO_HANDLE));
        return 3;
    }
    // Help and version need no rights at this point. On Windows versions where MigCli_Main has
    // already insisted on an administrator, this test has nothing left to catch.
    if (id != MIG_CMD_HELP && id != MIG_CMD_VERSION && !is_admin()) {
        printf("\nInsufficient user privilege.\n\n");
        OxavUtil_audit_cmd();
        return 5;
    }
    // "info -all" takes this path too, because repeats_over_all excludes it.
    if (!MigCli_Present(MIG_OPT_ALL) || !repeats_over_all(id)) {
        int r = run_handler(id);
        printf("\n");
        return r;
    }
    return run_over_all(id);
}

namespace
{

// The host-copy service's state: 2 start pending, 4 running.
int check_service()
{
    uint32_t state = OxavGetMigServiceState();
    if (state == 2) {
        printf("\nOxa Quorvanel Migration Service was found in the START_PENDING state.\n");
        printf("\nWe'll Wait 60 seconds here to allow the Service to start ...\n\n");
        // The wait can last a minute, so the buffered message is pushed out first; otherwise a
        // redirected output would show it only later.
        fflush(stdout);
        // Polls once a second for at most 60 passes, and leaves early as soon as the service is no
        // longer in the start-pending state, whether it came up or failed.
        for (uint32_t spent = 0; OxavGetMigServiceState() == 2 && spent < 60000; spent += 1000)
            MigConsole_Sleep(1000);
        // Reads the state afresh, since the loop may have ended through success, failure or
        // timeout; anything but running ends the tool.
        if (OxavGetMigServiceState() != 4) {
            printf("\nWarning: afer 60 second, Oxa Quorvanel Migration Service failed to start\n");
            printf("\n\nZarvomig is exiting, check again in 30 seconds.\n\n");
            return 1;
        }
        printf("\nOxa Quorvanel Migration Service started successfully\n\n");
    } else if (state != 4) {
        // A service that is neither starting nor running only earns a warning and the tool goes
        // on; just a start that does not complete returns 1.
        printf("\nWarning: Oxa Quorvanel Migration Service was found not to be running\n\n");
    }
    return 0;
}

} // namespace

// The order of steps matters: rights and service are checked before anything else, the table is
// reset before it is searched, and the option test runs on the raw words before the parser stores
// any values.
int MigCli_Main(int argc, char **argv)
{
    OSVERSIONINFOA os;
    memset(&os, 0, sizeof os);
    // GetVersionExA fails unless the size is filled in beforehand, and a failed call would skip
    // the administrator test below.
    os.dwOSVersionInfoSize = sizeof os;
    // Major version 6 begins with Windows Vista. Older systems pass here and meet the
    // administrator test in MigCli_Dispatch instead.
    if (GetVersionExA(&os) && os.dwPlatformId == VER_PLATFORM_WIN32_NT && os.dwMajorVersion >= 6) {
        if (!is_admin()) {
            printf(
                "Zarvomig needs admin privileges. Please run zarvomig from administrator command prompt\n");
            return 740;
        }
    }
    if (check_service() != 0)
        return 1;
    // A handler that cannot be installed is reported but does not stop the run.
    if (!MigConsole_SetCtrlHandler(MigCli_CtrlHandler))
        printf("\nERROR: Could not set control handler");
    MigCli_Reset();
    if (argc > 1 && argv[1]) {
        int32_t id = 0;
        // Only the first word is tried as a command. If it is an option or "help", the id stays 0
        // and the loop below does not run.
        for (const CliKeyword *e = MigCli_OptionTable; e->name; ++e)
            if (e->kind == CLI_COMMAND && CliTextEquals(argv[1], e->name))
                id = e->commandId;
        for (int i = 2; id != 0 && i < argc; ++i) {
            if (argv[i] && !MigCli_OptionAllowed(id, argv[i])) {
                printf("ERROR: Invalid option for command: \"%s\"\n", argv[i]);
                return 3;
            }
        }
    }
    // A parser failure becomes the exit code unchanged, and no handler is started.
    int parsed = CliParseKeywords(argc, argv);
    if (parsed != 0)
        return parsed;
    // Help wins over any command on the line, so "setup -h" runs nothing. The general usage is
    // asked for only when no command was marked beside it.
    for (const CliKeyword *e = MigCli_OptionTable; e->name; ++e) {
        if (e->kind == CLI_HELP && e->present) {
            MigCli_Usage(MigCli_PresentCommand() == nullptr);
            return 0;
        }
    }
    return MigCli_Dispatch();
}
