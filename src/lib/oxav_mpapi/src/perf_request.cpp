// The cooked performance request (private slot 6 and XML method 15): the
// service's settings from the driver, the choice between the persisted copy
// of the newest cooked sample and a fresh collection, the persisted copy
// itself (the method-15 document in base64 behind "%d:") and the driver
// event that announces it.
#include "oxav_mpapi/mpapi_perf.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/cmddemux.h"
#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdlib.h>
#include <string.h>

namespace
{

int g_traceCell; // OXAVMPAPI_TRACE
int g_dbgCell;   // OXAVMPAPI_DBG

#define REQ_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, __VA_ARGS__)
#define REQ_DBG(...) OxavUtilTracePrint("OXAVMPAPI_DBG", &g_dbgCell, __VA_ARGS__)

// One command name heads the persisted document, the request and the reply, so PmiPersistRead can
// parse the file with the same CmdDemuxReadRequest call that parses a client's request.
constexpr const char *kCommand = "qvmp_pvtGetCooked_t_cmd";
constexpr const char *kComment = "Writing params for qvmp_pvtGetCooked";

// A persistence switch: on only when set to something other than "1".
bool switched_on(const char *variable)
{
    const char *value = getenv(variable);
    return value && strcmp(value, "1") != 0;
}

// Carries the three records through the void context of write_records and read_records. The
// pointers are borrowed: whoever fills the struct keeps the records alive and frees their lists.
struct CookedRecords {
    qvmp_InBuf_t *in;
    qvmp_OutBuf_t *out;
    PMIConsolidatedPerfData *data;
    // Used by write_records only; read_records ignores it.
    uint32_t options;
};

// Writes in the order in, out, data and stops at the first record that fails, so a zero result can
// leave a partly written document behind.
int write_records(MpapiXmlWriter *w, const void *context)
{
    const auto *r = static_cast<const CookedRecords *>(context);
    return qvmp_InBufStruct2Xml(w, r->in) && qvmp_OutBufStruct2Xml(w, r->out) &&
           qvmp_PMIConsolidatedPerfDataStruct2Xml(w, r->data, r->options);
}

// Reads in the order write_records writes. Unlike the writer it does not stop at a failure: all
// three readers run, and one zero makes the result zero, so data may be partly filled when this
// fails.
int read_records(MpapiXmlReader *r, void *context)
{
    auto *c = static_cast<CookedRecords *>(context);
    int ok = qvmp_InBufXml2Struct(r, c->in);
    ok &= qvmp_OutBufXml2Struct(r, c->out);
    ok &= qvmp_PMIConsolidatedPerfDataXml2Struct(r, c->data);
    return ok;
}

// Command 311 with operation 3 on the library's transport.
int read_settings(MpxPerfSvcRecord *s)
{
    memset(s, 0, sizeof *s);
    s->operation = MPX_PERF_OP_SNAPSHOTS;
    MpapiLibraryState *state = MpapiState();
    uint32_t driverStatus = 0;
    if (!state->transport)
        return -2;
    int r = state->transport(&state->driver, MPAPI_MODULE_MPX, MP_IOCMD_GET_PERF_SVC, s, sizeof *s,
                             &driverStatus);
    return r != 0 ? r : driverStatus != 0 ? -3 : 0;
}

// Packet command 1026 of module "mpio": the header and the argument block.
void post_cooked_event(const PMIConsolidatedPerfData *data)
{
    DsmHandle *handle = MpapiLibraryDriverHandle();
    if (!handle || handle->marker != DSM_HANDLE_MARKER) {
        REQ_DBG("notify event failed %d\n", -2);
        return;
    }
    EventNotifyHeader header;
    memset(&header, 0, sizeof header);
    header.eventId = MPX_NOTIFY_EVENT_PERF_DATA_COOKED;
    uint8_t arguments[24];
    memset(arguments, 0, sizeof arguments);
    // The time stamp starts at byte 0 and these four words fill bytes 8 to 23, which makes up the
    // 24 bytes of the argument block.
    const uint32_t words[4] = {data->index, 2, 1, 0};
    memcpy(arguments, &data->timeStamp, sizeof data->timeStamp);
    memcpy(arguments + 8, words, sizeof words);
    header.argumentLength = sizeof arguments;
    IocmdPacket packets[2];
    memset(packets, 0, sizeof packets);
    // The packets carry plain addresses of the two local buffers, so both must be complete and
    // stay in scope until DsmPacketCommand returns.
    packets[0] = {IOCMD_PACKET_INPUT, 0, reinterpret_cast<uintptr_t>(&header), sizeof header, 0};
    packets[1] = {IOCMD_PACKET_INPUT, 0, reinterpret_cast<uintptr_t>(arguments), sizeof arguments, 0};
    uint32_t status = 0;
    int r = DsmPacketCommand(handle, MPAPI_MODULE_MPIO, OXS_PKT_NOTIFY_EVENT, packets, 2, &status);
    if (r != 0 || status != 0)
        REQ_DBG("notify event failed %d\n", r != 0 ? r : static_cast<int>(status));
}

void free_request_lists(qvmp_InBuf_t *in, qvmp_OutBuf_t *out)
{
    qvmp_InBufFreeLists(in);
    qvmp_OutBufFreeLists(out);
}

} // namespace

