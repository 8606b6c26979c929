// The product service's RPC interface QvsvcRpc: its identity, the client
// stubs the host agent and the tray monitor link, and the server thread.
//
// Every procedure returns true. A call that fails at the RPC level (no server,
// too many calls) raises the RPC exception in the client stub, which callers
// catch with RpcTryExcept / RpcExcept / RpcEndExcept.
#pragma once

#include "qvrpc/rpc.h"
#include "qvwin/wintypes.h"

#define QVSVC_RPC_UUID "a370199f-89f0-40a1-8250-4bf83dc655ef"
#define QVSVC_RPC_VERSION_MAJOR 1
#define QVSVC_RPC_VERSION_MINOR 0
#define QVSVC_RPC_PROTSEQ "ncacn_np"
#define QVSVC_RPC_ENDPOINT "\\pipe\\OxaQV"
// The endpoint's bound on one non-administrator's calls at once, and the
// server's bound on all calls at once.
#define QVSVC_RPC_MAX_ENDPOINT_CALLS 20
#define QVSVC_RPC_MAX_CALLS 1234
#define QVSVC_RPC_TEXT_BYTES 256

typedef unsigned char boolean;
typedef RPC_BINDING_HANDLE handle_t;

enum QvsvcRpcProcedure {
    QVSVC_PROC_GET_VOLUME_HEALTH_COUNTS = 0,
    QVSVC_PROC_WAIT_FOR_DATA_CHANGE = 1,
    QVSVC_PROC_RELEASE_DATA_WAITERS = 2,
    QVSVC_PROC_WAIT_FOR_EVENT = 3,
    QVSVC_PROC_RELEASE_EVENT_WAITERS = 4,
};

// The interface as both stubs name it.
extern const RpcInterfaceDesc QvsvcRpc_v1_0_ifspec;

// Client stubs. The [in] halves of the [in, out] parameters are sent but
// carry nothing; the server overwrites every one. The binding's id ties a
// caller's WaitForEvent calls together: each returns the oldest text
// published since the binding's previous call, or waits for the next.
boolean GetVolumeHealthCounts(handle_t binding, LONG *working, LONG *failed);
boolean WaitForDataChange(handle_t binding);
boolean ReleaseDataWaiters(handle_t binding);
boolean WaitForEvent(handle_t binding, char text[QVSVC_RPC_TEXT_BYTES], LONG *code);
boolean ReleaseEventWaiters(handle_t binding);

// A binding to the local service's endpoint: RPC_S_OK with *binding set.
RPC_STATUS QvsvcRpcBind(handle_t *binding);

// The server thread: registers the endpoint and the interface and listens
// until the stop sequence stops listening; failures are logged.
DWORD QvsvcRpcServerThread(LPVOID unused);
