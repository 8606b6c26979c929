// This process's way to the machine's object activator: kernel socket
// connections that introduce themselves as activator connections.
#pragma once

#include "qvcom/hresult.h"
#include "qvcom/guid.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qvcom
{

class ActivatorLink
{
public:
    // Null with `hr` RPC_S_SERVER_UNAVAILABLE when no machine is bound or
    // its simhost does not answer.
    static std::unique_ptr<ActivatorLink> open(HRESULT &hr);
    ~ActivatorLink();
    ActivatorLink(const ActivatorLink &) = delete;
    ActivatorLink &operator=(const ActivatorLink &) = delete;

    // Sends a request and takes its reply's payload; false when the link
    // broke.
    bool request(uint32_t type, const void *data, size_t size, std::string &reply);

private:
    explicit ActivatorLink(int fd) : m_fd(fd) {}
    int m_fd;
    uint64_t m_nextId = 1;
};

// The class id as the activator takes it (braced upper-case text, padded).
void class_text(REFCLSID clsid, char (&out)[40]);

// The server's socket for a process of this machine: run/com/<pid>.sock.
std::string server_socket(uint32_t pid);

} // namespace qvcom