// Returns 1 with a document in *text that the caller releases with free, or 0 on failure. *text
// must be null on entry, so a document the caller still holds is refused rather than overwritten.
int PmiWriteCookedDocument(const qvmp_StatusMsg_t *status, const qvmp_ConfigId_t *configId,
                           int32_t statusWord, const qvmp_InBuf_t *in, const qvmp_OutBuf_t *out,
                           const PMIConsolidatedPerfData *data, uint32_t options, char **text)
{
    if (!status || !configId || !in || !out || !data || !text || *text)
        return 0;
    // The casts are needed because read_records fills its targets through the same struct, whose
    // pointers are therefore not const.
    CookedRecords records{const_cast<qvmp_InBuf_t *>(in), const_cast<qvmp_OutBuf_t *>(out),
                          const_cast<PMIConsolidatedPerfData *>(data), options};
    MpapiXmlWriter *w = nullptr;
    size_t size = 0;
    if (!qvmp_XmlCmdWriteHeader(&w, kCommand, statusWord, status, configId))
        return 0;
    // Once the header has been written the writer exists, so a failure from here on has to close
    // it and free whatever text it hands back.
    if (!QvXmlWriteComment(w, kComment) || !write_records(w, &records)) {
        char *partial = nullptr;
        QvXmlWriterClose(&w, &size, &partial);
        free(partial);
        return 0;
    }
    return qvmp_XmlCmdClose(&w, kCommand, text, &size) ? 1 : 0;
}

// Returns 0 only when the file was written. Switched-off persistence, a null record, a failed
// conversion, lack of memory and a failed file write all give -1.
int PmiPersistWrite(const PMIConsolidatedPerfData *data, uint32_t flags)
{
    REQ_DBG("Write PMI data to file\n");
    int result = -1;
    if (!switched_on("MPAPI_DISABLE_WRITEPMIXML")) {
        REQ_DBG("disabling Write PMI Persistent\n");
    } else if (!data) {
        REQ_DBG("Write PMI Persistent invalid input\n");
    } else {
        qvmp_StatusMsg_t status;
        MpapiStatusReset(&status);
        qvmp_ConfigId_t configId;
        memset(&configId, 0, sizeof configId);
        qvmp_InBuf_t in;
        qvmp_OutBuf_t out;
        memset(&in, 0, sizeof in);
        memset(&out, 0, sizeof out);
        char *document = nullptr;
        // The request and reply records go in empty, because read_records expects all three.
        // Options are 0, so the copy is written without QVMP_PERF_WRITE_RAW; to match, requests
        // with PMI_FLAG_RAW_SETS never consult the file.
        int written = PmiWriteCookedDocument(&status, &configId, 0, &in, &out, data, 0, &document);
        REQ_DBG("cooked data struct 2 xml ret %d...\n", written);
        if (written) {
            size_t length = strlen(document);
            // Base64 turns every 3 bytes into 4 characters, and the added 4 covers padding and the
            // terminator. For 4 bytes this gives 18 / 3 + 4 = 10, where 8 characters and a
            // terminator need 9.
            size_t size = (length * 4 + 2) / 3 + 4;
            char *encoded = static_cast<char *>(malloc(size));
            if (encoded && OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(document), length, encoded,
                                                 size) != 0)
                result = PmiFileWrite(static_cast<int32_t>(data->index), encoded);
            if (result != 0)
                REQ_DBG("writepersistent failed\n");
            free(encoded);
        }
        free(document);
    }
    // Depends on the flag and the record alone, not on result: the event goes out even if writing
    // is switched off or has failed.
    if ((flags & PMI_FLAG_NOTIFY) && data)
        post_cooked_event(data);
    return result;
}

