// The keyword table and usage texts, the start-up checks, the dispatcher and
// the rules by which each command combines its options.
#include "tracectl.h"
#include "tracectl_dialogs.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// After <stdio.h>: a settings file is named by its drive path.
#define QVWIN_CRT_NAMES
#include "qvwin/crtio.h"

// ---- errors ------------------------------------------------------------------------------

EXCEPTION::EXCEPTION(const char *message) : message_(message ? strdup(message) : nullptr) {}

// Each object owns its own copy of the text, so the destructors of a thrown exception and its
// copies free different memory.
EXCEPTION::EXCEPTION(const EXCEPTION &other) : message_(other.message_ ? strdup(other.message_) : nullptr) {}

EXCEPTION &EXCEPTION::operator=(const EXCEPTION &other)
{
    if (this != &other) {
        // The copy is made before the old text is freed. If it cannot be allocated, the message
        // becomes null, which readers of message() must expect anyway.
        char *copy = other.message_ ? strdup(other.message_) : nullptr;
        free(message_);
        message_ = copy;
    }
    return *this;
}

EXCEPTION::~EXCEPTION()
{
    free(message_);
}

// ---- keyword table -----------------------------------------------------------------------

const char *const tracectlQueryUsage = "    tracectl query [-mod<ule> module_name | -all | -def]\n";
const char *const tracectlLogUsage = "    tracectl log {-file log_file [-p]} | -off\n";
const char *const tracectlPerfLogUsage = "    perf_log [-on|-off]";
const char *const tracectlOlderSetUsage =
    "    tracectl set -mod<ule> module_name | -def [-l<evel> xxx] [-m<ask> xxx] \n"
    "               [-mp xxx] [-ms xxx]\n"
    "    tracectl set -f<ile> xxx\n";
const char *const tracectlCurrentSetUsage =
    "    tracectl set -mod<ule> module_name | -def [-l<evel> xxx] [-m<ask> xxx] \n"
    "               [-mp xxx] [-ms xxx]\n"
    "               [[-mbi xxx] -mblm xxx]\n"
    "               [-p]\n"
    "    tracectl set -f<ile> xxx\n";
// Points at one of the two texts above and is set again by TracectlReadVersion(). The keyword
// table copies the pointer when it is filled, so the version has to be read before that.
const char *tracectlSetUsage = tracectlOlderSetUsage;

CliKeyword tracectlKeywords[TRACECTL_ENTRIES + 1];
char *tracectlValues[TRACECTL_ENTRIES];

