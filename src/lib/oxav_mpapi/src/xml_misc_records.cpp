// The log-mask, generic-array, host registration, IO-tag and audit records
// in XML, and the readers of whole method-19, 24, 25 and 26 documents.
#include "oxav_mpapi/qvmp_records.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "xml_record_items.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Returns the writer's result unchanged, so calls can sit in the && chains below, where a 0 ends
// the record. `size` is the whole field array, as in `sizeof i->strExtensionName`, not the length
// of the text in it.
int text(MpapiXmlWriter *w, const char *name, const char *field, size_t size)
{
    return QvXmlWriteFieldText(w, name, field, size);
}

// One text field of the host registration record, described by position so that a single table
// drives both the writer and the reader.
struct HostField {
    const char *name;
    // Counted in bytes from the start of qvmp_pvtHostRegInfo_t; it has to follow any change to
    // that struct's layout.
    size_t offset;
    // Bytes in the field's array, handed to the writer and the reader as the limit for this field.
    size_t size;
};

// Each row starts where the one before ends, for example ipAddress at 257 + 257 = 514, except the
// last: osRevision ends at 1026 + 64 = 1090 and hwVendor starts at 1154. The 64 bytes between are
// neither written nor filled by the loops over this table. Row order is also the order of the
// elements written.
const HostField kHostFields[] = {
    {"hostName", 0, 257},
    {"canonName", 257, 257},
    {"ipAddress", 514, 64},
    {"osVendorVer", 578, 64},
    {"hostId", 642, 64},
    {"driverVersion", 706, 64},
    {"quorvanelVersion1", 770, 64},
    {"quorvanelVersion2", 834, 64},
    {"hostUUID", 898, 64},
    {"osVersion", 962, 64},
    {"osRevision", 1026, 64},
    {"hwVendor", 1154, 64},
};

// The frame of a whole-document reader: argument check, header, the pushed
// names, and the close; `body` reads the leaves and returns their AND.
template <typename Body>
int read_document(const char *text, const char *command, const char *const *names, int nNames,
                  qvmp_ConfigId_t *configId, int32_t *statusWord, qvmp_StatusMsg_t *status,
                  qvmp_StatusMsg_t *caller, bool argsOk, Body body)
{
    // With no caller status there is nowhere to report an error, so this is the one failure told
    // by the return value alone.
    if (!caller)
        return -1;
    MpapiStatusReset(caller);
    // Set before the arguments are checked, so that the return just below already carries the
    // invalid-argument status.
    MpapiStatusSet(caller, -2, MPAPI_ERR_INVALID_ARG);
    if (!text || !configId || !statusWord || !status || !argsOk)
        return -1;
    // Cleared again because the test after the header read looks for -2, which must then come from
    // that read and not from the preset above.
    caller->errStatus = 0;
    caller->errNo = 0;
    MpapiXmlReader *r = nullptr;
    bool headerOk = qvmp_XmlCmdReadHeader(&r, text, command, statusWord, status, configId, caller);
    // A header failure with -2 ends the call here: the reader is freed directly, without the
    // closing step, and the caller keeps the status the header read set. After other header
    // failures the reading goes on, so the output fields can still be filled although the result
    // will be -1.
    if (!headerOk && caller->errStatus == -2) {
        QvXmlReaderFree(&r);
        return -1;
    }
    // Keeps the header's status, since the next line overwrites it; it is put back at the end if
    // the header was what failed.
    qvmp_StatusMsg_t missing = *caller;
    // The default error for all that follows: a push, leaf or pop that fails only has to return 0.
    // A body with a more exact reason sets its own status over this one, as the volume reader does
    // when memory runs out.
    MpapiStatusSet(caller, -13, MPAPI_ERR_XML_FIELD_MISSING);
    bool ok = r != nullptr;
    int pushed = 0;
    // `pushed` also counts the name whose push failed, because the increment runs before `ok` is
    // tested again. If the second of two names fails, `pushed` is 2 and both are popped below.
    for (; ok && pushed < nNames; ++pushed)
        ok = QvXmlPushElement(r, names[pushed]);
    // The body runs only with every name pushed, so its leaf names are relative to the innermost
    // one.
    ok = ok && body(r, caller);
    // Innermost name first, and without stopping at a failure, so that the remaining names are
    // still popped.
    for (int i = pushed - 1; i >= 0; --i)
        if (!QvXmlPopElement(r, names[i]))
            ok = false;
    // Called whatever happened before, and its result is kept apart from `ok`: success needs the
    // header, the body and the close together.
    bool closed = qvmp_XmlCmdReaderClose(&r, command, caller);
    if (headerOk && ok && closed) {
        caller->errStatus = 0;
        caller->errNo = 0;
        return 0;
    }
    // With a failed header its own status is the one worth reporting, not the -13 preset. If the
    // close failed too, the status in `caller` at that point stays.
    if (!headerOk && closed)
        *caller = missing;
    return -1;
}

} // namespace

