// Everything zarvomig prints about migrations and itself: help, the version
// line, the detailed view, the table (or the count) and the options report,
// with the value formats they share.
#include "mig_cli.h"

#include "wolt_api.h"
#include "wolt_engine.h"

#include <oxav_mpapi/dsm_access.h>
#include <oxav_mpapi/oxav_util.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// Indexed by commandId, so the order of the entries must follow the command ids. A null entry
// marks an id without a description: MigCli_Usage skips it and prints just the usage text of that
// command, if it has one.
const char *const kCommandDescriptions[] = {
    nullptr,
    "\nsetup - Set up a migration operation.\n\n",
    "\nsync - Start the synchronization of the source and target.\n\n",
    "\nselectTarget - Set the target as the primary object for read\noperations.\n\n",
    "\nselectSource - Sets the source as the primary object for I/O \noperations.\n\n",
    "\ncommit - Commit a migration.\n\n",
    "\ncleanup - Cleanup after a migration.\n\n",
    "\nundoRedirect - for migration using native source name, turns off redirection when in "
    "committedAndRedirected state.\n  !!! USE ONLY WHEN I/O IS STOPPED !!!.\n\n",
    "\nabort - Terminate a migration.\n\n",
    "\ngetHandle - display the handle of a migration.\n\n",
    nullptr,
    "\nrecover - recovers a migration step which ended prematurely\n\n",
    nullptr,
    "\nthrottle - used for altering the speed of a migration\n\n",
    "\npause - used to pause a syncing migration\n\n",
    "\nresume - used to resume a paused migration\n\n",
    "\nquery - Show the state of a migration\n\n",
    "\ninfo - Show info for 1, or all migration handles\n\n",
    "\nversion - Show DAVO version\n\n",
    "\noptions - set and/or get global migration options.\n\n",
};

// Formats a 32-bit time in local time. The text ends with a newline, because asctime_r adds one
// and the fallback copies that, so callers print it with a bare "%s". The buffer is static: a
// second call overwrites the first result.
const char *time_text(int32_t seconds)
{
    time_t t = seconds;
    struct tm local;
    static char text[64];
    if (!localtime_r(&t, &local) || !asctime_r(&local, text))
        snprintf(text, sizeof text, "%d\n", seconds);
    return text;
}

// Flushes standard output first, so that buffered report lines reach it before the error text goes
// to standard error. Without the flush the message could appear ahead of the lines it belongs to.
void print_error_text(uint32_t result, uint32_t code)
{
    fflush(stdout);
    fprintf(stderr, "\n%s\n", Wolt_ErrorText(result, code));
}

int max_int(int a, int b)
{
    return a > b ? a : b;
}

} // namespace

// Picks the largest binary unit that the value reaches: 1536 gives "1.50 KB" and 1572864 gives
// "1.50 MB", while 1023 stays "1023 bytes". The result lives in one static buffer, so it must be
// printed or copied before the next call, and two calls cannot share one printf.
const char *MigCli_FormatSize(double bytes)
{
    static char text[64];
    const double tb = 1099511627776.0, gb = 1073741824.0, mb = 1048576.0;
    if (bytes >= tb)
        snprintf(text, sizeof text, "%.2f TB", bytes / tb);
    else if (bytes >= gb)
        snprintf(text, sizeof text, "%.2f GB", bytes / gb);
    else if (bytes >= mb)
        snprintf(text, sizeof text, "%.2f MB", bytes / mb);
    else if (bytes >= 1024.0)
        snprintf(text, sizeof text, "%.2f KB", bytes / 1024.0);
    else
        snprintf(text, sizeof text, "%d bytes", static_cast<int>(bytes));
    return text;
}

// Leaves out hours and minutes that are zero, but keeps the seconds: 3661 gives "1h1m1s", 3600
// gives "1h0s" and 45 gives "45 seconds". The static buffer is separate from that of
// MigCli_FormatSize, yet each call here still overwrites the previous duration.
const char *MigCli_FormatDuration(int64_t seconds)
{
    static char text[64];
    int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    int n = 0;
    text[0] = '\0';
    if (h != 0)
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%dh", static_cast<int>(h));
    if (m != 0)
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%dm", static_cast<int>(m));
    // Appends after the parts already written at offset n. When neither was written, the long form
    // with the word "seconds" fills the buffer from its start.
    if (h != 0 || m != 0)
        snprintf(text + n, sizeof text - static_cast<size_t>(n), "%ds", static_cast<int>(s));
    else
        snprintf(text, sizeof text, "%d seconds", static_cast<int>(s));
    return text;
}