// Rows are matched to TracectlOption by position alone: row i describes option i. A new option
// needs its enum entry and its row at the same place, or a lookup would read another option's
// state.
void TracectlKeywordsInit()
{
    struct Row {
        const char *name, *alias, *description;
        uint32_t kind;
        const char *usage;
        int32_t command;
    };
    // The table is built on each call rather than once, because the row for "set" takes the
    // current value of tracectlSetUsage. The last column holds the numbers TracectlDispatch()
    // switches on, with 0 for entries that are not commands.
    const Row rows[TRACECTL_ENTRIES] = {
        {"-all", nullptr, "All modules", CLI_FLAG, "    \"-all\" specifies that all modules shall be listed",
         0},
        {"-default", "-def", "Default module", CLI_FLAG,
         "    \"-default | -def\" specifies that default module shall be listed", 0},
        {"-module", "-mod", "Module", CLI_STRING_ARG,
         "    \"-module | -mod <name>\" specifies the module to query or set", 0},
        {"-level", "-l", "Log level", CLI_STRING_ARG,
         "    \"-level | -l <value>\" specifies the log level to set", 0},
        {"-mask", "-m", "Log mask", CLI_STRING_ARG,
         "    \"-mask | -m <value>\" specifies the log mask to set", 0},
        {"-mp", nullptr, "Platform log mask", CLI_STRING_ARG,
         "    \"-mp <value>\" specifies the platform log mask to set", 0},
        {"-ms", nullptr, "Module-specific log mask", CLI_STRING_ARG,
         "    \"-ms <value>\" specifies the module-specific log mask to set", 0},
        {"-file", "-f", "Parameters file", CLI_STRING_ARG,
         "    \"-file | -f <filename>\" specifies the file to take parameters from        or write the log "
         "to\n",
         0},
        {"-multi_bit_index", "-mbi", "Module's multi-bit mask array index", CLI_STRING_ARG,
         "    \"-multi_bit_index | -mbi <value>\"\n"
         "        Specifies the index into a module's multi-bit mask array.\n"
         "        Value defaults to 0 if not specified.\n",
         0},
        {"-multi_bit_log_mask", "-mblm", "Module's multi-bit log mask", CLI_STRING_ARG,
         "    \"-multi_bit_log_mask | -mblm <value>\"\n"
         "        Specifies the value of a modules multi-bit log mask.\n",
         0},
        {"-persistent", "-p", "Persistent", CLI_FLAG,
         "    \"-persistent | -p\"\n        Write the parameters to the registry if supported.\n", 0},
        {"-on", nullptr, "Enable", CLI_FLAG, "    \"-on\"\n        Enable the feature.\n", 0},
        {"-off", nullptr, "Disable", CLI_FLAG, "    \"-off\"\n        Disable the feature.\n", 0},
        {"query", nullptr, "Query Command", CLI_COMMAND, tracectlQueryUsage, 1},
        {"set", nullptr, "Set Command", CLI_COMMAND, tracectlSetUsage, 2},
        {"log", nullptr, "Log Command", CLI_COMMAND, tracectlLogUsage, 3},
        {"perf_log", nullptr, "Performance Path Logging", CLI_COMMAND, tracectlPerfLogUsage, 4},
        {"version", nullptr, "Version Command", CLI_COMMAND, nullptr, 5},
        {"help", nullptr, "Help Command", CLI_COMMAND, nullptr, 6},
    };
    for (int i = 0; i < TRACECTL_ENTRIES; ++i) {
        // The slots own their texts, so a second call does not leak the values of the first.
        // Pointers returned earlier by TracectlValue() end here.
        free(tracectlValues[i]);
        tracectlValues[i] = nullptr;
        const Row &r = rows[i];
        // Only options that take a value get the address of a slot; flags and commands get null.
        tracectlKeywords[i] = CliKeyword{
            r.name,  r.alias, r.description, r.kind, r.kind == CLI_STRING_ARG ? &tracectlValues[i] : nullptr,
            r.usage, 0,       r.command,     i};
    }
    // The zeroed entry after the last row ends the table for code that walks it without a count.
    tracectlKeywords[TRACECTL_ENTRIES] = CliKeyword{};
}

bool TracectlPresent(TracectlOption option)
{
    return tracectlKeywords[option].present == 1;
}

// Never returns null, so callers can pass the result on as a text. An absent option and an empty
// value look the same here; use TracectlPresent() to tell them apart.
const char *TracectlValue(TracectlOption option)
{
    return TracectlPresent(option) && tracectlValues[option] ? tracectlValues[option] : "";
}

// ---- start-up checks ---------------------------------------------------------------------

TracectlVersion tracectlVersion;

