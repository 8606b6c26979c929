// Running the administration tool and the toolkit's programs into output
// files, reading those files back, and the registry texts the items use.
#include "oxav_serv/oxav_serv.h"
#include "serv_internal.h"

#include "qvwin/windows.h"

#include <stdio.h>
#include <string.h>

// Runs a command with its output sent to a file, hands a file back piece by piece through a
// callback, and reads string values from the registry. ServRunToFile waits without a time limit
// and closes its handles before returning, so the same path can then go to ServReadLines and at
// last to ServDeleteFile. The functions share no state. Their results differ in kind: 0 or an
// OXAV_SERV code from a run, a count of pieces or -1 from a read, and 0, 1 or 2 from the registry.
int ServRunToFile(const char *commandLine, const char *outputPath, uint32_t *exitCode)
{
    SECURITY_ATTRIBUTES inherit;
    memset(&inherit, 0, sizeof inherit);
    inherit.nLength = sizeof inherit;
    // The child writes through this very handle, so it must be inheritable and CreateProcessA must
    // be called with inheritance on.
    inherit.bInheritHandle = TRUE;
    HANDLE output =
        CreateFileA(outputPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return OXAV_SERV_FILE_OPEN;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    // CreateProcessA takes a writable buffer, hence the copy; a command longer than the buffer is
    // cut by snprintf.
    char line[SERV_PATH_BYTES * 2];
    snprintf(line, sizeof line, "%s", commandLine);
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
        // Read before CloseHandle, which may replace the thread's last error.
        DWORD error = GetLastError();
        CloseHandle(output);
        ServLogError("%s - Err Code: %d", oxav_serv_Message(OXAV_SERV_CREATE_PROCESS),
                     static_cast<int>(error));
        return OXAV_SERV_CREATE_PROCESS;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(output);
    // Delivered for a failing program too; the earlier returns leave it untouched.
    if (exitCode)
        *exitCode = code;
    if (code != 0) {
        ServLogError("%s : %s with Err Code: %d", oxav_serv_Message(OXAV_SERV_TOOLKIT_FAILED), commandLine,
                     static_cast<int>(code));
        return OXAV_SERV_TOOLKIT_FAILED;
    }
    return 0;
}

int ServReadLines(const char *path, void (*onLine)(const char *line, void *context), void *context)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    char line[SERV_LINE_BYTES];
    // Kept across reads, so a line split between two blocks still arrives whole.
    size_t used = 0;
    int lines = 0;
    char block[4096];
    DWORD got = 0;
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; i++) {
            // A line longer than 255 characters is taken in pieces.
            line[used++] = block[i];
            if (block[i] == '\n' || used == sizeof line - 1) {
                line[used] = '\0';
                onLine(line, context);
                lines++;
                used = 0;
            }
        }
    }
    // The last line may lack a newline; an empty file makes no call and returns 0.
    if (used > 0) {
        line[used] = '\0';
        onLine(line, context);
        lines++;
    }
    CloseHandle(file);
    return lines;
}

void ServDeleteFile(const char *path)
{
    DeleteFileA(path);
}

int ServRegistryText(const char *key, const char *name, char *out, size_t size)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return 1;
    DWORD type = 0;
    // One byte is held back because a registry string may be stored without its terminator; size
    // must be at least 1.
    DWORD bytes = static_cast<DWORD>(size - 1);
    memset(out, 0, size);
    LSTATUS st = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE *>(out), &bytes);
    RegCloseKey(h);
    // A missing, oversized or non-REG_SZ value leaves an empty string, while a key that cannot be
    // opened leaves out unchanged.
    if (st != ERROR_SUCCESS || type != REG_SZ) {
        out[0] = '\0';
        return 2;
    }
    out[size - 1] = '\0';
    return 0;
}
