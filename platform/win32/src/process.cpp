// Starting programs of the machine's drives without a shell, and their
// process handles.
#include "disk_file.h"
#include "drive_path.h"
#include "exit_status.h"
#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/winerror.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qvwin
{
namespace
{

// A started program. Signalled once it has ended; the exit code is kept.
class Process : public Waitable
{
public:
    explicit Process(pid_t pid) : pid_(pid) {}
    bool signaled() const override { return ended_; }
    pid_t pid() const { return pid_; }
    // With the dispatcher lock held.
    DWORD exit_code() const { return ended_ ? code_ : STILL_ACTIVE; }
    void ended(DWORD code)
    {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        code_ = code;
        ended_ = true;
        dispatcher_changed().notify_all();
    }

private:
    const pid_t pid_;
    bool ended_ = false; // guarded by the dispatcher lock
    DWORD code_ = 0;
};

// Splits a command line by the rules of the C run time on Windows: the
// program name ends at white space outside quotes and takes quotes
// literally otherwise; in the arguments 2n backslashes before a quote give n
// backslashes and a quote toggles quoting, 2n+1 give n and a literal quote,
// and "" inside quotes gives a literal quote.
std::vector<std::string> split_command_line(const std::string &line)
{
    std::vector<std::string> args;
    size_t i = 0, n = line.size();
    std::string program;
    bool quoted = false;
    for (; i < n; ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t'))
            break;
        program += c;
    }
    args.push_back(program);
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        quoted = false;
        for (; i < n; ++i) {
            char c = line[i];
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        continue;
                    }
                    --i; // the quote is handled below
                    continue;
                }
                arg.append(slashes, '\\');
                --i;
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                    continue;
                }
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            arg += c;
        }
        args.push_back(arg);
    }
    return args;
}

bool has_extension(const std::string &name)
{
    size_t dot = name.find_last_of('.');
    size_t slash = name.find_last_of("\\/");
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// The host path of the program's image, or empty.
std::string find_image(const std::string &name)
{
    std::string withExt = has_extension(name) ? name : name + ".exe";
    DWORD error;
    if (is_drive_path(withExt))
        return host_path(withExt, false, error);
    if (withExt.find_first_of("\\/:") != std::string::npos)
        return {};
    for (const char *dir : {"C:\\Windows\\System32\\", "C:\\Windows\\"}) {
        std::string path = host_path(std::string(dir) + withExt, false, error);
        if (!path.empty())
            return path;
    }
    return {};
}

// The descriptor a standard handle of the child comes from: an open disk
// file's, else /dev/null.
int standard_descriptor(bool given, HANDLE handle, std::vector<int> &opened, int mode)
{
    int fd = given && handle ? disk_file_descriptor(handle) : -1;
    if (fd >= 0)
        return fd;
    fd = ::open("/dev/null", mode | O_CLOEXEC);
    if (fd >= 0)
        opened.push_back(fd);
    return fd;
}

} // namespace
} // namespace qvwin

using namespace qvwin;

extern "C" BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                               LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags, LPVOID,
                               LPCSTR, LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation)
{
    if ((!applicationName && !commandLine) || !processInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> args = split_command_line(commandLine ? commandLine : applicationName);
    std::string image = find_image(applicationName ? applicationName : args[0]);
    if (image.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const bool useStd = startupInfo && (startupInfo->dwFlags & STARTF_USESTDHANDLES);
    // A console program started with inherited handles and no handles of its
    // own shares its parent's console: the standard descriptors stay.
    const bool console =
        !useStd && inheritHandles && !(creationFlags & (CREATE_NO_WINDOW | DETACHED_PROCESS));
    std::vector<int> opened;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!console) {
        int in = standard_descriptor(useStd, useStd ? startupInfo->hStdInput : nullptr, opened, O_RDONLY);
        int out = standard_descriptor(useStd, useStd ? startupInfo->hStdOutput : nullptr, opened, O_WRONLY);
        int err = standard_descriptor(useStd, useStd ? startupInfo->hStdError : nullptr, opened, O_WRONLY);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    }
    // The child's whole exit code comes back on a pipe of its own. Its
    // environment is this process's (without a variable of ours that names
    // another pipe) and the one naming its pipe.
    int codeRead = -1, codeWrite = -1;
    std::vector<char *> envp;
    const size_t prefix = std::char_traits<char>::length(kExitCodeVariable);
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, kExitCodeVariable, prefix) != 0 || (*e)[prefix] != '=')
            envp.push_back(*e);
    char variable[48];
    if (exit_pipe(codeRead, codeWrite)) {
        posix_spawn_file_actions_adddup2(&actions, codeWrite, codeWrite);
        std::snprintf(variable, sizeof variable, "%s=%d", kExitCodeVariable, codeWrite);
        envp.push_back(variable);
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, image.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : opened)
        ::close(fd);
    if (codeWrite >= 0)
        ::close(codeWrite);
    if (spawned != 0 && codeRead >= 0)
        ::close(codeRead);
    if (spawned != 0) {
        SetLastError(spawned == ENOENT   ? ERROR_FILE_NOT_FOUND
                     : spawned == EACCES ? ERROR_ACCESS_DENIED
                                         : ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }
    auto process = std::make_shared<Process>(pid);
    // The process is reaped by its own thread, which keeps the object alive
    // until the program ends, whether or not its handles are still open.
    std::thread([process, codeRead] {
        int status = 0;
        while (::waitpid(process->pid(), &status, 0) < 0 && errno == EINTR) {
        }
        process->ended(collect_exit_code(codeRead, status));
    }).detach();
    processInformation->hProcess = handle_insert(process);
    processInformation->hThread = handle_insert(process);
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    auto p = handle_lookup_as<Process>(process);
    if (!p || !exitCode) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(dispatcher_lock());
    *exitCode = p->exit_code();
    return TRUE;
}

extern "C" BOOL TerminateProcess(HANDLE process, UINT)
{
    auto p = handle_lookup_as<Process>(process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (::kill(p->pid(), SIGKILL) != 0 && errno != ESRCH) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

extern "C" DWORD GetCurrentProcessId(void)
{
    return static_cast<DWORD>(::getpid());
}