const char *MigCli_TechName(int32_t techType)
{
    return Wolt_TechText(techType);
}

const char *MigCli_StateName(int32_t state)
{
    return Wolt_StateText(static_cast<uint32_t>(state));
}

// Gives an empty text for 0, which means that no operation is pending. Callers test for 0 first,
// so that they don't print empty parentheses. A number without a case here, such as 3, comes out
// as "unknown".
const char *MigCli_PendingName(int32_t op)
{
    switch (op) {
    case 0:
        return "";
    case 1:
        return "setup";
    case 2:
        return "sync";
    case 4:
        return "selectSource";
    case 5:
        return "selectTarget";
    case 6:
        return "commit";
    case 7:
        return "undoRedirect";
    case 8:
        return "cleanup";
    case 9:
        return "recover";
    case 10:
        return "abort";
    default:
        return "unknown";
    }
}

// Builds the state column of one row and returns its length as snprintf counts it.
// MigCli_ShowTable calls it twice per row with the same query value, once to measure and once to
// print, so both calls must produce the same text.
int MigCli_StateCell(const WoltSessionInfo *info, int query, char *text, size_t size)
{
    const char *state = MigCli_StateName(info->state);
    // A pending operation takes precedence over the sync progress, so a cell never shows both.
    if (info->pendingOp != 0)
        return snprintf(text, size, "%s(%s)", state, MigCli_PendingName(info->pendingOp));
    // A percentage appears when the caller asked for a query or the session is paused. With 45
    // percent and a pause the part after the state name reads "(45%)[PAUSED]"; 7 percent is shown
    // as "7%", without padding.
    if (info->state == WOLT_STATE_SYNCING && (query || info->paused)) {
        int percent = info->percent;
        return snprintf(text, size, "%s(%0*d%%)%s", state, percent >= 10 ? 2 : 1, percent,
                        info->paused ? "[PAUSED]" : "");
    }
    return snprintf(text, size, "%s", state);
}

// Prints just the usage of the help command when general is set. Otherwise it goes through the
// option table and prints the help of what is present on the command line: commands first, then
// their options.
void MigCli_Usage(int general)
{
    if (general) {
        printf("%s", MigCli_UsageOf(MIG_CMD_HELP));
        return;
    }
    for (const CliKeyword *e = MigCli_OptionTable; e->name; ++e) {
        if (e->kind != CLI_COMMAND || !e->present || e->commandId == MIG_CMD_TRANSITION)
            continue;
        if (e->commandId > 0 && e->commandId <= MIG_CMD_OPTIONS && kCommandDescriptions[e->commandId])
            printf("%s", kCommandDescriptions[e->commandId]);
        printf("%s", e->usage ? e->usage : "");
    }
    // Stops at the first command entry, so it covers the options that stand before the commands in
    // the table. An option placed after them would not be printed here.
    for (const CliKeyword *e = MigCli_OptionTable; e->name && e->kind != CLI_COMMAND; ++e)
        if (e->present && e->usage)
            printf("%s", e->usage);
}

int MigCli_Version(void)
{
    char *version = nullptr;
    uint32_t status = 0;
    int rc = OxavGetVersionString(nullptr, &version, &status);
    // A successful call that yields no string counts as a failure too and is reported with -2. The
    // string belongs to this function, which frees it on both paths; free accepts the null
    // pointer.
    if (rc != 0 || !version) {
        free(version);
        return MigCli_ReportError(static_cast<uint32_t>(rc != 0 ? rc : -2), status);
    }
    printf("\nOxa zarvomig - Quorvanel Migration Enabler Version %s\n", version);
    free(version);
    return 0;
}