// A null record gives 0 before anything is written. The first write that fails ends the chain, and
// the elements started so far get no end here, so after a 0 the output is not a complete record.
int qvmp_PvtLogMaskInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtLogMaskInfo_t *i)
{
    return i && QvXmlStartElement(w, "pLogMaskInfo") && QvXmlStartElement(w, "qvmp_pvtLogMaskInfo_t") &&
           text(w, "strExtensionName", i->strExtensionName, sizeof i->strExtensionName) &&
           QvXmlWriteUint32(w, "bEnablePerfLog", i->bEnablePerfLog, QVXML_TYPE_BOOL) &&
           QvXmlWriteUint32(w, "em_u32MaskIndex", i->em_u32MaskIndex, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint32(w, "em_eventTypeLogLevel", i->em_eventTypeLogLevel, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint64(w, "em_u64EventIdLogMask", i->em_u64EventIdLogMask) &&
           QvXmlWriteUint64(w, "em_u64LogEventIdNotifyMask", i->em_u64LogEventIdNotifyMask) &&
           QvXmlWriteUint32(w, "bGetLogMask", i->bGetLogMask, QVXML_TYPE_BOOL) &&
           QvXmlWriteUint32(w, "bSetDefaultLogMask", i->bSetDefaultLogMask, QVXML_TYPE_BOOL) &&
           QvXmlWriteUint32(w, "gsem_eventQueueSize", i->gsem_eventQueueSize, QVXML_TYPE_UINT32) &&
           QvXmlEndElement(w, "qvmp_pvtLogMaskInfo_t") && QvXmlEndElement(w, "pLogMaskInfo");
}

// Unlike the writer, this goes on after a failed field: `ok &=` evaluates every read, so one
// missing element does not keep the later ones from being filled, and both pops run. A 0 therefore
// means the record may be partly filled. The AND is bitwise, so success has to be exactly 1; a
// result of 2 would turn `ok` into 0.
int qvmp_PvtLogMaskInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtLogMaskInfo_t *i)
{
    if (!r || !i || !QvXmlPushElement2(r, "pLogMaskInfo", "qvmp_pvtLogMaskInfo_t"))
        return 0;
    int ok = QvXmlReadText(r, "strExtensionName", i->strExtensionName, sizeof i->strExtensionName, nullptr);
    // Flags are written with QVXML_TYPE_BOOL and read back with QvXmlReadBool; changing the type
    // of a field means changing both functions.
    ok &= QvXmlReadBool(r, "bEnablePerfLog", &i->bEnablePerfLog);
    ok &= QvXmlReadUint32(r, "em_u32MaskIndex", &i->em_u32MaskIndex);
    ok &= QvXmlReadUint32(r, "em_eventTypeLogLevel", &i->em_eventTypeLogLevel);
    ok &= QvXmlReadUint64(r, "em_u64EventIdLogMask", &i->em_u64EventIdLogMask);
    ok &= QvXmlReadUint64(r, "em_u64LogEventIdNotifyMask", &i->em_u64LogEventIdNotifyMask);
    ok &= QvXmlReadBool(r, "bGetLogMask", &i->bGetLogMask);
    ok &= QvXmlReadBool(r, "bSetDefaultLogMask", &i->bSetDefaultLogMask);
    ok &= QvXmlReadUint32(r, "gsem_eventQueueSize", &i->gsem_eventQueueSize);
    ok &= QvXmlPopElement(r, "qvmp_pvtLogMaskInfo_t");
    ok &= QvXmlPopElement(r, "pLogMaskInfo");
    return ok;
}

// The enclosing element's name comes from the caller because each pair of a list has its own, such
// as "b_pairInfo" for the second. If that element cannot be entered, `*p` is left untouched.
int qvmp_PvtGenericArrayDataXml2Struct(MpapiXmlReader *r, const char *element, qvmp_pvtGenericArrayData_t *p)
{
    if (!r || !element || !p || !QvXmlPushElement2(r, element, "qvmp_pvtGenericArrayData_t"))
        return 0;
    int ok = QvXmlReadText(r, "vendorId", p->vendorId, sizeof p->vendorId, nullptr);
    ok &= QvXmlReadText(r, "productId", p->productId, sizeof p->productId, nullptr);
    ok &= QvXmlReadBool(r, "bAddOperation", &p->bAddOperation);
    ok &= QvXmlPopElement(r, "qvmp_pvtGenericArrayData_t");
    ok &= QvXmlPopElement(r, element);
    return ok;
}

int qvmp_PvtGenericArrayDisplayDataStruct2Xml(MpapiXmlWriter *w,
                                              const qvmp_pvtGenericArrayDisplayData_t_cmd *l)
{
    // A count above the array's capacity is refused before anything is written, since the loop
    // below would read past `pairs`. A count of 0 is valid and gives a list with no pair elements.
    if (!l || l->numOfPairs > QVMP_GENERIC_ARRAY_PAIRS ||
        !QvXmlStartElement(w, "qvmp_pvtGenericArrayDisplayData_t_cmd") ||
        !QvXmlStartElement(w, "qvmp_pvtGenericArrayDisplayData_t") ||
        !QvXmlWriteUint32(w, "numOfPairs", l->numOfPairs, QVXML_TYPE_UINT32))
        return 0;
    for (uint32_t i = 0; i < l->numOfPairs; ++i) {
        // A fresh array on each pass, so its first letter can be replaced: i = 0 gives
        // "a_pairInfo", i = 2 gives "c_pairInfo". The reader builds the same names, and a capacity
        // above 26 would run past 'z'.
        char name[] = "a_pairInfo";
        name[0] = static_cast<char>('a' + i);
        const qvmp_pvtGenericArrayData_t &p = l->pairs[i];
        if (!QvXmlStartElement(w, name) || !QvXmlStartElement(w, "qvmp_pvtGenericArrayData_t") ||
            !text(w, "vendorId", p.vendorId, sizeof p.vendorId) ||
            !text(w, "productId", p.productId, sizeof p.productId) ||
            !QvXmlWriteUint32(w, "bAddOperation", p.bAddOperation, QVXML_TYPE_BOOL) ||
            !QvXmlEndElement(w, "qvmp_pvtGenericArrayData_t") || !QvXmlEndElement(w, name))
            return 0;
    }
    return QvXmlEndElement(w, "qvmp_pvtGenericArrayDisplayData_t") &&
           QvXmlEndElement(w, "qvmp_pvtGenericArrayDisplayData_t_cmd");
}

int qvmp_PvtGenericArrayDisplayDataCmdXml2Struct(const char *text,
                                                 qvmp_pvtGenericArrayDisplayData_t_cmd *list,
                                                 qvmp_ConfigId_t *configId, int32_t *statusWord,
                                                 qvmp_StatusMsg_t *status, qvmp_StatusMsg_t *caller)
{
    // Outermost element first, in the nesting the writer uses; the command name passed below is
    // that of the inner element.
    static const char *const names[] = {"qvmp_pvtGenericArrayDisplayData_t_cmd",
                                        "qvmp_pvtGenericArrayDisplayData_t"};
    return read_document(text, "qvmp_pvtGenericArrayDisplayData_t", names, 2, configId, statusWord, status,
                         caller, list != nullptr, [list](MpapiXmlReader *r, qvmp_StatusMsg_t *) {
                             int ok = QvXmlReadUint32(r, "numOfPairs", &list->numOfPairs);
                             // Cut down here rather than refused as in the writer. The limit is
                             // applied even when the read above failed, so the loop stays inside
                             // `pairs` whatever the count holds.
                             if (list->numOfPairs > QVMP_GENERIC_ARRAY_PAIRS)
                                 list->numOfPairs = QVMP_GENERIC_ARRAY_PAIRS;
                             for (uint32_t i = 0; i < list->numOfPairs; ++i) {
                                 char name[] = "a_pairInfo";
                                 name[0] = static_cast<char>('a' + i);
                                 // The pair's result is not joined to `ok`: only the count decides
                                 // whether the body succeeds. A pair whose element is absent keeps
                                 // what the caller had in that entry.
                                 qvmp_PvtGenericArrayDataXml2Struct(r, name, &list->pairs[i]);
                             }
                             return ok != 0;
                         });
}

// The two cluster names are members of the host record itself, though the XML gives them an
// element of their own. The host record's writer calls this after its table fields and before its
// closing elements.
int qvmp_PvtHostRegClusterDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtHostRegInfo_t *i)
{
    return i && QvXmlStartElement(w, "clusterData") && QvXmlStartElement(w, "qvmp_pvtHostRegClusterData_t") &&
           text(w, "clusterName", i->clusterName, sizeof i->clusterName) &&
           text(w, "clusterNodeName", i->clusterNodeName, sizeof i->clusterNodeName) &&
           QvXmlEndElement(w, "qvmp_pvtHostRegClusterData_t") && QvXmlEndElement(w, "clusterData");
}

