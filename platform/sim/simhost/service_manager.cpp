// The machine's service control manager (see service_manager.h).
//
// Lock: Impl::lock guards the table of services and every field of a
// Service but its control channel's writes, which go under the service's
// own writeLock (a control is never sent while lock is held across the
// write's wait on the socket). `changed` is notified on every status change,
// dispatcher connection and process end.
#include "service_manager.h"
#include "machine_commands.h"

#include "qv/eventlog/eventlog.h"
#include "qv/ksock.h"
#include "qv/ksock_service.h"
#include "qv/registry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Starts the machine's services as host processes, follows their state and answers requests about
// them. Each connection given to take() gets a thread in serve(), which answers requests until the
// connection ends or, for a started service's dispatcher, turns it into that service's control
// channel. start() checks the registry, spawns the image and leaves two threads behind: one reaps
// the process, one ends it if it stays silent. Status frames from the channel update the shared
// table and wake whoever waits. shutdown() refuses new work, stops the services and waits until
// every thread has ended.
extern char **environ;

namespace simhost
{
namespace
{

namespace ks = qv::ksock;
namespace reg = qv::reg;
using Clock = std::chrono::steady_clock;

constexpr const char *kServicesKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// Win32 values the manager answers with.
constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorInvalidParameter = 87;
constexpr int32_t kErrorInvalidName = 123;
constexpr int32_t kErrorServiceRequestTimeout = 1053;
constexpr int32_t kErrorInvalidServiceControl = 1052;
constexpr int32_t kErrorServiceAlreadyRunning = 1056;
constexpr int32_t kErrorServiceDisabled = 1058;
constexpr int32_t kErrorServiceDoesNotExist = 1060;
constexpr int32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr int32_t kErrorServiceNotActive = 1062;
constexpr int32_t kErrorFailedServiceControllerConnect = 1063;
constexpr int32_t kErrorServiceExists = 1073;
constexpr int32_t kErrorShutdownInProgress = 1115;
constexpr int32_t kErrorServiceDatabaseLocked = 1055;
constexpr int32_t kErrorServiceMarkedForDelete = 1072;
constexpr int32_t kErrorNotLocked = 158;

// The states the manager itself sets or tests; any other state a service reports is kept as it
// came.
constexpr uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
constexpr uint32_t kControlStop = 1, kControlPause = 2, kControlContinue = 3, kControlInterrogate = 4,
                   kControlShutdown = 5;
// Bits of controlsAccepted: a service with 5 takes stop and shutdown, but no pause.
constexpr uint32_t kAcceptStop = 1, kAcceptPauseContinue = 2, kAcceptShutdown = 4;
// A key with neither bit in its Type belongs to a driver, and the manager does not start it.
constexpr uint32_t kWin32OwnProcess = 0x10, kWin32ShareProcess = 0x20;
constexpr uint32_t kAutoStart = 2, kDisabled = 4;

// Event ids of the manager's entries (error severity).
constexpr uint32_t kEventStartFailed = 0xC0001B58u;  // 7000
// The low 16 bits are the event's number: 0x1B61 is 7009.
constexpr uint32_t kEventStartTimeout = 0xC0001B61u; // 7009
constexpr uint32_t kEventTerminated = 0xC0001B7Au;   // 7034

// Gives the key of the services table and compares file names. The cast matters: tolower() is
// undefined for a negative char.
std::string fold(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The host path of a drive path of the machine ("C:\Program Files\x.exe"),
// each part found without regard to case; empty when it does not exist.
std::string host_path(const std::string &machine, const std::string &drivePath)
{
    // The backslash after the colon is required, so a drive-relative path such as "C:x.exe" is
    // refused.
    if (drivePath.size() < 3 || !std::isalpha(static_cast<unsigned char>(drivePath[0])) ||
        drivePath[1] != ':' || drivePath[2] != '\\')
        return {};
    std::string path =
        machine + "/fs/" + static_cast<char>(std::toupper(static_cast<unsigned char>(drivePath[0])));
    size_t at = 3;
    while (at <= drivePath.size()) {
        size_t end = drivePath.find('\\', at);
        if (end == std::string::npos)
            end = drivePath.size();
        std::string part = drivePath.substr(at, end - at);
        at = end + 1;
        if (part.empty())
            continue;
        DIR *dir = ::opendir(path.c_str());
        // Also taken when an earlier part named a file and not a folder.
        if (!dir)
            return {};
        std::string found;
        while (dirent *e = ::readdir(dir))
            if (fold(e->d_name) == fold(part)) {
                found = e->d_name;
                break;
            }
        ::closedir(dir);
        if (found.empty())
            return {};
        path += "/" + found;
    }
    struct stat st;
    // A folder does not count, so when resolve_image() tries a shorter part of an unquoted path
    // and meets a folder, it goes on to the next blank.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

// Arguments after the image, split at blanks outside quotes; quotes are
// taken away and a backslash before a quote makes it literal.
std::vector<std::string> split_arguments(const std::string &text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i >= text.size())
            break;
        std::string arg;
        bool quoted = false;
        // A quote switches the quoted state and is not copied: -k "a b" \"x\" gives three
        // arguments: -k, then a b, then "x" with its quotes. A backslash before anything else is
        // kept, a missing closing quote runs to the end, and "" gives an empty argument.
        for (; i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t')); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"')
                arg += text[++i];
            else if (text[i] == '"')
                quoted = !quoted;
            else
                arg += text[i];
        }
        out.push_back(arg);
    }
    return out;
}

// The image an ImagePath names and the arguments after it, as Windows finds
// them: a quoted path is the image; an unquoted one is tried at each blank
// in turn, with ".exe" added to a part without an extension, and the first
// file that exists is run. Empty image when none exists.
std::string resolve_image(const std::string &machine, const std::string &imagePath,
                          std::vector<std::string> &args)
{
    auto with_exe = [](const std::string &p) {
        // A dot counts only after the last backslash: "C:\a.b\svc" becomes "C:\a.b\svc.exe", while
        // "C:\a\svc.bin" stays as it is.
        size_t slash = p.rfind('\\'), dot = p.rfind('.');
        return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? p : p + ".exe";
    };
    if (!imagePath.empty() && imagePath[0] == '"') {
        size_t close = imagePath.find('"', 1);
        // The image starts at index 1, so its length is close - 1. Without a closing quote, all
        // the rest is the image and there are no arguments.
        std::string image = imagePath.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        args = split_arguments(close == std::string::npos ? "" : imagePath.substr(close + 1));
        return host_path(machine, with_exe(image));
    }
    // For C:\Program Files\x.exe -k the loop tries C:\Program.exe, then C:\Program Files\x.exe,
    // and leaves -k as the argument. Each try starts from the beginning of the text and reaches
    // one blank further.
    for (size_t at = 0;;) {
        size_t blank = imagePath.find(' ', at);
        std::string image = imagePath.substr(0, blank);
        std::string found = host_path(machine, with_exe(image));
        if (!found.empty()) {
            args = split_arguments(blank == std::string::npos ? "" : imagePath.substr(blank + 1));
            return found;
        }
        if (blank == std::string::npos)
            return {};
        at = blank + 1;
    }
}

namespace
{

// Deletes a key with every key below it.
void delete_tree(reg::Registry &r, const std::string &path)
{
    reg::Key key;
    if (r.open_key(path, key) != reg::Status::ok)
        return;
    reg::SubkeyEntry sub;
    // Index 0 each time, because a deleted subkey moves the next one up to it. Counting the
    // subkeys before and after shows whether the deletion took effect.
    while (r.enum_key(key, 0, sub) == reg::Status::ok) {
        size_t before = 0;
        reg::KeyInfo info;
        if (r.query_key(key, info) == reg::Status::ok)
            before = info.subkeys;
        delete_tree(r, path + "\\" + sub.name);
        if (r.query_key(key, info) == reg::Status::ok && info.subkeys == before)
            break; // it would not go: stop rather than loop
    }
    // The key goes last, once its subkeys are gone.
    r.delete_key(key);
}

// All other fields are zero: no controls accepted, no exit code, no wait hint. A type of 0 counts
// as an own-process service.
ks::ScmStatus stopped_status(uint32_t type)
{
    ks::ScmStatus s{};
    s.serviceType = type ? type : kWin32OwnProcess;
    s.currentState = kStopped;
    return s;
}

// One entry for each service name seen by start(). Entries stay in the table after the process
// ends, keeping the last status; threads hold them by shared_ptr.
struct Service {
    std::string name; // as the key spells it
    // Set by start() and put back to 0 by reap(), so waiting for 0 means waiting until the process
    // has been collected.
    pid_t pid = 0;    // the running process, 0 when none
    // Borrowed from the connection thread in serve(), which closes it. It is set and cleared under
    // both lock and writeLock, so either one is enough to read it.
    int channel = -1; // the dispatcher's control channel
    // Where both locks are needed, lock is taken first and writeLock second.
    std::mutex writeLock;
    ks::ScmStatus status = stopped_status(0);
    // When the state or checkpoint last changed, or shutdown() asked for the stop. The time limits
    // for starting and stopping count from here.
    Clock::time_point statusSince = Clock::now();
    std::vector<std::string> args; // the start arguments, the name first
    bool ending = false;           // the manager ends it: no "terminated unexpectedly"
};

} // namespace

struct ServiceManager::Impl : std::enable_shared_from_this<ServiceManager::Impl> {
    std::string dir;
    std::chrono::milliseconds silence;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<Service>> services; // by folded name; guarded by lock
    // The sockets serve() is working on, kept so that shutdown() can wake their threads.
    std::set<int> connections;                                // guarded by lock
    int threads = 0;                                          // guarded by lock
    // Set once and not taken back: from then on take() closes new connections and start() refuses.
    bool closing = false;                                     // guarded by lock
    uint32_t databaseLock = 0;                                // the lock's number, 0 when free; by lock
    int databaseLockFd = -1;                                  // the holder's connection; by lock
    uint32_t lastLock = 0;                                    // guarded by lock

