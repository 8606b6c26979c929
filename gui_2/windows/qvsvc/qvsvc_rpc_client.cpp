// Client stubs of QvsvcRpc (see qvsvc_rpc.h).
#include "qvsvc_rpc.h"

#include <string.h>

namespace
{

// One call; raises the RPC exception when it fails or the reply is short.
void call(handle_t binding, QvsvcRpcProcedure procedure, const void *in, uint32_t inLength, void *out,
          uint32_t outLength)
{
    uint32_t length = 0;
    RPC_STATUS status =
        RpcClientCall(binding, &QvsvcRpc_v1_0_ifspec, procedure, in, inLength, out, outLength, &length);
    if (status != RPC_S_OK)
        RpcRaiseException(status);
    // The stubs copy from fixed offsets in the reply, so a reply of another length is refused
    // before any byte of it is read.
    if (length != outLength)
        RpcRaiseException(RPC_S_CALL_FAILED);
}

// Serves the three procedures that take no parameters. The request goes out with length 0, which
// the server's answer() insists on, and the reply is the single result byte.
boolean call_no_parameters(handle_t binding, QvsvcRpcProcedure procedure)
{
    boolean result = 0;
    call(binding, procedure, nullptr, 0, &result, sizeof result);
    return result;
}

} // namespace

boolean GetVolumeHealthCounts(handle_t binding, LONG *working, LONG *failed)
{
    // The server checks only the size of these two values and replies with its own counts, yet
    // they must be sent or the length check fails.
    LONG in[2] = {*working, *failed};
    // Byte 0 is the result, bytes 1 to 4 the working count and 5 to 8 the failed count: nine bytes
    // without padding. The counts are unaligned there, hence memcpy.
    uint8_t out[1 + 2 * sizeof(LONG)];
    call(binding, QVSVC_PROC_GET_VOLUME_HEALTH_COUNTS, in, sizeof in, out, sizeof out);
    memcpy(working, out + 1, sizeof *working);
    memcpy(failed, out + 1 + sizeof(LONG), sizeof *failed);
    return out[0];
}

boolean WaitForDataChange(handle_t binding)
{
    return call_no_parameters(binding, QVSVC_PROC_WAIT_FOR_DATA_CHANGE);
}

boolean ReleaseDataWaiters(handle_t binding)
{
    return call_no_parameters(binding, QVSVC_PROC_RELEASE_DATA_WAITERS);
}

boolean WaitForEvent(handle_t binding, char text[QVSVC_RPC_TEXT_BYTES], LONG *code)
{
    uint8_t in[QVSVC_RPC_TEXT_BYTES + sizeof(LONG)];
    // Copies the whole array whatever the text's length, so the caller must pass a full-sized
    // buffer, not a short string.
    memcpy(in, text, QVSVC_RPC_TEXT_BYTES);
    memcpy(in + QVSVC_RPC_TEXT_BYTES, code, sizeof *code);
    uint8_t out[1 + QVSVC_RPC_TEXT_BYTES + sizeof(LONG)];
    call(binding, QVSVC_PROC_WAIT_FOR_EVENT, in, sizeof in, out, sizeof out);
    memcpy(text, out + 1, QVSVC_RPC_TEXT_BYTES);
    memcpy(code, out + 1 + QVSVC_RPC_TEXT_BYTES, sizeof *code);
    return out[0];
}

boolean ReleaseEventWaiters(handle_t binding)
{
    return call_no_parameters(binding, QVSVC_PROC_RELEASE_EVENT_WAITERS);
}

RPC_STATUS QvsvcRpcBind(handle_t *binding)
{
    RPC_CSTR text = nullptr;
    RPC_STATUS status = RpcStringBindingComposeA(
        nullptr, reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_PROTSEQ)), nullptr,
        reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_ENDPOINT)), nullptr, &text);
    // The binding is written only if the string was composed, so the caller must look at the
    // status before using it.
    if (status == RPC_S_OK)
        status = RpcBindingFromStringBindingA(text, binding);
    RpcStringFreeA(&text);
    return status;
}