int qvmp_PvtHostRegInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtHostRegInfo_t *i)
{
    if (!i || !QvXmlStartElement(w, "pHostRegInfo") || !QvXmlStartElement(w, "qvmp_pvtHostRegInfo_t"))
        return 0;
    // A byte pointer, so that the table's offsets can be added directly: hostId covers bytes 642
    // to 705 of the record.
    const char *base = reinterpret_cast<const char *>(i);
    for (const HostField &f : kHostFields)
        if (!text(w, f.name, base + f.offset, f.size))
            return 0;
    return qvmp_PvtHostRegClusterDataStruct2Xml(w, i) && QvXmlEndElement(w, "qvmp_pvtHostRegInfo_t") &&
           QvXmlEndElement(w, "pHostRegInfo");
}

int qvmp_PvtHostRegInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtHostRegInfo_t *i)
{
    if (!r || !i || !QvXmlPushElement2(r, "pHostRegInfo", "qvmp_pvtHostRegInfo_t"))
        return 0;
    char *base = reinterpret_cast<char *>(i);
    int ok = 1;
    for (const HostField &f : kHostFields)
        ok &= QvXmlReadText(r, f.name, base + f.offset, f.size, nullptr);
    // A failed push must not return from here, because the two outer elements still have to be
    // popped. Missing cluster data makes the result 0 but leaves the host fields already read in
    // place.
    if (QvXmlPushElement2(r, "clusterData", "qvmp_pvtHostRegClusterData_t")) {
        ok &= QvXmlReadText(r, "clusterName", i->clusterName, sizeof i->clusterName, nullptr);
        ok &= QvXmlReadText(r, "clusterNodeName", i->clusterNodeName, sizeof i->clusterNodeName, nullptr);
        ok &= QvXmlPopElement(r, "qvmp_pvtHostRegClusterData_t");
        ok &= QvXmlPopElement(r, "clusterData");
    } else {
        ok = 0;
    }
    ok &= QvXmlPopElement(r, "qvmp_pvtHostRegInfo_t");
    ok &= QvXmlPopElement(r, "pHostRegInfo");
    return ok;
}

