// The server side of local RPC: one endpoint per process, its interfaces, and
// the listen loop that serves each call on a thread of its own.
#include "qvrpc/rpc.h"
#include "wire.h"

#include "qvwin/pipe_transport.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>
#include <thread>
#include <vector>

namespace
{

// Everything below is guarded by g_lock; the listener's accept and stop run
// without it.
std::mutex g_lock;
// Notified by serve() after each admitted call; RpcServerListen waits on it until g_activeCalls is
// back to zero.
std::condition_variable g_callEnded;
qvwin::PipeListener g_listener;
bool g_endpointOpen;
unsigned g_maxCallsPerUser = RPC_C_PROTSEQ_MAX_REQS_DEFAULT;
unsigned g_maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
bool g_listening;
bool g_stopRequested;
unsigned g_activeCalls;
// Running calls by user id. serve() erases an entry when its count reaches zero, so the map does
// not grow with every user that ever called.
std::map<uid_t, unsigned> g_userCalls;
// Holds the callers' own pointers, not copies, so an interface must stay valid while it is
// registered.
std::vector<RPC_IF_HANDLE> g_interfaces;

// A request that names an unknown interface or procedure is answered so; a
// request that cannot be read ends the connection without an answer.
constexpr int kRequestReadSeconds = 30;

// The caller holds g_lock. Both version numbers must be equal: a request for 1.0 does not find an
// interface registered as 1.1.
RPC_IF_HANDLE find_interface(const qvrpc::RequestHeader &h)
{
    for (RPC_IF_HANDLE iface : g_interfaces)
        if (memcmp(iface->uuid, h.uuid, 16) == 0 && iface->versionMajor == h.versionMajor &&
            iface->versionMinor == h.versionMinor)
            return iface;
    return nullptr;
}

// With a length of 0 only the header goes out, so body may then be null.
void reply(int fd, RPC_STATUS status, const uint8_t *body, uint32_t length)
{
    qvrpc::ReplyHeader h{qvrpc::kReplyMagic, status, length, 0};
    if (qvwin::pipe_write_all(fd, &h, sizeof h) && length)
        qvwin::pipe_write_all(fd, body, length);
}

// Owns fd and closes it on every path. One connection carries one call.
void serve(int fd, qvwin::PipePeer peer)
{
    // The time-out applies to each receive on the socket, not to the request as a whole.
    timeval timeout{kRequestReadSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    qvrpc::RequestHeader h;
    std::vector<uint8_t> in;
    // The length is checked before the buffer is sized, so a header cannot demand more than
    // RPC_MAX_BODY bytes.
    bool readable = qvwin::pipe_read_all(fd, &h, sizeof h) && h.magic == qvrpc::kRequestMagic &&
                    h.inLength <= RPC_MAX_BODY;
    if (readable) {
        in.resize(h.inLength);
        readable = h.inLength == 0 || qvwin::pipe_read_all(fd, in.data(), h.inLength);
    }
    if (!readable) {
        ::close(fd);
        return;
    }
    // Answered before the limits are looked at, so a server with all its call slots taken still
    // answers the probe.
    if (h.procedure == qvrpc::kProbeProcedure) {
        reply(fd, RPC_S_OK, nullptr, 0);
        ::close(fd);
        return;
    }
    RpcServerRoutine routine = nullptr;
    RPC_STATUS status = RPC_S_OK;
    {
        // The limits are tested and the counters raised under one hold of the lock; otherwise two
        // threads could both take the last slot. With g_maxCalls at 2 and two calls running, a
        // third gets RPC_S_SERVER_TOO_BUSY. User id 0 skips the per-user limit but not the total.
        std::lock_guard<std::mutex> hold(g_lock);
        RPC_IF_HANDLE iface = find_interface(h);
        if (!iface)
            status = RPC_S_UNKNOWN_IF;
        else if (h.procedure >= iface->routineCount || !iface->routines[h.procedure])
            status = RPC_S_PROCNUM_OUT_OF_RANGE;
        else if (g_stopRequested || g_activeCalls >= g_maxCalls ||
                 (peer.uid != 0 && g_userCalls[peer.uid] >= g_maxCallsPerUser))
            status = RPC_S_SERVER_TOO_BUSY;
        if (status == RPC_S_OK) {
            // Copied out under the lock, because the routine runs without it and iface is not
            // touched again.
            routine = iface->routines[h.procedure];
            ++g_activeCalls;
            ++g_userCalls[peer.uid];
        }
    }
    if (status != RPC_S_OK) {
        reply(fd, status, nullptr, 0);
        ::close(fd);
        return;
    }
    // The routine is not told the buffer's size; RPC_MAX_BODY is the bound it has to keep.
    std::vector<uint8_t> out(RPC_MAX_BODY);
    uint32_t outLength = 0;
    RpcCallInfo call{static_cast<int32_t>(peer.pid), static_cast<uint32_t>(peer.uid), h.clientId};
    status = routine(&call, in.data(), h.inLength, out.data(), &outLength);
    if (outLength > RPC_MAX_BODY)
        outLength = 0;
    reply(fd, status, out.data(), status == RPC_S_OK ? outLength : 0);
    ::close(fd);
    // The slot is given back only after the reply is written, so a stopping server waits for
    // replies as well as routines.
    std::lock_guard<std::mutex> hold(g_lock);
    --g_activeCalls;
    if (--g_userCalls[peer.uid] == 0)
        g_userCalls.erase(peer.uid);
    g_callEnded.notify_all();
}

} // namespace

extern "C" RPC_STATUS RpcServerUseProtseqEpA(RPC_CSTR protseq, unsigned int maxCalls, RPC_CSTR endpoint,
                                             void *)
{
    if (!protseq || strcmp(reinterpret_cast<const char *>(protseq), "ncacn_np") != 0)
        return RPC_S_PROTSEQ_NOT_SUPPORTED;
    if (!endpoint || qvwin::pipe_name(reinterpret_cast<const char *>(endpoint)).empty())
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_endpointOpen)
        return RPC_S_DUPLICATE_ENDPOINT;
    int error = g_listener.open(reinterpret_cast<const char *>(endpoint));
    if (error == EADDRINUSE)
        return RPC_S_DUPLICATE_ENDPOINT;
    if (error != 0)
        return RPC_S_CALL_FAILED;
    // Set only once the open has succeeded, so a failed attempt can be repeated.
    g_endpointOpen = true;
    g_maxCallsPerUser = maxCalls ? maxCalls : RPC_C_PROTSEQ_MAX_REQS_DEFAULT;
    return RPC_S_OK;
}

