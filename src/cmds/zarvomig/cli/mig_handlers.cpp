// The handlers of the commands that create or change migrations, with the
// confirmation, the yes/no prompt and the checks of their arguments. Error
// messages go to standard output; the texts of failed operations to
// standard error.
#include "mig_cli.h"

#include "oxav_core.h"
#include "wolt_api.h"
#include "wolt_db.h"

#include <oxav_mpapi/oxav_util.h>
#include <qvwin/clusapi.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// An alias of the global, not a copy: strings replaced by MigCli_CheckDevices or setup_from_file
// are the ones that later code reads.
MigCliValues &v = g_migCliValues;

// Gives 0 when no command is present, so callers need no null check. MigCli_Confirm then falls
// back to its general wording.
int32_t present_command_id()
{
    const CliKeyword *command = MigCli_PresentCommand();
    return command ? command->commandId : 0;
}

// Prints the message and the usage of the present command, then hands back the given result, so
// that a check can report and return in one statement.
int usage_error(const char *message, int result)
{
    printf("%s", message);
    printf("%s\n", MigCli_UsageOf(present_command_id()));
    return result;
}

// A node id as the cluster reports it (decimal text); 0 when unreadable.
uint32_t node_id_of(HNODE node)
{
    // Asks for the id as wide text and copies it character by character. The cast loses nothing
    // for decimal digits, and the loop keeps one place free for the terminator. Text that doesn't
    // start with a number gives 0, the same value as a failed call.
    WCHAR text[512];
    DWORD length = 512;
    if (GetClusterNodeId(node, text, &length) != 0)
        return 0;
    char narrow[512];
    size_t i = 0;
    for (; i + 1 < sizeof narrow && i < length && text[i]; ++i)
        narrow[i] = static_cast<char>(text[i]);
    narrow[i] = '\0';
    return static_cast<uint32_t>(strtoul(narrow, nullptr, 10));
}

// Looks up the id of a node by its name in the local cluster. Each failure, from the conversion of
// the name to the opening of the node, ends in 0, which MigCli_ExcludeNodes reports as a node not
// found.
uint32_t named_node_id(const char *word)
{
    WCHAR wide[256];
    // The cleared array and the size reduced by one WCHAR keep the last element zero, so the name
    // is terminated whatever its length.
    memset(wide, 0, sizeof wide);
    if (OxavToWide(word, wide, sizeof wide - sizeof(WCHAR)) != 0)
        return 0;
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster)
        return 0;
    uint32_t id = 0;
    HNODE node = OpenClusterNode(cluster, wide);
    if (node) {
        // Called with a length of 0 to learn how long the id is. Its result is not looked at,
        // because the length decides: the id is read only if it fits the 512 characters of
        // node_id_of.
        DWORD length = 0;
        WCHAR probe[1];
        GetClusterNodeId(node, probe, &length);
        if (length > 0 && length < 512)
            id = node_id_of(node);
        CloseClusterNode(node);
    }
    CloseCluster(cluster);
    return id;
}

} // namespace

// Turns a result pair into an exit value: 0 stays 0 without output, and anything else prints its
// text and gives 1. Handlers can therefore end with it whether the operation worked or not.
int MigCli_ReportError(uint32_t result, uint32_t code)
{
    if (result == 0)
        return 0;
    // Sends buffered output ahead of the message, since the two streams are not ordered against
    // each other.
    fflush(stdout);
    fprintf(stderr, "\n%s\n", Wolt_ErrorText(result, code));
    return 1;
}

// Reports a failure itself, so callers only need to stop on a non-zero value. After success the
// caller closes the database, as setup_from_file does with Wolt_DbClose.
int MigCli_OpenDb(void)
{
    uint32_t code = 0;
    uint32_t rc = Wolt_DbOpen(&code);
    if (rc == 0)
        return 0;
    MigCli_ReportError(rc, code);
    return 1;
}

// Holds for codes 20, 21 and 22, and only together with WOLT_ERROR. MigCli_Query and MigCli_Info
// use it to show a migration whose lookup ended in a device fault instead of treating it as
// failed.
int MigCli_IsDeviceFault(uint32_t result, uint32_t code)
{
    return result == WOLT_ERROR && code >= 20 && code <= 22;
}

