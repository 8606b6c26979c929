// simhost DIR [--ready-fd N] [--drivers DIR]: runs one simulated machine.
//
// Boots the machine's kernel, serves DIR/run/kernel.sock, and on a shutdown
// request (simctl shutdown) or SIGTERM / SIGINT shuts the kernel down and
// exits: 0 when the shutdown was clean, 1 when it was not, 2 when the machine
// could not boot. With --ready-fd, "ready" (or "failed: why") is written to
// that descriptor once the socket serves (or the boot failed).
//
// Once booted, simhost's service control manager starts the automatic
// services; "ready" follows when each has reported running or failed. At
// shutdown the services stop before the drivers.
//
// With QV_SIMHOST_EXIT_WITH=PID in the environment, the machine also shuts
// down when that process ends: a test that boots a machine leaves no simhost
// behind even when it is killed. That shutdown is bounded, as nobody waits for
// it: when it has not finished QV_SIMHOST_EXIT_WITHIN seconds (default 60)
// after the process ended (a driver call that never returns), simhost stops
// with a bug check naming the threads still in the kernel.
#include "device_installs.h"
#include "kernel_server.h"
#include "machine_boot.h"
#include "machine_commands.h"
#include "object_activator.h"
#include "service_manager.h"

#include "nt/bugcheck.h"
#include "qv/ksock.h"
#include "qv/machine.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

struct ShutdownRequest {
    std::mutex lock;
    std::condition_variable asked;
    bool pending = false;
    std::function<void(int32_t, const std::string &)> reply; // empty for a signal
};

// The first parameter of the DRIVER_POWER_STATE_FAILURE bug check of a
// shutdown that did not finish.
constexpr ULONG_PTR kShutdownDidNotFinish = 0x4;

// Bounds a shutdown nobody waits for. The main thread says which step of the
// shutdown it is in and when it is done; expire() bug-checks when it is not
// done in time. Shared with a detached thread, so it is reference counted.
struct ShutdownWatch {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false; // guarded by lock
    std::atomic<const char *> step{"waiting for the shutdown"};
    pid_t mainThread = ::gettid();

    void finish()
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        finished.notify_all();
    }

    // Returns when the shutdown is done within `limit`; else stops the
    // machine with a report of what it waits for.
    void expire(std::chrono::seconds limit, pid_t watched, const simhost::KernelServer &server)
    {
        // Held to the end: the bug check does not return, and a main thread
        // finishing meanwhile must not take the server away from under us.
        std::unique_lock<std::mutex> hold(lock);
        if (finished.wait_for(hold, limit, [this] { return done; }))
            return;
        std::string busy = server.busy_threads();
        std::string reason = "the shutdown after process " + std::to_string(watched) +
                             " ended did not finish in " + std::to_string(limit.count()) +
                             " s: " + (busy.empty() ? "" : busy + "; ") + "main thread " +
                             std::to_string(mainThread) + " in " + step.load();
        std::cerr << "simhost: " << reason << std::endl;
        QvkBugCheck(DRIVER_POWER_STATE_FAILURE, reason.c_str(), kShutdownDidNotFinish,
                    static_cast<ULONG_PTR>(limit.count()), static_cast<ULONG_PTR>(watched),
                    static_cast<ULONG_PTR>(mainThread));
    }
};