extern "C" RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE iface, void *, void *)
{
    if (!iface)
        return RPC_S_INVALID_BINDING;
    std::lock_guard<std::mutex> hold(g_lock);
    // Compares pointers, not UUIDs: registering the same handle twice succeeds and adds nothing.
    for (RPC_IF_HANDLE known : g_interfaces)
        if (known == iface)
            return RPC_S_OK;
    g_interfaces.push_back(iface);
    return RPC_S_OK;
}

extern "C" RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE iface, void *, unsigned int)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // A null handle removes every interface and succeeds even when there are none.
    if (!iface) {
        g_interfaces.clear();
        return RPC_S_OK;
    }
    for (auto i = g_interfaces.begin(); i != g_interfaces.end(); ++i) {
        if (*i == iface) {
            g_interfaces.erase(i);
            return RPC_S_OK;
        }
    }
    return RPC_S_UNKNOWN_IF;
}

// Blocks until the listener stops and the admitted calls have ended; asking it not to wait is
// refused.
extern "C" RPC_STATUS RpcServerListen(unsigned int, unsigned int maxCalls, unsigned int dontWait)
{
    if (dontWait)
        return RPC_S_CALL_FAILED;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!g_endpointOpen)
            return RPC_S_NOT_LISTENING;
        if (g_listening)
            return RPC_S_ALREADY_LISTENING;
        g_listening = true;
        g_stopRequested = false;
        g_maxCalls = maxCalls ? maxCalls : RPC_C_LISTEN_MAX_CALLS_DEFAULT;
    }
    for (;;) {
        qvwin::PipePeer peer{};
        int fd = g_listener.accept(peer);
        if (fd < 0)
            break;
        try {
            // Nothing joins these threads; g_activeCalls is what tells the drain below that calls
            // are still running.
            std::thread(serve, fd, peer).detach();
        } catch (const std::system_error &) {
            ::close(fd);
        }
    }
    std::unique_lock<std::mutex> hold(g_lock);
    // The wait releases g_lock, which serve() needs to lower the count.
    g_callEnded.wait(hold, [] { return g_activeCalls == 0; });
    g_listener.close();
    // Listening again needs a new RpcServerUseProtseqEpA, while registered interfaces stay.
    g_endpointOpen = false;
    g_listening = false;
    return RPC_S_OK;
}

extern "C" RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_listening)
        return RPC_S_NOT_LISTENING;
    // From here serve() turns new calls away as too busy while running ones finish. This function
    // returns without waiting for them.
    g_stopRequested = true;
    g_listener.stop();
    return RPC_S_OK;
}