// Returns 1 to go on and 0 when the user declines. Callers turn the 0 into a successful exit, as
// declining is not an error. The wording follows the command on the command line, so a new command
// needs a case here or is asked about as "Perform action".
int MigCli_Confirm(void)
{
    if (MigCli_Present(MIG_OPT_NOPROMPT))
        return 1;
    char action[64];
    switch (present_command_id()) {
    case MIG_CMD_SETUP:
        snprintf(action, sizeof action, "Setup migration");
        break;
    case MIG_CMD_SYNC:
        snprintf(action, sizeof action, "Start sync");
        break;
    case MIG_CMD_SELECT_TARGET:
        snprintf(action, sizeof action, "Transition to %s state", "targetSelected");
        break;
    case MIG_CMD_SELECT_SOURCE:
        snprintf(action, sizeof action, "Transition to %s state", "sourceSelected");
        break;
    case MIG_CMD_COMMIT:
        snprintf(action, sizeof action, "Commit migration");
        break;
    case MIG_CMD_CLEANUP:
        snprintf(action, sizeof action, "Cleanup migration");
        break;
    case MIG_CMD_UNDO_REDIRECT:
        snprintf(action, sizeof action, "Undo IO redirection");
        break;
    case MIG_CMD_ABORT:
        snprintf(action, sizeof action, "Abort migration");
        break;
    case MIG_CMD_RECOVER:
        snprintf(action, sizeof action, "Recover migration");
        break;
    case MIG_CMD_THROTTLE:
        snprintf(action, sizeof action, "Set throttle option(s)");
        break;
    case MIG_CMD_PAUSE:
        snprintf(action, sizeof action, "Pause migration");
        break;
    case MIG_CMD_RESUME:
        snprintf(action, sizeof action, "Resume migration");
        break;
    default:
        snprintf(action, sizeof action, "Perform action");
        break;
    }
    // Stays empty without a current handle, as for a setup, which gives "Setup migration?".
    // Otherwise the handle is put between the action and the question mark.
    char forHandle[40] = "";
    if (g_migCurrentHandle != 0) {
        char text[16];
        snprintf(forHandle, sizeof forHandle, " for handle %s ",
                 MigCli_HandleText(g_migCurrentHandle, text, sizeof text));
    }
    char question[128];
    snprintf(question, sizeof question, "\n%s%s?", action, forHandle);
    if (!CliPromptYesNo(question, 1))
        return 0;
    printf("\n");
    return 1;
}

// Returns 2 when the type is missing and 3 when it is unknown, after printing the usage. The
// output is written only on a match, so callers must not use it after a non-zero result.
int MigCli_CheckTechType(int32_t *techType)
{
    if (!v.techType)
        return usage_error("\nERROR: techType is required.\n\n", 2);
    static const struct {
        const char *name;
        int32_t type;
    } kinds[] = {{"TSL", WOLT_TECH_TSL},
                 {"MALV", WOLT_TECH_MALV},
                 {"TEST", WOLT_TECH_TEST},
                 {"HostCopy", WOLT_TECH_HOSTCOPY},
                 {"KalClone", WOLT_TECH_KALCLONE}};
    for (const auto &kind : kinds) {
        if (CliTextEquals(v.techType, kind.name)) {
            *techType = kind.type;
            return 0;
        }
    }
    printf("\nERROR: <%s> is an invalid techType. \n\n", v.techType);
    printf("%s\n", MigCli_UsageOf(present_command_id()));
    return 3;
}

// Accepts either the device option, which replaces the source and needs no target, or a source and
// target pair. A setup can call it twice, first before the prompt and again in MigCli_SetupOne;
// the second call gives the same result because v.device is left as it was.
int MigCli_CheckDevices(void)
{
    if (MigCli_Present(MIG_OPT_DEVICE)) {
        // The source is a heap string owned by the option values, so the old one is freed before
        // the copy takes its place. The copy keeps v.device separate from it.
        free(v.source);
        v.source = strdup(v.device ? v.device : "");
        return 0;
    }
    if (!v.source)
        return usage_error("\nERROR: valid source device required.\n\n", 3);
    if (!v.target)
        return usage_error("\nERROR: valid target device required.\n\n", 3);
    return 0;
}

