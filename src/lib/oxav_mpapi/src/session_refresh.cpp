// The session refresh: the session's memory is emptied (every object still
// there is destroyed through its destructor) before a fresh snapshot is
// built into it: the volume snapshot and the array and HBA list holders,
// each a session object that owns its list.
#include "oxav_mpapi/mpapi_query.h"

#include <stdlib.h>

namespace
{

void destroy_snapshot(void *data)
{
    auto *s = static_cast<MpapiSnapshot *>(data);
    if (s && s->volumes)
        OxavListDestroy(&s->volumes);
}

void destroy_holder(void *data)
{
    auto *h = static_cast<MpapiListHolder *>(data);
    if (h && h->list)
        OxavListDestroy(&h->list);
}

bool session_registered(qvmp_Session_t *session)
{
    MpapiLibraryState *state = MpapiState();
    if (state->sessionListMarker != MPAPI_STATE_MARKER || !state->sessions || !session)
        return false;
    for (OxavListNode *n = state->sessions->first; n; n = n->next)
        if (n->item == session)
            return true;
    return false;
}

// A new object of the type with its empty list; false with the status set.
template <typename T>
bool new_object(qvmp_Session_t *session, uint32_t type, void (*destructor)(void *), OxavList *(*make)(void),
                OxavList *T::*list, qvmp_StatusMsg_t *status)
{
    MpapiLibraryState *state = MpapiState();
    auto *object = static_cast<T *>(
        qvmp_SessionObjNew(session, sizeof(T), type, destructor, &state->configId, __FILE__, __LINE__));
    if (!object) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return false;
    }
    if (object->*list) {
        MpapiLogMessage(MPAPI_MSG_INIT_ERROR);
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_INITIALIZED);
        return false;
    }
    object->*list = make();
    if (!(object->*list)) {
        MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return false;
    }
    return true;
}

} // namespace

int qvmp_SessionRefresh(qvmp_Session_t *session, qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (!session_registered(session)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Objects the caller still holds become invalid here.
    qvmp_SessionMemFlush(session);
    if (!new_object<MpapiSnapshot>(session, QVMP_OBJ_SNAP_VOLUMES, destroy_snapshot, MpapiSnapVolumeListNew,
                                   &MpapiSnapshot::volumes, status) ||
        !new_object<MpapiListHolder>(session, QVMP_OBJ_SNAP_ARRAYS, destroy_holder, MpapiSnapArrayListNew,
                                     &MpapiListHolder::list, status) ||
        !new_object<MpapiListHolder>(session, QVMP_OBJ_SNAP_HBAS, destroy_holder, MpapiSnapHbaListNew,
                                     &MpapiListHolder::list, status))
        return -1;
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    auto *arrays = static_cast<MpapiListHolder *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_ARRAYS));
    auto *hbas = static_cast<MpapiListHolder *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_HBAS));
    int result = MpapiSnapshotLoad(status, snapshot, arrays, hbas);
    if (result != 0) {
        uint32_t errNo = status->errNo ? status->errNo : static_cast<uint32_t>(MPAPI_ERR_INTERNAL);
        MpapiStatusSet(status, -2, errNo);
        return result;
    }
    if (!qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES)) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    return 0;
}
