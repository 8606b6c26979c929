// The client side of local RPC: string bindings, binding handles and calls.
#include "qvrpc/rpc.h"
#include "wire.h"

#include "qvwin/pipe_transport.h"
#include "qvwin/winbase.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <strings.h>

namespace
{

// What an RPC_BINDING_HANDLE points to. RpcBindingFromStringBindingA allocates it, RpcBindingFree
// deletes it, and the calls in between only read it.
struct Binding {
    std::string endpoint;
    uint64_t clientId;
};

// The generator is shared by all threads and mt19937_64 has no locking of its own, hence the
// mutex. The pid goes into the upper half of the seed and random_device fills the lower. Zero is
// drawn again, so no binding carries it.
uint64_t new_client_id()
{
    static std::mutex lock;
    static std::mt19937_64 generator{std::random_device{}() ^ (uint64_t(getpid()) << 32)};
    std::lock_guard<std::mutex> hold(lock);
    uint64_t id;
    do
        id = generator();
    while (id == 0);
    return id;
}

// Allocates with malloc because RpcStringFreeA releases with free. Returns null when memory runs
// out, which RpcStringBindingComposeA reports as RPC_S_OUT_OF_MEMORY.
RPC_CSTR copy_text(const std::string &text)
{
    auto *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy)
        memcpy(copy, text.c_str(), text.size() + 1);
    return reinterpret_cast<RPC_CSTR>(copy);
}

const char *text_or_empty(RPC_CSTR text)
{
    return text ? reinterpret_cast<const char *>(text) : "";
}

// An empty address means this computer. Otherwise a few fixed spellings match exactly and the
// computer's own name matches in any case; if that name cannot be read, only the fixed spellings
// count.
bool is_local(const std::string &address)
{
    if (address.empty() || address == "." || address == "localhost" || address == "127.0.0.1")
        return true;
    char name[256];
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) && strcasecmp(name, address.c_str()) == 0;
}

} // namespace

// One per thread, so handlers running at once don't see each other's code. RpcExcept stores into
// it before evaluating its filter, which lets the filter use RpcExceptionCode().
thread_local RPC_STATUS g_exceptionCode;

RPC_STATUS &qvrpc::current_exception_code()
{
    return g_exceptionCode;
}

// Leaves by a C++ throw, which RpcExcept catches by type.
extern "C" void RpcRaiseException(RPC_STATUS status)
{
    throw qvrpc::RpcException{status};
}

// Joins the parts without checking them; that happens when the text is parsed. With only a protseq
// and an endpoint the result looks like ncacn_np:[endpoint]. The caller owns the text and frees it
// with RpcStringFreeA.
extern "C" RPC_STATUS RpcStringBindingComposeA(RPC_CSTR objectUuid, RPC_CSTR protseq, RPC_CSTR networkAddress,
                                               RPC_CSTR endpoint, RPC_CSTR options, RPC_CSTR *binding)
{
    if (!binding)
        return RPC_S_INVALID_STRING_BINDING;
    std::string text;
    if (objectUuid && *objectUuid)
        text += std::string(text_or_empty(objectUuid)) + "@";
    text += text_or_empty(protseq);
    text += ":";
    text += text_or_empty(networkAddress);
    // Options live inside the brackets, so without an endpoint they are left out.
    if (endpoint && *endpoint) {
        text += "[";
        text += text_or_empty(endpoint);
        if (options && *options)
            text += std::string(",") + text_or_empty(options);
        text += "]";
    }
    *binding = copy_text(text);
    return *binding ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

extern "C" RPC_STATUS RpcStringFreeA(RPC_CSTR *text)
{
    if (text) {
        free(*text);
        *text = nullptr;
    }
    return RPC_S_OK;
}

// Takes the text apart from the left: object uuid up to '@', protseq up to ':', address up to '[',
// endpoint up to ',' or the last ']'. The uuid and the options are dropped. The handle is nulled
// before parsing, so a failure past the argument check leaves it null. Success doesn't mean a
// server is there, as connecting is left to exchange.
extern "C" RPC_STATUS RpcBindingFromStringBindingA(RPC_CSTR text, RPC_BINDING_HANDLE *binding)
{
    if (!text || !binding)
        return RPC_S_INVALID_STRING_BINDING;
    *binding = nullptr;
    std::string s = reinterpret_cast<const char *>(text);
    size_t at = s.find('@');
    if (at != std::string::npos)
        s = s.substr(at + 1);
    size_t colon = s.find(':');
    if (colon == std::string::npos)
        return RPC_S_INVALID_STRING_BINDING;
    if (s.substr(0, colon) != "ncacn_np")
        return RPC_S_PROTSEQ_NOT_SUPPORTED;
    std::string rest = s.substr(colon + 1);
    size_t open = rest.find('['), close = rest.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    std::string address = rest.substr(0, open);
    std::string endpoint = rest.substr(open + 1, close - open - 1);
    // Without a comma find gives npos, and substr keeps the whole endpoint.
    endpoint = endpoint.substr(0, endpoint.find(','));
    if (qvwin::pipe_name(endpoint).empty())
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    if (!is_local(address))
        return RPC_S_SERVER_UNAVAILABLE;
    *binding = new Binding{endpoint, new_client_id()};
    return RPC_S_OK;
}

// Nulls only the caller's variable; other copies of the handle dangle. No call may still be using
// the binding, since exchange reads its endpoint.
extern "C" RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE *binding)
{
    if (!binding || !*binding)
        return RPC_S_INVALID_BINDING;
    delete static_cast<Binding *>(*binding);
    *binding = nullptr;
    return RPC_S_OK;
}