namespace
{

// Closes its handle at scope end, which covers the throws and the early return in
// TracectlReadVersion().
class RegKey
{
public:
    RegKey() = default;
    RegKey(const RegKey &) = delete;
    RegKey &operator=(const RegKey &) = delete;
    ~RegKey()
    {
        if (key_)
            RegCloseKey(key_);
    }
    HKEY *out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

} // namespace

// Starts from zeroed numbers and the older usage text, so each early exit leaves a consistent
// older-format state. It prefers FullVersion and falls back to Version when that is missing or not
// a text.
void TracectlReadVersion()
{
    tracectlVersion = TracectlVersion{};
    tracectlSetUsage = tracectlOlderSetUsage;
    RegKey key;
    LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\OXA\\Quorvanel", 0, KEY_QUERY_VALUE, key.out());
    if (st != ERROR_SUCCESS)
        throw EXCEPTION_WITH_CODE("Failed to determine Quorvanel version", static_cast<uint32_t>(st));
    const char *name = "FullVersion";
    DWORD type = 0, size = 0;
    // With no buffer given, the call only reports the type and the size needed for the allocation
    // below.
    st = RegQueryValueExA(key.get(), name, nullptr, &type, nullptr, &size);
    if (st != ERROR_SUCCESS || type != REG_SZ) {
        name = "Version";
        st = RegQueryValueExA(key.get(), name, nullptr, &type, nullptr, &size);
        if (st != ERROR_SUCCESS)
            throw EXCEPTION_WITH_CODE("Failed to determine Quorvanel version", static_cast<uint32_t>(st));
        // A Version that is not a text gives no numbers: older drivers,
        // without the minimum check.
        if (type != REG_SZ)
            return;
    }
    // The extra zero byte ends the text even if the registry value was stored without a
    // terminator.
    char *text = static_cast<char *>(calloc(size + 1, 1));
    if (!text)
        throw EXCEPTION_WITH_CODE("Failed to determine Quorvanel version", ERROR_NOT_ENOUGH_MEMORY);
    st = RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
    if (st != ERROR_SUCCESS) {
        free(text);
        throw EXCEPTION_WITH_CODE("Failed to determine Quorvanel version", static_cast<uint32_t>(st));
    }
    int *v = tracectlVersion.number;
    // Numbers missing from the text stay 0, since the structure was cleared at the top; "5.8"
    // therefore reads as 5.8.0.0.0 build 0.
    sscanf(text, "%d.%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    free(text);
    // Packs the version into one number to compare: the first five parts weigh one decimal digit
    // each, the build three. 5.3.0.0.0 build 144 gives 53000 * 1000 + 144 = 53000144, the lowest
    // accepted. 5.8.0.0.0 build 19 gives 58000019, the first above the limit for the current
    // format.
    int64_t n = ((((int64_t{v[0]} * 10 + v[1]) * 10 + v[2]) * 10 + v[3]) * 10 + v[4]) * 1000 + v[5];
    if (n < 53000144)
        throw EXCEPTION("Detected Quorvanel version is not supported");
    if (n > 58000018) {
        tracectlVersion.currentFormat = true;
        tracectlSetUsage = tracectlCurrentSetUsage;
    }
}

// Builds the SID of the built-in Administrators group and asks whether it is enabled in the
// caller's token. Membership that is present but not enabled, as in a process without elevation
// under UAC, does not pass.
void TracectlCheckAdministrator()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                  0, &administrators))
        throw EXCEPTION("Only an administrator can run this utility");
    BOOL member = FALSE;
    BOOL checked = CheckTokenMembership(nullptr, administrators, &member);
    // Freed before the result is examined, so both outcomes release it. member counts only if the
    // check itself succeeded.
    FreeSid(administrators);
    if (!checked || !member)
        throw EXCEPTION("Only an administrator can run this utility");
}

// ---- commands ----------------------------------------------------------------------------