// The "_cmd" element is the inner one here, the reverse of the generic-array list, and the
// reader's name list follows the same order.
int qvmp_IoTagStatusStruct2Xml(MpapiXmlWriter *w, const qvmp_IoTagStatusIocmdData_t *s)
{
    return s && QvXmlStartElement(w, "qvmp_IoTagStatusIocmdData_t") &&
           QvXmlStartElement(w, "qvmp_IoTagStatusIocmdData_t_cmd") &&
           QvXmlWriteUint32(w, "bHostIoTagSupported", s->bHostIoTagSupported, QVXML_TYPE_BOOL) &&
           QvXmlWriteUint32(w, "bArrayIoTagSupported", s->bArrayIoTagSupported, QVXML_TYPE_BOOL) &&
           QvXmlWriteUint32(w, "numOfArrays", s->numOfArrays, QVXML_TYPE_UINT32) &&
           QvXmlEndElement(w, "qvmp_IoTagStatusIocmdData_t_cmd") &&
           QvXmlEndElement(w, "qvmp_IoTagStatusIocmdData_t");
}

int qvmp_IoTagStatusCmdXml2Struct(const char *text, qvmp_IoTagStatusIocmdData_t *data,
                                  qvmp_ConfigId_t *configId, int32_t *statusWord, qvmp_StatusMsg_t *status,
                                  qvmp_StatusMsg_t *caller)
{
    static const char *const names[] = {"qvmp_IoTagStatusIocmdData_t", "qvmp_IoTagStatusIocmdData_t_cmd"};
    // The lambda only captures `data`; a null one is turned away by the `argsOk` argument before
    // the body can use it.
    return read_document(text, "qvmp_IoTagStatusIocmdData_t_cmd", names, 2, configId, statusWord, status,
                         caller, data != nullptr, [data](MpapiXmlReader *r, qvmp_StatusMsg_t *) {
                             int ok = QvXmlReadBool(r, "bHostIoTagSupported", &data->bHostIoTagSupported);
                             ok &= QvXmlReadBool(r, "bArrayIoTagSupported", &data->bArrayIoTagSupported);
                             ok &= QvXmlReadUint32(r, "numOfArrays", &data->numOfArrays);
                             return ok != 0;
                         });
}

