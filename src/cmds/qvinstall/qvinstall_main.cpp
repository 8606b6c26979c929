// qvinstall's front end: the banner, parsing and help, the elevation rule,
// the dispatch to the command handlers with the library's mode and log
// sink, and the final report line.
#include "qvinstall.h"

#include "mig_cli.h"

#include "qvwin/difxapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/processenv.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/shellapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"
#include "qvwin/wow64apiset.h"

#include "qv/regstring.h"

#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

// Carries one command line from the banner to the exit code. QvInstallMain has the parser fill
// QvInstallOptionTable, the state that the rest of the code reads. Help ends the run there, and on
// systems above major version 5 a process that is not elevated hands the whole command to an
// elevated copy and returns that copy's exit code. Otherwise QvInstallDispatch takes the first
// command present, puts the mode into the environment, resets the library's mode, sets the log
// sinks, runs the handler, removes the sinks and reports the result.
const char *const kTitle = "Quorvanel Driver Installation Utility";

// The description lines of help, by command id (none for the bus command).
const char *const kHelpLines[] = {
    "\npreinstall - Preinstall driver package.",
    "\ninstall - Install driver package.",
    "\nuninstall - Uninstall driver package.",
    "\nreinstall - Reinstall drivers for the specified device(s).",
    "\nremove - Remove the specified device(s).",
    "\nrestart - Restart the specified device(s).",
    "\nenable - Enable the specified device(s).",
    "\ndisable - Disable the specified device(s).",
    "\nrescan - Rescan the specified device(s).",
    "\ndeleteservice - Delete the specified service.",
    "\ndriverinfo - Display information about the driver package.",
    "\ndeviceinfo - Display information about the specified device(s).",
    "\nregistersdl - Register Quorvanel SDL in the system.",
    "\nunregistersdl - Unregister Quorvanel SDL from the system.",
    "\nupdatesdl - Update SDL in the Quorvanel base driver.",
    "\ndisplaysdl - Display SDL registered in the system.",
    "\nwaitnopendinginstall - Wait until there are no pending device installations.",
    nullptr,
};

int present_command()
{
    // With several commands given, table order decides and not the order typed. The result is an
    // index into the table; the handler id is the commandId stored in that record.
    for (int i = QVO_FIRST_COMMAND; i < QVO_HELP; ++i)
        if (QvInstallOptionTable[i].present)
            return i;
    return -1;
}

void help()
{
    bool any = false;
    for (int i = QVO_FIRST_COMMAND; i < QVO_HELP; ++i) {
        if (!QvInstallOptionTable[i].present)
            continue;
        any = true;
        // Help lines are found by distance from QVO_FIRST_COMMAND, so kHelpLines must keep the
        // order of the command records; a null entry prints the usage alone.
        if (const char *line = kHelpLines[i - QVO_FIRST_COMMAND])
            printf("%s\n", line);
        printf("%s\n", QvInstallOptionTable[i].usage);
    }
    // Options given without a command are not explained; the general usage stands in for them.
    if (!any) {
        printf("%s\n", QvInstallGeneralUsage);
        return;
    }
    // Records below QVO_FIRST_COMMAND are the options, listed after the commands they were given
    // with.
    bool options = false;
    for (int i = 0; i < QVO_FIRST_COMMAND; ++i)
        if (QvInstallOptionTable[i].present) {
            printf("%s", QvInstallOptionTable[i].usage);
            options = true;
        }
    if (options)
        printf("\n");
}