    std::shared_ptr<reg::Registry> registry()
    {
        std::shared_ptr<reg::Registry> r;
        return reg::Registry::open(dir, r) == reg::Status::ok ? r : nullptr;
    }

    // Standard error comes first, so the message is still seen when the event log cannot be
    // opened. Callers give up lock beforehand, as this does file work.
    void log(uint32_t id, const std::string &text)
    {
        std::cerr << "simhost: " << text << std::endl;
        std::unique_ptr<qv::eventlog::EventLog> log;
        if (!qv::eventlog::EventLog::open(dir, log).ok())
            return;
        qv::eventlog::Event e;
        e.source = "Service Control Manager";
        e.type = static_cast<uint16_t>(qv::eventlog::EventType::Error);
        e.event_id = id;
        e.strings = {text};
        [[maybe_unused]] qv::eventlog::Status reported = log->report(e);
    }

    // The entry of a service, made on first use. Under lock.
    std::shared_ptr<Service> &entry(const std::string &name)
    {
        // "Spooler" and "SPOOLER" fold to the same entry, which keeps the spelling it was first
        // made with.
        auto &s = services[fold(name)];
        if (!s) {
            s = std::make_shared<Service>();
            s->name = name;
        }
        return s;
    }

    // A detached thread that keeps the manager alive and is counted, so that
    // shutdown() can wait for the ones it ends.
    template <typename Fn> void spawn_thread(Fn fn)
    {
        {
            // Counted before the thread exists, so shutdown() cannot see zero while one is about
            // to begin. This takes lock, so the caller must not hold it.
            std::lock_guard<std::mutex> hold(lock);
            ++threads;
        }
        std::thread([self = shared_from_this(), fn] {
            fn();
            std::lock_guard<std::mutex> hold(self->lock);
            --self->threads;
            self->changed.notify_all();
        }).detach();
    }