// The answer is usable only when the return value is 0 and *found is 1. A return of 0 with *found
// at 0 means the file was read but holds another index or a document that could not be decoded or
// parsed; -1 covers bad arguments, an unreadable file, a missing colon, no memory and text that is
// not XML.
int PmiPersistRead(PMIConsolidatedPerfData *data, uint32_t index, int *found, qvmp_StatusMsg_t *status)
{
    if (!status) {
        REQ_DBG("Read PMI Persistent invalid input\n");
        return -1;
    }
    if (!data || !found) {
        REQ_DBG("read PMI Persistent invalid xtra input\n");
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    *found = 0;
    // Must start as null, since PmiFileRead refuses a pointer that is already set.
    char *text = nullptr;
    if (PmiFileRead(&text) != 0) {
        REQ_DBG("unable to read the persistent data\n");
        return -1;
    }
    int result = 0;
    char *colon = strchr(text, ':');
    if (!colon) {
        free(text);
        return -1;
    }
    char *end = nullptr;
    // The number before the colon tells which sample the file holds, so a mismatch is found
    // without decoding the document. After PerfSetService has replaced the contents with
    // "0:There's no Data", a request for index 17 compares 0 with 17 and ends as not found.
    unsigned long stored = strtoul(text, &end, 10);
    REQ_DBG("peeking got %d req %d \n", static_cast<int>(stored), static_cast<int>(index));
    size_t rest = strlen(colon + 1);
    // The number must run right up to the colon: "17:" passes for index 17, while "17x:" is
    // rejected because end stops at the x.
    if (end != colon || stored != index || rest < 2) {
        free(text);
        return 0;
    }
    // Decoded data is shorter than its base64 text, so rest bytes are enough, and the extra byte
    // leaves room for the terminator.
    uint8_t *decoded = static_cast<uint8_t *>(calloc(1, rest + 1));
    if (!decoded) {
        free(text);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    // The encoded part is read in place inside text, so text can be freed only after this call,
    // and colon must not be used afterwards.
    size_t bytes = OxavUtilBase64ToUchar(colon + 1, rest, decoded, rest);
    free(text);
    if (bytes == 0) {
        free(decoded);
        return 0;
    }
    // The limit keeps the terminator inside the rest + 1 bytes allocated, and strstr below needs
    // it.
    decoded[bytes < rest ? bytes : rest] = '\0';
    const char *document = reinterpret_cast<const char *>(decoded);
    // Also stops the "no data" text when index 0 is requested, since its stored 0 passes the index
    // comparison.
    if (!strstr(document, "<?xml version")) {
        REQ_DBG("not an XML string\n");
        free(decoded);
        return -1;
    }
    qvmp_InBuf_t in;
    qvmp_OutBuf_t out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    // Parse errors are collected here and not in the caller's status, because an unreadable copy
    // only means that the sample has to be collected.
    qvmp_StatusMsg_t scratch;
    MpapiStatusReset(&scratch);
    qvmp_ConfigId_t configId;
    memset(&configId, 0, sizeof configId);
    CookedRecords records{&in, &out, data, 0};
    // A document that cannot be read leaves the record as it was found, and
    // the request collects.
    int ok =
        CmdDemuxReadRequest(document, kCommand, &configId, nullptr, &scratch, read_records, &records) == 0 &&
        scratch.errStatus == 0;
    // The file's request and reply records were needed only to parse the document; just data goes
    // back to the caller.
    free_request_lists(&in, &out);
    free(decoded);
    if (ok) {
        *found = 1;
    } else {
        // A failed parse may already have filled part of the caller's record, so that is released
        // before returning 0 with *found still 0.
        qvmp_PMIConsolidatedPerfDataFree(data);
    }
    REQ_DBG("persistent xml 2 struct status %d ok? %d\n", static_cast<int>(scratch.errStatus), ok);
    REQ_DBG("read PMI Persistent retval %d ok %d\n", result, ok);
    return result;
}

// Answers from one of three sources: the caller's own record (persist only), the persisted copy,
// or a fresh collection. Once status is known to be present, every failure releases the contents
// of data. On success they stay with the caller, unless PMI_FLAG_FREE_RESULT is set.
int qvmp_PvtPerfGetCooked(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                          qvmp_OutBuf_t *out, PMIConsolidatedPerfData *data, qvmp_StatusMsg_t *status)
{
    REQ_TRACE("Call Perf Get Cooked\n");
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (!in || !out || !data || !configId) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        qvmp_PMIConsolidatedPerfDataFree(data);
        return -1;
    }
    const uint32_t n = in->setVal, flags = in->xtraSetVal[0];
    // One snapshot of the settings serves the whole request, so the range check, the cooking and
    // the settings reported in data agree even if the driver moves on meanwhile.
    MpxPerfSvcRecord s;
    int r = read_settings(&s);
    if (r != 0) {
        REQ_DBG("Calling GET PERF SVC failed %d\n", r);
        MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_SUPPORTED, "Performance measurement is not supported");
        qvmp_PMIConsolidatedPerfDataFree(data);
        return -1;
    }
    REQ_DBG("getcoooked:reqindex %d\n     enabled %d\n     nSamples %d\n     current raw %d\n     "
            "msecsnextSample %d\n",
            static_cast<int>(n), static_cast<int>(s.enabled), static_cast<int>(s.samples),
            static_cast<int>(s.instanceCounter), static_cast<int>(s.nextSampleMs));
    if (s.enabled == 0) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_SUPPORTED, "Performance Monitor is not enabled");
        qvmp_PMIConsolidatedPerfDataFree(data);
        return -1;
    }
    // Cleared before the sources are tried, because the common exit frees the list even when
    // nothing was collected.
    PerfVolSampleList list;
    memset(&list, 0, sizeof list);
    int result = 0;
    bool answered = false;
    // Here data is input: the record supplied by the caller is stored and nothing is collected. A
    // failed write, including one that is switched off, fails the request.
    if (flags & PMI_FLAG_PERSIST_ONLY) {
        result = PmiPersistWrite(data, flags);
        if (result != 0) {
            qvmp_PMIConsolidatedPerfDataFree(data);
            return result;
        }
        answered = true;
    }
    if (!answered) {
        REQ_DBG("See if going to use the persisted data mode %x\n", static_cast<unsigned>(flags));
        int found = 0;
        // Keeps the errors of an unsuccessful lookup out of the reply, since a collection follows.
        qvmp_StatusMsg_t scratch;
        MpapiStatusReset(&scratch);
        if (!(flags & PMI_FLAG_RAW_SETS) && PmiPersistRead(data, n, &found, &scratch) == 0 && found) {
            // Replaces the settings stored in the document with those just read from the driver.
            PerfCopySvcSettings(&data->perfSvcsInfo, &s);
            REQ_DBG("were using the persisted data\n");
            answered = true;
        } else {
            // Whatever a failed read left is not the answer.
            qvmp_PMIConsolidatedPerfDataFree(data);
        }
    }
    if (!answered) {
        PerfCopySvcSettings(&data->perfSvcsInfo, &s);
        const uint32_t low = s.instanceCounter - s.samples + 1u;
        REQ_DBG("lowindex %d cur raw %d\n", static_cast<int>(low), static_cast<int>(s.instanceCounter));
        if (s.samples == 0 || (n < low && n > s.instanceCounter)) {
            MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_SUPPORTED,
                               "Performance measurement index is out of possible range");
            qvmp_PMIConsolidatedPerfDataFree(data);
            return -1;
        }
        REQ_DBG("init cooked data cycperusec %016llx %016llx\n", static_cast<unsigned long long>(s.divisor),
                static_cast<unsigned long long>(s.multiplier));
        // Feeds the trace only; nothing computed here is kept. A bound of 3000 with multiplier 1
        // and divisor 3 gives 1000 microseconds, printed first as 1.0 milliseconds. A zero divisor
        // yields 0 instead of a division by zero.
        for (uint32_t b = 0; b < MPX_PERF_BUCKETS; ++b) {
            double usec = s.divisor ? static_cast<double>(s.bounds[b]) * static_cast<double>(s.multiplier) /
                                          static_cast<double>(s.divisor)
                                    : 0.0;
            REQ_DBG("init cooked data cycperusec bin %02d %016llx %016lld  %f %f\n", static_cast<int>(b),
                    static_cast<unsigned long long>(s.bounds[b]), static_cast<long long>(s.bounds[b]),
                    usec / 1000.0, usec);
        }
        REQ_DBG("init cooked data interval %d\n", static_cast<int>(s.interval));
        MpapiStatusReset(status);
        int init = PerfInitCookedData(data, &s, status);
        // Set after PerfInitCookedData so that the requested index is the one that stays in the
        // record.
        data->index = n;
        REQ_DBG("init cooked data ret %d...\n", init);
        if (init != 0) {
            qvmp_PMIConsolidatedPerfDataFree(data);
            return -1;
        }
        uint32_t nRawVols = 0;
        // Takes the bucket counts from data, so it has to follow PerfInitCookedData.
        result = PerfGetRawVolPathData(&list, session, configId, n, data->nRWBucks, data->nLatBucks,
                                       &nRawVols, status);
        data->nRawVols = nRawVols;
        if (result != 0) {
            REQ_DBG("get raw vol pmi data failed %d...\n", result);
            PerfVolSampleListFree(&list);
            qvmp_PMIConsolidatedPerfDataFree(data);
            return result;
        }
        // Cooks each sample in place before PerfConsolidate sees the list. One volume that fails
        // gives up the whole request; no partial result is returned.
        for (PerfVolSample *v = list.head; v; v = v->next)
            if (PerfCookVolume(v, &s, flags, status) != 0) {
                REQ_DBG("Cook vol path failure...\n");
                PerfVolSampleListFree(&list);
                qvmp_PMIConsolidatedPerfDataFree(data);
                return -1;
            }
        // Raw volumes were counted but none reached the list. That is not an error: result stays
        // 0, and both consolidation and the file write are skipped.
        if (nRawVols > 0 && list.count == 0) {
            REQ_DBG("nothing -- no cookable vols \n");
        } else {
            result = PerfConsolidate(data, flags, &list, status);
            REQ_DBG("consolidate PMI data ret  %d\nnumVols %d\nbGotRawData %d\nbGotCookedData %d\n", result,
                    static_cast<int>(data->nVols), static_cast<int>(data->bGotRawData),
                    static_cast<int>(data->bGotCookedData));
            // Must precede the comparison below, which reads iCurRaw from this copy. With iCurRaw
            // at 40, a request for 40 is stored and one for 39 is not, so an older sample does not
            // replace the newest. The result of the write is ignored, as the data in memory
            // answers the request anyway.
            PerfCopySvcSettings(&data->perfSvcsInfo, &s);
            if (result != 0) {
                PerfVolSampleListFree(&list);
                qvmp_PMIConsolidatedPerfDataFree(data);
                return result;
            }
            // The newest sample was cooked: other processes can take it
            // from the file.
            if (data->index == data->perfSvcsInfo.iCurRaw)
                PmiPersistWrite(data, flags);
        }
    }
    // Applies to all three sources. It runs after the file was written, so a selection made for
    // one request does not shape the copy other processes read.
    if (flags & PMI_FLAG_COOKED)
        result = PerfCullRequested(in, out, data, status);
    PerfVolSampleListFree(&list);
    if (result != 0 || (flags & PMI_FLAG_FREE_RESULT))
        qvmp_PMIConsolidatedPerfDataFree(data);
    return result;
}