namespace
{

// Covers the options that carry a setting. -module and -file are left out because they say where
// settings go or come from, and -persistent because it changes nothing by itself.
bool any_value_option()
{
    for (TracectlOption o :
         {TRACECTL_LEVEL, TRACECTL_MASK, TRACECTL_MS, TRACECTL_MP, TRACECTL_MBI, TRACECTL_MBLM})
        if (TracectlPresent(o))
            return true;
    return false;
}

void usage(const char *text)
{
    printf("Usage:\n%s", text);
}

// Exactly one of -module, -all and -default selects a module report. Every other combination,
// including none of them, reports on the trace session instead. Options that carry a setting make
// no sense here and bring up the usage text.
void query()
{
    const bool module = TracectlPresent(TRACECTL_MODULE), all = TracectlPresent(TRACECTL_ALL),
               def = TracectlPresent(TRACECTL_DEFAULT);
    if (TracectlPresent(TRACECTL_LEVEL) || TracectlPresent(TRACECTL_MASK) || TracectlPresent(TRACECTL_MS) ||
        TracectlPresent(TRACECTL_MP) || TracectlPresent(TRACECTL_MBLM) || TracectlPresent(TRACECTL_MBI)) {
        usage(tracectlQueryUsage);
        return;
    }
    const char *name = TracectlValue(TRACECTL_MODULE);
    if (module && !all && !def) {
        printf("Querying logging mode for module %s...\n", name);
        TraceShowModule(name);
    } else if (all && !module && !def) {
        // Entry 0 of the table is left out of the -all listing.
        for (int i = 1; i < TRACE_MODULES; ++i) {
            printf("Querying logging mode for module %s...\n", TraceModuleTable[i].displayName);
            TraceShowModule(TraceModuleTable[i].displayName);
            printf("\n");
        }
    } else if (def && !module && !all) {
        printf("Querying default logging mode...\n");
        // The order matters for the file name printed: the || stops at the first session found, so
        // the name comes from the query that succeeded. TraceSessionIsBootTimeSetUp() likewise
        // loads the name from the registry before it answers true.
        TraceShowModule("Default");
    } else if (TraceSessionIsRunning() || TraceSessionIsBootTimeRunning()) {
        printf("Logging session is in progress to log file %s\n", TraceSessionLogFileName());
    } else if (TraceSessionIsBootTimeSetUp()) {
        printf("Logging session is prepared to start after reboot to log file %s\n",
               TraceSessionLogFileName());
    } else {
        printf("Logging session is not started\n");
    }
}

// Without a setting to apply, the only valid form is -file alone; "set -module x -persistent", for
// example, prints the usage text. With settings present, they go to the one module named, or to
// "Default" for -default.
void set()
{
    const bool module = TracectlPresent(TRACECTL_MODULE), def = TracectlPresent(TRACECTL_DEFAULT),
               file = TracectlPresent(TRACECTL_FILE);
    if (!any_value_option()) {
        if (file && !def && !module)
            TracectlRunSettingsFile(TracectlValue(TRACECTL_FILE));
        else
            usage(tracectlSetUsage);
        return;
    }
    if (module && !file && !def) {
        TraceApplySettings(TracectlValue(TRACECTL_MODULE));
    } else if (def && !file && !module) {
        TraceApplySettings("Default");
    }
}

// -file starts or sets up a session and -off stops one; both together, or neither, bring up the
// usage text. -on is ignored next to -file but rejected next to -off.
void log()
{
    const bool file = TracectlPresent(TRACECTL_FILE), off = TracectlPresent(TRACECTL_OFF);
    if (file && !off) {
        // Must come before either branch below, as both take the file name from the block prepared
        // here.
        TraceSessionPrepare(TracectlValue(TRACECTL_FILE));
        if (TracectlPresent(TRACECTL_PERSISTENT)) {
            TraceSessionSetUpBootTime();
            printf("Logging session has been set up successfully\n");
            printf("WARNING: A reboot is required to start the logging session\n");
        } else {
            TraceSessionStart();
            printf("Logging session has started successfully\n");
        }
    } else if (off && !TracectlPresent(TRACECTL_ON) && !file) {
        TraceSessionStop();
        printf("Logging session has stopped successfully\n");
    } else {
        usage(tracectlLogUsage);
    }
}

// -on is tested first and wins if both flags are given. With neither, the current state is printed
// and nothing changes.
void perf_log()
{
    if (TracectlPresent(TRACECTL_ON)) {
        TraceSetPerfLog(true);
        printf("Logging in performance path has been enabled successfully\n");
    } else if (TracectlPresent(TRACECTL_OFF)) {
        TraceSetPerfLog(false);
        printf("Logging in performance path has been disabled successfully\n");
    } else {
        printf("Logging in performance path is %s\n", TraceGetPerfLog() ? "enabled" : "disabled");
    }
}

void help()
{
    printf("Usage:\n%s%s%s%s", tracectlQueryUsage, tracectlSetUsage, tracectlLogUsage, tracectlPerfLogUsage);
}

} // namespace