// On success `*entries` is a calloc'd array of `*count` items that the caller releases with free,
// or null when the count is 0. An item that fails to read gives -1 but leaves the array and the
// count set, so the caller owns the memory in that case too.
int qvmp_SetIoTagVolumeDataCmdXml2Struct(const char *text, uint32_t *count,
                                         qvmp_IoTagDevUsageInfo_t **entries, qvmp_ConfigId_t *configId,
                                         int32_t *statusWord, qvmp_StatusMsg_t *status,
                                         qvmp_StatusMsg_t *caller)
{
    // Cleared before any check, so that a call failing early leaves a null array and a zero count
    // rather than the caller's old values.
    if (entries)
        *entries = nullptr;
    if (count)
        *count = 0;
    // No names are pushed, so the null list is never read; the body works directly below the
    // position the header read leaves.
    return read_document(
        text, "qvmp_SetIoTagVolumeData_t_cmd", nullptr, 0, configId, statusWord, status, caller,
        count && entries, [count, entries](MpapiXmlReader *r, qvmp_StatusMsg_t *c) {
            uint32_t n = 0;
            if (!QvXmlReadUint32(r, "numofVols", &n))
                return false;
            *count = n;
            // An empty list is a success with a null array. Returning here also keeps `n - 1`
            // below from wrapping around to 4294967295.
            if (n == 0)
                return true;
            // The entries the count names must be there before memory is
            // taken for them.
            char probe[300];
            // Looks up only the last item: a count of 5 asks for index 4. A huge count over a
            // short list so fails here, before the allocation. The text read into `probe` is
            // discarded; only whether the read succeeds matters.
            bool last = QvXmlPushArrayItem(r, "QVIoTagData", n - 1) &&
                        QvXmlPushElement2(r, "QVIoTagData", "qvmp_IoTagDevUsageInfo_t") &&
                        QvXmlReadText(r, "DevId", probe, sizeof probe, nullptr);
            // Popped in reverse order whether or not the probe succeeded, with the results
            // ignored, to return to the list's level before the items are read from index 0.
            QvXmlPopElement(r, "qvmp_IoTagDevUsageInfo_t");
            QvXmlPopElement(r, "QVIoTagData");
            QvXmlPopArrayItem(r, "QVIoTagData", n - 1);
            // The count goes back to 0 so that it never stands beside a null array; the status
            // stays the missing-field one set by read_document.
            if (!last) {
                *count = 0;
                return false;
            }
            *entries = static_cast<qvmp_IoTagDevUsageInfo_t *>(calloc(n, sizeof(qvmp_IoTagDevUsageInfo_t)));
            if (!*entries) {
                *count = 0;
                // `c` is the caller's status, so this replaces the missing-field error with the
                // real cause.
                MpapiStatusSet(c, -2, MPAPI_ERR_NO_MEMORY);
                return false;
            }
            // Every item is tried even after one fails. The array came zeroed from calloc, so an
            // entry whose elements cannot be entered stays all zero bytes.
            int ok = 1;
            for (uint32_t i = 0; i < n; ++i) {
                qvmp_IoTagDevUsageInfo_t &e = (*entries)[i];
                int item = QvXmlPushArrayItem(r, "QVIoTagData", i) &&
                           QvXmlPushElement2(r, "QVIoTagData", "qvmp_IoTagDevUsageInfo_t");
                if (item) {
                    item &= QvXmlReadText(r, "DevId", e.DevId, sizeof e.DevId, nullptr);
                    item &=
                        QvXmlReadText(r, "KothUsageName", e.KothUsageName, sizeof e.KothUsageName, nullptr);
                    item &= QvXmlPopElement(r, "qvmp_IoTagDevUsageInfo_t");
                    item &= QvXmlPopElement(r, "QVIoTagData");
                }
                // Outside the `if`, so the array item is popped even when entering it failed, and
                // the next index starts from the same level.
                item &= QvXmlPopArrayItem(r, "QVIoTagData", i);
                ok &= item;
            }
            return ok != 0;
        });
}

