// Whether migrations are pending, as the migration tool answers.
#include "zarvokmd.h"

#include "oxav_core.h"
#include "qvwin/namedpipeapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/windows.h"

#include <stdio.h>

#include <string.h>
#include <strings.h>

namespace
{

// Only the start of the answer is looked at.
constexpr size_t kAnswerBytes = 250;
constexpr DWORD kExitWaitMs = 60000;

const char *const kNone[] = {
    "\r\nNo migrations found.",
    "\r\nWarning: OXA Quorvanel Migration Service was found not to be running\r\n\r\n\r\nNo migrations "
    "found.",
};

} // namespace

bool KmdAnswerSaysNone(const char *answer, size_t length)
{
    for (const char *none : kNone) {
        size_t n = strlen(none);
        if (length >= n && strncasecmp(answer, none, n) == 0)
            return true;
    }
    return false;
}

bool KmdMigrationsPending(void)
{
    // An administrator's tool runs the migration tool it was installed with,
    // never one found first on a search path.
    char dir[260] = "";
    char line[260 + 32];
    if (OxavGetInstallDir(dir, sizeof dir))
        snprintf(line, sizeof line, "\"%szarvomig.exe\" info -all", dir);
    else
        snprintf(line, sizeof line, "zarvomig.exe info -all");

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return true;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    PROCESS_INFORMATION child;
    memset(&child, 0, sizeof child);
    BOOL started = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                  &startup, &child);
    // The child holds the write end now; the answer ends when it closes it.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return true;
    }
    char answer[kAnswerBytes];
    size_t used = 0;
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        size_t take = got < kAnswerBytes - used ? got : kAnswerBytes - used;
        memcpy(answer + used, buffer, take);
        used += take;
    }
    CloseHandle(readEnd);
    // Its output has ended; a child that then does not end in time gives no
    // answer (and counts as pending).
    DWORD code = 1;
    bool ended = WaitForSingleObject(child.hProcess, kExitWaitMs) == WAIT_OBJECT_0 &&
                 GetExitCodeProcess(child.hProcess, &code);
    if (!ended)
        TerminateProcess(child.hProcess, 1);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    return !(ended && code == 0 && KmdAnswerSaysNone(answer, used));
}
