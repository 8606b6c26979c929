/*
 * Carries the server's calls into the management library, most of them through one frame that
 * looks up the session, runs the operation and releases the client lock. The public functions
 * differ in which session they use: two take the one kept in server_session, the others the
 * caller's. Configuration preparation, configuration load and the family lookup go straight to
 * library functions without that frame.
 */
#include "server_binding.h"

#include "zarvomt.h"

#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_frame.h"

namespace qvadmin
{

namespace
{

typedef int (*PvtOptionFn)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_pvtOptionInfo_t *, qvmp_StatusMsg_t *);
typedef int (*PvtVolInfoFn)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, uint32_t *,
                            qvmp_pvtVolInfo_t **, qvmp_OutBuf_t *, qvmp_StatusMsg_t *);
typedef int (*PvtManageFn)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *,
                           qvmp_StatusMsg_t *);

// The frame of every private call: the table and the session object under
// the client lock, the operation, the lock released into a record of its
// own. A release that fails after a successful operation reports itself.
template <typename Call> int private_call(uint64_t session, qvmp_StatusMsg_t *status, Call call)
{
    if (!status)
        return -1;
    const qvmp_PvtExportedFuncs_t *table = nullptr;
    qvmp_Session_t *object = nullptr;
    int r = MpapiGetPvtFuncs(session, &table, &object, status);
    if (r != 0)
        return r;
    r = call(table, object);
    // The release gets a separate record so that it cannot overwrite what the operation left in
    // the caller's status.
    qvmp_StatusMsg_t unlock;
    MpapiClientStatus(&unlock);
    MpapiUnlock(&unlock);
    if (r == 0 && unlock.errStatus != 0) {
        *status = unlock;
        return -1;
    }
    return r;
}

} // namespace

ServerSession &server_session()
{
    // Zero-initialized on first use, so the handle is 0 until the session is stored here. The
    // language guards the creation of the object, not later changes to its fields.
    static ServerSession session{};
    return session;
}

int MpapiPvtOption(uint64_t, uint64_t, qvmp_pvtOptionInfo_t *options, qvmp_StatusMsg_t *status)
{
    ServerSession &s = server_session();
    return private_call(s.handle, status, [&](const qvmp_PvtExportedFuncs_t *table, qvmp_Session_t *object) {
        // The table entry is cast to the signature declared above; the compiler cannot check it
        // against the library, so the typedef must match the library's function exactly.
        return reinterpret_cast<PvtOptionFn>(table->qvmp_PvtOption)(object, &s.configId, options, status);
    });
}

int MpapiPvtVolInfo(uint64_t session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in, uint32_t *count,
                    qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    // Unlike its two neighbours this uses the session and configuration id passed in and leaves
    // server_session alone.
    return private_call(session, status, [&](const qvmp_PvtExportedFuncs_t *table, qvmp_Session_t *object) {
        return reinterpret_cast<PvtVolInfoFn>(table->qvmp_PvtVolInfo)(object, configId, in, count, volumes,
                                                                      out, status);
    });
}

int MpapiPvtManageMethod(uint64_t, uint64_t, qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    ServerSession &s = server_session();
    return private_call(s.handle, status, [&](const qvmp_PvtExportedFuncs_t *table, qvmp_Session_t *object) {
        return reinterpret_cast<PvtManageFn>(table->qvmp_PvtManageMethod)(object, &s.configId, in, out,
                                                                          status);
    });
}

int MpapiSessionCall(uint64_t session, MpapiPublicCall call, void *context, qvmp_StatusMsg_t *status)
{
    return private_call(session, status, [&](const qvmp_PvtExportedFuncs_t *, qvmp_Session_t *object) {
        // The private table is ignored; the public one is fetched inside the frame, while the lock
        // is still held.
        return call(MpapiBoundTable(), object, context, status);
    });
}

int MpapiXmlPrepare(void *context, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!context) {
        // The record is prepared first and the two error codes are set afterwards, so that the
        // preparation cannot wipe them.
        MpapiClientStatus(status);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    return MpapiConnect(context, status, nullptr);
}

int zarvomtLoad(const char *fileName, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    // This is a global switch that stays on after the call, so it affects later loads in the
    // process as well.
    zarvomtQuietOutput = 1;
    return ::zarvomtLoad(fileName, 0, inBuf, error);
}

uint32_t LamLookupLamsEntry(const char *key, char *state)
{
    // The caller's buffer must hold at least kLamStateBytes, as that size is passed on as the
    // length of the field.
    return LamLookupLamsEntryIn(key, state, kLamStateBytes, MPAPI_ERR_CANNOT_OPEN);
}

} // namespace qvadmin
