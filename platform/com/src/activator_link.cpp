// Kernel socket connections to the object activator.
#include "activator_link.h"

#include "qv/ksock.h"
#include "qv/machine.h"
#include "qvcom/activator_protocol.h"
#include "qvcom/typelib.h"

#include <cstring>

#include <unistd.h>

namespace qvcom
{

namespace ks = qv::ksock;

std::unique_ptr<ActivatorLink> ActivatorLink::open(HRESULT &hr)
{
    // Preset to the failure, so each early return below reports it; only an accepted hello turns
    // it into S_OK.
    hr = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    std::string path = qv::machine_path(ks::kSocketPath);
    int fd = path.empty() ? -1 : ks::connect_unix(path);
    if (fd < 0)
        return nullptr;
    // From here the link owns the socket, so a failed or refused hello closes it through the
    // destructor.
    std::unique_ptr<ActivatorLink> link(new ActivatorLink(fd));
    ks::HelloRequest hello{ks::kVersion, activator::kHelloObjects};
    std::string payload;
    ks::FrameHeader h{};
    ks::HelloReply answer{};
    if (!ks::send_frame(fd, ks::kHello, 0, &hello, sizeof hello) || !ks::recv_frame(fd, h, payload) ||
        payload.size() < sizeof answer)
        return nullptr;
    std::memcpy(&answer, payload.data(), sizeof answer);
    if (answer.status != 0)
        return nullptr;
    hr = S_OK;
    return link;
}

ActivatorLink::~ActivatorLink()
{
    ::close(m_fd);
}

bool ActivatorLink::request(uint32_t type, const void *data, size_t size, std::string &reply)
{
    // Ids start at 1, as the hello went out with id 0. The one frame read back must carry this id
    // and the type with kReplyBit set; on a mismatch the result is false though `reply` may be
    // filled.
    uint64_t id = m_nextId++;
    ks::FrameHeader h{};
    return ks::send_frame(m_fd, type, id, data, size) && ks::recv_frame(m_fd, h, reply) &&
           h.type == (type | ks::kReplyBit) && h.id == id;
}

void class_text(REFCLSID clsid, char (&out)[40])
{
    std::memset(out, 0, sizeof out);
    std::string text = guid_text(clsid);
    // At most 39 bytes are copied, which keeps a final NUL; a braced id's 38 characters leave two.
    std::memcpy(out, text.data(), std::min(text.size(), sizeof out - 1));
}

std::string server_socket(uint32_t pid)
{
    return qv::machine_path(std::string(activator::kComDir) + "/" + std::to_string(pid) + ".sock");
}

} // namespace qvcom
