// Running a program quietly: no window, its standard output and error read
// through one pipe, each line logged as it comes.
#include "log_format.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/namedpipeapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/wcautil.h"

#include <string>

using namespace qvwix;

extern "C" HRESULT QuietExec(LPWSTR command, DWORD timeout, BOOL logCommand, BOOL logOutput)
{
    if (!command)
        return E_INVALIDARG;
    std::string line = to_utf8(command);
    if (logCommand)
        WcaLog(LOGMSG_STANDARD, "QuietExec: %s", line.c_str());
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0))
        return HRESULT_FROM_WIN32(GetLastError());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &si, &pi);
    DWORD startError = GetLastError();
    // Only the child holds the write end now: the reads end with its output.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        WcaLog(LOGMSG_STANDARD, "QuietExec: failed to start %s: %u", line.c_str(), startError);
        return HRESULT_FROM_WIN32(startError ? startError : ERROR_FILE_NOT_FOUND);
    }
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    auto emit = [&](const std::string &l) {
        if (logOutput)
            WcaLog(LOGMSG_STANDARD, "%s", l.c_str());
    };
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        pending.append(buffer, got);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string l = pending.substr(0, nl);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            emit(l);
            pending.erase(0, nl + 1);
        }
    }
    if (!pending.empty())
        emit(pending);
    CloseHandle(readEnd);
    // The output has ended; the program gets `timeout` more to end itself.
    WaitForSingleObject(pi.hProcess, timeout);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0)
        WcaLog(LOGMSG_STANDARD, "QuietExec: %s exited with %u", line.c_str(), code);
    return code == 0 ? S_OK : HRESULT_FROM_WIN32(code);
}