// Prints the detailed view from the record alone, without asking the engine again. It returns 1
// when the record carries an error result, whose text follows the view on standard error, and 0
// otherwise.
int MigCli_ShowMigration(const WoltSessionInfo *info)
{
    char handle[16];
    printf("\nHandle: %s\n", MigCli_HandleText(info->handle, handle, sizeof handle));
    printf("Source: %s", info->sourceName);
    // A size of 0 is treated as not known, and the parentheses are left out together with the thin
    // mark.
    if (info->sourceSize != 0)
        printf(" (%s%s)", MigCli_FormatSize(static_cast<double>(info->sourceSize)),
               info->sourceThin ? ", thin" : "");
    printf("\n");
    printf("Target: %s", info->targetName);
    if (info->targetSize != 0)
        printf(" (%s%s)", MigCli_FormatSize(static_cast<double>(info->targetSize)),
               info->targetThin ? ", thin" : "");
    printf("\n");
    printf("Technology: %s\n", MigCli_TechName(info->techType));
    printf("Migration state: %s", MigCli_StateName(info->state));
    if (info->pendingOp != 0)
        printf("(%s)", MigCli_PendingName(info->pendingOp));
    if (info->paused)
        printf(" [PAUSED]");
    printf("\n");
    if (info->remoteHost[0]) {
        printf("Remote host: %s\n", info->remoteHost);
        if (info->remotePort != 0)
            printf("Remote port: %d\n", info->remotePort);
    }
    // Shows a value from 0 to 9, the same range that MigCli_GetThrottleOptions accepts; for a
    // value outside it the line is left out.
    if (info->throttle >= 0 && info->throttle <= 9)
        printf("Throttle Value: %d\n", info->throttle);
    if (info->suspendTime > 0)
        printf("Suspend time: %d\n", info->suspendTime);
    // Taken once, so that the elapsed time and the estimated completion below are measured from
    // the same moment.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (info->state == WOLT_STATE_SYNCING) {
        printf("Percent InSync: %d%%", info->percent);
        if (info->bytesCopied > 0)
            printf(" (%s copied)", MigCli_FormatSize(static_cast<double>(info->bytesCopied)));
        if (info->paused)
            printf(" [paused %s]", MigCli_FormatDuration(info->pausedSeconds));
        printf("\n");
        printf("Sync Start Time: %s", time_text(info->syncStart.seconds));
        // Paused time does not count as sync time: a start at 1000, a current time of 1600 and 100
        // seconds of pause give 500 seconds, printed as "8m20s".
        printf("Total Sync Time: %s\n",
               MigCli_FormatDuration(now - info->pausedSeconds - info->syncStart.seconds));
        // Guards the division below, since a session without a sample period has no recent rate.
        if (info->sampleSeconds != 0) {
            uint32_t rate = static_cast<uint32_t>(info->sampleDelta / info->sampleSeconds);
            // The throughput line is split over several printf calls because MigCli_FormatSize
            // returns the same static buffer each time; two sizes in one call would print the same
            // text twice.
            printf("Recent Throughput: %s/s", MigCli_FormatSize(rate));
            printf(" (%s", MigCli_FormatSize(static_cast<double>(info->sampleDelta)));
            printf(" in %s)\n", MigCli_FormatDuration(info->sampleSeconds));
            // The rate is a whole number of bytes per second and becomes 0 when fewer bytes than
            // seconds were sampled; no estimate is possible then. With 10485760 bytes per second
            // and 1073741824 bytes left, the integer division gives 102 seconds, printed as
            // "1m42s".
            if (rate != 0) {
                int64_t remaining = (info->sourceSize - info->bytesCopied) / static_cast<int64_t>(rate);
                printf("Estimated Time To Completion (using recent throughput): %s\n",
                       MigCli_FormatDuration(remaining));
                printf("Estimated Completion Time: %s", time_text(static_cast<int32_t>(now + remaining)));
            }
        }
    } else if (info->state > WOLT_STATE_SYNCING && info->bytesCopied > 0) {
        printf("Sync Start Time: %s", time_text(info->syncStart.seconds));
        printf("Sync   End Time: %s", time_text(info->syncEnd.seconds));
        int64_t total =
            static_cast<int64_t>(info->syncEnd.seconds) - info->pausedSeconds - info->syncStart.seconds;
        printf("Total Sync Time: %s\n", MigCli_FormatDuration(total));
        if (info->pausedSeconds != 0)
            printf("Time Paused: %s\n", MigCli_FormatDuration(info->pausedSeconds));
        // The average divides a whole device size by the sync time, not the count of copied bytes.
        // A committed session that was not redirected before uses the target size, the others use
        // the source size. A total of 0 seconds skips the division.
        if (total != 0) {
            int64_t size =
                info->state == WOLT_STATE_COMMITTED && info->previousState != WOLT_STATE_COMMITTED_REDIRECTED
                    ? info->targetSize
                    : info->sourceSize;
            printf("Overall Average Throughput: %s/s\n",
                   MigCli_FormatSize(static_cast<double>(size / total)));
        }
    }
    if (info->result != 0) {
        print_error_text(info->result, info->detail);
        return 1;
    }
    return 0;
}