// QV_SIMHOST_EXIT_WITHIN, in seconds; 60 when unset or not a positive number.
std::chrono::seconds exit_limit()
{
    const char *text = std::getenv("QV_SIMHOST_EXIT_WITHIN");
    long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

void tell(int fd, const std::string &line)
{
    if (fd < 0)
        return;
    std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

int fail(int readyFd, const std::string &why)
{
    std::cerr << "simhost: " << why << std::endl;
    tell(readyFd, "failed: " + why);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir, drivers;
    int readyFd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ready-fd" && i + 1 < argc) {
            readyFd = std::atoi(argv[++i]);
        } else if (a == "--drivers" && i + 1 < argc) {
            drivers = argv[++i];
        } else if (dir.empty() && !a.empty() && a[0] != '-') {
            dir = a;
        } else {
            std::cerr << "usage: simhost DIR [--ready-fd N] [--drivers DIR]\n";
            return 2;
        }
    }
    if (dir.empty()) {
        std::cerr << "usage: simhost DIR [--ready-fd N] [--drivers DIR]\n";
        return 2;
    }
    std::error_code ec;
    dir = fs::absolute(dir, ec).lexically_normal().string();
    if (!fs::is_regular_file(dir + "/machine.json", ec))
        return fail(readyFd, dir + " is not a machine (no machine.json)");
    if (drivers.empty()) {
        const char *env = std::getenv("QV_DRIVER_DIR");
        drivers = env && *env ? env : fs::read_symlink("/proc/self/exe", ec).parent_path().string();
    }
    qv::set_machine_dir(dir);
    fs::create_directories(dir + "/run", ec);

    // One simhost per machine: the lock lives as long as this process.
    int lockFd = ::open((dir + "/run/simhost.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return fail(readyFd, "the machine is already running");

    // Signals are taken by one thread; every other thread keeps them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    // Devices the boot finds without a driver wait for the kernel socket.
    simhost::start_device_installs(dir);
    if (!simhost::boot_kernel(drivers, error))
        return fail(readyFd, error);

    ShutdownRequest request;
    auto ask = [&request](std::function<void(int32_t, const std::string &)> reply) {
        std::lock_guard<std::mutex> hold(request.lock);
        if (request.pending)
            return;
        request.pending = true;
        request.reply = std::move(reply);
        request.asked.notify_all();
    };
    simhost::KernelServer *serverPtr = nullptr;
    simhost::KernelServer server(
        dir + "/" + qv::ksock::kSocketPath,
        [&serverPtr](std::string &text) {
            text = simhost::status_text(serverPtr ? serverPtr->processes() : 0);
            return 0;
        },
        ask);
    serverPtr = &server;
    // QV_SERVICE_SILENCE_MS shortens the 30 s a service has to connect (tests).
    const char *silence = std::getenv("QV_SERVICE_SILENCE_MS");
    long silenceMs = silence ? std::strtol(silence, nullptr, 10) : 0;
    simhost::ServiceManager services(dir, std::chrono::milliseconds(silenceMs > 0 ? silenceMs : 30000));
    server.set_service_handler([&services](int fd, pid_t pid, uid_t uid) { services.take(fd, pid, uid); });
    simhost::ObjectActivator activator(dir);
    server.set_objects(
        [&activator](uint64_t connection, int fd, const ucred &peer, uint32_t type, uint64_t id,
                     std::string_view payload) {
            return activator.frame(connection, fd, peer, type, id, payload);
        },
        [&activator](uint64_t connection) { activator.ended(connection); });
    if (!activator.listen_remote(error))
        std::cerr << "simhost: " << error << std::endl; // this machine's own clients are still served
    if (!server.start(error)) {
        std::string report;
        simhost::stop_device_installs();
        simhost::shutdown_kernel(report);
        return fail(readyFd, error);
    }
    {
        std::ofstream pid(dir + "/" + qv::ksock::kPidPath);
        pid << getpid() << "\n";
    }
    simhost::serve_device_installs();
    std::thread([signals, &ask] {
        int sig = 0;
        sigwait(&signals, &sig);
        ask({});
    }).detach();
    auto watch = std::make_shared<ShutdownWatch>();
    if (const char *with = std::getenv("QV_SIMHOST_EXIT_WITH"); with && *with) {
        pid_t watched = std::atoi(with);
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, watched, 0));
        if (pidfd >= 0) {
            std::thread([pidfd, watched, limit = exit_limit(), watch, &ask, &server] {
                pollfd p{pidfd, POLLIN, 0};
                while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
                }
                std::cout << "simhost: the process it was told to exit with has ended" << std::endl;
                ask({});
                watch->expire(limit, watched, server);
            }).detach();
        }
    }
    // The automatic services, once the drivers and Plug and Play are up; the
    // boot is done when each has reported running or failed.
    services.start_automatic();
    simhost::run_machine_commands(dir, "StartupCommands");
    std::cout << "simhost: " << dir << " booted, serving " << qv::ksock::kSocketPath << std::endl;
    tell(readyFd, "ready");
    if (readyFd >= 0)
        ::close(readyFd);

    std::function<void(int32_t, const std::string &)> reply;
    {
        std::unique_lock<std::mutex> hold(request.lock);
        request.asked.wait(hold, [&] { return request.pending; });
        reply = request.reply;
    }
    std::cout << "simhost: shutting down" << std::endl;
    watch->step = "the machine's shutdown commands";
    simhost::run_machine_commands(dir, "ShutdownCommands", std::chrono::seconds(30));
    // COM servers next: they are clients of the kernel like any process.
    watch->step = "ending the COM servers";
    activator.end_servers();
    watch->step = "stopping the services";
    services.shutdown();
    watch->step = "ending the device installs";
    simhost::stop_device_installs();
    watch->step = "hanging up on the user processes";
    server.stop();
    watch->step = "the kernel's shutdown (shutdown requests, services, driver unloads)";
    std::string report;
    bool clean = simhost::shutdown_kernel(report);
    watch->finish();
    std::cout << report << std::flush;
    ::unlink((dir + "/" + qv::ksock::kPidPath).c_str());
    if (reply)
        reply(clean ? 0 : static_cast<int32_t>(0xC0000001), report);
    return clean ? 0 : 1;
}
