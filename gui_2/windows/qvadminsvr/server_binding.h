// The server's calls into the management library beyond the client binding
// it shares with zarvomt: the three private operations its caches, methods
// and write queue make, the preparation of a configuration load or save,
// the server's configuration load, and its lookup of an array family's
// management state.
//
// Each private call runs under the library's client lock from the session
// lookup to the end of the operation; the result is 0, -1 with the status
// record filled here, or the library's own failing result.
#pragma once

#include "mpapi_client.h"
#include "qv_loadsave.h"

#include <stdint.h>

namespace qvadmin
{

// The server session and configuration id the worker keeps (ServerState).
struct ServerSession {
    uint64_t handle;
    qvmp_ConfigId_t configId;
};
ServerSession &server_session();

// Private slot 1 on the server session: the options record filled by the
// library.
int MpapiPvtOption(uint64_t reserved1, uint64_t reserved2, qvmp_pvtOptionInfo_t *options,
                   qvmp_StatusMsg_t *status);
// Private slot 2 on the caller's session `session` (opened and closed by the
// caller); the five middle arguments go to the library unchanged.
int MpapiPvtVolInfo(uint64_t session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in, uint32_t *count,
                    qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
// Private slot 3 on the server session: the management operation `in`
// carries, its per-item results into `out`.
int MpapiPvtManageMethod(uint64_t reserved1, uint64_t reserved2, qvmp_InBuf_t *in, qvmp_OutBuf_t *out,
                         qvmp_StatusMsg_t *status);

// One public operation on session `session`: `call` runs under the client
// lock with the public table and the session object; a release that fails
// after a successful call reports itself.
typedef int (*MpapiPublicCall)(const qvmp_ExportedFuncs_t *table, qvmp_Session_t *session, void *context,
                               qvmp_StatusMsg_t *status);
int MpapiSessionCall(uint64_t session, MpapiPublicCall call, void *context, qvmp_StatusMsg_t *status);

// The negotiation that precedes a configuration load or save (no client
// name): its result; -1 with -2 and 0x0EBAD001 for a null context.
int MpapiXmlPrepare(void *context, qvmp_StatusMsg_t *status);

// The configuration load of the server: always under the file's lock, and
// with nothing written of the volumes that could not be restored (the
// server has no console); zarvomt's results.
int zarvomtLoad(const char *fileName, qvmp_InBuf_t *inBuf, OxavLibError_t *error);

// The management state of array family `key` into the 26-byte `state`
// field: 0, 0x0EBAD001 (an argument missing, the field untouched),
// 0x0EBAD000 (the module list file unreadable) or 0x0EBAD002 (no entry).
inline constexpr size_t kLamStateBytes = 26;
uint32_t LamLookupLamsEntry(const char *key, char *state);

} // namespace qvadmin
