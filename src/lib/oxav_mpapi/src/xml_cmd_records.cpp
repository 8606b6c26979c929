// The records of command documents: status record, configuration id,
// command input and output, error entries, private options with the
// performance-service block, private version information.
//
// Counts in a document come from the peer: before a list is allocated for a
// count, the last item the count names must be present, so that a count can
// never size an allocation beyond what the document holds.
#include "oxav_mpapi/qvxml_cmd.h"

#include "xml_record_items.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Writes the element count first, then each value inside an indexed item of the same name. Stops
// at the first failure, which leaves an item open; the callers pass the 0 on, and the document is
// then unusable.
int write_uint_items(MpapiXmlWriter *w, const char *name, const uint32_t *values, uint32_t n, int type)
{
    if (!QvXmlWriteArrayInfo(w, name, n))
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        if (!QvXmlStartArrayItem(w, name, i) || !QvXmlWriteUint32(w, name, values[i], type) ||
            !QvXmlEndArrayItem(w, name, i))
            return 0;
    return 1;
}

// The text counterpart of write_uint_items. Each row is limited to QVMP_LAM_TEXT_BYTES.
int write_text_items(MpapiXmlWriter *w, const char *name, const char (*values)[QVMP_LAM_TEXT_BYTES],
                     uint32_t n)
{
    if (!QvXmlWriteArrayInfo(w, name, n))
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        if (!QvXmlStartArrayItem(w, name, i) || !QvXmlWriteText(w, name, values[i], QVMP_LAM_TEXT_BYTES) ||
            !QvXmlEndArrayItem(w, name, i))
            return 0;
    return 1;
}

// Reads one unsigned (or boolean) item; false when it is missing.
int read_uint_item(MpapiXmlReader *r, const char *name, uint32_t index, uint32_t *value, bool boolean)
{
    if (!QvXmlPushArrayItem(r, name, index))
        return 0;
    int ok = boolean ? QvXmlReadBool(r, name, value) : QvXmlReadUint32(r, name, value);
    // A leaf that was not read leaves the item's step unused in the text()
    // dialects only when the pending item was not taken; pop what is there.
    if (!QvXmlPopArrayItem(r, name, index) && ok)
        ok = 0;
    return ok;
}

// Succeeds when the item exists, its text was read and the item could be left again. The pop is
// tried even after a failed read, so the next index starts from the right place.
int read_text_item(MpapiXmlReader *r, const char *name, uint32_t index, char *buffer, size_t size)
{
    if (!QvXmlPushArrayItem(r, name, index))
        return 0;
    int ok = QvXmlReadText(r, name, buffer, size, nullptr);
    if (!QvXmlPopArrayItem(r, name, index))
        ok = 0;
    return ok;
}

// Nests the entry as item, field, then qvmp_pvtErrMsg_t, the path that read_error_list and
// qvmp_PvtErrMsgXml2Struct follow when reading.
int write_error_entry(MpapiXmlWriter *w, const char *field, uint32_t index, const qvmp_pvtErrMsg_t *e)
{
    // The text may fill its field without a terminator; the precision stops the read at the
    // field's end and the extra byte takes the terminator.
    char data[sizeof e->data + 1];
    snprintf(data, sizeof data, "%.*s", static_cast<int>(sizeof e->data), e->data);
    return QvXmlStartArrayItem(w, field, index) && QvXmlStartElement(w, field) &&
           QvXmlStartElement(w, "qvmp_pvtErrMsg_t") && QvXmlWriteInt32(w, "errStatus", e->errStatus) &&
           QvXmlWriteInt32(w, "errNo", e->errNo) && QvXmlWriteText(w, "data", data, sizeof e->data) &&
           QvXmlEndElement(w, "qvmp_pvtErrMsg_t") && QvXmlEndElement(w, field) &&
           QvXmlEndArrayItem(w, field, index);
}