    // 0 when the service's key exists and is not marked for deletion.
    static int32_t changeable(reg::Registry *r, const std::string &key)
    {
        // A null registry gives an error too, so callers may use the registry once this returns 0.
        reg::Key k;
        uint32_t flag = 0;
        if (!r || r->open_key(key, k) != reg::Status::ok)
            return kErrorServiceDoesNotExist;
        if (r->get_dword(key, "DeleteFlag", flag) == reg::Status::ok && flag)
            return kErrorServiceMarkedForDelete;
        return 0;
    }

    // Whether the service's process runs.
    bool running(const std::string &name)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = services.find(fold(name));
        return it != services.end() && it->second->pid != 0;
    }

    int32_t start(const std::string &name, std::vector<std::string> args, bool wait);
    void reap(std::shared_ptr<Service> s, pid_t pid);
    void watch_start(std::shared_ptr<Service> s, pid_t pid);
    int32_t control(const std::string &name, uint32_t code, ks::ScmStatus &status);
    bool send_control(Service &s, uint32_t code);
    void serve(int fd, pid_t pid, uid_t uid);
    void serve_channel(int fd, std::shared_ptr<Service> s);
    bool answer(int fd, const ks::FrameHeader &h, uid_t uid, std::string_view payload);
};

// Checks the service's key, spawns its image and returns 0 or a Win32 error. With wait, it returns
// once the dispatcher has connected or the process is gone; without, right after the spawn. Call
// it without lock.
int32_t ServiceManager::Impl::start(const std::string &name, std::vector<std::string> args, bool wait)
{
    auto r = registry();
    if (!r)
        return kErrorServiceDoesNotExist;
    const std::string key = std::string(kServicesKey) + "\\" + name;
    uint32_t type = 0, startType = 3;
    std::string imagePath;
    reg::Key k;
    if (r->open_key(key, k) != reg::Status::ok)
        return kErrorServiceDoesNotExist;
    r->get_dword(key, "Type", type);
    r->get_dword(key, "Start", startType);
    uint32_t marked = 0;
    if (!(type & (kWin32OwnProcess | kWin32ShareProcess)))
        return kErrorServiceDoesNotExist; // a driver's key
    if (r->get_dword(key, "DeleteFlag", marked) == reg::Status::ok && marked)
        return kErrorServiceMarkedForDelete;
    if (startType == kDisabled)
        return kErrorServiceDisabled;
    // A missing ImagePath leaves the text empty; resolve_image() then finds nothing and the result
    // is file not found.
    r->get_string(key, "ImagePath", imagePath);
    // The service's own environment, as the service control manager gives
    // it: the key's Environment entries over the machine's.
    std::vector<std::string> environment;
    r->get_multi_string(key, "Environment", environment);
    std::vector<std::string> extra;
    std::string image = resolve_image(dir, imagePath, extra);
    if (image.empty())
        return kErrorFileNotFound;

    std::shared_ptr<Service> s;
    {
        // Held from the closing test until the pid is stored. Two callers therefore cannot both
        // spawn the service, shutdown() cannot miss a new process, and a program that connects at
        // once is matched in serve() after its pid is known.
        std::lock_guard<std::mutex> hold(lock);
        if (closing)
            return kErrorShutdownInProgress;
        s = entry(name);
        if (s->pid != 0)
            return kErrorServiceAlreadyRunning;
        std::error_code ec;
        std::filesystem::create_directories(dir + "/run/services", ec);
        std::string logPath = dir + "/run/services/" + s->name + ".log";
        pid_t pid = 0;
        int spawned = spawn_machine_program(dir, image, extra, logPath, pid, environment);
        if (spawned != 0)
            return spawned == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
        s->pid = pid;
        s->ending = false;
        // A fresh status drops what the previous run reported, such as the controls it accepted.
        s->status = stopped_status(type);
        s->status.currentState = kStartPending;
        s->statusSince = Clock::now();
        // The service's name comes before the caller's arguments, as a service's main function
        // expects it.
        args.insert(args.begin(), s->name);
        s->args = std::move(args);
    }
    // Read without lock, which holds because nothing resets the pid before the reap thread below
    // exists.
    pid_t pid = s->pid;
    spawn_thread([this, s, pid] { reap(s, pid); });
    spawn_thread([this, s, pid] { watch_start(s, pid); });
    if (!wait)
        return 0;
    std::unique_lock<std::mutex> hold(lock);
    // This has no time limit of its own: watch_start() kills a process that stays silent, or
    // shutdown() does when the manager is closing, and reap() then changes the pid.
    changed.wait(hold, [&] { return s->pid != pid || s->channel >= 0; });
    return s->channel >= 0 ? 0 : kErrorServiceRequestTimeout;
}

