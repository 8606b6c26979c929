// The object activator: class registrations of the machine's COM servers and
// the activations that find (or start) them.
//
// Locking: m_lock guards the registrations, the children and the classes
// being started; a wait for a starting server releases it. The reaper of
// each child waits for its end outside the lock and then records it.
#include "object_activator.h"

#include "machine_commands.h"

#include "remote_activator.h"

#include "qv/ksock.h"
#include "qv/registry.h"
#include "qvcom/activator_protocol.h"
#include "qvcom/class_access.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Answers activation requests for COM classes with the pid of a process that has registered the
// class, starting the registered server when there is none. Requests and registrations both arrive
// through frame(), so a registration on one connection wakes an activation waiting for another, by
// way of m_changed. Registrations belong to a connection and go with it; started children belong
// to the activator, each with a reaper thread that records its end. Shutdown sets m_stopping
// first, which makes the waiting activations give up, then ends the servers and joins the reapers.
extern char **environ;

namespace simhost
{

namespace
{

namespace ks = qv::ksock;
namespace act = qvcom::activator;

// HRESULTs sent back to the client. Those starting 0x8007 wrap a Win32 error code in the low 16
// bits: 0x80070005 is error 5, 0x800706BA is error 1722.
constexpr int32_t kOk = 0;
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005u);
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);
constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154u);
constexpr int32_t kServerExecFailure = static_cast<int32_t>(0x80080005u);
constexpr int32_t kWrongServerIdentity = static_cast<int32_t>(0x80004015u);
constexpr int32_t kObjectNotRegistered = static_cast<int32_t>(0x800401FBu);
constexpr int32_t kAlreadyRegistered = static_cast<int32_t>(0x800401FCu);
constexpr int32_t kServerUnavailable = static_cast<int32_t>(0x800706BAu);

constexpr const char *kClasses = "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\CLSID\\";

// How long a server that was sent SIGTERM at shutdown has before SIGKILL.
constexpr auto kEndGrace = std::chrono::seconds(5);

// Unset, zero, negative or non-numeric text gives 30000 ms. The constructor reads it once, so a
// later change of the environment has no effect.
std::chrono::milliseconds server_wait()
{
    const char *text = std::getenv("QV_COM_SERVER_WAIT_MS");
    long ms = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 30000);
}

// A class id's text from a request: braced, 38 characters, NUL-padded.
bool class_text(const char (&field)[act::kClassTextBytes], std::string &out)
{
    // The length is bounded by the field, so text without a NUL is not read past its end. 38 is 36
    // characters of id plus the two braces.
    size_t length = strnlen(field, sizeof field);
    if (length != 38 || field[0] != '{' || field[37] != '}')
        return false;
    out.assign(field, length);
    // Upper case throughout lets ids be compared as plain strings: "{ab...}" and "{AB...}" name
    // the same registration.
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return true;
}

bool reply(int fd, uint32_t type, uint64_t id, int32_t hr)
{
    act::Reply r{hr};
    return ks::send_frame(fd, type | ks::kReplyBit, id, &r, sizeof r);
}