// Reads numEntries entries of `field` into a new list; 0 with the list null
// when the document does not hold them or memory is short.
int read_error_list(MpapiXmlReader *r, const char *field, uint32_t n, qvmp_pvtErrMsg_t **list)
{
    *list = nullptr;
    // An empty list is a success with a null pointer.
    if (n == 0)
        return 1;
    // For 5 entries this looks for item 4. A count of a million in a short document fails here,
    // before calloc is called.
    if (!QvXmlRecordItemPresent(r, field, "qvmp_pvtErrMsg_t", "errStatus", n - 1))
        return 0;
    *list = static_cast<qvmp_pvtErrMsg_t *>(calloc(n, sizeof(qvmp_pvtErrMsg_t)));
    if (!*list)
        return 0;
    // A bad entry clears ok, but the loop goes on and the list stays allocated. The caller has to
    // free it after a 0 too, as qvmp_OutBufXml2Struct does.
    int ok = 1;
    for (uint32_t i = 0; i < n; ++i) {
        ok &= QvXmlPushArrayItem(r, field, i);
        ok &= qvmp_PvtErrMsgXml2Struct(r, field, &(*list)[i]);
        ok &= QvXmlPopArrayItem(r, field, i);
    }
    return ok;
}

} // namespace

// Writes the record inside pStatusMsg and qvmp_StatusMsg_t. The chain of && stops at the first
// failure with elements still open, so after a 0 the caller has to drop the whole document.
int qvmp_StatusMsgStruct2Xml(MpapiXmlWriter *w, const qvmp_StatusMsg_t *s)
{
    if (!w || !s)
        return 0;
    // Both texts may fill their fields completely, so the copies are one byte longer to hold a
    // terminator.
    char data[QVMP_STATUS_TEXT_BYTES + 1], os[QVMP_STATUS_TEXT_BYTES + 1];
    snprintf(data, sizeof data, "%.*s", QVMP_STATUS_TEXT_BYTES, s->data);
    snprintf(os, sizeof os, "%.*s", QVMP_STATUS_TEXT_BYTES, s->operatingSystem);
    const OxavVersionInfo_t &v = s->version;
    return QvXmlStartElement(w, "pStatusMsg") && QvXmlStartElement(w, "qvmp_StatusMsg_t") &&
           QvXmlWriteVersionInfo(w, "version", &v) &&
           QvXmlWriteUint32(w, "errSeq", s->errSeq, QVXML_TYPE_UINT32) &&
           QvXmlWriteInt32(w, "errStatus", s->errStatus) &&
           QvXmlWriteInt32(w, "errNo", static_cast<int32_t>(s->errNo)) &&
           QvXmlWriteText(w, "data", data, QVMP_STATUS_TEXT_BYTES) &&
           QvXmlWriteText(w, "operatingSystem", os, QVMP_STATUS_TEXT_BYTES) &&
           QvXmlEndElement(w, "qvmp_StatusMsg_t") && QvXmlEndElement(w, "pStatusMsg");
}

// Reads the fields one after another and goes on after a missing one, so a result of 0 can come
// with a partly filled record. Fails at once, with the record untouched, if the outer elements are
// absent.
int qvmp_StatusMsgXml2Struct(MpapiXmlReader *r, qvmp_StatusMsg_t *s)
{
    if (!r || !s || !QvXmlPushElement2(r, "pStatusMsg", "qvmp_StatusMsg_t"))
        return 0;
    OxavVersionInfo_t v;
    // Read into a local first, so a missing version leaves the one already in the record.
    int ok = QvXmlReadVersionInfo(r, "version", &v);
    if (ok)
        s->version = v;
    // errNo is unsigned in the struct but signed in the document. The casts keep the bits:
    // 0xFFFFFFFF is written as -1 and read back as 0xFFFFFFFF.
    int32_t errNo = static_cast<int32_t>(s->errNo);
    ok &= QvXmlReadUint32(r, "errSeq", &s->errSeq);
    ok &= QvXmlReadInt32(r, "errStatus", &s->errStatus);
    if (QvXmlReadInt32(r, "errNo", &errNo))
        s->errNo = static_cast<uint32_t>(errNo);
    else
        ok = 0;
    ok &= QvXmlReadText(r, "data", s->data, sizeof s->data, nullptr);
    ok &= QvXmlReadText(r, "operatingSystem", s->operatingSystem, sizeof s->operatingSystem, nullptr);
    // The elements are left even after a failed field, innermost first, so that the reader can go
    // on with the next record.
    ok &= QvXmlPopElement(r, "qvmp_StatusMsg_t");
    ok &= QvXmlPopElement(r, "pStatusMsg");
    return ok;
}