// Runs on its own thread for each process. It is the one place that collects the process and sets
// its pid back to 0, which lets the service be started again.
void ServiceManager::Impl::reap(std::shared_ptr<Service> s, pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string unexpected;
    {
        std::lock_guard<std::mutex> hold(lock);
        // Tested before the status is overwritten: a service that reported stopped, or that the
        // manager is ending, has not ended unexpectedly.
        if (!s->ending && s->status.currentState != kStopped)
            unexpected = "The " + s->name + " service terminated unexpectedly.";
        s->pid = 0;
        // The state and accepted controls are replaced; the other fields keep what the service
        // last reported, so its exit codes can still be queried.
        s->status.currentState = kStopped;
        s->status.controlsAccepted = 0;
        s->statusSince = Clock::now();
        changed.notify_all();
    }
    if (!unexpected.empty())
        log(kEventTerminated, unexpected);
    // A service deleted while it ran goes once its process has ended.
    auto r = registry();
    const std::string key = std::string(kServicesKey) + "\\" + s->name;
    uint32_t marked = 0;
    // The other half of kScmDelete, which only marks the key while the process runs.
    if (r && r->get_dword(key, "DeleteFlag", marked) == reg::Status::ok && marked)
        delete_tree(*r, key);
}

// A started service has `silence` to connect its dispatcher.
void ServiceManager::Impl::watch_start(std::shared_ptr<Service> s, pid_t pid)
{
    std::unique_lock<std::mutex> hold(lock);
    // Returns quietly when the process has ended, has connected, or when the manager is closing;
    // in the last case shutdown() deals with the process.
    if (changed.wait_for(hold, silence, [&] { return s->pid != pid || s->channel >= 0 || closing; }))
        return;
    // Set before the kill so that reap() does not add a "terminated unexpectedly" entry to the
    // timeout entry written below.
    s->ending = true;
    ::kill(pid, SIGKILL);
    hold.unlock();
    log(kEventStartTimeout, "A timeout was reached (" + std::to_string(silence.count()) +
                                " milliseconds) while waiting for the " + s->name + " service to connect.");
}