namespace
{

// Runs one request over a connection of its own. *outLength is set only after a complete exchange,
// and then even if the server's status is a failure.
RPC_STATUS exchange(const Binding *binding, const qvrpc::RequestHeader &request, const void *in, void *out,
                    uint32_t outCapacity, uint32_t *outLength)
{
    int fd = qvwin::pipe_connect(binding->endpoint);
    if (fd < 0)
        return RPC_S_SERVER_UNAVAILABLE;
    qvrpc::ReplyHeader reply{};
    // The order is the protocol: request header, body, reply header, reply body, with the first
    // failure skipping the rest. The length is compared with outCapacity before the body is read,
    // so `out` can't be overrun. A reply that is too long or has the wrong magic ends as
    // RPC_S_SERVER_UNAVAILABLE too.
    bool ok = qvwin::pipe_write_all(fd, &request, sizeof request) &&
              (request.inLength == 0 || qvwin::pipe_write_all(fd, in, request.inLength)) &&
              qvwin::pipe_read_all(fd, &reply, sizeof reply) && reply.magic == qvrpc::kReplyMagic &&
              reply.outLength <= outCapacity &&
              (reply.outLength == 0 || qvwin::pipe_read_all(fd, out, reply.outLength));
    ::close(fd);
    if (!ok)
        return RPC_S_SERVER_UNAVAILABLE;
    if (outLength)
        *outLength = reply.outLength;
    return reply.status;
}

} // namespace

// Sends the reserved probe procedure with no body and no room for a reply body. Any outcome but
// RPC_S_OK, a failed connection included, counts as not listening.
extern "C" RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE handle)
{
    auto *binding = static_cast<const Binding *>(handle);
    if (!binding)
        return RPC_S_INVALID_BINDING;
    qvrpc::RequestHeader request{};
    request.magic = qvrpc::kRequestMagic;
    request.procedure = qvrpc::kProbeProcedure;
    return exchange(binding, request, nullptr, nullptr, 0, nullptr) == RPC_S_OK ? RPC_S_OK
                                                                                : RPC_S_NOT_LISTENING;
}

extern "C" RPC_STATUS RpcClientCall(RPC_BINDING_HANDLE handle, RPC_IF_HANDLE iface, uint32_t procedure,
                                    const void *in, uint32_t inLength, void *out, uint32_t outCapacity,
                                    uint32_t *outLength)
{
    auto *binding = static_cast<const Binding *>(handle);
    if (!binding || !iface)
        return RPC_S_INVALID_BINDING;
    // Refused before connecting. The probe number is reserved for RpcMgmtIsServerListening, so no
    // interface can use it as a procedure.
    if (inLength > RPC_MAX_BODY || procedure == qvrpc::kProbeProcedure)
        return RPC_S_CALL_FAILED;
    qvrpc::RequestHeader request{};
    request.magic = qvrpc::kRequestMagic;
    memcpy(request.uuid, iface->uuid, 16);
    request.versionMajor = iface->versionMajor;
    request.versionMinor = iface->versionMinor;
    request.procedure = procedure;
    request.inLength = inLength;
    request.clientId = binding->clientId;
    return exchange(binding, request, in, out, outCapacity, outLength);
}

// On false the output may already be partly written, so use it only on true.
extern "C" bool RpcUuidFromText(const char *text, uint8_t uuid[16])
{
    if (!text || strlen(text) != 36)
        return false;
    // Counts hex digits, not characters, so the dashes don't shift the pairing; 36 characters less
    // 4 dashes fill 16 bytes.
    int n = 0;
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            continue;
        }
        char c = text[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0)
            return false;
        // The first digit of a pair assigns the byte, clearing old content, and the second is
        // or-ed in: "1a" gives 0x10, then 0x1A.
        if (n % 2 == 0)
            uuid[n / 2] = static_cast<uint8_t>(v << 4);
        else
            uuid[n / 2] |= static_cast<uint8_t>(v);
        ++n;
    }
    return true;
}
