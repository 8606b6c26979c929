// The host registration client of method 16, which the product service's
// registration thread calls.
#include "mpapi_client.h"

#include "oxav_mpapi/qvmp_records.h"

#include <string.h>

namespace
{

struct HostRegRecords {
    const qvmp_pvtHostRegInfo_t *current;
    qvmp_InBuf_t *in;
    qvmp_OutBuf_t *out;
};

} // namespace

int MpapiPvtHostRegInfo(qvmp_InBuf_t *in, const qvmp_pvtHostRegInfo_t *current, qvmp_pvtHostRegInfo_t *result,
                        qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    static const char kCommand[] = "qvmp_pvtHostRegInfo_t_cmd";
    if (!status)
        return -1;
    if (!in || !current || !result || !out) {
        MpapiClientStatus(status);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Sent before the reply clears *result, which may be the same record.
    qvmp_pvtHostRegInfo_t sent = *current;
    HostRegRecords records{&sent, in, out};
    auto write = [](MpapiXmlWriter *w, void *c) {
        auto *r = static_cast<HostRegRecords *>(c);
        return qvmp_PvtHostRegInfoStruct2Xml(w, r->current) && qvmp_InBufStruct2Xml(w, r->in) &&
                       qvmp_OutBufStruct2Xml(w, r->out)
                   ? 1
                   : 0;
    };
    MpapiXmlWriter *w = nullptr;
    if (MpapiRequestWrite(&w, kCommand, "params for qvmp_pvtHostRegInfo", write, &records, status) != 0)
        return -1;
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(16, &w, kCommand, &r, &reply, &statusWord, status);
    if (header < 0)
        return -1;
    memset(result, 0, sizeof *result);
    qvmp_InBuf_t backIn;
    memset(&backIn, 0, sizeof backIn);
    qvmp_OutBuf_t backOut;
    memset(&backOut, 0, sizeof backOut);
    int read = qvmp_PvtHostRegInfoXml2Struct(r, result) && qvmp_InBufXml2Struct(r, &backIn) &&
               qvmp_OutBufXml2Struct(r, &backOut) && header;
    qvmp_InBufFreeLists(&backIn);
    qvmp_OutBufFreeLists(&backOut);
    return MpapiRequestFinish(&r, kCommand, &reply, statusWord, read, status);
}