bool ServiceManager::Impl::send_control(Service &s, uint32_t code)
{
    ks::ScmRequest q{};
    q.control = code;
    // The channel is tested under writeLock, which serve_channel() also takes to clear it, so the
    // frame cannot go to a descriptor that has been closed. No answer is awaited: the service's
    // reaction arrives as a status frame.
    std::lock_guard<std::mutex> hold(s.writeLock);
    return s.channel >= 0 && ks::send_frame(s.channel, ks::kScmCtrl, 0, &q, sizeof q);
}

// Sends one control and returns a Win32 error or 0. status is filled on every path with what the
// table holds before the service has reacted, so a stop can return 0 with the state still running.
int32_t ServiceManager::Impl::control(const std::string &name, uint32_t code, ks::ScmStatus &status)
{
    std::shared_ptr<Service> s;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = services.find(fold(name));
        if (it == services.end() || it->second->status.currentState == kStopped) {
            status = it == services.end() ? stopped_status(0) : it->second->status;
            return kErrorServiceNotActive;
        }
        s = it->second;
        status = s->status;
        uint32_t accepted = s->status.controlsAccepted;
        // Interrogate and the user-defined codes 128 to 255 need no accept bit. With accepted = 1,
        // a stop passes and a pause is refused with 1052.
        bool allowed =
            code == kControlInterrogate || (code >= 128 && code <= 255) ||
            (code == kControlStop && (accepted & kAcceptStop)) ||
            ((code == kControlPause || code == kControlContinue) && (accepted & kAcceptPauseContinue)) ||
            (code == kControlShutdown && (accepted & kAcceptShutdown));
        if (!allowed)
            return kErrorInvalidServiceControl;
        // Comes after the accept test, so a service that is starting and accepts nothing answers a
        // stop with 1052, not 1061.
        if (s->channel < 0 || s->status.currentState == kStartPending ||
            s->status.currentState == kStopPending)
            return kErrorServiceCannotAcceptCtrl;
    }
    // Sent after lock is released, because a service that does not read its socket would otherwise
    // hold up the whole manager.
    if (!send_control(*s, code))
        return kErrorServiceCannotAcceptCtrl;
    return 0;
}

// Reads a connected service's status frames until the socket ends or another kind of frame
// arrives, then detaches the channel. Runs on the thread of serve(), which closes the socket
// afterwards.
void ServiceManager::Impl::serve_channel(int fd, std::shared_ptr<Service> s)
{
    ks::FrameHeader h;
    std::string payload;
    while (ks::recv_frame(fd, h, payload)) {
        std::string_view p = payload;
        ks::ScmStatus st;
        if (h.type != ks::kScmStatus || !ks::take(p, st))
            break;
        std::lock_guard<std::mutex> hold(lock);
        // Repeating the same state and checkpoint does not move the time, so a service must show
        // progress to gain more of it.
        if (s->status.currentState != st.currentState || s->status.checkPoint != st.checkPoint)
            s->statusSince = Clock::now();
        s->status = st;
        changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock);
    {
        std::lock_guard<std::mutex> writing(s->writeLock);
        // Cleared before serve() closes the socket, and only if it is still this connection's.
        if (s->channel == fd)
            s->channel = -1;
    }
    changed.notify_all();
}

