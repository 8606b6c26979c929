// zarvomig, the migration command-line tool: its keyword table and value
// slots, the start-up and dispatch, the handlers of every command and the
// displays. Everything runs on one thread; the console control handler only
// prints and beeps.
#pragma once

#include "cli_parse.h"
#include "wolt_record.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Command ids of the table.
enum MigCliCommand {
    MIG_CMD_SETUP = 1,
    MIG_CMD_SYNC = 2,
    MIG_CMD_SELECT_TARGET = 3,
    MIG_CMD_SELECT_SOURCE = 4,
    MIG_CMD_COMMIT = 5,
    MIG_CMD_CLEANUP = 6,
    MIG_CMD_UNDO_REDIRECT = 7,
    MIG_CMD_ABORT = 8,
    MIG_CMD_GET_HANDLE = 9,
    MIG_CMD_HELP = 10,
    MIG_CMD_RECOVER = 11,
    MIG_CMD_TRANSITION = 12,
    MIG_CMD_THROTTLE = 13,
    MIG_CMD_PAUSE = 14,
    MIG_CMD_RESUME = 15,
    MIG_CMD_QUERY = 16,
    MIG_CMD_INFO = 17,
    MIG_CMD_VERSION = 18,
    MIG_CMD_OPTIONS = 19,
};

// Option ids of the table.
enum MigCliOption {
    MIG_OPT_HANDLE = 0,
    MIG_OPT_SOURCE = 1,
    MIG_OPT_TARGET = 2,
    MIG_OPT_DEVICE = 3,
    MIG_OPT_FILE = 4,
    MIG_OPT_TECHTYPE = 5,
    MIG_OPT_TECHHOST = 6,
    MIG_OPT_TECHPORT = 7,
    MIG_OPT_FORMAT = 8,
    MIG_OPT_FORCE = 9,
    MIG_OPT_CLUSTER = 10,
    MIG_OPT_EXCLUDE_NODES = 11,
    MIG_OPT_VERBOSE = 12,
    MIG_OPT_STARTUP = 13,
    MIG_OPT_THIN = 14,
    MIG_OPT_NOTHIN = 15,
    MIG_OPT_QUERY = 16,
    MIG_OPT_THROTTLE_VALUE = 17,
    MIG_OPT_SUSPEND_TIME = 18,
    MIG_OPT_RATE = 19,
    MIG_OPT_HOSTCOPY_CEILING = 20,
    MIG_OPT_HOSTCOPY_ACTIVE_SESSIONS = 21,
    MIG_OPT_HOSTCOPY_CKPT_INTERVAL = 22,
    MIG_OPT_STARTUP_IN_PROGRESS = 23,
    MIG_OPT_ALL = 24,
    MIG_OPT_COUNT = 25,
    MIG_OPT_NOPROMPT = 26,
};

// Where the parser leaves the values; cleared at every start.
typedef struct MigCliValues {
    char *handle;
    char *techType;
    char *clusterType;
    char *excludeNodes;
    char *source;
    char *target;
    char *device;
    char *file;
    char *techHost;
    int32_t techPort;
    int32_t throttleValue; // -1 when absent
    int32_t suspendTime;   // -1 when absent
    char *rate;
    char *hostcopyCeiling;
    char *hostcopyActiveSessions;
    char *hostcopyCkptInterval;
    int32_t startupInProgress;
} MigCliValues;

#define MIG_CLI_TABLE_ENTRIES 47 // 46 keywords and the end entry

extern CliKeyword MigCli_OptionTable[MIG_CLI_TABLE_ENTRIES];
extern MigCliValues g_migCliValues;
// The migration the handlers work on (0 = none).
extern uint32_t g_migCurrentHandle;
// Set by the throttle options under -all when the host-copy note waits for
// the table; set by the table when it showed a HostCopy migration.
extern int g_migThrottleNoteDeferred;
extern int g_migShownHostCopy;

#define MIG_THROTTLE_NOTE                                                                                    \
    "Note: throttle value is ignored in HOSTCOPY migrations while hostcopy_ceiling is in effect."

// The whole run: the exit code.
int MigCli_Main(int argc, char **argv);
// Restores the table and the slots to their state at start.
void MigCli_Reset(void);
int MigCli_OptionAllowed(int32_t commandId, const char *token);
int MigCli_Dispatch(void);
int MigCli_IsEligible(int32_t commandId, const WoltSessionInfo *migration);
// 1 and the handle of a "-handle" text, 0 when the text is not a number.
int MigCli_ParseHandle(const char *text, uint32_t *handle);
// The text form of a handle in a buffer of at least 16 bytes.
const char *MigCli_HandleText(uint32_t handle, char *text, size_t size);
// The present command entry, or null.
const CliKeyword *MigCli_PresentCommand(void);
const char *MigCli_UsageOf(int32_t commandId);
int MigCli_Present(int32_t optionId);

// Console control events, as the system reports them.
#define MIG_CTRL_C_EVENT 0
#define MIG_CTRL_BREAK_EVENT 1
#define MIG_CTRL_CLOSE_EVENT 2
int MigCli_CtrlHandler(uint32_t event);

// Handlers: each returns its exit-code result.
int MigCli_Setup(void);
int MigCli_GetHandle(void);
int MigCli_OneMigration(int32_t commandId);
int MigCli_Transition(void);
int MigCli_Query(void);
int MigCli_Info(void);
int MigCli_Version(void);
int MigCli_Options(void);
void MigCli_Usage(int general);

// Handler helpers.
int MigCli_ReportError(uint32_t result, uint32_t code);
// Opens the migration database for a run over several migrations: 0, or 1
// after printing why it cannot be opened.
int MigCli_OpenDb(void);
// Result 100 with 20 to 22: a device fault, which each migration shows
// itself rather than as a failed read.
int MigCli_IsDeviceFault(uint32_t result, uint32_t code);
int MigCli_Confirm(void);
// The tools' shared question and table heading (the migration core's).
extern "C" int CliPromptYesNo(const char *question, int kind);
int MigCli_CheckTechType(int32_t *techType);
int MigCli_CheckDevices(void);
struct MigCliThrottleBlock;
int MigCli_GetThrottleOptions(struct MigCliThrottleBlock *block, int32_t techType);
int MigCli_ExcludeNodes(uint64_t *mask);
struct MigCliSetupParams;
int MigCli_SetupOne(int32_t techType, const struct MigCliSetupParams *params);
// The copy rate of a "-rate" text: 1 and the rate, 0 when invalid.
int MigCli_ParseRate(const char *text, int32_t *rate);

// Displays.
int MigCli_ShowMigration(const WoltSessionInfo *info);
int MigCli_ShowTable(const WoltSessionInfo *list, uint32_t count, int query);
extern "C" int CliPrintHeader(const char *format, ...);
const char *MigCli_FormatSize(double bytes);
const char *MigCli_FormatDuration(int64_t seconds);
const char *MigCli_TechName(int32_t techType);
const char *MigCli_StateName(int32_t state);
const char *MigCli_PendingName(int32_t op);
// The state cell of the table into `text`; returns its width.
int MigCli_StateCell(const WoltSessionInfo *info, int query, char *text, size_t size);

// The standard output of the tool: a text stream, so that each "\n" reaches a
// file or pipe as "\r\n"; a terminal gets the plain line end.
void MigCli_UseTextStdout(void);