// A process that has not ended (a zombie child counts until its reaper
// takes it).
bool alive(pid_t pid)
{
    // Signal 0 delivers nothing and only tests for the process; EPERM still means that it exists.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

ObjectActivator::ObjectActivator(std::string machineDir)
    : m_machine(std::move(machineDir)), m_wait(server_wait())
{
    std::error_code ec;
    // The chmod makes the mode independent of the umask: under 077 the new directory would
    // otherwise be 0700.
    std::filesystem::create_directories(m_machine + "/" + act::kComDir, ec);
    ::chmod((m_machine + "/" + act::kComDir).c_str(), 0755);
}

ObjectActivator::~ObjectActivator()
{
    end_servers();
}

// The caller holds m_lock. The alive() test passes over a server that has died before ended()
// removed its registration; `pid` is left alone when nothing is found.
bool ObjectActivator::served_by(const std::string &clsid, pid_t &pid) const
{
    for (const Registration &r : m_registrations) {
        if (r.clsid == clsid && !r.suspended && alive(r.pid)) {
            pid = r.pid;
            return true;
        }
    }
    return false;
}

int32_t ObjectActivator::activate(const std::string &clsid, bool administrator, pid_t &pid)
{
    pid = 0;
    std::shared_ptr<qv::reg::Registry> reg;
    std::string commandLine;
    // The registry is consulted before any running server, so a class without a LocalServer32
    // command line is refused even if a process has registered it.
    if (qv::reg::Registry::open(m_machine, reg) != qv::reg::Status::ok ||
        reg->get_string(kClasses + clsid + "\\LocalServer32", "", commandLine) != qv::reg::Status::ok ||
        commandLine.empty())
        return kClassNotRegistered;
    if (!administrator && !qvcom::class_admits_local_users(*reg, clsid))
        return kAccessDenied;
    std::unique_lock<std::mutex> hold(m_lock);
    // Each wake-up checks everything again. If A starts a server while B waits for the same class,
    // B gets A's pid once it registers; if A's start fails, B finds the class no longer in
    // m_starting and starts a server itself.
    for (;;) {
        if (m_stopping)
            return kServerUnavailable;
        if (served_by(clsid, pid))
            return kOk;
        if (std::find(m_starting.begin(), m_starting.end(), clsid) == m_starting.end())
            break;
        // Another activation starts this class's server: its registration
        // (or its failure) ends this wait too.
        m_changed.wait(hold);
    }
    m_starting.push_back(clsid);
    int32_t hr = start_server(clsid, commandLine, hold, pid);
    std::erase(m_starting, clsid);
    // A failed start brings no registration, so without this call the others waiting for the class
    // could sleep on.
    m_changed.notify_all();
    return hr;
}

// Called with `hold` locked and returns with it locked; only the waits on m_changed release it.
// The class must already be in m_starting, which keeps a second activation from starting the same
// server during those waits.
int32_t ObjectActivator::start_server(const std::string &clsid, const std::string &commandLine,
                                      std::unique_lock<std::mutex> &hold, pid_t &pid)
{
    // The image as Windows finds it, an unquoted path with blanks tried
    // word by word; the registered arguments after it.
    std::vector<std::string> words;
    std::string image = resolve_image(m_machine, commandLine, words);
    if (image.empty())
        return kServerExecFailure;
    std::string name = std::filesystem::path(image).filename().string();
    std::string log = m_machine + "/" + act::kComDir + "/" + name + ".log";
    // Close-on-exec keeps these descriptors out of the server; only the copies made by dup2 reach
    // it. If an open fails, that redirection is left out and the server starts all the same.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QV_MACHINE=", 11) != 0)
            env.emplace_back(*e);
    env.push_back("QV_MACHINE=" + m_machine);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The image as the machine's path to it, so that it finds its own drive
    // path; then the registered arguments and "-Embedding".
    words.insert(words.begin(), image);
    words.push_back("-Embedding");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, out, 2);
    }
    // simhost's threads keep its signals blocked; a server must not inherit
    // that, or it would not end at SIGTERM.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Ignored signals stay ignored across exec, and simhost ignores SIGPIPE, so the server is
    // given the default actions back.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    int spawned = posix_spawn(&child, image.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    if (spawned != 0)
        return kServerExecFailure;

    // On the heap, so that `raw` stays valid for the reaper and the loop below while m_children
    // grows. The reaper cannot set `exited` before the first wait, as this thread holds m_lock
    // until then.
    auto record = std::make_unique<Child>();
    Child *raw = record.get();
    raw->pid = child;
    raw->reaper = std::thread([this, raw] {
        int status = 0;
        while (::waitpid(raw->pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> done(m_lock);
        raw->exited = true;
        m_changed.notify_all();
    });
    m_children.push_back(std::move(record));

    // One fixed deadline: wake-ups caused by other classes do not extend it.
    auto deadline = std::chrono::steady_clock::now() + m_wait;
    for (;;) {
        // Matched by class, not by pid, so a launcher may leave the registration to another
        // process. Looking here before testing `exited` lets that succeed even when the launcher
        // has already ended.
        for (const Registration &r : m_registrations) {
            if (r.clsid == clsid && !r.suspended) {
                pid = r.pid;
                return kOk;
            }
        }
        if (raw->exited || m_stopping)
            return kServerExecFailure;
        if (m_changed.wait_until(hold, deadline) == std::cv_status::timeout) {
            // It never registered: it goes, and with it whatever it holds.
            ::kill(child, SIGKILL);
            m_changed.wait(hold, [raw] { return raw->exited; });
            return kServerExecFailure;
        }
    }
}

bool ObjectActivator::frame(uint64_t connection, int fd, const ucred &peer, uint32_t type, uint64_t id,
                            std::string_view payload)
{
    switch (type) {
    case act::kActivate: {
        act::ClassRequest request;
        std::string clsid;
        act::ActivateReply r{kInvalidArg, 0};
        // Bytes left over after the request make it invalid, as a short payload does. The client
        // gets kInvalidArg and pid 0.
        if (ks::take(payload, request) && payload.empty() && class_text(request.clsid, clsid)) {
            pid_t pid = 0;
            // This can block the calling thread while a server starts. Rights come from the
            // socket's peer credentials, not from anything in the payload.
            r.hr = activate(clsid, peer.uid == 0, pid);
            r.pid = static_cast<uint32_t>(pid);
        }
        return ks::send_frame(fd, type | ks::kReplyBit, id, &r, sizeof r);
    }
    case act::kRegister: {
        act::RegisterRequest request;
        std::string clsid;
        if (!ks::take(payload, request) || !payload.empty() || !class_text(request.clsid, clsid))
            return reply(fd, type, id, kInvalidArg);
        if (peer.uid != 0)
            return reply(fd, type, id, kWrongServerIdentity);
        std::lock_guard<std::mutex> hold(m_lock);
        // Only a repeat on the same connection is refused. Another connection may register the
        // same class, and served_by() then takes the first that is alive and not suspended.
        for (const Registration &r : m_registrations)
            if (r.clsid == clsid && r.connection == connection)
                return reply(fd, type, id, kAlreadyRegistered);
        m_registrations.push_back(
            {clsid, peer.pid, connection, (request.flags & act::kRegisterSuspended) != 0});
        m_changed.notify_all();
        return reply(fd, type, id, kOk);
    }
    case act::kRevoke: {
        act::ClassRequest request;
        std::string clsid;
        if (!ks::take(payload, request) || !payload.empty() || !class_text(request.clsid, clsid))
            return reply(fd, type, id, kInvalidArg);
        std::lock_guard<std::mutex> hold(m_lock);
        // A connection can revoke only its own registrations; a count of 0 becomes
        // kObjectNotRegistered.
        size_t gone = std::erase_if(m_registrations, [&](const Registration &r) {
            return r.clsid == clsid && r.connection == connection;
        });
        m_changed.notify_all();
        return reply(fd, type, id, gone ? kOk : kObjectNotRegistered);
    }
    case act::kSuspend:
    case act::kResume: {
        std::lock_guard<std::mutex> hold(m_lock);
        // Applies to every class of the connection, so a server can register several classes
        // suspended and open them all with one resume, which also wakes the activation waiting for
        // it.
        for (Registration &r : m_registrations)
            if (r.connection == connection)
                r.suspended = type == act::kSuspend;
        m_changed.notify_all();
        return reply(fd, type, id, kOk);
    }
    default:
        return false; // not a frame of this protocol: the connection ends
    }
}

void ObjectActivator::ended(uint64_t connection)
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::erase_if(m_registrations, [&](const Registration &r) { return r.connection == connection; });
    m_changed.notify_all();
}