// Handles one request and sends its reply. False ends the connection: the request was malformed or
// of an unknown type, or the reply could not be sent. A refused request still gets a reply, with
// its error, and returns true.
bool ServiceManager::Impl::answer(int fd, const ks::FrameHeader &h, uid_t uid, std::string_view payload)
{
    ks::ScmRequest q;
    // take() removes the fixed part, so what is left must hold the name and the text. The cast
    // does the sum in size_t, so large lengths do not wrap in a narrower type.
    if (!ks::take(payload, q) || payload.size() < static_cast<size_t>(q.nameLength) + q.textLength)
        return false;
    std::string name(payload.substr(0, q.nameLength));
    std::string text(payload.substr(q.nameLength, q.textLength));
    ks::ScmReply reply{};
    reply.status = stopped_status(0);
    auto send = [&] { return ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &reply, sizeof reply); };
    bool admin = uid == 0;
    const std::string key = std::string(kServicesKey) + "\\" + name;
    // A separator is refused because the name is appended to the services key and to the log's
    // path: "a\b" would reach a key below another service.
    if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string::npos) {
        reply.error = kErrorInvalidName;
        return send();
    }
    switch (h.type) {
    case ks::kScmCreate: {
        std::vector<std::string> parts;
        // The text is display name, image path and account, split at zero characters. "Foo",
        // "C:\foo.exe" gives two parts; resizing adds an empty third, for which LocalSystem is
        // written.
        for (size_t at = 0; at <= text.size() && parts.size() < 3;) {
            size_t end = text.find('\0', at);
            parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() + 1 : end + 1;
        }
        parts.resize(3);
        auto r = registry();
        reg::Key k;
        // The checks run in order and the first that fails gives the error, so nothing is written
        // before the caller, the name and the values have passed.
        if (!admin)
            reply.error = kErrorAccessDenied;
        else if (!r)
            reply.error = kErrorServiceDoesNotExist;
        else if (r->open_key(key, k) == reg::Status::ok)
            reply.error = kErrorServiceExists;
        else if (!(q.serviceType & (kWin32OwnProcess | kWin32ShareProcess)) || q.startType > kDisabled ||
                 parts[1].empty())
            reply.error = kErrorInvalidParameter;
        else if (r->create_key_path(key) != reg::Status::ok ||
                 r->set_dword(key, "Type", q.serviceType) != reg::Status::ok ||
                 r->set_dword(key, "Start", q.startType) != reg::Status::ok ||
                 r->set_dword(key, "ErrorControl", q.errorControl) != reg::Status::ok ||
                 r->set_string(key, "ImagePath", parts[1], REG_EXPAND_SZ) != reg::Status::ok ||
                 r->set_string(key, "DisplayName", parts[0].empty() ? name : parts[0]) != reg::Status::ok ||
                 r->set_string(key, "ObjectName", parts[2].empty() ? "LocalSystem" : parts[2]) !=
                     reg::Status::ok)
            reply.error = kErrorAccessDenied;
        else
            reply.status = stopped_status(q.serviceType);
        return send();
    }
    case ks::kScmDelete: {
        auto r = registry();
        reply.error = admin ? changeable(r.get(), key) : kErrorAccessDenied;
        // running() takes lock itself, so it must be free here. For a marked service, reap()
        // removes the key.
        if (reply.error == 0 && running(name))
            // A running service only gets its mark; the key goes when it stops.
            r->set_dword(key, "DeleteFlag", 1);
        else if (reply.error == 0)
            delete_tree(*r, key);
        return send();
    }
    case ks::kScmLock:
    case ks::kScmUnlock: {
        std::lock_guard<std::mutex> hold(lock);
        if (!admin)
            reply.error = kErrorAccessDenied;
        else if (h.type == ks::kScmLock && databaseLock)
            reply.error = kErrorServiceDatabaseLocked;
        else if (h.type == ks::kScmLock) {
            // Zero means free, so a count that wraps past 0xFFFFFFFF skips it and gives 1.
            databaseLock = ++lastLock ? lastLock : ++lastLock;
            // Remembered so that serve() can free the lock when this connection ends.
            databaseLockFd = fd;
            // The caller gets its lock number in the checkPoint field and must give it back in
            // control to unlock.
            reply.status.checkPoint = databaseLock;
        } else if (!databaseLock || q.control != databaseLock)
            reply.error = kErrorNotLocked;
        else
            databaseLock = 0, databaseLockFd = -1;
        return send();
    }
    case ks::kScmConfig: {
        auto r = registry();
        reply.error = admin ? changeable(r.get(), key) : kErrorAccessDenied;
        // The start type is checked before any value is written. A field holding kScmNoChange is
        // left alone, and a running process is not affected, as only the registry changes.
        if (reply.error == 0 && q.startType != ks::kScmNoChange && q.startType > kDisabled)
            reply.error = kErrorInvalidParameter;
        else if (reply.error == 0 && ((q.serviceType != ks::kScmNoChange &&
                                       r->set_dword(key, "Type", q.serviceType) != reg::Status::ok) ||
                                      (q.startType != ks::kScmNoChange &&
                                       r->set_dword(key, "Start", q.startType) != reg::Status::ok) ||
                                      (q.errorControl != ks::kScmNoChange &&
                                       r->set_dword(key, "ErrorControl", q.errorControl) != reg::Status::ok)))
            reply.error = kErrorAccessDenied;
        return send();
    }
    case ks::kScmStart: {
        std::vector<std::string> args;
        // An ending zero adds no argument, but an empty one in the middle is kept: "a", "", "b",
        // each terminated, gives three.
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\0', at);
            args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        reply.error = admin ? start(name, args, true) : kErrorAccessDenied;
        ks::ScmStatus ignored;
        // The control's result does not matter: it fills the status even when the service is still
        // starting and the control is refused.
        if (reply.error == 0 || reply.error == kErrorServiceAlreadyRunning)
            control(name, kControlInterrogate, ignored), reply.status = ignored;
        return send();
    }
    case ks::kScmControl:
        reply.error = admin ? control(name, q.control, reply.status) : kErrorAccessDenied;
        // A caller refused for want of rights still gets the service's current status, if the
        // table has an entry.
        if (!admin || reply.error == kErrorServiceNotActive) {
            std::lock_guard<std::mutex> hold(lock);
            auto it = services.find(fold(name));
            if (it != services.end())
                reply.status = it->second->status;
        }
        return send();
    case ks::kScmQuery: {
        auto r = registry();
        reg::Key k;
        uint32_t type = 0;
        // Any caller may query. The table is searched with find(), so asking does not make an
        // entry; a service not yet started is shown as stopped with its registry type.
        if (!r || r->open_key(key, k) != reg::Status::ok) {
            reply.error = kErrorServiceDoesNotExist;
            return send();
        }
        r->get_dword(key, "Type", type);
        std::lock_guard<std::mutex> hold(lock);
        auto it = services.find(fold(name));
        reply.status = it != services.end() ? it->second->status : stopped_status(type);
        return send();
    }
    default:
        return false;
    }
}

