// The session refresh: the session's memory is emptied (every object still
// there is destroyed through its destructor) before a fresh snapshot is
// built into it.
#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/session_mem.h"

int qvmp_SessionRefresh(qvmp_Session_t *session, qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    MpapiLibraryState *state = MpapiState();
    bool registered = false;
    if (state->sessionListMarker == MPAPI_STATE_MARKER && state->sessions && session)
        for (OxavListNode *n = state->sessions->first; n && !registered; n = n->next)
            registered = n->item == session;
    if (!registered) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Objects the caller still holds become invalid here.
    qvmp_SessionMemFlush(session);
    return 0;
}
