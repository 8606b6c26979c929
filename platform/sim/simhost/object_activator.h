// The machine's object activator: where COM clients ask for a class's server
// and servers register their class objects (qvcom/activator_protocol.h, over
// kernel socket connections handed over by the KernelServer).
//
// A class is served by a registered, resumed class object of a running
// server; failing one, the activator starts the image its
// CLSID\{...}\LocalServer32 names (as root, with "-Embedding", no shell,
// output to run/com/<image>.log) and waits for it to register the class, at
// most the server wait (30 s; QV_COM_SERVER_WAIT_MS shortens it for tests).
// Administrators may use every class; another user only a class whose AppID
// admits local users (qvcom/class_access.h): anyone else is refused
// E_ACCESSDENIED and nothing starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace simhost
{

class RemoteActivator;

class ObjectActivator
{
public:
    explicit ObjectActivator(std::string machineDir);
    ~ObjectActivator(); // end_servers()
    ObjectActivator(const ObjectActivator &) = delete;
    ObjectActivator &operator=(const ObjectActivator &) = delete;

    // The KernelServer's hooks for activator connections.
    bool frame(uint64_t connection, int fd, const ucred &peer, uint32_t type, uint64_t id,
               std::string_view payload);
    void ended(uint64_t connection);

    // The server process for `clsid` (registry text) on behalf of a caller
    // that is an administrator or not: S_OK and its pid, else the HRESULT.
    int32_t activate(const std::string &clsid, bool administrator, pid_t &pid);

    // Accepts other machines' activations on 127.0.0.1 (run/com.port). False
    // with `error` set when it cannot listen.
    bool listen_remote(std::string &error);

    // Refuses new activations and ends every server: each gets SIGTERM, and
    // SIGKILL when it has not ended within a few seconds. Idempotent.
    void end_servers();

private:
    struct Registration {
        std::string clsid;
        pid_t pid;
        uint64_t connection;
        bool suspended;
    };
    struct Child {
        pid_t pid;
        bool exited = false;
        std::thread reaper;
    };

    int32_t start_server(const std::string &clsid, const std::string &commandLine,
                         std::unique_lock<std::mutex> &hold, pid_t &pid);
    bool served_by(const std::string &clsid, pid_t &pid) const; // m_lock held

    const std::string m_machine;
    const std::chrono::milliseconds m_wait;
    // Guards everything below; m_changed is told of every registration,
    // suspension and child's end.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Registration> m_registrations;
    std::vector<std::unique_ptr<Child>> m_children;
    std::vector<std::string> m_starting; // classes whose server is being started
    bool m_stopping = false;
    std::unique_ptr<RemoteActivator> m_remote; // set before any connection, stopped by end_servers()
};

} // namespace simhost