void ServiceManager::Impl::serve(int fd, pid_t pid, uid_t uid)
{
    ks::FrameHeader h;
    std::string payload;
    while (ks::recv_frame(fd, h, payload)) {
        // Ordinary requests keep the loop going. A dispatch frame does not: whatever comes of it,
        // the connection ends after it.
        if (h.type != ks::kScmDispatch) {
            if (!answer(fd, h, uid, payload))
                break;
            continue;
        }
        // Only a process this manager started, and not yet connected, may
        // become a service's dispatcher.
        std::shared_ptr<Service> s;
        {
            std::lock_guard<std::mutex> hold(lock);
            // The match is by the peer's process id. One that already has a channel, or is past
            // start pending, does not match, so a second dispatch from the same process is
            // refused.
            for (auto &[folded, candidate] : services)
                if (candidate->pid == pid && candidate->channel < 0 &&
                    candidate->status.currentState == kStartPending)
                    s = candidate;
            if (s) {
                std::lock_guard<std::mutex> writing(s->writeLock);
                s->channel = fd;
                // Ends the waits in start() and watch_start().
                changed.notify_all();
            }
        }
        ks::ScmReply reply{};
        std::string args;
        if (!s) {
            reply.error = kErrorFailedServiceControllerConnect;
            ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &reply, sizeof reply);
            break;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            // Each argument ends with a zero: "Spooler" and "-x" give 8 + 3 = 11 bytes, which
            // becomes textLength.
            for (const std::string &a : s->args)
                args += a + '\0';
            reply.status = s->status;
        }
        reply.textLength = static_cast<uint32_t>(args.size());
        bool sent;
        {
            // The channel is already visible to others, so writeLock keeps a control frame from
            // being mixed into this reply.
            std::lock_guard<std::mutex> writing(s->writeLock);
            sent = ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &reply, sizeof reply, args.data(),
                                  args.size());
        }
        if (sent)
            serve_channel(fd, s);
        break;
    }
    std::lock_guard<std::mutex> hold(lock);
    if (databaseLockFd == fd)
        databaseLock = 0, databaseLockFd = -1; // a holder that went away gives its lock up
    // Taking the number out of the set and closing it go under one lock, so shutdown() cannot shut
    // down a descriptor that has been reused.
    connections.erase(fd);
    ::close(fd);
}

ServiceManager::ServiceManager(std::string machineDir, std::chrono::milliseconds silence)
    : impl_(std::make_shared<Impl>())
{
    impl_->dir = std::move(machineDir);
    impl_->silence = silence;
}

ServiceManager::~ServiceManager()
{
    shutdown();
}

// Takes over fd: it is closed here when the manager is closing, otherwise by serve(). pid and uid
// are the peer's and decide what it may do.
void ServiceManager::take(int fd, pid_t pid, uid_t uid)
{
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        if (impl_->closing) {
            ::close(fd);
            return;
        }
        impl_->connections.insert(fd);
    }
    Impl *impl = impl_.get();
    impl_->spawn_thread([impl, fd, pid, uid] { impl->serve(fd, pid, uid); });
}

