// The cooked-performance client: private slot 6 in a short session of its
// own, or XML method 15 while QVMT_DISABLE_PMIXML is off.
#include "mpapi_client.h"
#include "zarvomt.h"

#include "oxav_mpapi/qvmp_perf.h"

#include <stdlib.h>
#include <string.h>

namespace
{

typedef int (*PvtPerfGetCookedFn)(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                                  qvmp_OutBuf_t *out, PMIConsolidatedPerfData *data,
                                  qvmp_StatusMsg_t *status);

constexpr const char kCommand[] = "qvmp_pvtGetCooked_t_cmd";

struct Records {
    qvmp_InBuf_t *in;
    qvmp_OutBuf_t *out;
    PMIConsolidatedPerfData *data;
};

int private_operation(qvmp_InBuf_t *in, qvmp_OutBuf_t *out, PMIConsolidatedPerfData *data,
                      qvmp_StatusMsg_t *status)
{
    Records records{in, out, data};
    auto call = [](const qvmp_PvtExportedFuncs_t *pvt, qvmp_Session_t *session, void *context,
                   qvmp_StatusMsg_t *st) {
        auto *r = static_cast<Records *>(context);
        auto cooked = reinterpret_cast<PvtPerfGetCookedFn>(pvt->qvmp_PvtPerfGetCooked);
        if (!cooked) {
            MpapiStatusSet(st, -2, MPAPI_ERR_NOT_SUPPORTED);
            return -1;
        }
        qvmp_ConfigId_t configId;
        memset(&configId, 0, sizeof configId);
        return cooked(session, &configId, r->in, r->out, r->data, st);
    };
    return MpapiPvtCallInSession(call, &records, status);
}

int by_xml(qvmp_InBuf_t *in, qvmp_OutBuf_t *out, PMIConsolidatedPerfData *data, qvmp_StatusMsg_t *status)
{
    Records records{in, out, data};
    auto write = [](MpapiXmlWriter *w, void *context) {
        auto *r = static_cast<Records *>(context);
        return qvmp_InBufStruct2Xml(w, r->in) && qvmp_OutBufStruct2Xml(w, r->out) &&
                       qvmp_PMIConsolidatedPerfDataStruct2Xml(w, r->data, r->in->xtraSetVal[0])
                   ? 1
                   : 0;
    };
    MpapiXmlWriter *w = nullptr;
    int written =
        MpapiRequestWrite(&w, kCommand, "Writing params for qvmp_pvtGetCooked", write, &records, status);
    // The request carried the record; the reply brings the answer.
    qvmp_PMIConsolidatedPerfDataFree(data);
    if (written != 0)
        return -1;
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(15, &w, kCommand, &r, &reply, &statusWord, status);
    if (header < 0)
        return -1;
    // The reply's copy of the request is read and dropped: the caller keeps
    // its own names.
    qvmp_InBuf_t echoed;
    memset(&echoed, 0, sizeof echoed);
    int read = qvmp_InBufXml2Struct(r, &echoed);
    qvmp_InBufFreeLists(&echoed);
    read &= qvmp_OutBufXml2Struct(r, out);
    read &= qvmp_PMIConsolidatedPerfDataXml2Struct(r, data);
    return MpapiRequestFinish(&r, kCommand, &reply, statusWord, read && header, status);
}

} // namespace

int MpapiPerfGetCooked(qvmp_InBuf_t *in, qvmp_OutBuf_t *out, PMIConsolidatedPerfData *data,
                       qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!in || !out || !data) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    MpapiClientStatus(status);
    return zarvomtDisablePmiXml ? private_operation(in, out, data, status) : by_xml(in, out, data, status);
}
