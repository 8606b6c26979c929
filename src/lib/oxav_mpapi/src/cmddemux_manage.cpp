// The manage and SCSI methods of the demultiplexer: 3 hands its buffers to
// the manage operation, 8 one SCSI command to the SCSI operation; both
// answer with what the operation left in their records.
#include "oxav_mpapi/cmddemux.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_scsi.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Both methods run the same sequence: zero the records, let CmdDemuxReadRequest fill them through
// a read callback, run the operation, and have CmdDemuxWriteReply serialise the same records
// through the matching write callback. The callbacks get the records as a void pointer, so what a
// method passes must be the type its callbacks cast to. A failed read skips operation and reply
// but still reaches the cleanup, where the lists and buffers are zeroed before they are freed.
struct ManageBuffers {
    qvmp_InBuf_t *in;
    qvmp_OutBuf_t *out;
};

int read_buffers(MpapiXmlReader *r, void *context)
{
    auto *b = static_cast<ManageBuffers *>(context);
    int ok = qvmp_InBufXml2Struct(r, b->in);
    // The call stands before `ok`, so the output buffer is read even when the input buffer failed;
    // swapped, the && would skip it.
    return qvmp_OutBufXml2Struct(r, b->out) && ok;
}

int write_buffers(MpapiXmlWriter *w, const void *context)
{
    const auto *b = static_cast<const ManageBuffers *>(context);
    return qvmp_InBufStruct2Xml(w, b->in) && qvmp_OutBufStruct2Xml(w, b->out);
}

int read_scsi(MpapiXmlReader *r, void *context)
{
    auto *q = static_cast<qvmp_pvtScsiInfo_t *>(context);
    int ok = qvmp_StrNameXml2Struct(r, q->devName);
    // A command without data has no data leaves; its record is whole.
    int cdb = qvmp_ZarvoSCSICdbXml2Struct(r, &q->cdb) ||
              (q->cdb.nExtendedDataBytes == 0 && q->cdb.pExtendedData == 0);
    // As in read_buffers, the read comes first, so the status record is filled even if the name or
    // the command failed.
    return qvmp_ZarvoSCSIStatusXml2Struct(r, &q->status) && cdb && ok;
}

int write_scsi(MpapiXmlWriter *w, const void *context)
{
    auto *q = static_cast<qvmp_pvtScsiInfo_t *>(const_cast<void *>(context));
    return qvmp_StrNameStruct2Xml(w, q->devName) && qvmp_ZarvoSCSICdbStruct2Xml(w, &q->cdb) &&
           qvmp_ZarvoSCSIStatusStruct2Xml(w, &q->status);
}

// The data buffer a reader attached, zeroed over its length first.
void free_data(ZarvoSCSICdb_t *cdb)
{
    auto *data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(cdb->pExtendedData));
    // Only a positive count reaches memset; a negative one cast to size_t would become a huge
    // length.
    if (data && cdb->nExtendedDataBytes > 0)
        memset(data, 0, static_cast<size_t>(cdb->nExtendedDataBytes));
    free(data);
    cdb->pExtendedData = 0;
}

} // namespace

void qvmp_InBufClearLists(qvmp_InBuf_t *in)
{
    // numDevs counts the rows of both lists, so it must still match their allocations when this
    // runs.
    if (in->devNames)
        memset(in->devNames, 0, in->numDevs * sizeof *in->devNames);
    if (in->devIds)
        memset(in->devIds, 0, in->numDevs * sizeof *in->devIds);
    qvmp_InBufFreeLists(in);
}

void qvmp_OutBufClearLists(qvmp_OutBuf_t *out)
{
    if (out->pStatus)
        memset(out->pStatus, 0, out->numStatus * sizeof *out->pStatus);
    if (out->pPathStatus)
        memset(out->pPathStatus, 0, out->numPathStatus * sizeof *out->pPathStatus);
    qvmp_OutBufFreeLists(out);
    // The wipes above need the counts, so they are reset only after the lists are gone; the record
    // can then be filled or cleared again.
    out->numStatus = 0;
    out->numPathStatus = 0;
}

int CmdDemuxPvtManageMethodInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                qvmp_StatusMsg_t *status, char **reply)
{
    const char *command = "qvmp_pvtManageMethodInfo_t_cmd";
    qvmp_InBuf_t in;
    qvmp_OutBuf_t out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    ManageBuffers buffers{&in, &out};
    // Stays -1 unless a reply is attempted. The operation's own result goes into the reply and is
    // not what the caller gets back.
    int written = -1;
    if (CmdDemuxReadRequest(request, command, configId, nullptr, status, read_buffers, &buffers) == 0) {
        // The operation makes the result rows itself and refuses a reply
        // that already holds some: whatever rows a request carried go.
        qvmp_OutBufClearLists(&out);
        int result = qvmp_PvtManageMethod(session, configId, &in, &out, status);
        written =
            CmdDemuxWriteReply(command, result, status, configId, "Writing params for qvmp_pvtManageMethod",
                               write_buffers, &buffers, reply);
    }
    // Must follow the reply, because write_buffers reads these lists while it is written.
    qvmp_InBufClearLists(&in);
    qvmp_OutBufClearLists(&out);
    return written;
}

int CmdDemuxPvtScsiInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                        qvmp_StatusMsg_t *status, char **reply)
{
    const char *command = "qvmp_pvtScsiInfo_t_cmd";
    qvmp_pvtScsiInfo_t info;
    memset(&info, 0, sizeof info);
    // Allocated before the read because read_scsi hands this pointer on as the place for the name.
    info.devName = static_cast<char *>(calloc(1, QVMP_SCSI_NAME_BYTES));
    if (!info.devName) {
        if (status)
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    int written = -1;
    if (CmdDemuxReadRequest(request, command, configId, nullptr, status, read_scsi, &info) == 0) {
        int result = qvmp_PvtScsiMethod(session, configId, &info, status);
        written = CmdDemuxWriteReply(command, result, status, configId, "Writing SCSI information",
                                     write_scsi, &info, reply);
    }
    memset(info.devName, 0, QVMP_SCSI_NAME_BYTES);
    free(info.devName);
    // Also runs after a failed read, to release data attached before the failure; with none
    // attached the zeroed record gives a null pointer, which free ignores.
    free_data(&info.cdb);
    return written;
}