// Needs TracectlReadVersion() to have run, for the usage text and for the numbers that "version"
// prints. Failures leave as exceptions, so reaching the end means success and 0.
int TracectlDispatch(int argc, char **argv)
{
    TracectlKeywordsInit();
    tracectlKeywords[TRACECTL_SET].usage = tracectlSetUsage;
    if (CliParseOptions(argc, argv, tracectlKeywords) != 0)
        throw CLI_SYNTAX_EXCEPTION();
    // In help mode values are not taken: a value option without its value
    // counts as absent.
    for (int i = 0; i < TRACECTL_ENTRIES; ++i)
        if (tracectlKeywords[i].kind == CLI_STRING_ARG && !tracectlValues[i])
            tracectlKeywords[i].present = 0;
    // This is an index into the keyword table, not a command number; the commandId of that row
    // selects the case below.
    int command = CliPresentCommand();
    if (command < 0)
        throw CLI_SYNTAX_EXCEPTION("Command is missing");
    switch (tracectlKeywords[command].commandId) {
    case 1:
        query();
        break;
    case 2:
        set();
        break;
    case 3:
        log();
        break;
    case 4:
        perf_log();
        break;
    case 5:
        printf("Detected Quorvanel version: %d.%d.%d.%d.%d.%d\n", tracectlVersion.number[0],
               tracectlVersion.number[1], tracectlVersion.number[2], tracectlVersion.number[3],
               tracectlVersion.number[4], tracectlVersion.number[5]);
        break;
    // "help" has number 6 and is handled here.
    default:
        help();
        break;
    }
    return 0;
}

// ---- settings file -----------------------------------------------------------------------

