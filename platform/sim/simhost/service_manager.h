// The machine's service control manager: the Win32 services of the registry
// (Services keys whose Type has 0x10 or 0x20), each run as a child of
// simhost, and the requests of the service control API over the kernel
// socket (qv/ksock_service.h).
//
// A service starts as its ImagePath says, split by the Windows rules (an
// unquoted path with blanks is tried at each blank in turn), as root with
// QV_MACHINE naming the machine, no shell, its standard output and error
// appended to <machine>/run/services/<name>.log. It has 30 s to connect its
// control dispatcher; one that stays silent, or ends without reporting
// itself stopped, is logged under "Service Control Manager" and ended.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

namespace simhost
{

class ServiceManager
{
public:
    // For the machine in `machineDir`; `silence` is how long a started
    // service may take to connect its dispatcher.
    explicit ServiceManager(std::string machineDir,
                            std::chrono::milliseconds silence = std::chrono::seconds(30));
    ~ServiceManager(); // shutdown()s
    ServiceManager(const ServiceManager &) = delete;
    ServiceManager &operator=(const ServiceManager &) = delete;

    // Starts every automatic service (Start 2) and returns once each has
    // reported running, or has stopped or failed.
    void start_automatic();

    // Ends every service: SERVICE_CONTROL_SHUTDOWN to those that accept it,
    // SERVICE_CONTROL_STOP to the others, each given the wait hint of its
    // latest status (at least 1 s, at most 20 s, and a second's grace) since
    // that status, then killed. Requests from then on are refused. Idempotent.
    void shutdown();

    // Serves one connection of the kernel socket whose hello asked for the
    // service control manager; takes the descriptor.
    void take(int fd, pid_t pid, uid_t uid);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace simhost
