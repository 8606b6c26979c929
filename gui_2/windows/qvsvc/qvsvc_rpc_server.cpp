// Server stubs of QvsvcRpc and its server thread (see qvsvc_rpc.h).
#include "qvsvc_rpc.h"

#include "qvsvc_log.h"
#include "qvsvc_state.h"

#include <string.h>

namespace
{

// Answers the calls of the interface from the service's shared state and runs the thread that
// listens for them. Each routine in kRoutines calls one state procedure and packs the reply with
// the result byte first, setting the reply length only on success. The interface descriptor built
// at load ties the routines to the uuid and version, and the thread registers it. The thread
// creates the endpoint, registers the interface and then blocks in listening until the stop
// sequence ends it.
RPC_STATUS get_counts(const RpcCallInfo *, const uint8_t *, uint32_t inLength, uint8_t *out,
                      uint32_t *outLength)
{
    // The request's values are not used, but its size must match the two LONGs the client stub
    // sends.
    if (inLength != 2 * sizeof(LONG))
        return RPC_S_CALL_FAILED;
    int32_t working = 0, failed = 0;
    out[0] = QvsvcGetVolumeHealthCounts(&working, &failed);
    // The working count lands at offset 1 and the failed count at offset 5, where the client stub
    // reads them.
    memcpy(out + 1, &working, sizeof working);
    memcpy(out + 1 + sizeof working, &failed, sizeof failed);
    *outLength = 1 + 2 * sizeof(LONG);
    return RPC_S_OK;
}

// The reply of a procedure without parameters; a request that carries some
// is no call of this interface.
RPC_STATUS answer(bool result, uint32_t inLength, uint8_t *out, uint32_t *outLength)
{
    if (inLength != 0)
        return RPC_S_CALL_FAILED;
    out[0] = result;
    *outLength = 1;
    return RPC_S_OK;
}

// Holds its call until the data event is set by a recount, a release or the stop. Once the service
// is stopping it returns at once.
RPC_STATUS wait_data(const RpcCallInfo *, const uint8_t *, uint32_t inLength, uint8_t *out,
                     uint32_t *outLength)
{
    return answer(QvsvcWaitForDataChange(), inLength, out, outLength);
}

RPC_STATUS release_data(const RpcCallInfo *, const uint8_t *, uint32_t inLength, uint8_t *out,
                        uint32_t *outLength)
{
    return answer(QvsvcReleaseDataWaiters(), inLength, out, outLength);
}

RPC_STATUS wait_event(const RpcCallInfo *call, const uint8_t *, uint32_t inLength, uint8_t *out,
                      uint32_t *outLength)
{
    if (inLength != QVSVC_RPC_TEXT_BYTES + sizeof(LONG))
        return RPC_S_CALL_FAILED;
    // Needs no clearing: each path through QvsvcWaitForEvent fills the whole array and the code.
    char text[QVSVC_RPC_TEXT_BYTES];
    int32_t code = 0;
    // The client id selects the queue the text comes from, so two clients each get their own copy
    // of a published text.
    out[0] = QvsvcWaitForEvent(call->clientId, text, &code);
    memcpy(out + 1, text, sizeof text);
    memcpy(out + 1 + sizeof text, &code, sizeof code);
    *outLength = 1 + QVSVC_RPC_TEXT_BYTES + sizeof(LONG);
    return RPC_S_OK;
}

RPC_STATUS release_events(const RpcCallInfo *, const uint8_t *, uint32_t inLength, uint8_t *out,
                          uint32_t *outLength)
{
    return answer(QvsvcReleaseEventWaiters(), inLength, out, outLength);
}

// The position is the procedure number, 0 for the counts up to 4 for the event release. Reordering
// entries would send calls to the wrong routine.
const RpcServerRoutine kRoutines[] = {get_counts, wait_data, release_data, wait_event, release_events};

// The interface's uuid bytes, from its text once at load.
RpcInterfaceDesc make_interface()
{
    RpcInterfaceDesc iface{};
    RpcUuidFromText(QVSVC_RPC_UUID, iface.uuid);
    iface.versionMajor = QVSVC_RPC_VERSION_MAJOR;
    iface.versionMinor = QVSVC_RPC_VERSION_MINOR;
    iface.routines = kRoutines;
    // Taken from the array, so the count follows when a routine is added: five entries now.
    iface.routineCount = sizeof kRoutines / sizeof kRoutines[0];
    return iface;
}

} // namespace

const RpcInterfaceDesc QvsvcRpc_v1_0_ifspec = make_interface();

DWORD QvsvcRpcServerThread(LPVOID)
{
    RPC_STATUS status = RpcServerUseProtseqEpA(
        reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_PROTSEQ)), QVSVC_RPC_MAX_ENDPOINT_CALLS,
        reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_ENDPOINT)), nullptr);
    if (status != RPC_S_OK) {
        QvsvcLog(QVSVC_LOG_ERROR, QVSVC_CAT_SERVICE, "Failed to create RPC server endpoint.");
        return 0;
    }
    // Registered before listening starts, so the first call already finds the interface.
    status = RpcServerRegisterIf(&QvsvcRpc_v1_0_ifspec, nullptr, nullptr);
    if (status != RPC_S_OK) {
        QvsvcLog(QVSVC_LOG_ERROR, QVSVC_CAT_SERVICE, "QV Service failed to register RPC serverinterface.");
        return 0;
    }
    // With FALSE the call blocks here until QvsvcStopEventServices stops the listening and the
    // calls in progress have ended.
    status = RpcServerListen(1, QVSVC_RPC_MAX_CALLS, FALSE);
    if (status != RPC_S_OK)
        QvsvcLog(QVSVC_LOG_ERROR, QVSVC_CAT_SERVICE, "RPCServerListen failed.");
    // The exit code is 0 after a failure too. The stop sequence watches the thread handle, not
    // this value.
    return 0;
}