namespace
{

// A fixed set of characters, so trimming does not depend on the locale.
bool is_trim(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A line naming a settings file would have its child run that file again,
// and so on without end.
bool names_a_file(const char *line)
{
    // strtok_r writes into its input, and the caller still needs the line for the child, so a copy
    // is split. It has the same 260 bytes as the caller's line buffer, so no word is cut off.
    char copy[260];
    snprintf(copy, sizeof copy, "%s", line);
    char *save = nullptr;
    // Quotes count as separators, so a quoted option is found too: -module x "-f" y splits into
    // -module, x, -f and y, and the third word matches. Whole words are compared, so a value such
    // as -file2 does not.
    for (char *word = strtok_r(copy, " \t\"", &save); word; word = strtok_r(nullptr, " \t\"", &save))
        if (CliStrICmp(word, "-file") == 0 || CliStrICmp(word, "-f") == 0)
            return true;
    return false;
}

// Closes the stream at scope end, including when TracectlRunSettingsFile() throws.
class File
{
public:
    explicit File(FILE *f) : f_(f) {}
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File()
    {
        if (f_)
            fclose(f_);
    }
    FILE *get() const { return f_; }

private:
    FILE *f_;
};

// Runs one line's `set` and answers whether it completed with exit code 0
// within the time limit; throws when the child cannot be started.
bool run_line(const char *program, const char *line)
{
    char command[520];
    // The program path is quoted because it may contain spaces. The line follows as it stands, so
    // quotes within it reach the child's own parsing.
    snprintf(command, sizeof command, "\"%s\" set %s", program, line);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        throw EXCEPTION_WITH_CODE("Failed to process input file", GetLastError());
    // The thread handle is not needed; only the process handle is waited on.
    CloseHandle(child.hThread);
    // Waits at most 10000 ms, so that one hanging child cannot hold up the remaining lines for
    // good.
    bool completed = WaitForSingleObject(child.hProcess, 10000) == WAIT_OBJECT_0;
    DWORD code = 1;
    // The exit code 0 given to the stopped child does not make the line a success, because
    // completed is already false and the result needs both.
    if (!completed)
        TerminateProcess(child.hProcess, 0);
    else if (!GetExitCodeProcess(child.hProcess, &code))
        code = 1;
    CloseHandle(child.hProcess);
    return completed && code == 0;
}

} // namespace

// Runs the lines one after another, each in its own child process, and goes on after a failure.
// Only the first failing line is reported, at the end, and settings made by the other lines stay
// in force.
void TracectlRunSettingsFile(const char *path)
{
    char program[260];
    DWORD n = GetModuleFileNameA(nullptr, program, sizeof program);
    // A result equal to the buffer size means that the path was cut off, and a cut path must not
    // be started.
    if (n == 0 || n >= sizeof program)
        throw EXCEPTION("Internal error");
    File file(fopen(path, "r"));
    if (!file.get())
        throw EXCEPTION("Cannot open input file");
    char buffer[260];
    unsigned lineNumber = 0, firstFailed = 0;
    while (fgets(buffer, sizeof buffer, file.get())) {
        ++lineNumber;
        char *line = buffer;
        while (*line && is_trim(*line))
            ++line;
        // Trimming also removes the line end that fgets() keeps. A blank line is still run: its
        // child gets "set" without options, prints the usage text and exits with 0, so it does not
        // count as failed.
        size_t length = strlen(line);
        while (length > 0 && is_trim(line[length - 1]))
            line[--length] = '\0';
        bool ok = false;
        if (!names_a_file(line)) {
            // A child that cannot be started counts as a failed line like any other. Catching the
            // exception here keeps the loop going, though its error code is lost.
            try {
                ok = run_line(program, line);
            } catch (const EXCEPTION &) {
                ok = false;
            }
        }
        if (!ok && firstFailed == 0)
            firstFailed = lineNumber;
    }
    // fgets() returns null both at the end of the file and on a read error, so the two are told
    // apart here. A read error takes precedence over a failed line.
    if (ferror(file.get()))
        throw EXCEPTION("Error reading input file");
    if (firstFailed) {
        char text[64];
        // The local buffer may be passed to the exception because its constructor copies the text.
        snprintf(text, sizeof text, "Error executing line %u of input file", firstFailed);
        throw EXCEPTION(text);
    }
}

// ---- the program -------------------------------------------------------------------------

int TracectlExitStatus(uint32_t code)
{
    // Keeps the low byte and avoids turning a failure into 0: code 5 gives 5, 0x80070005 also
    // gives 5, and 0x100, whose low byte is 0, gives 255.
    return code != 0 && (code & 0xFF) == 0 ? 255 : static_cast<int>(code & 0xFF);
}

// With no arguments it opens the dialogs, otherwise it runs one command. Both checks come first in
// either case, so even "help" needs a supported version and an administrator.
int TracectlMain(int argc, char **argv)
{
    const bool dialogs = argc < 2;
    try {
        if (dialogs) {
            printf("Starting GUI...");
            // The text has no line end, so it could otherwise stay in the buffer while the dialogs
            // are open.
            fflush(stdout);
        }
        // Comes before the dispatcher because it picks the usage text that the keyword table and
        // "help" show.
        TracectlReadVersion();
        TracectlCheckAdministrator();
        if (dialogs)
            return TracectlRunDialogs();
        return TracectlDispatch(argc, argv);
    } catch (const EXCEPTION_WITH_CODE &e) {
        if (dialogs)
            TracectlErrorBox(nullptr, e);
        else
            printf("ERROR: %s (error code: %u)\n", e.message() ? e.message() : "", e.code());
        // The handler for errors with a code stands first, since the one below for the base class
        // would catch them too and lose the code.
        return TracectlExitStatus(e.code());
    } catch (const EXCEPTION &e) {
        if (dialogs)
            TracectlErrorBox(nullptr, e);
        else if (e.message())
            printf("ERROR: %s\n", e.message());
        // Errors without a code, syntax errors included, end with 255, the low byte of this value.
        // A null message prints nothing, because the parser has already reported the error.
        return TracectlExitStatus(0xFFFFFFFFu);
    }
}