// Requires a suffix and returns 1 on success, 0 without touching the rate otherwise. The rate is
// counted in units of k: "200K" gives 200 and "5m" gives 5000. Base 0 lets strtol read prefixes as
// well, so "0x10k" gives 16.
int MigCli_ParseRate(const char *text, int32_t *rate)
{
    if (!text || !*text || !rate)
        return 0;
    char last = text[strlen(text) - 1];
    int32_t factor = 0;
    if (last == 'k' || last == 'K')
        factor = 1;
    else if (last == 'm' || last == 'M')
        factor = 1000;
    else
        return 0;
    *rate = factor * static_cast<int32_t>(strtol(text, nullptr, 0));
    return 1;
}

// Fills the block from the options present, with one flag bit for each. It returns 0 or, after a
// message, 3. The block is cleared first, so the caller need not initialise it.
int MigCli_GetThrottleOptions(MigCliThrottleBlock *block, int32_t techType)
{
    memset(block, 0, sizeof *block);
    const int32_t command = present_command_id();
    if (MigCli_Present(MIG_OPT_THROTTLE_VALUE))
        block->flags |= MIG_THROTTLE_VALUE;
    if (MigCli_Present(MIG_OPT_SUSPEND_TIME))
        block->flags |= MIG_THROTTLE_SUSPEND;
    if (MigCli_Present(MIG_OPT_RATE))
        block->flags |= MIG_THROTTLE_RATE;
    // The throttle command makes no sense without an option, while a setup may leave all of them
    // out.
    if (command == MIG_CMD_THROTTLE && block->flags == 0)
        return usage_error("\nERROR: option required with throttle.\n\n", 3);
    if (block->flags & MIG_THROTTLE_VALUE) {
        // The cast covers both ends of the range in one test: -1 becomes 4294967295 and is refused
        // like 10.
        if (static_cast<uint32_t>(v.throttleValue) > 9) {
            char message[80];
            snprintf(message, sizeof message, "\nERROR: throttle value (%d) is invalid.\n\n",
                     v.throttleValue);
            return usage_error(message, 3);
        }
        WoltOptions options;
        // With no flag bits set the call changes no option and serves to read the current ceiling.
        memset(&options, 0, sizeof options);
        uint32_t code = 0;
        // A note is due when a ceiling is in force. For a setup it matters only with HostCopy;
        // other commands pass this test whatever techType they give, which is why
        // MigCli_OneMigration can pass 0. A failed read is ignored and just drops the note.
        if (WoltApi_Options(&options, &code) == 0 && (options.flags & 0x1) && options.ceiling != 0 &&
            (command != MIG_CMD_SETUP || techType == WOLT_TECH_HOSTCOPY)) {
            // When the command covers all migrations, the note is left to a global flag instead of
            // being printed for each one.
            if (MigCli_Present(MIG_OPT_ALL))
                g_migThrottleNoteDeferred = 1;
            else
                printf("\n%s\n", MIG_THROTTLE_NOTE);
        }
        block->throttle = v.throttleValue;
    }
    if (block->flags & MIG_THROTTLE_SUSPEND) {
        if (v.suspendTime < 1) {
            char message[80];
            snprintf(message, sizeof message, "\nERROR: suspend time (%d) is invalid.\n\n", v.suspendTime);
            return usage_error(message, 3);
        }
        block->suspendTime = v.suspendTime;
    }
    if ((block->flags & MIG_THROTTLE_RATE) && !MigCli_ParseRate(v.rate, &block->rate)) {
        printf("\nERROR: copy rate (%s) is invalid.\n\n", v.rate ? v.rate : "");
        return 3;
    }
    return 0;
}

// Turns a list of node names separated by spaces into a bit mask in which node n has bit n - 1:
// nodes 1 and 3 give 0x5. The mask is 0 without the option. After an error it may hold the nodes
// read so far, so it is valid only with a result of 0.
int MigCli_ExcludeNodes(uint64_t *mask)
{
    *mask = 0;
    if (!MigCli_Present(MIG_OPT_EXCLUDE_NODES))
        return 0;
    // A null node stands for the local one. Its id is needed up front, because the node running
    // the command must not be excluded.
    uint32_t self = node_id_of(nullptr);
    if (self == 0) {
        printf("\nERROR: failed to get current cluster node id: %d.\n\n", static_cast<int>(0x0EBAD000));
        return 3;
    }
    // strtok_r writes into the text it splits, so it works on a copy and the option value stays
    // whole.
    char *list = strdup(v.excludeNodes ? v.excludeNodes : "");
    if (!list)
        return 3;
    int result = 0;
    char *save = nullptr;
    for (char *word = strtok_r(list, " ", &save); word && result == 0; word = strtok_r(nullptr, " ", &save)) {
        if (strlen(word) < 2)
            continue;
        uint32_t id = named_node_id(word);
        if (id == 0) {
            printf("\nERROR: node '%s' not found.\n\n", word);
            result = 3;
        } else if (id == self) {
            printf("\nERROR: current node cannot be excluded.\n\n");
            result = 3;
        } else if (id <= 64) {
            *mask |= 1ull << (id - 1);
        }
    }
    free(list);
    return result;
}

