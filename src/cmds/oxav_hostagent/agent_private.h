// One private operation of the management library in a session of its own
// that loads the configuration snapshot, told apart by where it failed: the
// agent's entries name the session open and the operation separately.
#pragma once

#include "mpapi_client.h"

enum AgentCallResult {
    AGENT_CALL_DONE = 0,       // the operation succeeded with a clean status
    AGENT_CALL_NO_SESSION = 1, // the session or the private table was not had
    AGENT_CALL_FAILED = 2,     // the operation (or the lock's release) failed
};

// `call` runs under the client lock as MpapiPvtCallInSession runs it; a
// missing slot counts as a failed operation. A session that cannot be had
// is logged here (16004, "QVMPSessionOpen error=%d.").
AgentCallResult AgentPrivateCall(MpapiPvtCall call, void *context, qvmp_StatusMsg_t *status);