int qvmp_ClearIoTagonHostCmdXml2Struct(const char *text, uint32_t *bClearIoTag, qvmp_ConfigId_t *configId,
                                       int32_t *statusWord, qvmp_StatusMsg_t *status,
                                       qvmp_StatusMsg_t *caller)
{
    static const char *const names[] = {"qvmp_ClearIoTagonHost_t", "qvmp_ClearIoTagonHost_t_cmd"};
    // The single flag is the whole body, so its read result alone decides success there.
    return read_document(text, "qvmp_ClearIoTagonHost_t_cmd", names, 2, configId, statusWord, status, caller,
                         bClearIoTag != nullptr, [bClearIoTag](MpapiXmlReader *r, qvmp_StatusMsg_t *) {
                             return QvXmlReadBool(r, "bClearIoTag", bClearIoTag) != 0;
                         });
}

// The tool and the library exchange the record in this fixed layout (it is
// also private slot 8's argument): the ten fields in order, two filler bytes
// after `msg`.
static_assert(sizeof(qvmp_pvt_LogData_t) == 1524 && __builtin_offsetof(qvmp_pvt_LogData_t, msgId) == 1512,
              "qvmp_pvt_LogData_t is 1524 bytes");

// The field order follows the struct. After `msg` and its filler come three 4-byte numbers at
// 1512, 1516 and 1520, which end at the asserted 1524. The two elapsed values are signed and go
// through the Int32 calls here and in the reader.
int qvmp_PvtLogDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvt_LogData_t *d)
{
    return w && d && QvXmlStartElement(w, "pLogData") && QvXmlStartElement(w, "qvmp_pvt_LogData_t") &&
           QvXmlWriteUint32(w, "log_type", d->log_type, QVXML_TYPE_UINT32) &&
           text(w, "message_source", d->message_source, sizeof d->message_source) &&
           text(w, "uid_real", d->uid_real, sizeof d->uid_real) &&
           text(w, "uid_effective", d->uid_effective, sizeof d->uid_effective) &&
           text(w, "hostname", d->hostname, sizeof d->hostname) &&
           text(w, "command_name", d->command_name, sizeof d->command_name) &&
           text(w, "msg", d->msg, sizeof d->msg) &&
           QvXmlWriteUint32(w, "msgId", d->msgId, QVXML_TYPE_UINT32) &&
           QvXmlWriteInt32(w, "intTimeElapsed", d->intTimeElapsed) &&
           QvXmlWriteInt32(w, "fracTimeElapsed", d->fracTimeElapsed) &&
           QvXmlEndElement(w, "qvmp_pvt_LogData_t") && QvXmlEndElement(w, "pLogData");
}

// Works like the log-mask reader: null arguments or an absent element give 0 with the record
// untouched, while a missing field gives 0 with the other fields still read.
int qvmp_PvtLogDataXml2Struct(MpapiXmlReader *r, qvmp_pvt_LogData_t *d)
{
    if (!r || !d || !QvXmlPushElement2(r, "pLogData", "qvmp_pvt_LogData_t"))
        return 0;
    int ok = QvXmlReadUint32(r, "log_type", &d->log_type);
    ok &= QvXmlReadText(r, "message_source", d->message_source, sizeof d->message_source, nullptr);
    ok &= QvXmlReadText(r, "uid_real", d->uid_real, sizeof d->uid_real, nullptr);
    ok &= QvXmlReadText(r, "uid_effective", d->uid_effective, sizeof d->uid_effective, nullptr);
    ok &= QvXmlReadText(r, "hostname", d->hostname, sizeof d->hostname, nullptr);
    ok &= QvXmlReadText(r, "command_name", d->command_name, sizeof d->command_name, nullptr);
    ok &= QvXmlReadText(r, "msg", d->msg, sizeof d->msg, nullptr);
    ok &= QvXmlReadUint32(r, "msgId", &d->msgId);
    ok &= QvXmlReadInt32(r, "intTimeElapsed", &d->intTimeElapsed);
    ok &= QvXmlReadInt32(r, "fracTimeElapsed", &d->fracTimeElapsed);
    ok &= QvXmlPopElement(r, "qvmp_pvt_LogData_t");
    ok &= QvXmlPopElement(r, "pLogData");
    return ok;
}