// Creates one migration from the current source and target values and prints its handle. It serves
// the single setup as well as each line of a file, where the values have just been replaced, so
// the devices are checked here again.
int MigCli_SetupOne(int32_t techType, const MigCliSetupParams *params)
{
    int checked = MigCli_CheckDevices();
    if (checked != 0)
        return checked;
    uint32_t handle = 0, code = 0;
    uint32_t rc = WoltApi_Setup(techType, v.source, v.target, params, &handle, &code);
    if (rc != 0)
        return MigCli_ReportError(rc, code);
    char text[16];
    printf("\nMigration Handle = %s\n", MigCli_HandleText(handle, text, sizeof text));
    return 0;
}

namespace
{

// One pair per line; the pairs set up before a failing line stay set up.
int setup_from_file(FILE *file, int32_t techType, const MigCliSetupParams *params)
{
    // The database stays open over the whole file, and every way out of the loop passes the close
    // below.
    if (MigCli_OpenDb() != 0)
        return 1;
    uint32_t code = 0;
    int result = 0;
    char line[1025];
    while (result == 0 && fgets(line, sizeof line, file)) {
        char source[256] = "", target[256] = "";
        // The widths of 255 leave room for the terminator in the 256-byte arrays. A blank line
        // makes sscanf return EOF, which the test below skips like a count of 0.
        int words = sscanf(line, "%255s %255s", source, target);
        if (words < 1)
            continue;
        printf("\nSource = %s", source);
        if (words > 1)
            printf(", Target = %s", target);
        // Pairs that already have a handle are skipped and don't count as errors, so a file that
        // stopped at a failing line can be run again from its start.
        uint32_t existing = 0, lookup = 0;
        if (WoltApi_GetHandle(source, words > 1 ? target : nullptr, &existing, &lookup) == 0 &&
            existing != 0) {
            char text[16];
            printf(" (already setup with handle %s)\n", MigCli_HandleText(existing, text, sizeof text));
            continue;
        }
        printf("\n");
        // Hands the pair to MigCli_SetupOne through the option values, freeing the strings of the
        // previous line. A line with one word leaves the target null, which the device check then
        // judges.
        free(v.source);
        free(v.target);
        v.source = strdup(source);
        v.target = words > 1 ? strdup(target) : nullptr;
        result = MigCli_SetupOne(techType, params);
    }
    Wolt_DbClose(&code);
    return result;
}

} // namespace

// Checks all arguments before it asks for confirmation, then sets up one pair or a file of pairs.
// Once the file is open, each step runs only while r is 0 instead of returning early, so that the
// file is closed at the end on every path.
int MigCli_Setup(void)
{
    int32_t techType = 0;
    int r = MigCli_CheckTechType(&techType);
    if (r != 0)
        return r;
    FILE *file = nullptr;
    if (MigCli_Present(MIG_OPT_FILE)) {
        file = fopen(v.file, "r");
        if (!file) {
            printf("\nERROR: Unable to open file %s\n", v.file);
            return 3;
        }
    } else if ((r = MigCli_CheckDevices()) != 0) {
        return r;
    }
    MigCliSetupParams params;
    memset(&params, 0, sizeof params);
    r = MigCli_GetThrottleOptions(&params.throttle, techType);
    if (r == 0) {
        params.thin = MigCli_Present(MIG_OPT_THIN);
        params.nothin = MigCli_Present(MIG_OPT_NOTHIN);
        params.force = MigCli_Present(MIG_OPT_FORCE);
        if (MigCli_Present(MIG_OPT_CLUSTER)) {
            if (v.clusterType && CliTextEquals(v.clusterType, "mscsv")) {
                params.clusterType = 2;
            } else if (v.clusterType && CliTextEquals(v.clusterType, "mscd")) {
                params.clusterType = 1;
            } else if (v.clusterType) {
                printf("\nERROR: <%s> is an invalid cluster type. \n\n", v.clusterType);
                r = 3;
            } else {
                params.clusterType = 1;
            }
            // This build carries no cluster support: the type check fails
            // with its text.
            if (r == 0) {
                printf("\nERROR: invalid \"-cluster\" option: %s\n\n", Wolt_ErrorText(WOLT_ERROR, 94));
                r = 3;
            }
        }
    }
    if (r == 0)
        r = MigCli_ExcludeNodes(&params.excludedNodes);
    if (r == 0) {
        params.remoteHost = v.techHost;
        params.remotePort = v.techPort;
        // The variable only triggers a warning here; its text is printed as it stands and not
        // checked as a number.
        const char *limit = getenv("DAVO_SOURCE_SIZE_MB");
        if (limit && *limit)
            printf("\nWARNING: only %sMB of source will be copied !!!\n", limit);
        if (!MigCli_Confirm())
            r = 0;
        else if (!file)
            r = MigCli_SetupOne(techType, &params);
        else
            r = setup_from_file(file, techType, &params);
    }
    if (file)
        fclose(file);
    return r;
}

