// Other machines' activations: a TCP listener on 127.0.0.1 whose port is in
// run/com.port. Each connection proves an account of this machine by
// challenge and answer at its opening; an administrator account's
// activation is then made by the ObjectActivator, and the connection is
// relayed to and from the server's socket for as long as both stay open.
#pragma once

#include <memory>
#include <string>

namespace simhost
{

class ObjectActivator;

class RemoteActivator
{
public:
    // Null with `error` set when it cannot listen.
    static std::unique_ptr<RemoteActivator> start(ObjectActivator &activator, const std::string &machineDir,
                                                  std::string &error);
    ~RemoteActivator(); // stop()s
    RemoteActivator(const RemoteActivator &) = delete;
    RemoteActivator &operator=(const RemoteActivator &) = delete;
    // Stops accepting and ends every connection. Idempotent.
    void stop();

    struct Impl;

private:
    explicit RemoteActivator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace simhost
