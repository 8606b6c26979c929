// The client half of remote activation.
#include "remote_link.h"

#include "activator_link.h"

#include "qv/ksock.h"
#include "qv/regstring.h"
#include "qvcom/accounts.h"
#include "qvcom/activator_protocol.h"
#include "qvwin/qvsim.h"
#include "qvwin/winerror.h"

#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvcom
{

namespace
{

namespace ks = qv::ksock;

// UTF-16 (or, for an ANSI identity, bytes) of `length` units as UTF-8.
std::string identity_text(const uint16_t *text, uint32_t length, bool ansi)
{
    if (text == nullptr)
        return {};
    // For an ANSI identity the pointer really addresses bytes, and `length` counts them; otherwise
    // it counts UTF-16 units, so neither form relies on a terminator.
    if (ansi)
        return std::string(reinterpret_cast<const char *>(text), length);
    return qv::reg::to_utf8(std::u16string_view(reinterpret_cast<const char16_t *>(text), length));
}

// Reads the activator's port from a file in the machine's directory and connects to it over
// loopback, since every machine here lives on this host. Returns a socket the caller must close,
// or -1.
int connect_port(const std::string &machine)
{
    std::ifstream file(machine + "/" + activator::kPortPath);
    int port = 0;
    // A missing file, text that is no number, and values such as 0 or 65536 all end here, before
    // the cast to 16 bits could wrap them.
    if (!(file >> port) || port <= 0 || port > 65535)
        return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The handshake is made of small frames that each wait for an answer; without TCP_NODELAY they
    // could be held back to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

HRESULT find_remote_target(const COSERVERINFO *server, RemoteTarget &target)
{
    // Clears whatever an earlier lookup left, so a failure or a local name never returns an old
    // machine or password.
    target = RemoteTarget{};
    // The name is measured up to its terminator, so both `server` and `pwszName` must be non-null.
    std::string name =
        identity_text(reinterpret_cast<const uint16_t *>(server->pwszName),
                      static_cast<uint32_t>(std::char_traits<char16_t>::length(server->pwszName)), false);
    char dir[4096];
    LSTATUS status = QvFindMachine(name.c_str(), dir, sizeof dir);
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    // An empty directory stands for this machine: `remote` stays false and any identity supplied
    // is ignored.
    if (dir[0] == 0)
        return S_OK;
    target.remote = true;
    target.machine = dir;
    if (server->pAuthInfo != nullptr)
        take_identity(server->pAuthInfo->pAuthIdentityData, target);
    return S_OK;
}

void take_identity(const COAUTHIDENTITY *identity, RemoteTarget &target)
{
    // Reset first, so a null identity also removes one taken earlier.
    target.user.clear();
    target.password.clear();
    target.hasIdentity = false;
    if (identity == nullptr)
        return;
    bool ansi = identity->Flags == SEC_WINNT_AUTH_IDENTITY_ANSI;
    target.user = identity_text(identity->User, identity->UserLength, ansi);
    target.password = identity_text(identity->Password, identity->PasswordLength, ansi);
    // A password without a user name does not count as an identity.
    target.hasIdentity = !target.user.empty();
}

namespace
{

// The opening of a connection to `target`'s activator: the challenge, the
// answer naming `clsid` (null: none, only the identity is asked about) and
// the reply. The connected socket when the reply is a success, else -1 with
// `hr` set.
int authenticate(const RemoteTarget &target, const CLSID *clsid, HRESULT &hr)
{
    // The default for the failures below that set no code of their own: no connection, a broken
    // exchange or a frame of the wrong size.
    hr = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    // Refused before connecting, so an overlong name never reaches the wire.
    if (target.user.size() > activator::kMaxAccountName) {
        hr = E_ACCESSDENIED;
        return -1;
    }
    int fd = connect_port(target.machine);
    if (fd < 0)
        return -1;
    // The hello states the length of the user name, whose bytes follow in the same frame; without
    // an identity the length is 0.
    activator::RemoteHello hello{static_cast<uint32_t>(target.user.size())};
    ks::FrameHeader h{};
    std::string payload;
    activator::Challenge challenge{};
    activator::RemoteAnswer answer{};
    activator::ActivateReply reply{};
    uint8_t key[activator::kKeyBytes] = {};
    // The challenge must have exactly the struct's size, because it is copied over the struct byte
    // for byte below.
    bool answered = ks::send_frame(fd, activator::kRemoteHello, 1, &hello, sizeof hello, target.user.data(),
                                   target.user.size()) &&
                    ks::recv_frame(fd, h, payload) && payload.size() == sizeof challenge;
    if (answered) {
        // The salt and iteration count turn the password into a key, and the key with the nonce
        // gives the proof. Only the proof enters the answer; password and key are not sent.
        std::memcpy(&challenge, payload.data(), sizeof challenge);
        // No identity answers with a proof no account has.
        if (target.hasIdentity &&
            !(accounts::derive_key(target.password, challenge.salt, challenge.iterations, key) &&
              accounts::prove(key, challenge.nonce, answer.proof))) {
            ::close(fd);
            hr = E_ACCESSDENIED;
            return -1;
        }
        if (clsid != nullptr)
            class_text(*clsid, answer.clsid);
        // `answered` is reused for the second exchange, so one check below covers a failure in
        // either.
        answered = ks::send_frame(fd, activator::kRemoteAnswer, 2, &answer, sizeof answer) &&
                   ks::recv_frame(fd, h, payload) && payload.size() == sizeof reply;
    }
    if (!answered) {
        ::close(fd);
        return -1;
    }
    std::memcpy(&reply, payload.data(), sizeof reply);
    // The activator's own result replaces the default, success codes included, and reaches the
    // caller unchanged.
    hr = reply.hr;
    if (FAILED(hr)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::shared_ptr<ComConnection> remote_connection(const RemoteTarget &target, REFCLSID clsid, HRESULT &hr)
{
    int fd = authenticate(target, &clsid, hr);
    // On success the socket that carried the handshake goes on to carry the calls; on failure `hr`
    // already holds the reason.
    return fd < 0 ? nullptr : ComConnection::start(fd);
}

HRESULT check_identity(const RemoteTarget &target)
{
    HRESULT hr;
    // A null class asks for the verdict alone. The socket has no further use, so it is closed and
    // only `hr` is kept.
    int fd = authenticate(target, nullptr, hr);
    if (fd >= 0)
        ::close(fd);
    return hr;
}

} // namespace qvcom