// Starts this program again elevated with the same arguments; its exit code,
// or 2 when it cannot be started.
int run_elevated()
{
    QvInstallPrint(QVI_INFO, "\nRunning the command in elevated mode...\n");
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, sizeof module);
    // The command line without the program: cut after the first argument,
    // quoted or not, and the blanks after it.
    std::u16string line = reinterpret_cast<const char16_t *>(GetCommandLineW());
    // For the line "C:\a b\q.exe" -x with its quotes, the closing quote is at 13, cut becomes 14
    // and then 15 past the blank, so the parameters are -x. A missing closing quote leaves no
    // parameters.
    size_t cut = 0;
    if (!line.empty() && line[0] == u'"') {
        size_t end = line.find(u'"', 1);
        cut = end == std::u16string::npos ? line.size() : end + 1;
    } else {
        size_t end = line.find_first_of(u" \t");
        cut = end == std::u16string::npos ? line.size() : end;
    }
    while (cut < line.size() && (line[cut] == u' ' || line[cut] == u'\t'))
        ++cut;
    std::u16string parameters = line.substr(cut);
    std::u16string file = qv::reg::to_utf16(module);
    char here[MAX_PATH] = {};
    GetFullPathNameA(".", sizeof here, here, nullptr);
    std::u16string directory = qv::reg::to_utf16(here);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS is what makes the call hand back hProcess, needed below for the wait
    // and the exit code; this function then owns the handle and must close it.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = reinterpret_cast<LPCWSTR>(u"runas");
    info.lpFile = reinterpret_cast<LPCWSTR>(file.c_str());
    info.lpParameters = reinterpret_cast<LPCWSTR>(parameters.c_str());
    info.lpDirectory = here[0] ? reinterpret_cast<LPCWSTR>(directory.c_str()) : nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info) || !info.hProcess)
        return QVI_FAILURE;
    WaitForSingleObject(info.hProcess, INFINITE);
    // Preset to failure, so a failed exit code query does not read as success.
    DWORD exit = QVI_FAILURE;
    GetExitCodeProcess(info.hProcess, &exit);
    CloseHandle(info.hProcess);
    return static_cast<int>(exit);
}

void print_marked()
{
    QvInstallPrint(QVI_VERBOSE, "\n");
    for (int i = 0; i < QVO_RECORDS; ++i) {
        const CliKeyword &e = QvInstallOptionTable[i];
        if (!e.present)
            continue;
        // An integer value is read from the single qvOptionTimeout, while text values are kept per
        // record in qvOptionText.
        if (e.kind == CLI_INT_ARG)
            QvInstallPrint(QVI_VERBOSE, ">> \"%s\" is %d\n", e.description, qvOptionTimeout);
        else if (e.kind == CLI_STRING_ARG)
            QvInstallPrint(QVI_VERBOSE, ">> \"%s\" is \"%s\"\n", e.description,
                           qvOptionText[i] ? qvOptionText[i] : "");
        else
            QvInstallPrint(QVI_VERBOSE, ">> \"%s\" is specified\n", e.description);
    }
}

int run(int command)
{
    // Registering and unregistering share a handler and differ in its argument. Ids without a case
    // of their own go to the device command handler, which receives the id to tell them apart.
    switch (command) {
    case QVC_PREINSTALL:
        return QvInstallPreinstall();
    case QVC_INSTALL:
        return QvInstallInstall();
    case QVC_UNINSTALL:
        return QvInstallUninstall();
    case QVC_DELETESERVICE:
        return QvInstallDeleteService();
    case QVC_DRIVERINFO:
        return QvInstallDriverInfo();
    case QVC_DEVICEINFO:
        return QvInstallDeviceInfo();
    case QVC_REGISTERSDL:
        return QvInstallRegisterSdl(1);
    case QVC_UNREGISTERSDL:
        return QvInstallRegisterSdl(0);
    case QVC_UPDATESDL:
        return QvInstallUpdateSdl();
    case QVC_DISPLAYSDL:
        return QvInstallDisplaySdl();
    case QVC_WAITNOPENDINGINSTALL:
        return QvInstallWaitNoPendingInstall();
    case QVC_PREPAREOXSBUSREMOVAL:
        return QvInstallPrepareOxsBusRemoval();
    default:
        return QvInstallDeviceCommand(command);
    }
}

void difx_log(DIFXAPI_LOG event, DWORD error, PCSTR text, PVOID context)
{
    OxavWinInstallDifxLogCallback(event, error, text, context);
}

} // namespace