// Works in two passes: the first finds the column widths over all rows, the second prints with
// them. Returns 1 when at least one row carries an error result, but still prints the remaining
// rows.
int MigCli_ShowTable(const WoltSessionInfo *list, uint32_t count, int query)
{
    if (count == 0) {
        printf("\nNo migrations found.\n");
        return 0;
    }
    // The starting widths are the lengths of the headings "Source", "Target", "Tech" and "State",
    // so a column is never narrower than its heading.
    int source = 6, target = 6, tech = 4, state = 5;
    bool fault = false;
    char cell[128];
    for (uint32_t i = 0; i < count; ++i) {
        source = max_int(source, static_cast<int>(strlen(list[i].sourceName)));
        target = max_int(target, static_cast<int>(strlen(list[i].targetName)));
        // A clustered migration needs four more characters for the "(cl)" mark. An 8-character
        // name then asks for a width of 12, and the row pads the name to tech - 4 before the mark,
        // which keeps the column aligned.
        tech = max_int(tech, static_cast<int>(strlen(MigCli_TechName(list[i].techType))) +
                                 (list[i].clusterType ? 4 : 0));
        state = max_int(state, MigCli_StateCell(&list[i], query, cell, sizeof cell));
        fault = fault || list[i].deviceFault != 0;
    }
    // The fault column appears when at least one row has a device fault. Its width of 13 is the
    // length of both "sourceLUfault" and "targetLUfault".
    if (fault)
        CliPrintHeader("^_%-*s%-*s%-*s%*s%-*s%-*s\n", 5, "Hnd", source, "Source", target, "Target", tech,
                       "Tech", state, "State", 13, "DevFault");
    else
        CliPrintHeader("^_%-*s%-*s%-*s%*s%-*s\n", 5, "Hnd", source, "Source", target, "Target", tech, "Tech",
                       state, "State");
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const WoltSessionInfo &m = list[i];
        char handle[16];
        printf("%*s%*s", 5, MigCli_HandleText(m.handle, handle, sizeof handle), 2, "");
        printf("%-*s%*s", source, m.sourceName, 2, "");
        printf("%-*s%*s", target, m.targetName, 2, "");
        if (m.clusterType)
            printf("%*s(cl)%*s", tech - 4, MigCli_TechName(m.techType), 2, "");
        else
            printf("%*s%*s", tech, MigCli_TechName(m.techType), 2, "");
        MigCli_StateCell(&m, query, cell, sizeof cell);
        printf("%-*s", state, cell);
        if (fault && m.deviceFault != 0)
            printf("%*s%-*s", 2, "", 13,
                   m.deviceFault == WOLT_FAULT_SOURCE ? "sourceLUfault" : "targetLUfault");
        if (m.result != 0) {
            print_error_text(m.result, m.detail);
            result = 1;
        }
        printf("\n");
        // Records in a global that a HostCopy migration was listed. The flag is only ever set
        // here, not cleared, so it stays set over several tables.
        if (m.techType == WOLT_TECH_HOSTCOPY)
            g_migShownHostCopy = 1;
    }
    return result;
}

// Needs a handle and returns 3 with the usage text without one. The session is looked up into a
// local record that carries the handle in, and is then shown in the detailed view.
int MigCli_Query(void)
{
    if (g_migCurrentHandle == 0) {
        printf("\nERROR: valid handle required.\n\n");
        printf("%s\n", MigCli_UsageOf(MIG_CMD_QUERY));
        return 3;
    }
    WoltSessionInfo one;
    memset(&one, 0, sizeof one);
    one.handle = g_migCurrentHandle;
    WoltSessionInfo *list = &one;
    uint32_t count = 1, code = 0;
    uint32_t rc = Wolt_GetSessions(&count, &list, WOLT_QUERY_ASK, &code);
    // A device fault is not logged as a failed lookup, because the record is still worth showing.
    if (rc != 0 && !MigCli_IsDeviceFault(rc, code))
        WoltApi_LogError(4093, "info failed", 0, rc, code);
    // Shows the record after success or a device fault, and also after another failure when the
    // record holds its own error result, which MigCli_ShowMigration then prints.
    if (count > 0 && one.handle != 0 && (rc == 0 || MigCli_IsDeviceFault(rc, code) || one.result != 0))
        return MigCli_ShowMigration(&one);
    // A lookup that succeeds without finding the session has no error of its own, so it is
    // reported as WOLT_ERROR with WOLT_E_NO_HANDLE.
    return MigCli_ReportError(rc != 0 ? rc : WOLT_ERROR,
                              rc != 0 ? code : static_cast<uint32_t>(WOLT_E_NO_HANDLE));
}

