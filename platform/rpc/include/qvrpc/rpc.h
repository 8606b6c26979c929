// Local RPC: a server registers interfaces and listens on a named-pipe
// endpoint ("ncacn_np" only); a client binds by string binding and calls a
// procedure by number. Stubs are written by hand: a client stub packs the
// [in] parameters into bytes and calls RpcClientCall, raising its failure
// as the RPC exception; a server routine unpacks them and packs the [out]
// parameters.
//
// Each call is one connection on a thread of its own. The request names the
// interface (uuid and version), the procedure and the binding's client id; a
// caller is known by its pid and uid. A request that cannot be read ends its
// connection only.
#pragma once

#include "qvwin/wintypes.h"

#include <stdint.h>

typedef LONG RPC_STATUS;
typedef void *RPC_BINDING_HANDLE;
typedef unsigned char *RPC_CSTR;

#define RPC_S_OK 0L
#define RPC_S_INVALID_STRING_BINDING 1700L
#define RPC_S_INVALID_BINDING 1702L
#define RPC_S_PROTSEQ_NOT_SUPPORTED 1703L
#define RPC_S_INVALID_ENDPOINT_FORMAT 1706L
#define RPC_S_ALREADY_LISTENING 1713L
#define RPC_S_NOT_LISTENING 1715L
#define RPC_S_UNKNOWN_IF 1717L
#define RPC_S_SERVER_UNAVAILABLE 1722L
#define RPC_S_SERVER_TOO_BUSY 1723L
#define RPC_S_CALL_FAILED 1726L
#define RPC_S_DUPLICATE_ENDPOINT 1740L
#define RPC_S_PROCNUM_OUT_OF_RANGE 1745L
#define RPC_S_OUT_OF_MEMORY 14L

#define RPC_C_PROTSEQ_MAX_REQS_DEFAULT 10
#define RPC_C_LISTEN_MAX_CALLS_DEFAULT 1234

// Longest request or reply body.
#define RPC_MAX_BODY 65536u

// Who makes a call, as the server routine sees it.
typedef struct RpcCallInfo {
    int32_t pid;
    uint32_t uid;
    uint64_t clientId; // the caller's binding's id: one per RpcBindingFromStringBinding
} RpcCallInfo;

// A server routine: reads `inLength` bytes of `in`, writes at most
// RPC_MAX_BODY bytes to `out` and their count to *outLength; a non-zero
// result goes back to the caller as the call's failure.
typedef RPC_STATUS (*RpcServerRoutine)(const RpcCallInfo *call, const uint8_t *in, uint32_t inLength,
                                       uint8_t *out, uint32_t *outLength);

typedef struct RpcInterfaceDesc {
    uint8_t uuid[16];
    uint16_t versionMajor;
    uint16_t versionMinor;
    const RpcServerRoutine *routines; // by procedure number
    uint32_t routineCount;
} RpcInterfaceDesc;
typedef const RpcInterfaceDesc *RPC_IF_HANDLE;

#ifdef __cplusplus
extern "C" {
#endif

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into the 16 bytes of an
// interface's uuid (as the text reads, first field first); false when it is
// no uuid.
bool RpcUuidFromText(const char *text, uint8_t uuid[16]);

// Server. At most one endpoint per process; `maxCalls` of the endpoint bounds
// the calls of one non-administrator caller (uid other than 0) at once, more
// are refused with RPC_S_SERVER_TOO_BUSY. RPC_S_DUPLICATE_ENDPOINT when a
// listening server holds the endpoint.
RPC_STATUS RpcServerUseProtseqEpA(RPC_CSTR protseq, unsigned int maxCalls, RPC_CSTR endpoint, void *security);
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE iface, void *managerType, void *managerEpv);
// Serves calls until RpcMgmtStopServerListening, then returns once the
// calls in progress have ended. `maxCalls` bounds all calls at once.
// Only dontWait FALSE is supported.
RPC_STATUS RpcServerListen(unsigned int minThreads, unsigned int maxCalls, unsigned int dontWait);
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding);
// A null handle removes every interface; calls of a removed interface are
// answered RPC_S_UNKNOWN_IF.
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE iface, void *managerType, unsigned int waitForCalls);

// Client.
RPC_STATUS RpcStringBindingComposeA(RPC_CSTR objectUuid, RPC_CSTR protseq, RPC_CSTR networkAddress,
                                    RPC_CSTR endpoint, RPC_CSTR options, RPC_CSTR *binding);
// RPC_S_SERVER_UNAVAILABLE for a network address other than this computer's.
RPC_STATUS RpcBindingFromStringBindingA(RPC_CSTR text, RPC_BINDING_HANDLE *binding);
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE *binding);
RPC_STATUS RpcStringFreeA(RPC_CSTR *text);
// RPC_S_OK when a server listens on the binding's endpoint, else
// RPC_S_NOT_LISTENING.
RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding);
// One call: RPC_S_OK with the reply in `out` (at most `outCapacity` bytes),
// RPC_S_SERVER_UNAVAILABLE when nobody listens or the server went during the
// call, or the server's refusal.
RPC_STATUS RpcClientCall(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE iface, uint32_t procedure, const void *in,
                         uint32_t inLength, void *out, uint32_t outCapacity, uint32_t *outLength);

// Raises `status` as the RPC exception (never returns).
[[noreturn]] void RpcRaiseException(RPC_STATUS status);

#ifdef __cplusplus
}

namespace qvrpc
{
// The RPC exception a client stub raises.
struct RpcException {
    RPC_STATUS code;
};
// The code of the exception being handled on this thread.
RPC_STATUS &current_exception_code();
} // namespace qvrpc

#define RpcTryExcept try {
#define RpcExcept(filter)                                                                                    \
    }                                                                                                        \
    catch (const qvrpc::RpcException &qvRpcException_)                                                       \
    {                                                                                                        \
        qvrpc::current_exception_code() = qvRpcException_.code;                                              \
        if (!(filter))                                                                                       \
            throw;
#define RpcEndExcept }
#define RpcExceptionCode() (qvrpc::current_exception_code())
#define EXCEPTION_EXECUTE_HANDLER 1
#endif