bool ObjectActivator::listen_remote(std::string &error)
{
    m_remote = RemoteActivator::start(*this, m_machine, error);
    return m_remote != nullptr;
}

void ObjectActivator::end_servers()
{
    if (m_remote)
        m_remote->stop();
    std::vector<pid_t> servers;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
        m_changed.notify_all();
        // Both lists are needed: registrations include servers not started here, children include
        // those that have not registered.
        for (const Registration &r : m_registrations)
            servers.push_back(r.pid);
        for (const auto &c : m_children)
            if (!c->exited)
                servers.push_back(c->pid);
    }
    std::sort(servers.begin(), servers.end());
    // A started server that registered is in both lists; 412, 388, 412 becomes 388, 412, so each
    // gets one SIGTERM.
    servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
    for (pid_t pid : servers)
        ::kill(pid, SIGTERM);
    // The 5 s are shared by all servers, not granted to each. m_lock is free during the wait, so
    // requests and reapers can go on.
    auto deadline = std::chrono::steady_clock::now() + kEndGrace;
    for (pid_t pid : servers) {
        while (alive(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (alive(pid))
            ::kill(pid, SIGKILL);
    }
    std::vector<std::unique_ptr<Child>> children;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The children are taken out so that the joins run without m_lock: a reaper's last step
        // takes that lock, and joining while holding it would deadlock.
        children.swap(m_children);
    }
    for (auto &c : children)
        if (c->reaper.joinable())
            c->reaper.join();
}

} // namespace simhost