// Lists one migration when a handle is given, otherwise all of them, for which the "all" option is
// required; without it the usage is printed and 3 returned. The query flag goes both to the lookup
// and to the table, where it brings out the sync percentage.
int MigCli_Info(void)
{
    const int query = MigCli_Present(MIG_OPT_QUERY) ? WOLT_QUERY_ASK : 0;
    WoltSessionInfo one;
    memset(&one, 0, sizeof one);
    WoltSessionInfo *list = nullptr;
    uint32_t count = 0, code = 0, rc = 0;
    bool counting = false;
    if (g_migCurrentHandle != 0) {
        one.handle = g_migCurrentHandle;
        list = &one;
        count = 1;
        rc = Wolt_GetSessions(&count, &list, query, &code);
    } else {
        if (!MigCli_Present(MIG_OPT_ALL)) {
            printf("\n%s\n", MigCli_UsageOf(MIG_CMD_INFO));
            return 3;
        }
        counting = MigCli_Present(MIG_OPT_COUNT) != 0;
        // Counting needs no more than the number of sessions, so the query flag is dropped.
        rc = Wolt_GetSessions(&count, &list, counting ? 0 : query, &code);
    }
    if (rc != 0 && !MigCli_IsDeviceFault(rc, code))
        WoltApi_LogError(4093, "info failed", 0, rc, code);
    // Tells a list supplied by the lookup from the local record: the former must be freed at the
    // end, the latter is on the stack and must not be.
    const bool owned = list != &one;
    int result = 0;
    // A failed lookup of a single handle must not reach the table, since count is set to 1 before
    // the call and the record may hold nothing but the handle.
    if (count == 0 || (list == &one && rc != 0 && !MigCli_IsDeviceFault(rc, code))) {
        if (rc != 0 && !MigCli_IsDeviceFault(rc, code)) {
            result = MigCli_ReportError(rc, code);
        } else {
            // During a cleanup command an empty result is not announced; the function just returns
            // 0.
            const CliKeyword *command = MigCli_PresentCommand();
            if (!command || command->commandId != MIG_CMD_CLEANUP)
                printf("\nNo migrations found.\n");
        }
    } else if (counting) {
        printf("\nTotal number of migrations = %d\n", static_cast<int>(count));
    } else {
        result = MigCli_ShowTable(list, count, query);
    }
    if (owned)
        free(list);
    return result;
}

// Sets the options given on the command line, then prints the ceiling the call left in the
// structure. Both values are checked before WoltApi_Options runs, so an invalid one returns 3 with
// nothing changed.
int MigCli_Options(void)
{
    WoltOptions options;
    memset(&options, 0, sizeof options);
    MigCliValues &v = g_migCliValues;
    if (MigCli_Present(MIG_OPT_HOSTCOPY_CEILING)) {
        // The flag bits tell the call which fields hold a value: 0x1 for the ceiling and 0x8 for
        // startupInProgress. The bit is needed beside the value because a ceiling of 0, given as
        // "none", is a valid setting.
        options.flags |= 0x1;
        int32_t value = 0;
        if (v.hostcopyCeiling && CliTextEquals(v.hostcopyCeiling, "none")) {
            options.ceiling = 0;
        } else if (v.hostcopyCeiling && OxavUtilStrToInt(v.hostcopyCeiling, &value) == OXAV_STRTOINT_OK &&
                   value >= 1 && value <= 1000000) {
            options.ceiling = static_cast<uint32_t>(value);
        } else {
            printf("\nERROR: Invalid hostcopy_ceiling; expected integer value between 1 and 1000000, or "
                   "\"none\"\n");
            return 3;
        }
    }
    if (MigCli_Present(MIG_OPT_STARTUP_IN_PROGRESS)) {
        options.flags |= 0x8;
        if (v.startupInProgress != 0 && v.startupInProgress != 1) {
            printf("\nERROR: Valid values for startupInProgress are 0 or 1\n");
            return 3;
        }
        options.startupInProgress = static_cast<uint32_t>(v.startupInProgress);
    }
    uint32_t code = 0;
    uint32_t rc = WoltApi_Options(&options, &code);
    if (rc != 0)
        return MigCli_ReportError(rc, code);
    printf("\nhostcopy_ceiling: ");
    // Reads the structure after the call. A ceiling of 0 or a clear bit 0x1 both mean that no
    // limit applies and print "None".
    if ((options.flags & 0x1) && options.ceiling != 0)
        printf("%d Megabytes per second\n", static_cast<int>(options.ceiling));
    else
        printf("None\n");
    return 0;
}