// Starts every automatic service without waiting in between, then waits for them one after
// another, so they come up side by side. A service that fails is logged and does not hold back the
// others.
void ServiceManager::start_automatic()
{
    std::vector<std::string> automatic;
    if (auto r = impl_->registry()) {
        reg::Key services;
        reg::SubkeyEntry sub;
        if (r->open_key(kServicesKey, services) == reg::Status::ok)
            for (uint32_t i = 0; r->enum_key(services, i, sub) == reg::Status::ok; ++i) {
                const std::string key = std::string(kServicesKey) + "\\" + sub.name;
                uint32_t type = 0, start = 0;
                // A key without Type or Start is passed over, as are drivers.
                if (r->get_dword(key, "Type", type) == reg::Status::ok &&
                    (type & (kWin32OwnProcess | kWin32ShareProcess)) &&
                    r->get_dword(key, "Start", start) == reg::Status::ok && start == kAutoStart)
                    automatic.push_back(sub.name);
            }
    }
    for (const std::string &name : automatic) {
        int32_t error = impl_->start(name, {}, false);
        if (error != 0)
            impl_->log(kEventStartFailed,
                       "The " + name +
                           " service failed to start due to the following error: " + std::to_string(error));
    }
    // Each reports running or gives up (its dispatcher's silence is bounded,
    // its start pending is given its wait hint).
    std::unique_lock<std::mutex> hold(impl_->lock);
    for (const std::string &name : automatic) {
        auto it = impl_->services.find(fold(name));
        // No entry exists when start() failed before it reached the table, for example because the
        // image was not found.
        if (it == impl_->services.end())
            continue;
        std::shared_ptr<Service> s = it->second;
        while (s->pid != 0 && s->status.currentState == kStartPending) {
            // The hint comes from the service, so it is kept in bounds: 0 counts as 1 second,
            // 60000 as 20.
            auto hint = std::clamp<int64_t>(s->status.waitHint, 1000, 20000);
            // Before the dispatcher connects, watch_start() sets the real limit and this one is
            // simply renewed. Afterwards time runs from the last progress: a hint of 5000 and a
            // silence of 30000 allow 35 seconds. Giving up here ends the wait, not the service.
            auto limit = s->channel < 0 ? Clock::now() + impl_->silence
                                        : s->statusSince + std::chrono::milliseconds(hint) + impl_->silence;
            if (impl_->changed.wait_until(hold, limit) == std::cv_status::timeout && s->channel >= 0 &&
                s->status.currentState == kStartPending && Clock::now() >= limit)
                break;
        }
    }
}

// Asks all running services to stop first and waits afterwards, so their stopping times overlap.
// It returns when no thread of the manager is left; a second call returns at once.
void ServiceManager::shutdown()
{
    Impl &m = *impl_;
    std::vector<std::shared_ptr<Service>> running;
    {
        std::lock_guard<std::mutex> hold(m.lock);
        if (m.closing)
            return;
        m.closing = true;
        // Wakes watch_start(), which gives up its watch when closing is set.
        m.changed.notify_all();
        for (auto &[folded, s] : m.services)
            if (s->pid != 0)
                running.push_back(s);
    }
    for (auto &s : running) {
        uint32_t accepted;
        {
            std::lock_guard<std::mutex> hold(m.lock);
            accepted = s->status.controlsAccepted;
            // Set before the control is sent, so that even a quick end is not logged as
            // unexpected. Restarting the time gives the service its full limit from the request,
            // however old its last status is.
            s->ending = true;
            s->statusSince = Clock::now();
        }
        // Sent without the tests in control(). A service with no channel gets nothing and is
        // killed when its time runs out.
        m.send_control(*s, (accepted & kAcceptShutdown) ? kControlShutdown : kControlStop);
    }
    std::unique_lock<std::mutex> hold(m.lock);
    for (auto &s : running) {
        while (s->pid != 0) {
            // The wait hint from the latest status, and a second for a
            // status on its way.
            auto hint =
                std::chrono::milliseconds(std::clamp<int64_t>(s->status.waitHint, 1000, 20000) + 1000);
            auto limit = s->statusSince + hint;
            // The time is worked out again from the current statusSince, because progress reported
            // during the wait moves the limit on; the loop then waits anew.
            if (m.changed.wait_until(hold, limit) == std::cv_status::timeout && s->pid != 0 &&
                Clock::now() >= s->statusSince + hint) {
                std::cerr << "simhost: the " << s->name << " service did not stop in time; killed"
                          << std::endl;
                ::kill(s->pid, SIGKILL);
                // Waiting gives lock up, which reap() needs to set the pid to 0.
                m.changed.wait(hold, [&] { return s->pid == 0; });
            }
        }
    }
    // The connections left end their threads.
    for (int fd : m.connections)
        ::shutdown(fd, SHUT_RDWR);
    // The reapers end with their processes and the connection threads with their sockets. After
    // this no thread uses the manager's state.
    m.changed.wait(hold, [&] { return m.threads == 0; });
}

} // namespace simhost