// The return value tells whether a reply was written, not whether the request succeeded: the
// outcome of qvmp_PvtPerfGetCooked travels inside the reply. If the request cannot be parsed, no
// reply is written and -1 is returned.
int CmdDemuxPvtGetCooked(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                         qvmp_StatusMsg_t *status, char **reply)
{
    REQ_DBG("Calling mpapi Perf Get Cooked...\n");
    if (!request || !configId || !status) {
        if (status)
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    qvmp_InBuf_t in;
    qvmp_OutBuf_t out;
    PMIConsolidatedPerfData data;
    // All three records are cleared before parsing, because the cleanup at the end also runs after
    // a parse that failed halfway.
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    memset(&data, 0, sizeof data);
    // The same context first receives the request and later supplies the reply, so the client gets
    // its own request record back along with the results.
    CookedRecords records{&in, &out, &data, 0};
    int written = -1;
    if (CmdDemuxReadRequest(request, kCommand, configId, nullptr, status, read_records, &records) == 0) {
        // The request's own record is only the record to persist (flag 8);
        // what the client sent in its reply lists is dropped.
        if (!(in.xtraSetVal[0] & PMI_FLAG_PERSIST_ONLY))
            qvmp_PMIConsolidatedPerfDataFree(&data);
        // Releases the lists before the memset, which would otherwise lose the pointers to them.
        qvmp_OutBufFreeLists(&out);
        memset(&out, 0, sizeof out);
        int rc = qvmp_PvtPerfGetCooked(session, configId, &in, &out, &data, status);
        // Can be decided only now, because the flags arrive with the parsed request. The raw sets
        // are written only for a client that asked for them.
        records.options = in.xtraSetVal[0] & PMI_FLAG_RAW_SETS ? QVMP_PERF_WRITE_RAW : 0;
        written =
            CmdDemuxWriteReply(kCommand, rc, status, configId, kComment, write_records, &records, reply);
    } else {
        MpapiStatusReset(status);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    }
    free_request_lists(&in, &out);
    // Runs on success and failure alike, even where qvmp_PvtPerfGetCooked has already released the
    // record, so it relies on the free function tolerating a second call.
    qvmp_PMIConsolidatedPerfDataFree(&data);
    return written;
}