int QvInstallIsElevated(void)
{
    HANDLE token = nullptr;
    // A token that cannot be opened or queried counts as not elevated, which makes QvInstallMain
    // try the elevated start.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 0;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated;
}

int QvInstallAsk(const char *format, const char *item)
{
    // Without the interactive option the answer is yes and nothing is printed, so unattended runs
    // do not stop here.
    if (!QvInstallOption(QVO_INTERACTIVE))
        return 1;
    // The caller's text is used as a format with item as its one argument, so it may hold at most
    // one %s.
    QvInstallPrint(QVI_INFO, format, item);
    int answer = CliPromptYesNo("", CLI_PROMPT_DEFAULT_YES);
    if (answer)
        QvInstallPrint(QVI_INFO, "\n");
    return answer;
}

int QvInstallDispatch(void)
{
    int record = present_command();
    print_marked();
    if (record < 0) {
        printf("%s\n", QvInstallGeneralUsage);
        return QVI_NO_COMMAND;
    }
    const CliKeyword &command = QvInstallOptionTable[record];
    int id = command.commandId;
    QvInstallPrint(QVI_INFO, "\nProcessing %s...\n", command.description);
    int limited = QvInstallOption(QVO_LIMITED);
    // The mode must be in the environment before any handler runs: without
    // it the command ends here.
    if (!SetEnvironmentVariableA(limited ? "OxavWinInstallModeLimited" : "OxavWinInstallModeNormal", "1")) {
        QvInstallPrint(QVI_ERROR, "Failed to set OxavWinInstallMode env\n");
        QvInstallPrint(QVI_ERROR, "Command failed: error %d (%s).\n", QVI_FAILURE,
                       QvInstallResultName(QVI_FAILURE));
        return QVI_FAILURE;
    }
    OxavWinInstallResetMode();
    OxavWinInstallSetLogSink(QvInstallLibLogSink, nullptr);
    // The DIFx callback is set and cleared under the same value of limited, so in limited mode
    // DIFx is not touched at all.
    if (!limited)
        SetDifxLogCallbackA(difx_log, nullptr);
    int result = run(id);
    OxavWinInstallSetLogSink(nullptr, nullptr);
    if (!limited)
        SetDifxLogCallbackA(nullptr, nullptr);
    // A needed reboot and an empty result are worded as success, but their own codes are still
    // returned for the caller to tell apart.
    if (result == QVI_SUCCESS)
        QvInstallPrint(QVI_INFO, "%s.\n", "Command completed successfully");
    else if (result == QVI_REBOOT || result == QVI_NO_ENTRIES)
        QvInstallPrint(QVI_INFO, "%s (%s).\n", "Command completed successfully", QvInstallResultName(result));
    else {
        QvInstallPrint(QVI_ERROR, "Command failed: error %d (%s).\n", result, QvInstallResultName(result));
        // The usage follows just for the two results that point at the command line itself.
        if (result == QVI_BAD_PARAMETER || result == QVI_MISSING_OPTION)
            QvInstallPrint(QVI_ERROR, "%s\n", command.usage);
    }
    return result;
}

int QvInstallMain(int argc, char **argv)
{
    printf("\n%s.\n", kTitle);
    fflush(stdout); // before any parser error on the error stream
    int parsed = CliParseOptions(argc, argv, QvInstallOptionTable);
    if (parsed != 0)
        return parsed;
    // Tested before elevation, so that asking for help does not start an elevated process.
    if (QvInstallOptionTable[QVO_HELP].present) {
        help();
        return 0;
    }
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    // On major version 5 or lower, or when the version cannot be read, the command runs in this
    // process without the elevation test. An elevated copy passes the test and goes on to dispatch
    // instead of starting another.
    if (GetVersionExA(&version) && version.dwMajorVersion > 5 && !QvInstallIsElevated())
        return run_elevated();
    return QvInstallDispatch();
}
