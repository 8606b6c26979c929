// simctl desktop start|stop|url|list|restart|shot FILE [DIR]: the machine's
// desktop (simdesk): started and stopped, its page's address, what a person
// sees on it, its notification area made anew, and a picture of the page
// taken by headless Chromium.
#include "command.h"

#include "qv/headless_browser.h"
#include "qvwin/ui_protocol.h"

#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace simctl
{
namespace
{

// Runs, queries and photographs the desktop process of one machine directory. Control goes from
// run_desktop to start or shot, while the other verbs are sent unchanged as a request line to the
// desktop's socket and the answer is printed. Whether a desktop runs is judged by that socket: an
// empty answer means none does. start_desktop and stop_desktop sit outside the unnamed namespace,
// so other commands can tie a desktop to a machine.
constexpr const char *kUsage = "start|stop|url|list|restart|shot FILE [DIR]";

// $QV_SIMDESK wins when set and not empty; otherwise the program is looked for beside simctl, so
// /b/simctl gives /b/simdesk/simdesk.
std::string simdesk_program(const std::string &self)
{
    if (const char *env = std::getenv("QV_SIMDESK"); env && *env)
        return env;
    return (std::filesystem::path(self).parent_path() / "simdesk" / "simdesk").string();
}

// One request to the desktop's socket: its answer, or empty when it does not run.
std::string ask(const std::string &dir, const std::string &line)
{
    return qvwin::ui_protocol::ask(dir + "/run/desktop.sock", line);
}

// Chromium from PATH, or $QV_CHROMIUM.
std::string chromium()
{
    if (const char *env = std::getenv("QV_CHROMIUM"); env && *env)
        return env;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    // Walks PATH one entry at a time. For "/a:/b" the first colon is at 2, giving "/a"; from
    // becomes 3, no further colon is found, and "/b" is the last entry tried.
    for (size_t from = 0; from <= dirs.size();) {
        size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        for (const char *name : {"chromium", "chromium-browser"}) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return "";
}

// Needs a running desktop, since the picture is of the page it serves: the address comes from the
// socket, then a child Chromium loads it and writes the file.
int shot(const std::string &dir, const std::string &file)
{
    std::string answer = ask(dir, "url");
    if (answer.rfind("ok\n", 0) != 0) {
        report_error("desktop", "the machine's desktop does not run");
        return kExitFailed;
    }
    // The address is the answer's second line. In "ok\nabc\n" it starts at 3 and the next newline
    // is at 6, so 6 - 3 = 3 characters are taken.
    std::string url = answer.substr(3, answer.find('\n', 3) - 3);
    std::string browser = chromium();
    if (browser.empty()) {
        report_error("desktop", "no chromium on PATH (or QV_CHROMIUM)");
        return kExitFailed;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array. A fresh
    // profile for each run keeps parallel shots and the user's own browser apart.
    char profile[] = "/tmp/qv-desktop-shot-XXXXXX";
    if (!mkdtemp(profile)) {
        report_error("desktop", "cannot make a browser profile");
        return kExitFailed;
    }
    std::string out = std::filesystem::absolute(file).string();
    std::vector<std::string> args = {browser};
    for (const std::string &flag : qv::headless_browser_flags(profile))
        args.push_back(flag);
    args.push_back("--virtual-time-budget=3000");
    args.push_back("--screenshot=" + out);
    args.push_back(url);
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        // execv wants a null-terminated array of mutable pointers. They point into args, which
        // must stay unchanged until the call.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit ends the child without flushing stdio buffers
        // copied from the parent.
        _exit(127);
    }
    int status = 0;
    // The profile may only be removed once the browser process has ended, as it works in that
    // directory until then.
    waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    if (!std::filesystem::exists(out, ec)) {
        report_error("desktop", "chromium wrote no picture");
        return kExitFailed;
    }
    std::cout << "wrote " << out << "\n";
    return kExitOk;
}

// Starts a desktop bound to no machine process (pid 0), then prints the address without the
// leading "ok\n".
int start(const std::string &dir, const std::string &self)
{
    std::string error;
    if (!start_desktop(dir, self, 0, error)) {
        report_error("desktop", error);
        return kExitFailed;
    }
    std::cout << ask(dir, "url").substr(3);
    return kExitOk;
}

int run_desktop(const Invocation &invocation)
{
    const auto &args = invocation.args;
    if (args.empty()) {
        report_error("desktop", std::string("usage: simctl desktop ") + kUsage);
        return kExitUsage;
    }
    const std::string &verb = args[0];
    // Index of the optional directory: shot has FILE before it. "shot a.png m" has three words and
    // its directory at 2; "url m" has two and its directory at 1. Anything beyond that index is a
    // usage error.
    size_t dirAt = verb == "shot" ? 2 : 1;
    if ((verb == "shot" && args.size() < 2) || args.size() > dirAt + 1) {
        report_error("desktop", std::string("usage: simctl desktop ") + kUsage);
        return kExitUsage;
    }
    std::string dir = machine_dir_for(args.size() > dirAt ? args[dirAt] : "");
    if (verb == "start")
        return start(dir, invocation.self);
    if (verb == "shot")
        return shot(dir, args[1]);
    // Checked here so that only these four words reach the socket as requests.
    if (verb != "stop" && verb != "url" && verb != "list" && verb != "restart") {
        report_error("desktop", std::string("usage: simctl desktop ") + kUsage);
        return kExitUsage;
    }
    std::string answer = ask(dir, verb);
    if (answer.empty()) {
        report_error("desktop", "the machine's desktop does not run");
        return kExitFailed;
    }
    if (answer.rfind("error", 0) == 0) {
        report_error("desktop",
                     answer.substr(answer.find('\t') + 1, answer.find('\n') - answer.find('\t') - 1));
        return kExitFailed;
    }
    // Drops the status line and prints the rest, which is empty for an answer of one line.
    std::cout << answer.substr(answer.find('\n') + 1);
    return kExitOk;
}

} // namespace

// Returns true only once the new desktop answers on its socket, so a caller may send requests
// straight away. On false, error holds the reason. A machinePid other than 0 is handed on as
// --with.
bool start_desktop(const std::string &dir, const std::string &self, int machinePid, std::string &error)
{
    if (!ask(dir, "url").empty()) {
        error = "the machine's desktop already runs";
        return false;
    }
    std::string program = simdesk_program(self);
    std::string log = dir + "/run/simdesk.log";
    std::error_code ec;
    std::filesystem::create_directories(dir + "/run", ec);
    // Built before the fork so that the child only has to use the finished text.
    std::string with = std::to_string(machinePid);
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own detaches the desktop from the terminal, so closing that terminal
        // does not hang it up.
        setsid();
        // O_CLOEXEC closes only this descriptor at exec; the copies dup2 makes on 1 and 2 do not
        // carry the flag and stay open for the log.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (machinePid)
            execl(program.c_str(), program.c_str(), dir.c_str(), "--with", with.c_str(),
                  static_cast<char *>(nullptr));
        else
            execl(program.c_str(), program.c_str(), dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        error = "cannot start simdesk";
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Asks every 20 ms for up to 10 seconds, because the socket starts answering some time
        // after the fork.
        if (ask(dir, "url").rfind("ok\n", 0) == 0) {
            // Not waited for any more: it ends on its own, reaped by init.
            return true;
        }
        // A child that has already ended, including one whose exec failed with 127, stops the wait
        // at once instead of using up the 10 seconds.
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "simdesk did not start (see " + log + ")";
    return false;
}

// The answer is dropped, so a caller is not told whether a desktop was running.
void stop_desktop(const std::string &dir)
{
    ask(dir, "stop");
}

extern const Command desktop_command = {
    "desktop",   kUsage, "the machine's desktop: start, stop, its page's address, what it shows, a picture",
    run_desktop, false,
};

} // namespace simctl
