// tracectl: the drivers' log levels, masks and trace sessions from the
// command line. Errors travel as exceptions of the three types below to
// TracectlMain, which prints them once and turns them into the exit code.
#pragma once

#include "cli_parse.h"
#include "oxav_mpapi/base_iocmd.h"

#include <stdint.h>
#include <string>

// ---- errors ------------------------------------------------------------------------------

class EXCEPTION
{
public:
    explicit EXCEPTION(const char *message = nullptr);
    EXCEPTION(const EXCEPTION &other);
    EXCEPTION &operator=(const EXCEPTION &other);
    virtual ~EXCEPTION();
    const char *message() const { return message_; }

private:
    char *message_; // owned copy, or null
};

class EXCEPTION_WITH_CODE : public EXCEPTION
{
public:
    EXCEPTION_WITH_CODE(const char *message, uint32_t code) : EXCEPTION(message), code_(code) {}
    uint32_t code() const { return code_; }

private:
    uint32_t code_; // a Win32, registry or trace status, or a driver status
};

// A command-line syntax error; null message when the parser printed its own.
class CLI_SYNTAX_EXCEPTION : public EXCEPTION
{
public:
    explicit CLI_SYNTAX_EXCEPTION(const char *message = nullptr) : EXCEPTION(message) {}
};

// ---- keyword table -----------------------------------------------------------------------

enum TracectlOption {
    TRACECTL_ALL,
    TRACECTL_DEFAULT,
    TRACECTL_MODULE,
    TRACECTL_LEVEL,
    TRACECTL_MASK,
    TRACECTL_MP,
    TRACECTL_MS,
    TRACECTL_FILE,
    TRACECTL_MBI,
    TRACECTL_MBLM,
    TRACECTL_PERSISTENT,
    TRACECTL_ON,
    TRACECTL_OFF,
    TRACECTL_QUERY,
    TRACECTL_SET,
    TRACECTL_LOG,
    TRACECTL_PERF_LOG,
    TRACECTL_VERSION,
    TRACECTL_HELP,
    TRACECTL_ENTRIES
};

// The process's table: 19 entries and the terminator; filled anew by
// TracectlKeywordsInit, which also clears every value slot.
extern CliKeyword tracectlKeywords[TRACECTL_ENTRIES + 1];
// The value slot of each value option (null when it was not given).
extern char *tracectlValues[TRACECTL_ENTRIES];
void TracectlKeywordsInit();
bool TracectlPresent(TracectlOption option);
// The value of a value option; "" when it is absent (in help mode a value
// option given without its value counts as absent).
const char *TracectlValue(TracectlOption option);

extern const char *const tracectlQueryUsage;
extern const char *const tracectlLogUsage;
extern const char *const tracectlPerfLogUsage;
extern const char *const tracectlOlderSetUsage;
extern const char *const tracectlCurrentSetUsage;
// The set usage text in force (older form until start-up picks the current one).
extern const char *tracectlSetUsage;

// ---- product version ---------------------------------------------------------------------

struct TracectlVersion {
    int number[6];
    bool currentFormat; // drivers of 5.8.0.0.0 build 19 and later
};
extern TracectlVersion tracectlVersion;

// Reads the product key into tracectlVersion and picks the set usage text;
// throws when the version cannot be read or is below 5.3.0.0.0 build 144.
void TracectlReadVersion();
// Throws unless the process runs as a member of the built-in Administrators.
void TracectlCheckAdministrator();

// ---- driver log settings -----------------------------------------------------------------

struct TraceModule {
    const char *displayName;
    const char *moduleName;
    const char *service;    // whose Parameters key holds the persistent values; null: none
    const char *levelValue; // null: not supported
    const char *maskValue;  // "*Name": a Low/High pair
    const char *multiBitValue;
};
#define TRACE_MODULES 6
extern const TraceModule TraceModuleTable[TRACE_MODULES];
const TraceModule *TraceFindModule(const char *name);

struct TraceMaskRow {
    uint64_t value;
    const char *name;
};
struct TraceMaskTable {
    const char *name;
    const TraceMaskRow *rows; // ended by a row with an empty name
};
extern const TraceMaskTable TraceMaskTables[];
const TraceMaskTable *TraceFindMaskTable(const char *name);

void TraceDriverCommand(const char *devicePath, const char *module, uint32_t command, void *buffer,
                        uint32_t length);
void TraceGetModuleLog(ModuleLogSettings &record);
void TraceSetModuleLog(ModuleLogSettings &record);
void TraceShowModule(const char *name);
void TraceApplySettings(const char *name);
void TraceSetPerfLog(bool on);
bool TraceGetPerfLog();

// ---- the settings dialog's working state ------------------------------------------------

// What the settings dialog shows and changes of one module, loaded when it
// opens; nothing reaches a driver or the registry before it is saved.
struct TraceModuleState {
    ModuleLogSettings current;
    bool currentChanged;
    uint32_t persistentLevel;
    uint64_t persistentMask;
    uint64_t persistentMultiBit; // element 0 of the multi-bit array
    bool levelChanged, maskChanged, multiBitChanged;
};
// Indexed as TraceModuleTable.
extern TraceModuleState TraceModuleStates[TRACE_MODULES];

// The dialog-wide values: the base module's current mask record (operation
// word 1 when it changed) and its persistent masks; in older-format mode the
// Mpx module-specific masks.
struct TraceSharedState {
    LogLevelsRecord baseMasks;
    uint32_t zarvoLogMask, platformLogMask;
    bool zarvoChanged, platformChanged;
    uint32_t mpxMask, persistentMpxMask;
    bool mpxChanged, persistentMpxChanged;
};
extern TraceSharedState TraceSharedStates;

// Reads a module's current and persistent values into its working state
// and clears its changed flags; throws on a driver failure.
void TraceLoadModuleState(int index);
// Writes what changed of a module: the current record, the base or older
// Mpx masks, then the persistent values under the module's service key;
// throws at the first failure (what was written before stays written).
void TraceSaveModuleState(int index);
// "panic" to "debug"; a level without a name as its number.
std::string TraceLevelName(uint32_t level);

// ---- trace sessions ----------------------------------------------------------------------

// Prepare, then Start or SetUpBootTime; Stop; the queries. Log file name:
// the properties' file-name area after Prepare or IsBootTimeSetUp.
void TraceSessionPrepare(const char *fileName);
void TraceSessionStart();
void TraceSessionSetUpBootTime();
void TraceSessionStop();
bool TraceSessionIsRunning();
bool TraceSessionIsBootTimeRunning();
bool TraceSessionIsBootTimeSetUp();
const char *TraceSessionLogFileName();
// Lets the properties block go (the main dialog's end).
void TraceSessionRelease();

// ---- front end ---------------------------------------------------------------------------

// Parses, runs one command and answers 0; throws on every failure.
int TracectlDispatch(int argc, char **argv);
// Runs every line of a settings file as a child `set`; throws for the first
// line that failed, after all have run.
void TracectlRunSettingsFile(const char *path);
// The whole program: start-up checks, the command, the report of an error.
// The exit status the process ends with (Windows codes folded into 8 bits:
// a non-zero code whose low byte is 0 ends with 255).
int TracectlMain(int argc, char **argv);
int TracectlExitStatus(uint32_t code);
