// The start-up configuration: the two runs of zarvomt (see qvsvc_shell.h).
#include "qvsvc_shell.h"

#include "qvsvc_log.h"

#include "qvwin/namedpipeapi.h"
#include "qvwin/windows.h"
#include "qvwin/processthreadsapi.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace
{

// The message zarvomt ends with when the saved configuration is missing;
// its line ends may be either kind.
const char *const kMissingFile[] = {
    "ERROR: default configuration file does not exist or cannot be opened.\r\n\r\n",
    "ERROR: default configuration file does not exist or cannot be opened.\n\n",
};

} // namespace

// Builds the tool's path from the program's own directory, starts it with standard error on a
// pipe, reads that pipe to its end and only then asks for the exit code. The result says whether
// the tool ran, not whether it succeeded, so callers must look at exitCode as well.
bool QvsvcRunTool(const char *commandLine, DWORD *exitCode, char text[QVSVC_TOOL_TEXT_BYTES])
{
    text[0] = '\0';
    char tool[QVSVC_PATH_CHARS];
    DWORD length = GetModuleFileNameA(nullptr, tool, sizeof tool);
    char *slash = length > 0 && length < sizeof tool ? strrchr(tool, '\\') : nullptr;
    // The name with its backslash and terminator takes 13 bytes, so a directory part of up to 247
    // characters fits in the 260.
    if (!slash || static_cast<size_t>(slash - tool) + sizeof "\\zarvomt.exe" > sizeof tool)
        return false;
    strcpy(slash, "\\zarvomt.exe");
    // The TRUE makes the pipe handles inheritable; without it the child could not use writeEnd as
    // its standard error.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    // CreateProcessA wants a writable command line, so the constant text is copied. The full path
    // in tool decides which program is started.
    char line[256];
    snprintf(line, sizeof line, "%s", commandLine);
    bool ran = CreateProcessA(tool, line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &startup, &process) != FALSE;
    // The child has its own end; ours goes, so that the pipe ends with the
    // child and the drain below cannot block a tool with much to say.
    CloseHandle(writeEnd);
    bool ok = false;
    if (ran) {
        DWORD kept = 0;
        char chunk[512];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            // At most 1023 bytes are kept: three full chunks of 512 add 512, 511 and 0. Reading
            // goes on after the buffer is full, because a child writing to a full pipe would
            // otherwise never finish.
            DWORD take = got < QVSVC_TOOL_TEXT_BYTES - 1 - kept ? got : QVSVC_TOOL_TEXT_BYTES - 1 - kept;
            memcpy(text + kept, chunk, take);
            kept += take;
        }
        text[kept] = '\0';
        // The pipe can end before the process does, and a process still running has no final exit
        // code yet, so the wait has to come first.
        ok = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
             GetExitCodeProcess(process.hProcess, exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(readEnd);
    return ok;
}

void QvsvcSetPersistPathInfo(bool on)
{
    DWORD exitCode = 0;
    char text[QVSVC_TOOL_TEXT_BYTES];
    // A warning needs both a failing exit code and some error text; a tool that could not be run,
    // or that failed silently, is not logged here.
    if (QvsvcRunTool(on ? "zarvomt.exe set persist_path_info=on" : "zarvomt.exe set persist_path_info=off",
                     &exitCode, text) &&
        exitCode != 0 && text[0])
        QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_SERVICE,
                 "failed to set persist path                                                info (%s)", text);
}

void QvsvcLoadDefaultConfig(void)
{
    DWORD exitCode = 0;
    char text[QVSVC_TOOL_TEXT_BYTES];
    // A tool that could not be run and one that failed without a word get the same plain warning,
    // as there is no text to show.
    if (!QvsvcRunTool("zarvomt.exe load", &exitCode, text) || (exitCode != 0 && !text[0])) {
        QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_SERVICE, "failed to load default configuration file");
        return;
    }
    if (exitCode == 0)
        return;
    // A missing saved configuration is not worth a warning. The whole text has to match, letter
    // case aside, so additional output still leads to the warning below.
    for (const char *missing : kMissingFile)
        if (strlen(text) == strlen(missing) && strcasecmp(text, missing) == 0)
            return;
    // A warning is one line.
    text[strcspn(text, "\r\n")] = '\0';
    QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_SERVICE, "failed to load default configuration file (%s)", text);
}

bool QvsvcStartupConfig(void)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, QVSVC_SOFTWARE_KEY, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        char value[16];
        DWORD type = 0, size = sizeof value;
        // Without the value, or with one longer than 16 bytes, the setting is left as it is.
        // Otherwise only the first character counts: '1' turns it on, anything else turns it off.
        if (RegQueryValueExA(key, "PersistPathInfo", nullptr, &type, reinterpret_cast<BYTE *>(value),
                             &size) == ERROR_SUCCESS)
            QvsvcSetPersistPathInfo(value[0] == '1');
        RegCloseKey(key);
    }
    QvsvcLoadDefaultConfig();
    QvsvcLog(QVSVC_LOG_DEBUG, QVSVC_CAT_SERVICE, "Quorvanel driver successfully initialized.");
    // True whatever the two runs gave; their failures show only in the log.
    return true;
}