int qvmp_ConfigIdStruct2Xml(MpapiXmlWriter *w, const qvmp_ConfigId_t *id)
{
    return id && QvXmlStartElement(w, "pConfigId") && QvXmlStartElement(w, "qvmp_ConfigId_t") &&
           QvXmlWriteUint32(w, "boot_time", id->boot_time, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint32(w, "config_id", id->config_id, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint32(w, "minor_config_id", id->minor_config_id, QVXML_TYPE_UINT32) &&
           QvXmlEndElement(w, "qvmp_ConfigId_t") && QvXmlEndElement(w, "pConfigId");
}

// All three numbers are required. A missing one gives 0, but the others are still read and both
// elements are still left.
int qvmp_ConfigIdXml2Struct(MpapiXmlReader *r, qvmp_ConfigId_t *id)
{
    if (!r || !id || !QvXmlPushElement2(r, "pConfigId", "qvmp_ConfigId_t"))
        return 0;
    int ok = QvXmlReadUint32(r, "boot_time", &id->boot_time);
    ok &= QvXmlReadUint32(r, "config_id", &id->config_id);
    ok &= QvXmlReadUint32(r, "minor_config_id", &id->minor_config_id);
    ok &= QvXmlPopElement(r, "qvmp_ConfigId_t");
    ok &= QvXmlPopElement(r, "pConfigId");
    return ok;
}

// Frees the two lists but not the record, and leaves numDevs as it is. With the pointers cleared,
// a second call does no harm.
void qvmp_InBufFreeLists(qvmp_InBuf_t *in)
{
    if (!in)
        return;
    free(in->devNames);
    free(in->devIds);
    in->devNames = nullptr;
    in->devIds = nullptr;
}

// The record is not const because a missing devIds list is created in it. That list then belongs
// to the record, and qvmp_InBufFreeLists releases it.
int qvmp_InBufStruct2Xml(MpapiXmlWriter *w, qvmp_InBuf_t *in)
{
    // hbaNums and arrayIdxs are fixed arrays; a larger count would make the writer read past their
    // ends.
    if (!w || !in || in->numHbas > QVMP_MAX_HBAS || in->numArrays > QVMP_MAX_ARRAYS)
        return 0;
    // A request may name its devices without identities. The zeroed list makes each identity an
    // empty text, so the loop below can read devIds[k] without a test.
    if (in->numDevs && !in->devIds) {
        in->devIds = static_cast<qvmp_Name_t *>(calloc(in->numDevs, sizeof(qvmp_Name_t)));
        if (!in->devIds)
            return 0;
    }
    char ip[sizeof in->ipAddress + 1];
    snprintf(ip, sizeof ip, "%.*s", static_cast<int>(sizeof in->ipAddress), in->ipAddress);
    // Each list length goes out twice, as a plain number and as the array's count.
    // qvmp_InBufXml2Struct reads both and fails when numDevs differs from the count of devNames.
    int ok = QvXmlStartElement(w, "pInBuf") && QvXmlStartElement(w, "qvmp_InBuf_t") &&
             QvXmlWriteUint32(w, "cmd", in->cmd, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "setVal", in->setVal, QVXML_TYPE_UINT32) &&
             write_uint_items(w, "xtraSetVal", in->xtraSetVal, QVMP_XTRA_SET_VALS, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "optionMask", in->optionMask, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "numHbas", in->numHbas, QVXML_TYPE_UINT32) &&
             write_uint_items(w, "hbaNums", in->hbaNums, in->numHbas, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "numArrays", in->numArrays, QVXML_TYPE_UINT32) &&
             write_uint_items(w, "arrayIdxs", in->arrayIdxs, in->numArrays, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "numDevs", in->numDevs, QVXML_TYPE_UINT32) &&
             QvXmlWriteArrayInfo(w, "devNames", in->numDevs);
    // Name and identity items alternate: devNames 0, OxsDevIdUnion 0, devNames 1 and so on. Only
    // devNames has an array count, which serves for both.
    for (uint32_t k = 0; ok && k < in->numDevs; ++k) {
        char name[QVMP_NAME_BYTES + 1], id[QVMP_NAME_BYTES + 1];
        // When there is no name list, the local copy is just empty and a null text is passed to
        // the writer instead of it.
        snprintf(name, sizeof name, "%.*s", QVMP_NAME_BYTES, in->devNames ? in->devNames[k] : "");
        snprintf(id, sizeof id, "%.*s", QVMP_NAME_BYTES, in->devIds[k]);
        ok = QvXmlStartArrayItem(w, "devNames", k) &&
             QvXmlWriteText(w, "devNames", in->devNames ? name : nullptr, 1024) &&
             QvXmlEndArrayItem(w, "devNames", k) && QvXmlStartArrayItem(w, "OxsDevIdUnion", k) &&
             QvXmlWriteText(w, "OxsDevIdUnion", id, 256) && QvXmlEndArrayItem(w, "OxsDevIdUnion", k);
    }
    return ok && QvXmlWriteUint64(w, "OxsDevIdMagic", in->OxsDevIdMagic) &&
           QvXmlWriteText(w, "ipAddress", ip, 1024) && QvXmlEndElement(w, "qvmp_InBuf_t") &&
           QvXmlEndElement(w, "pInBuf");
}

// The xtraSetVal items, the identities, OxsDevIdMagic and ipAddress are optional: failing to read
// them does not change the result. The other fields are required. Even when the result is 0 the
// record may own lists, so the caller should pass it to qvmp_InBufFreeLists.
int qvmp_InBufXml2Struct(MpapiXmlReader *r, qvmp_InBuf_t *in)
{
    if (!r || !in || !QvXmlPushElement2(r, "pInBuf", "qvmp_InBuf_t"))
        return 0;
    int ok = QvXmlReadUint32(r, "cmd", &in->cmd);
    ok &= QvXmlReadUint32(r, "setVal", &in->setVal);
    uint32_t count = 0;
    QvXmlReadArrayCount(r, "xtraSetVal", &count);
    for (uint32_t i = 0; i < count && i < QVMP_XTRA_SET_VALS; ++i)
        read_uint_item(r, "xtraSetVal", i, &in->xtraSetVal[i], false);
    ok &= QvXmlReadUint32(r, "optionMask", &in->optionMask);
    ok &= QvXmlReadUint32(r, "numHbas", &in->numHbas);
    count = 0;
    QvXmlReadArrayCount(r, "hbaNums", &count);
    // The array's own count replaces the number just read. A count above the limit is cut, so the
    // items that fit are still read, but the result becomes 0.
    in->numHbas = count < QVMP_MAX_HBAS ? count : QVMP_MAX_HBAS;
    if (count > QVMP_MAX_HBAS)
        ok = 0;
    for (uint32_t i = 0; i < in->numHbas; ++i)
        ok &= read_uint_item(r, "hbaNums", i, &in->hbaNums[i], false);
    ok &= QvXmlReadUint32(r, "numArrays", &in->numArrays);
    count = 0;
    QvXmlReadArrayCount(r, "arrayIdxs", &count);
    // Same rule as for the HBAs: the array's count wins, is limited to the fixed array and fails
    // the read when it was too large.
    in->numArrays = count < QVMP_MAX_ARRAYS ? count : QVMP_MAX_ARRAYS;
    if (count > QVMP_MAX_ARRAYS)
        ok = 0;
    for (uint32_t i = 0; i < in->numArrays; ++i)
        ok &= read_uint_item(r, "arrayIdxs", i, &in->arrayIdxs[i], false);
    ok &= QvXmlReadUint32(r, "numDevs", &in->numDevs);
    count = 0;
    QvXmlReadArrayCount(r, "devNames", &count);
    // If numDevs says 3 and the array says 2, two devices are read and the result is 0.
    if (count != in->numDevs) {
        in->numDevs = count;
        ok = 0;
    }
    // Earlier pointers are dropped without being freed, so the record must not own lists when it
    // is passed in. They are left as they were if the outer elements are missing.
    in->devNames = nullptr;
    in->devIds = nullptr;
    if (in->numDevs) {
        // Looks for the last name before allocating; with 4 devices that is item 3. Both lists are
        // sized by the same count.
        if (QvXmlRecordItemPresent(r, "devNames", nullptr, "devNames", in->numDevs - 1)) {
            in->devNames = static_cast<qvmp_Name_t *>(calloc(in->numDevs, sizeof(qvmp_Name_t)));
            in->devIds = static_cast<qvmp_Name_t *>(calloc(in->numDevs, sizeof(qvmp_Name_t)));
        }
        // Reached when the last item is absent or when either allocation failed. One list may
        // exist, so both go through the common release, and numDevs is set to 0 to agree with the
        // null pointers.
        if (!in->devNames || !in->devIds) {
            qvmp_InBufFreeLists(in);
            in->numDevs = 0;
            ok = 0;
        } else {
            for (uint32_t k = 0; k < in->numDevs; ++k) {
                // A missing name fails the read, while a missing identity leaves the zeroed entry,
                // an empty text.
                ok &= read_text_item(r, "devNames", k, in->devNames[k], QVMP_NAME_BYTES);
                read_text_item(r, "OxsDevIdUnion", k, in->devIds[k], QVMP_NAME_BYTES);
            }
        }
    }
    QvXmlReadUint64(r, "OxsDevIdMagic", &in->OxsDevIdMagic);
    QvXmlReadText(r, "ipAddress", in->ipAddress, sizeof in->ipAddress, nullptr);
    ok &= QvXmlPopElement(r, "qvmp_InBuf_t");
    ok &= QvXmlPopElement(r, "pInBuf");
    return ok;
}

// Releases both row lists but not the record. The counts stay, so they no longer describe the null
// lists after this call.
void qvmp_OutBufFreeLists(qvmp_OutBuf_t *out)
{
    if (!out)
        return;
    free(out->pStatus);
    free(out->pPathStatus);
    out->pStatus = nullptr;
    out->pPathStatus = nullptr;
}

int qvmp_OutBufStruct2Xml(MpapiXmlWriter *w, const qvmp_OutBuf_t *out)
{
    // A count without its list is refused here, before the loops would read through a null
    // pointer. A null list with a count of 0 is fine.
    if (!w || !out || (out->numStatus && !out->pStatus) || (out->numPathStatus && !out->pPathStatus))
        return 0;
    int ok = QvXmlStartElement(w, "pOutBuf") && QvXmlStartElement(w, "qvmp_OutBuf_t") &&
             QvXmlWriteUint32(w, "val", out->val, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "numStatus", out->numStatus, QVXML_TYPE_UINT32) &&
             QvXmlWriteArrayInfo(w, "pStatus", out->numStatus);
    // ok is part of the loop condition, so the first entry that fails ends this loop and skips all
    // that follows.
    for (uint32_t i = 0; ok && i < out->numStatus; ++i)
        ok = write_error_entry(w, "pStatus", i, &out->pStatus[i]);
    ok = ok && QvXmlWriteUint32(w, "numPathStatus", out->numPathStatus, QVXML_TYPE_UINT32) &&
         QvXmlWriteArrayInfo(w, "pPathStatus", out->numPathStatus);
    for (uint32_t i = 0; ok && i < out->numPathStatus; ++i)
        ok = write_error_entry(w, "pPathStatus", i, &out->pPathStatus[i]);
    return ok && QvXmlEndElement(w, "qvmp_OutBuf_t") && QvXmlEndElement(w, "pOutBuf");
}

// On success the record owns the lists it read, and the caller releases them with
// qvmp_OutBufFreeLists.
int qvmp_OutBufXml2Struct(MpapiXmlReader *r, qvmp_OutBuf_t *out)
{
    if (!r || !out || !QvXmlPushElement2(r, "pOutBuf", "qvmp_OutBuf_t"))
        return 0;
    // Cleared before reading, so the release further down can be used whether or not a list was
    // made. Lists the record held before are not freed.
    out->pStatus = nullptr;
    out->pPathStatus = nullptr;
    int ok = QvXmlReadUint32(r, "val", &out->val);
    ok &= QvXmlReadUint32(r, "numStatus", &out->numStatus);
    uint32_t count = 0;
    QvXmlReadArrayCount(r, "pStatus", &count);
    // The list is sized by the numStatus element. read_error_list confirms that the last entry
    // exists before it allocates.
    int listed = read_error_list(r, "pStatus", out->numStatus, &out->pStatus);
    ok &= QvXmlReadUint32(r, "numPathStatus", &out->numPathStatus);
    count = 0;
    QvXmlReadArrayCount(r, "pPathStatus", &count);
    // Skipped when the first list failed, as both are given up together; pPathStatus is still null
    // then.
    if (listed)
        listed = read_error_list(r, "pPathStatus", out->numPathStatus, &out->pPathStatus);
    // Both lists are freed but the counts keep the document's values, so callers must go by the
    // result and not walk the rows by count.
    if (!listed) {
        qvmp_OutBufFreeLists(out);
        ok = 0;
    }
    ok &= QvXmlPopElement(r, "qvmp_OutBuf_t");
    ok &= QvXmlPopElement(r, "pOutBuf");
    return ok;
}

// The field name serves twice: the caller has entered the indexed item, and here the element of
// the same name inside it is entered before qvmp_pvtErrMsg_t.
int qvmp_PvtErrMsgXml2Struct(MpapiXmlReader *r, const char *field, qvmp_pvtErrMsg_t *e)
{
    if (!r || !field || !e || !QvXmlPushElement2(r, field, "qvmp_pvtErrMsg_t"))
        return 0;
    int ok = QvXmlReadInt32(r, "errStatus", &e->errStatus);
    ok &= QvXmlReadInt32(r, "errNo", &e->errNo);
    ok &= QvXmlReadText(r, "data", e->data, sizeof e->data, nullptr);
    ok &= QvXmlPopElement(r, "qvmp_pvtErrMsg_t");
    ok &= QvXmlPopElement(r, field);
    return ok;
}

int qvmp_GetSetPerfSvcStruct2Xml(MpapiXmlWriter *w, const GetSetPerfSvc *s)
{
    return s && QvXmlStartElement(w, "perfSvcsInfo") && QvXmlStartElement(w, "GetSetPerfSvc") &&
           QvXmlWriteUint32(w, "ver", s->ver, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint32(w, "bEnable", s->bEnable, QVXML_TYPE_BOOL) &&
           QvXmlWriteUint32(w, "iMsecInt", s->iMsecInt, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint32(w, "nSamples", s->nSamples, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint32(w, "iMsecNextSamp", s->iMsecNextSamp, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint32(w, "iCurRaw", s->iCurRaw, QVXML_TYPE_UINT32) &&
           QvXmlEndElement(w, "GetSetPerfSvc") && QvXmlEndElement(w, "perfSvcsInfo");
}

// The block is optional. When it is absent, or fields in it are, the values already in the struct
// stay and the result is still 1, so callers cannot use it to learn whether the block was there.
int qvmp_GetSetPerfSvcXml2Struct(MpapiXmlReader *r, GetSetPerfSvc *s)
{
    if (!r || !s)
        return 1;
    if (QvXmlPushElement2(r, "perfSvcsInfo", "GetSetPerfSvc")) {
        QvXmlReadUint32(r, "ver", &s->ver);
        QvXmlReadBool(r, "bEnable", &s->bEnable);
        QvXmlReadUint32(r, "iMsecInt", &s->iMsecInt);
        QvXmlReadUint32(r, "nSamples", &s->nSamples);
        QvXmlReadUint32(r, "iMsecNextSamp", &s->iMsecNextSamp);
        QvXmlReadUint32(r, "iCurRaw", &s->iCurRaw);
        QvXmlPopElement(r, "GetSetPerfSvc");
        QvXmlPopElement(r, "perfSvcsInfo");
    }
    return 1;
}

// Writes the scalar options, then the per-slot arrays, with the performance block between the two
// text arrays and the remaining flags. All arrays go out with QVMP_LAM_SLOTS items, whatever slots
// are in use. B and U choose the type written: flag or number.
int qvmp_PvtOptionInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtOptionInfo_t *o)
{
    if (!w || !o)
        return 0;
    const int B = QVXML_TYPE_BOOL, U = QVXML_TYPE_UINT32;
    return QvXmlStartElement(w, "pOptionInfo") && QvXmlStartElement(w, "qvmp_pvtOptionInfo_t") &&
           QvXmlWriteUint32(w, "bPathLatencyMonitor", o->bPathLatencyMonitor, B) &&
           QvXmlWriteUint32(w, "PersistPathInfo", o->PersistPathInfo, B) &&
           QvXmlWriteUint32(w, "bFederationAutoStandbyEnable", o->bFederationAutoStandbyEnable, B) &&
           QvXmlWriteUint32(w, "bIopfAutoStandbyEnable", o->bIopfAutoStandbyEnable, B) &&
           QvXmlWriteUint32(w, "secsIopfAutostandbyAgingPeriod", o->secsIopfAutostandbyAgingPeriod, U) &&
           QvXmlWriteUint32(w, "nIopfAutostandbyLimitUser", o->nIopfAutostandbyLimitUser, U) &&
           QvXmlWriteUint32(w, "pathLatencyThreshold", o->pathLatencyThreshold, U) &&
           write_uint_items(w, "bSupportFedStorage", o->bSupportFedStorage, QVMP_LAM_SLOTS, B) &&
           write_uint_items(w, "bLamFederationAutoStandbyEnable", o->bLamFederationAutoStandbyEnable,
                            QVMP_LAM_SLOTS, B) &&
           write_uint_items(w, "ASBProxLatencyThreshold", o->ASBProxLatencyThreshold, QVMP_LAM_SLOTS, U) &&
           write_uint_items(w, "bPeriodicAutoRestore", o->bPeriodicAutoRestore, QVMP_LAM_SLOTS, B) &&
           write_uint_items(w, "bReactiveAutoRestore", o->bReactiveAutoRestore, QVMP_LAM_SLOTS, B) &&
           write_text_items(w, "printableLamName", o->printableLamName, QVMP_LAM_SLOTS) &&
           write_text_items(w, "lamState", o->lamState, QVMP_LAM_SLOTS) &&
           qvmp_GetSetPerfSvcStruct2Xml(w, &o->perfSvcsInfo) &&
           write_uint_items(w, "bSupportAutoHostRegistration", o->bSupportAutoHostRegistration,
                            QVMP_LAM_SLOTS, B) &&
           write_uint_items(w, "bAutoHostRegistrationEnable", o->bAutoHostRegistrationEnable, QVMP_LAM_SLOTS,
                            B) &&
           write_uint_items(w, "bStatusAppFingerPrinting", o->bStatusAppFingerPrinting, QVMP_LAM_SLOTS, B) &&
           write_uint_items(w, "bStatusDevToArrayPerfReport", o->bStatusDevToArrayPerfReport, QVMP_LAM_SLOTS,
                            B) &&
           write_uint_items(w, "bStatusDevInUseReport", o->bStatusDevInUseReport, QVMP_LAM_SLOTS, B) &&
           QvXmlEndElement(w, "qvmp_pvtOptionInfo_t") && QvXmlEndElement(w, "pOptionInfo");
}

namespace
{

// Reads items 0 to min(count, 14) - 1 of a per-slot array; `only` (when
// given) limits the slots read to those whose entry there is non-zero.
void read_slots(MpapiXmlReader *r, const char *name, uint32_t *values, bool boolean, const uint32_t *only)
{
    uint32_t count = 0;
    QvXmlReadArrayCount(r, name, &count);
    // The count comes from the document, so it is limited to the slots the array has; items beyond
    // them are ignored.
    for (uint32_t i = 0; i < count && i < QVMP_LAM_SLOTS; ++i) {
        // With only[3] at 0, item 3 is passed over and values[3] keeps what it held before.
        if (only && !only[i])
            continue;
        // Read into a local, so a missing item leaves the slot's present value alone.
        uint32_t v;
        if (read_uint_item(r, name, i, &v, boolean))
            values[i] = v;
    }
}

void read_text_slots(MpapiXmlReader *r, const char *name, char (*values)[QVMP_LAM_TEXT_BYTES])
{
    uint32_t count = 0;
    QvXmlReadArrayCount(r, name, &count);
    for (uint32_t i = 0; i < count && i < QVMP_LAM_SLOTS; ++i) {
        // The slot's text is replaced only after a complete read, so a failed item cannot leave it
        // half changed.
        char text[QVMP_LAM_TEXT_BYTES];
        if (read_text_item(r, name, i, text, sizeof text))
            memcpy(values[i], text, sizeof text);
    }
}

} // namespace

// The fields are optional and their results are ignored, so missing ones keep the values the
// caller put in beforehand. The result is 0 only when the outer elements cannot be entered or
// left.
int qvmp_PvtOptionInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtOptionInfo_t *o)
{
    if (!r || !o || !QvXmlPushElement2(r, "pOptionInfo", "qvmp_pvtOptionInfo_t"))
        return 0;
    QvXmlReadBool(r, "bPathLatencyMonitor", &o->bPathLatencyMonitor);
    QvXmlReadBool(r, "PersistPathInfo", &o->PersistPathInfo);
    QvXmlReadBool(r, "bFederationAutoStandbyEnable", &o->bFederationAutoStandbyEnable);
    QvXmlReadBool(r, "bIopfAutoStandbyEnable", &o->bIopfAutoStandbyEnable);
    QvXmlReadUint32(r, "secsIopfAutostandbyAgingPeriod", &o->secsIopfAutostandbyAgingPeriod);
    QvXmlReadUint32(r, "nIopfAutostandbyLimitUser", &o->nIopfAutostandbyLimitUser);
    QvXmlReadUint32(r, "pathLatencyThreshold", &o->pathLatencyThreshold);
    // Has to be read before the next two arrays, which use bSupportFedStorage as their filter.
    // Read later, they would be filtered by the caller's old values.
    read_slots(r, "bSupportFedStorage", o->bSupportFedStorage, true, nullptr);
    read_slots(r, "bLamFederationAutoStandbyEnable", o->bLamFederationAutoStandbyEnable, true,
               o->bSupportFedStorage);
    read_slots(r, "ASBProxLatencyThreshold", o->ASBProxLatencyThreshold, false, o->bSupportFedStorage);
    read_slots(r, "bPeriodicAutoRestore", o->bPeriodicAutoRestore, true, nullptr);
    read_slots(r, "bReactiveAutoRestore", o->bReactiveAutoRestore, true, nullptr);
    read_text_slots(r, "printableLamName", o->printableLamName);
    read_text_slots(r, "lamState", o->lamState);
    // Its result is ignored like those of the fields around it, as the block may be absent.
    qvmp_GetSetPerfSvcXml2Struct(r, &o->perfSvcsInfo);
    read_slots(r, "bSupportAutoHostRegistration", o->bSupportAutoHostRegistration, true, nullptr);
    read_slots(r, "bAutoHostRegistrationEnable", o->bAutoHostRegistrationEnable, true, nullptr);
    read_slots(r, "bStatusAppFingerPrinting", o->bStatusAppFingerPrinting, true, nullptr);
    read_slots(r, "bStatusDevToArrayPerfReport", o->bStatusDevToArrayPerfReport, true, nullptr);
    read_slots(r, "bStatusDevInUseReport", o->bStatusDevInUseReport, true, nullptr);
    int ok = QvXmlPopElement(r, "qvmp_pvtOptionInfo_t");
    ok &= QvXmlPopElement(r, "pOptionInfo");
    return ok;
}

int qvmp_PvtVersionInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVersionInfo_t *p)
{
    if (!w || !p)
        return 0;
    // versionStr may fill its field without a terminator, so the copy has room for one more byte.
    char text[sizeof p->versionStr + 1];
    snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof p->versionStr), p->versionStr);
    const OxavVersionInfo_t &v = p->versionInfo;
    return QvXmlStartElement(w, "pVersionInfo") && QvXmlStartElement(w, "qvmp_pvtVersionInfo_t") &&
           QvXmlWriteVersionInfo(w, "versionInfo", &v) &&
           QvXmlWriteText(w, "versionStr", text, sizeof p->versionStr) &&
           QvXmlEndElement(w, "qvmp_pvtVersionInfo_t") && QvXmlEndElement(w, "pVersionInfo");
}