// Looks up the handle of an existing pair. It changes no migration, so there is no confirmation.
int MigCli_GetHandle(void)
{
    int r = MigCli_CheckDevices();
    if (r != 0)
        return r;
    uint32_t handle = 0, code = 0;
    uint32_t rc = WoltApi_GetHandle(v.source, v.target, &handle, &code);
    if (rc != 0)
        return MigCli_ReportError(rc, code);
    char text[16];
    printf("\nMigration Handle = %s\n", MigCli_HandleText(handle, text, sizeof text));
    return 0;
}

// Shared path of the commands that act on the current handle: check, confirm, call, report. The
// commandId selects the call, whereas the question takes its wording from the command line, so
// callers should pass the id of the present command.
int MigCli_OneMigration(int32_t commandId)
{
    if (g_migCurrentHandle == 0)
        return usage_error("\nERROR: valid handle required.\n\n", 3);
    // Left unset for the other commands; only the throttle case fills it and passes it on.
    MigCliThrottleBlock block;
    // Comes before the confirmation, so an invalid value is refused before the user is asked.
    if (commandId == MIG_CMD_THROTTLE) {
        int r = MigCli_GetThrottleOptions(&block, 0);
        if (r != 0)
            return r;
    }
    if (!MigCli_Confirm())
        return 0;
    const uint32_t *handle = &g_migCurrentHandle;
    uint32_t code = 0, rc = 0;
    switch (commandId) {
    case MIG_CMD_SYNC:
        rc = WoltApi_Sync(handle, &code);
        break;
    case MIG_CMD_SELECT_SOURCE:
        rc = WoltApi_SelectSource(handle, &code);
        break;
    case MIG_CMD_SELECT_TARGET:
        rc = WoltApi_SelectTarget(handle, &code);
        break;
    case MIG_CMD_COMMIT:
        rc = WoltApi_Commit(handle, &code);
        break;
    case MIG_CMD_CLEANUP:
        rc = WoltApi_Cleanup(handle, MigCli_Present(MIG_OPT_FORMAT), MigCli_Present(MIG_OPT_FORCE), &code);
        break;
    case MIG_CMD_UNDO_REDIRECT:
        rc = WoltApi_UndoRedirect(handle, MigCli_Present(MIG_OPT_FORCE), &code);
        break;
    case MIG_CMD_ABORT:
        rc = WoltApi_Abort(handle, &code);
        break;
    case MIG_CMD_RECOVER:
        rc = WoltApi_Recover(handle, &code);
        break;
    case MIG_CMD_THROTTLE:
        rc = WoltApi_Throttle(handle, &block, &code);
        break;
    case MIG_CMD_PAUSE:
        rc = WoltApi_PauseResume(handle, 1, &code);
        break;
    case MIG_CMD_RESUME:
        rc = WoltApi_PauseResume(handle, 0, &code);
        break;
    // An id without a case gives 1 without a message, and no operation is started.
    default:
        return 1;
    }
    return MigCli_ReportError(rc, code);
}

// Works without a handle and passes on whether the startup option was given. Declining the
// question returns 0, as in the other handlers.
int MigCli_Transition(void)
{
    if (!MigCli_Confirm())
        return 0;
    uint32_t code = 0;
    uint32_t rc = WoltApi_StartupTransitions(MigCli_Present(MIG_OPT_STARTUP), &code);
    return MigCli_ReportError(rc, code);
}
