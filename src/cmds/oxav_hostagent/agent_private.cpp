// One private operation in a session of its own (see agent_private.h).
#include "agent_private.h"

#include "agent_log.h"

namespace
{

// Runs one operation in its own session and tells by a flag where a failure arose.
// AgentPrivateCall packs the caller's function and context into a Reached on its stack, and the
// wrapper sets the flag before it calls on.
struct Reached {
    MpapiPvtCall call;
    void *context;
    bool reached;
};

} // namespace

AgentCallResult AgentPrivateCall(MpapiPvtCall call, void *context, qvmp_StatusMsg_t *status)
{
    Reached reached{call, context, false};
    // Captures nothing; its state travels through the context pointer.
    auto wrapper = [](const qvmp_PvtExportedFuncs_t *pvt, qvmp_Session_t *session, void *c,
                      qvmp_StatusMsg_t *st) {
        auto *r = static_cast<Reached *>(c);
        r->reached = true;
        return r->call(pvt, session, r->context, st);
    };
    int result = MpapiPvtCallInSession(wrapper, &reached, status);
    if (result == 0 && status->errStatus == 0)
        return AGENT_CALL_DONE;
    if (reached.reached)
        return AGENT_CALL_FAILED;
    LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_MPAPI_INIT, "QVMPSessionOpen error=%d.",
                  static_cast<int>(status->errNo));
    return AGENT_CALL_NO_SESSION;
}
