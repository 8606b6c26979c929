// The persistent configuration records in XML, the list documents of
// methods 9 to 11 and the releases of the lists.
#include "oxav_mpapi/qvmp_persist.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "xml_record_items.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Converts volume, array-port, extension and global settings records to nested XML elements and
// back. The writers chain calls that return 1 or 0 and stop at the first failure, while the record
// readers carry on through the remaining leaves and gather one result. The three list kinds share
// write_items, read_items and write_list: a ListDocument supplies the element names and a small
// callback casts the untyped item block to its record type. Readers move the path held in the
// MpapiXmlReader, so pushes and pops must mirror each other. A list that was read owns heap
// blocks, which the caller releases even after a failed read.
int text(MpapiXmlWriter *w, const char *name, const char *field, size_t size)
{
    return QvXmlWriteFieldText(w, name, field, size);
}

// The value goes out as it stands, not reduced to 0 or 1. QvXmlReadBool does the reduction on the
// way back, so a field holding 5 returns as 1.
int boolean(MpapiXmlWriter *w, const char *name, uint32_t value)
{
    return QvXmlWriteUint32(w, name, value, QVXML_TYPE_BOOL);
}

int u32(MpapiXmlWriter *w, const char *name, uint32_t value)
{
    return QvXmlWriteUint32(w, name, value, QVXML_TYPE_UINT32);
}

// The trimmed value must be shorter than the field: a 16-byte field takes up to 15 characters, and
// the rest of it is zeroed. A longer value fails and leaves the field untouched.
int read_text(MpapiXmlReader *r, const char *name, char *field, size_t size)
{
    return QvXmlReadText(r, name, field, size, nullptr);
}

// An optional BOOL leaf that reads as 1 when the document has none.
void bool_or_one(MpapiXmlReader *r, const char *name, uint32_t *field)
{
    // A leaf that is present but cannot be read also gives 1. A present "0" is read normally and
    // stays 0, so a document can still switch the setting off.
    if (!QvXmlLeafExists(r, name) || !QvXmlReadBool(r, name, field))
        *field = 1;
}

// Optional leaves that keep their field when the document has none (in
// every dialect: a 0.1 reader would read a missing one as 0).
void optional_u32(MpapiXmlReader *r, const char *name, uint32_t *field)
{
    // The existence test does not fall back to the parent element as a 0.1 text read does. It
    // answers 0 while an array item is pending, so the record's own elements must be pushed first.
    // The read's result is dropped: a value too long for the 64-byte number buffer leaves the
    // field alone and does not fail the record.
    if (QvXmlLeafExists(r, name))
        QvXmlReadUint32(r, name, field);
}

// Differs from optional_u32 in what it stores: a present "2" becomes 1 here, but stays 2 there.
void optional_bool(MpapiXmlReader *r, const char *name, uint32_t *field)
{
    if (QvXmlLeafExists(r, name))
        QvXmlReadBool(r, name, field);
}

// What the three list documents differ in.
struct ListDocument {
    const char *command;  // the command element
    const char *list;     // the list element
    const char *listType; // the list type element inside it
    const char *count;    // the array count's name
    const char *item;     // each item's element
    const char *comment;  // pattern of each item's comment: its number and the count
    const char *record;   // the record element inside each item
};

// Used together with volume_item and read_volume. The item name must equal the outer element those
// record functions open, here pVolPersist, because outside dialect 0.1 the reader puts the item's
// index on that element.
const ListDocument kVolumes = {"qvmp_pvtVols_PersistData",
                               "pVolsPersistInfo",
                               "qvmp_pvtVols_PersistData_t",
                               "nVols",
                               "pVolPersist",
                               "Volume #%u of %u",
                               "qvmp_pvtVol_PersistData_t"};
// The command and list type elements share one name here, at different depths. The list element is
// also the fixed section name of the array-port list functions, whereas volumes and extensions
// take their section from the caller.
const ListDocument kArrays = {"qvmp_pvtArrPorts_PersistData_t",
                              "arrayPorts_data",
                              "qvmp_pvtArrPorts_PersistData_t",
                              "nArrays",
                              "arrayPorts",
                              "ArrayPort #%u of %u",
                              "qvmp_pvtArrPort_PersistData_t"};
// The item name EachExt must stay equal to the element that the extension record functions open
// and push.
const ListDocument kExtensions = {"qvmp_pvtMp_ExtsPersistData_t",
                                  "AllExtsData",
                                  "qvmp_pvtMp_ExtsPersistData_t",
                                  "nExts",
                                  "EachExt",
                                  "Extension #%u of %u",
                                  "qvmp_pvtMp_ExtPersistData_t"};

// Writes one item of a list with its comment; 1 or 0.
typedef int (*ItemWriter)(MpapiXmlWriter *w, const void *items, uint32_t index, const char *comment);

// The section element, the list type element, the count and each item
// with its comment; 1 or 0.
int write_items(MpapiXmlWriter *w, const ListDocument &doc, const char *section, const void *items,
                uint32_t count, ItemWriter item)
{
    // Null items are accepted when the count is 0; such a list is written as its elements and a
    // zero count, with no items.
    if (!w || !section || (count && !items))
        return 0;
    // The count goes before the items. A failure in this chain leaves elements open, and closing
    // the writer is then up to the caller.
    int ok = QvXmlStartElement(w, section) && QvXmlStartElement(w, doc.listType) &&
             QvXmlWriteArrayInfo(w, doc.count, count);
    for (uint32_t i = 0; ok && i < count; ++i) {
        char comment[100];
        // The comment counts from 1 while the item index counts from 0: for i = 0 and a count of
        // 3, the volume pattern gives "Volume #1 of 3".
        snprintf(comment, sizeof comment, doc.comment, i + 1, count);
        ok = QvXmlStartArrayItem(w, doc.item, i) && item(w, items, i, comment) &&
             QvXmlEndArrayItem(w, doc.item, i);
    }
    return ok && QvXmlEndElement(w, doc.listType) && QvXmlEndElement(w, section);
}

// Reads one item into the zeroed record at `index`; 1 or 0.
typedef int (*ItemReader)(MpapiXmlReader *r, void *items, uint32_t index);

// The section's count and items into a new zeroed block of `itemBytes`
// records (*items, *count); a missing count reads as an empty list. An item
// the document lacks fails before the count sizes an allocation. 1, or 0
// with whatever was read left for the caller's release.
int read_items(MpapiXmlReader *r, const ListDocument &doc, const char *section, const char *itemLeaf,
               size_t itemBytes, void **items, uint32_t *count, ItemReader item)
{
    // This early return leaves *items and *count as they were, unlike the failures below, which
    // have already set them to null and 0.
    if (!r || !section || !items || !count)
        return 0;
    *items = nullptr;
    *count = 0;
    // A push only extends the path and does not look into the document, so a missing section is
    // not noticed here. Its count is then not found either, n stays 0, and the section reads as an
    // empty list with result 1.
    if (!QvXmlPushElement2(r, section, doc.listType))
        return 0;
    uint32_t n = 0;
    // The result carries no information, since this call returns 1 even when the count is missing.
    // The starting value of n is what makes that case an empty list.
    QvXmlReadArrayCount(r, doc.count, &n);
    int ok = 1;
    // Only the last item is probed: a count of 5 looks for item 4. When it is absent, *items stays
    // null and *count stays 0, so nothing is left to release.
    if (n && !QvXmlRecordItemPresent(r, doc.item, doc.record, itemLeaf, n - 1)) {
        ok = 0;
    } else if (n) {
        *items = calloc(n, itemBytes);
        // The count is published only once the block exists, so a nonzero *count from here on
        // comes with a block of that many zeroed records.
        if (!*items) {
            ok = 0;
        } else {
            *count = n;
            // Reading stops at the first item that fails. Later records keep their zeroes, so the
            // release finds no paths or ports in them. Outside dialect 0.1 the item push merely
            // notes the index: the record's own push then adds "pVolPersist[1]/" for item 0, its
            // pop leaves that step standing, and QvXmlPopArrayItem removes it.
            for (uint32_t i = 0; ok && i < n; ++i)
                ok = QvXmlPushArrayItem(r, doc.item, i) && item(r, *items, i) &&
                     QvXmlPopArrayItem(r, doc.item, i);
        }
    }
    // The pops are joined with &= and not &&, so both run even when an item failed or the first
    // pop did.
    ok &= QvXmlPopElement(r, doc.listType);
    ok &= QvXmlPopElement(r, section);
    return ok;
}

// Builds a whole command document: header, list, input buffer, output buffer, close. The
// headerStatus and statusWord go into the document, while status reports how this call went.
// Returns 0 with *text set, or -1 with *text unchanged.
int write_list(const ListDocument &doc, char **text, bool listGiven, const void *items, uint32_t count,
               ItemWriter item, qvmp_InBuf_t *in, const qvmp_OutBuf_t *out, const qvmp_ConfigId_t *configId,
               int32_t statusWord, const qvmp_StatusMsg_t *headerStatus, qvmp_StatusMsg_t *status)
{
    // Without a status there is nowhere to report an error, so this is tested before the other
    // arguments.
    if (!status)
        return -1;
    MpapiStatusReset(status);
    // The invalid-argument error is set before the checks, so the combined test below can simply
    // return.
    MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    // *text must be null on entry, so a document the caller still holds is never overwritten. The
    // listGiven flag is needed because a null list arrives as null items with count 0, which would
    // otherwise pass for an empty list.
    if (!text || *text || !listGiven || (count && !items) || !in || !out || !configId || !headerStatus)
        return -1;
    // From here on a failure is no longer the caller's arguments, so the error number changes and
    // stays so until the document is complete.
    status->errNo = MPAPI_ERR_INTERNAL;
    MpapiXmlWriter *w = nullptr;
    if (!qvmp_XmlCmdWriteHeader(&w, doc.command, statusWord, headerStatus, configId))
        return -1;
    // The order of these calls is the order of the sections in the document. The && chain skips
    // the later sections once one has failed.
    int ok = write_items(w, doc, doc.list, items, count, item) && qvmp_InBufStruct2Xml(w, in) &&
             qvmp_OutBufStruct2Xml(w, out);
    char *document = nullptr;
    size_t size = 0;
    if (!ok) {
        // Closing the writer hands over the partial text as well, which is freed here since the
        // caller must not see half a document. If none was handed over, free() gets null and does
        // nothing.
        QvXmlWriterClose(&w, &size, &document);
        free(document);
        return -1;
    }
    // On success the document passes to the caller through *text, and only then is the preset
    // error cleared.
    if (!qvmp_XmlCmdClose(&w, doc.command, &document, &size))
        return -1;
    *text = document;
    status->errStatus = 0;
    status->errNo = 0;
    return 0;
}

// Adapts the typed record writer to ItemWriter. The cast is unchecked, so this must be paired with
// kVolumes and a block of volume records; the typed index supplies the record size that
// write_items does not know.
int volume_item(MpapiXmlWriter *w, const void *items, uint32_t i, const char *comment)
{
    return qvmp_PvtVolPersistDataStruct2Xml(w, &static_cast<const qvmp_pvtVol_PersistData_t *>(items)[i],
                                            comment);
}

int array_item(MpapiXmlWriter *w, const void *items, uint32_t i, const char *comment)
{
    return qvmp_PvtArrPortPersistDataStruct2Xml(
        w, &static_cast<const qvmp_pvtArrPort_PersistData_t *>(items)[i], comment);
}

int extension_item(MpapiXmlWriter *w, const void *items, uint32_t i, const char *comment)
{
    return qvmp_PvtMpExtPersistDataStruct2Xml(w, &static_cast<const qvmp_pvtMp_ExtPersistData_t *>(items)[i],
                                              comment);
}

// The ItemReader counterpart of volume_item. The itemBytes given to read_items must be the size of
// this same record type, or the index would step outside the allocated block.
int read_volume(MpapiXmlReader *r, void *items, uint32_t i)
{
    return qvmp_PvtVolPersistDataXml2Struct(r, &static_cast<qvmp_pvtVol_PersistData_t *>(items)[i]);
}

int read_array(MpapiXmlReader *r, void *items, uint32_t i)
{
    return qvmp_PvtArrPortPersistDataXml2Struct(r, &static_cast<qvmp_pvtArrPort_PersistData_t *>(items)[i]);
}

int read_extension(MpapiXmlReader *r, void *items, uint32_t i)
{
    return qvmp_PvtMpExtPersistDataXml2Struct(r, &static_cast<qvmp_pvtMp_ExtPersistData_t *>(items)[i]);
}

} // namespace

// A null list gives 0 before its fields are touched. The caller chooses the section name, and must
// use the same one to read the list back.
int qvmp_PvtVolsPersistDataStruct2Xml(MpapiXmlWriter *w, const char *section,
                                      const qvmp_pvtVols_PersistData_t *list)
{
    return list && write_items(w, kVolumes, section, list->vols, list->nVols, volume_item);
}

int qvmp_PvtArrPortsPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtArrPorts_PersistData_t *list)
{
    return list && write_items(w, kArrays, kArrays.list, list->arrays, list->nArrays, array_item);
}

int qvmp_PvtMpExtsPersistDataStruct2Xml(MpapiXmlWriter *w, const char *section,
                                        const qvmp_pvtMp_ExtsPersistData_t *list)
{
    return list && write_items(w, kExtensions, section, list->exts, list->nExts, extension_item);
}

// Overwrites the list's pointer without freeing it, so a list that already holds volumes has to be
// released first. Call qvmp_PvtVolsPersistDataFree whether this returns 1 or 0.
int qvmp_PvtVolsPersistDataXml2Struct(MpapiXmlReader *r, const char *section,
                                      qvmp_pvtVols_PersistData_t *list)
{
    if (!list)
        return 0;
    void *items = nullptr;
    // The block comes back through a local void pointer because read_items does not know the
    // record type. OxsDiskIdUnion is the leaf by which the last volume is probed.
    int ok = read_items(r, kVolumes, section, "OxsDiskIdUnion", sizeof(qvmp_pvtVol_PersistData_t), &items,
                        &list->nVols, read_volume);
    // Stored even when ok is 0, so that a partly read list can still be released. If read_items
    // refused its arguments, the pointer is null and the release walks no records, whatever nVols
    // holds.
    list->vols = static_cast<qvmp_pvtVol_PersistData_t *>(items);
    return ok;
}

// Each array read may own a port block of its own, so after a success or a failure the list goes
// to qvmp_PvtArrPortsPersistDataFree, not to a plain free() of the array block.
int qvmp_PvtArrPortsPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtArrPorts_PersistData_t *list)
{
    if (!list)
        return 0;
    void *items = nullptr;
    int ok = read_items(r, kArrays, kArrays.list, "sssn", sizeof(qvmp_pvtArrPort_PersistData_t), &items,
                        &list->nArrays, read_array);
    list->arrays = static_cast<qvmp_pvtArrPort_PersistData_t *>(items);
    return ok;
}

// Reading an extension record allocates nothing of its own, so the exts block is the only memory
// this list gains. It is stored after a failure too, and any earlier block is overwritten without
// being freed.
int qvmp_PvtMpExtsPersistDataXml2Struct(MpapiXmlReader *r, const char *section,
                                        qvmp_pvtMp_ExtsPersistData_t *list)
{
    if (!list)
        return 0;
    void *items = nullptr;
    int ok = read_items(r, kExtensions, section, "arrayExtName", sizeof(qvmp_pvtMp_ExtPersistData_t), &items,
                        &list->nExts, read_extension);
    list->exts = static_cast<qvmp_pvtMp_ExtPersistData_t *>(items);
    return ok;
}

// Writes an outer element that names the record's role and an inner one that names its type. The
// reader pushes the same pair, so both names have to change together.
int qvmp_PvtPathPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtPath_PersistData_t *p)
{
    return p && QvXmlStartElement(w, "pPvtPathPersistData") &&
           QvXmlStartElement(w, "qvmp_pvtPath_PersistData_t") &&
           text(w, "OxsDevIdUnion", p->OxsDevIdUnion, sizeof p->OxsDevIdUnion) &&
           text(w, "InqBlob", p->InqBlob, sizeof p->InqBlob) &&
           text(w, "pathName", p->pathName, sizeof p->pathName) && boolean(w, "bStandby", p->bStandby) &&
           boolean(w, "bIsBigEndian", p->bIsBigEndian) && QvXmlEndElement(w, "qvmp_pvtPath_PersistData_t") &&
           QvXmlEndElement(w, "pPvtPathPersistData");
}

int qvmp_PvtPathPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtPath_PersistData_t *p)
{
    if (!r || !p || !QvXmlPushElement2(r, "pPvtPathPersistData", "qvmp_pvtPath_PersistData_t"))
        return 0;
    // With &= each leaf is tried even after one has failed, so the record holds whatever could be
    // read although the result is 0. In dialect 0.1 a missing text leaf reads as empty and a
    // missing BOOL as 0, without failing.
    int ok = read_text(r, "OxsDevIdUnion", p->OxsDevIdUnion, sizeof p->OxsDevIdUnion);
    ok &= read_text(r, "InqBlob", p->InqBlob, sizeof p->InqBlob);
    ok &= read_text(r, "pathName", p->pathName, sizeof p->pathName);
    ok &= QvXmlReadBool(r, "bStandby", &p->bStandby);
    ok &= QvXmlReadBool(r, "bIsBigEndian", &p->bIsBigEndian);
    // Inner element first, the reverse of the push. Within an array item outside dialect 0.1, the
    // second pop succeeds without shortening the path, because the indexed step belongs to
    // QvXmlPopArrayItem.
    ok &= QvXmlPopElement(r, "qvmp_pvtPath_PersistData_t");
    ok &= QvXmlPopElement(r, "pPvtPathPersistData");
    return ok;
}

int qvmp_PvtPortPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtPort_PersistData_t *p)
{
    return p && QvXmlStartElement(w, "pvtPortPersistData") &&
           QvXmlStartElement(w, "qvmp_pvtPort_PersistData_t") &&
           text(w, "arrayPortId", p->arrayPortId, sizeof p->arrayPortId) &&
           u32(w, "wtQueueDepth", p->wtQueueDepth) && boolean(w, "arrayPortDisable", p->arrayPortDisable) &&
           boolean(w, "bIsBigEndian", p->bIsBigEndian) && QvXmlEndElement(w, "qvmp_pvtPort_PersistData_t") &&
           QvXmlEndElement(w, "pvtPortPersistData");
}

// The four leaves are required outside dialect 0.1: one missing leaf makes the result 0, but the
// others are still stored.
int qvmp_PvtPortPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtPort_PersistData_t *p)
{
    if (!r || !p || !QvXmlPushElement2(r, "pvtPortPersistData", "qvmp_pvtPort_PersistData_t"))
        return 0;
    int ok = read_text(r, "arrayPortId", p->arrayPortId, sizeof p->arrayPortId);
    ok &= QvXmlReadUint32(r, "wtQueueDepth", &p->wtQueueDepth);
    ok &= QvXmlReadBool(r, "arrayPortDisable", &p->arrayPortDisable);
    ok &= QvXmlReadBool(r, "bIsBigEndian", &p->bIsBigEndian);
    ok &= QvXmlPopElement(r, "qvmp_pvtPort_PersistData_t");
    ok &= QvXmlPopElement(r, "pvtPortPersistData");
    return ok;
}

// A nonzero nPorts with null ports is refused before anything is written. The comment is optional
// and lands inside the record's type element, ahead of the first leaf.
int qvmp_PvtArrPortPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtArrPort_PersistData_t *a,
                                         const char *comment)
{
    if (!a || (a->nPorts && !a->ports) || !QvXmlStartElement(w, "arrayPorts") ||
        !QvXmlStartElement(w, "qvmp_pvtArrPort_PersistData_t") ||
        (comment && !QvXmlWriteComment(w, comment)) ||
        !text(w, "vendorId", a->vendorId, sizeof a->vendorId) ||
        !text(w, "productId", a->productId, sizeof a->productId) ||
        !text(w, "sssn", a->sssn, sizeof a->sssn) || !text(w, "lamName", a->lamName, sizeof a->lamName) ||
        !QvXmlWriteArrayInfo(w, "pvtPortPersistData", a->nPorts))
        return 0;
    // The array item, the count and the port record's outer element all use the name
    // pvtPortPersistData. The reader depends on this when it rebuilds the indexed path.
    for (uint32_t i = 0; i < a->nPorts; ++i)
        if (!QvXmlStartArrayItem(w, "pvtPortPersistData", i) ||
            !qvmp_PvtPortPersistDataStruct2Xml(w, &a->ports[i]) ||
            !QvXmlEndArrayItem(w, "pvtPortPersistData", i))
            return 0;
    return boolean(w, "bIsBigEndian", a->bIsBigEndian) &&
           QvXmlEndElement(w, "qvmp_pvtArrPort_PersistData_t") && QvXmlEndElement(w, "arrayPorts");
}

// Expects a record without a port block, because ports is overwritten and not freed.
int qvmp_PvtArrPortPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtArrPort_PersistData_t *a)
{
    if (!r || !a || !QvXmlPushElement2(r, "arrayPorts", "qvmp_pvtArrPort_PersistData_t"))
        return 0;
    int ok = read_text(r, "vendorId", a->vendorId, sizeof a->vendorId);
    ok &= read_text(r, "productId", a->productId, sizeof a->productId);
    ok &= read_text(r, "sssn", a->sssn, sizeof a->sssn);
    ok &= read_text(r, "lamName", a->lamName, sizeof a->lamName);
    uint32_t count = 0;
    QvXmlReadArrayCount(r, "pvtPortPersistData", &count);
    // Cleared before the count is judged, so a refused count or a failed allocation leaves an
    // array with no ports for the release to handle.
    a->nPorts = 0;
    a->ports = nullptr;
    // A count that names more ports than the document holds is refused
    // before it sizes an allocation.
    if (count && !QvXmlRecordItemPresent(r, "pvtPortPersistData", "qvmp_pvtPort_PersistData_t", "arrayPortId",
                                         count - 1)) {
        ok = 0;
    } else if (count) {
        a->ports =
            static_cast<qvmp_pvtPort_PersistData_t *>(calloc(count, sizeof(qvmp_pvtPort_PersistData_t)));
        if (!a->ports) {
            // This return skips the common ending, so it has to take back the two elements pushed
            // at the top itself.
            QvXmlPopElement(r, "qvmp_pvtArrPort_PersistData_t");
            QvXmlPopElement(r, "arrayPorts");
            return 0;
        }
        a->nPorts = count;
        // Unlike read_items, this goes on after a bad port. Each round makes its push and pop
        // regardless of ok, so the path is level again for the next port and for the leaf after
        // the loop.
        for (uint32_t i = 0; i < count; ++i) {
            ok &= QvXmlPushArrayItem(r, "pvtPortPersistData", i);
            ok &= qvmp_PvtPortPersistDataXml2Struct(r, &a->ports[i]);
            ok &= QvXmlPopArrayItem(r, "pvtPortPersistData", i);
        }
    }
    ok &= QvXmlReadBool(r, "bIsBigEndian", &a->bIsBigEndian);
    ok &= QvXmlPopElement(r, "qvmp_pvtArrPort_PersistData_t");
    ok &= QvXmlPopElement(r, "arrayPorts");
    return ok;
}

// The comment comes before the EachExt element here, while the volume and array records put theirs
// inside the type element.
int qvmp_PvtMpExtPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtMp_ExtPersistData_t *e,
                                       const char *comment)
{
    return e && (!comment || QvXmlWriteComment(w, comment)) && QvXmlStartElement(w, "EachExt") &&
           QvXmlStartElement(w, "qvmp_pvtMp_ExtPersistData_t") &&
           text(w, "arrayExtName", e->arrayExtName, sizeof e->arrayExtName) &&
           boolean(w, "bDisablePeriodicAutoRestore", e->bDisablePeriodicAutoRestore) &&
           u32(w, "ASBProxLatencyThreshold", e->ASBProxLatencyThreshold) &&
           boolean(w, "bFederationAutoStandbyEnable", e->bFederationAutoStandbyEnable) &&
           boolean(w, "bDisableReactiveAutoRestore", e->bDisableReactiveAutoRestore) &&
           boolean(w, "bAutoHostRegistrationEnable", e->bAutoHostRegistrationEnable) &&
           boolean(w, "bAppFingerPrinting", e->bAppFingerPrinting) &&
           boolean(w, "bdevToArrayPerfReport", e->bdevToArrayPerfReport) &&
           boolean(w, "bdevInUseReport", e->bdevInUseReport) &&
           text(w, "lamName", e->lamName, sizeof e->lamName) &&
           boolean(w, "bMonitorPathLatency", e->bMonitorPathLatency) &&
           QvXmlWriteUint64(w, "pathLatencyThreshold", e->pathLatencyThreshold) &&
           boolean(w, "bIsBigEndian", e->bIsBigEndian) && QvXmlEndElement(w, "qvmp_pvtMp_ExtPersistData_t") &&
           QvXmlEndElement(w, "EachExt");
}

// The fields whose leaves are missing keep what the caller put there; in a list that is 0, since
// read_items hands over zeroed records.
int qvmp_PvtMpExtPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtMp_ExtPersistData_t *e)
{
    if (!r || !e || !QvXmlPushElement2(r, "EachExt", "qvmp_pvtMp_ExtPersistData_t"))
        return 0;
    int ok = read_text(r, "arrayExtName", e->arrayExtName, sizeof e->arrayExtName);
    ok &= QvXmlReadBool(r, "bDisablePeriodicAutoRestore", &e->bDisablePeriodicAutoRestore);
    // Leaves an older document lacks: the first three keep the field, the
    // three reports read as switched on.
    optional_u32(r, "ASBProxLatencyThreshold", &e->ASBProxLatencyThreshold);
    optional_bool(r, "bFederationAutoStandbyEnable", &e->bFederationAutoStandbyEnable);
    ok &= QvXmlReadBool(r, "bDisableReactiveAutoRestore", &e->bDisableReactiveAutoRestore);
    optional_bool(r, "bAutoHostRegistrationEnable", &e->bAutoHostRegistrationEnable);
    bool_or_one(r, "bAppFingerPrinting", &e->bAppFingerPrinting);
    bool_or_one(r, "bdevToArrayPerfReport", &e->bdevToArrayPerfReport);
    bool_or_one(r, "bdevInUseReport", &e->bdevInUseReport);
    ok &= read_text(r, "lamName", e->lamName, sizeof e->lamName);
    ok &= QvXmlReadBool(r, "bMonitorPathLatency", &e->bMonitorPathLatency);
    // The text is parsed as hexadecimal: "100" gives 256. Empty text does not convert, so a
    // missing leaf fails the record even in dialect 0.1, where the decimal readers would give 0.
    ok &= QvXmlReadUint64(r, "pathLatencyThreshold", &e->pathLatencyThreshold);
    ok &= QvXmlReadBool(r, "bIsBigEndian", &e->bIsBigEndian);
    ok &= QvXmlPopElement(r, "qvmp_pvtMp_ExtPersistData_t");
    ok &= QvXmlPopElement(r, "EachExt");
    return ok;
}

// No bAutoHostRegEnable leaf is written, so a section made here reads back with that field at 2.
int qvmp_PvtMpGlobalPersistDataStruct2Xml(MpapiXmlWriter *w, const char *section,
                                          const qvmp_pvtMp_GlobalPersistData_t *g)
{
    return g && section && QvXmlStartElement(w, section) &&
           QvXmlStartElement(w, "qvmp_pvtMp_GlobalPersistData_t") &&
           QvXmlWriteVersionInfo(w, "QVversionInfo", &g->version) &&
           boolean(w, "bMpxFederationAutoStandbyEnable", g->bMpxFederationAutoStandbyEnable) &&
           boolean(w, "bMpxIOsPerFailureAutostandbyEnable", g->bMpxIOsPerFailureAutostandbyEnable) &&
           u32(w, "nIopfAutostandbyLimitForFlaky", g->nIopfAutostandbyLimitForFlaky) &&
           u32(w, "secsIopfAutostandbyAgingPeriod", g->secsIopfAutostandbyAgingPeriod) &&
           boolean(w, "bPerfmonEnable", g->bPerfmonEnable) &&
           u32(w, "msecsPmiInterval", g->msecsPmiInterval) && u32(w, "nSamples", g->nSamples) &&
           boolean(w, "bPersistPathInfo", g->bPersistPathInfo) &&
           boolean(w, "bIsBigEndian", g->bIsBigEndian) &&
           QvXmlEndElement(w, "qvmp_pvtMp_GlobalPersistData_t") && QvXmlEndElement(w, section);
}

int qvmp_PvtMpGlobalPersistDataXml2Struct(MpapiXmlReader *r, const char *section,
                                          qvmp_pvtMp_GlobalPersistData_t *g)
{
    if (!r || !g || !section || !QvXmlPushElement2(r, section, "qvmp_pvtMp_GlobalPersistData_t"))
        return 0;
    // The version is zeroed before its parts are read, so parts that cannot be read are 0 and not
    // leftovers.
    int ok = QvXmlReadVersionInfo(r, "QVversionInfo", &g->version);
    ok &= QvXmlReadBool(r, "bMpxFederationAutoStandbyEnable", &g->bMpxFederationAutoStandbyEnable);
    ok &= QvXmlReadBool(r, "bMpxIOsPerFailureAutostandbyEnable", &g->bMpxIOsPerFailureAutostandbyEnable);
    ok &= QvXmlReadUint32(r, "nIopfAutostandbyLimitForFlaky", &g->nIopfAutostandbyLimitForFlaky);
    ok &= QvXmlReadUint32(r, "secsIopfAutostandbyAgingPeriod", &g->secsIopfAutostandbyAgingPeriod);
    // These three keep the caller's values when absent, so defaults have to be in the structure
    // before the call. Leaves are found by name, which is why the reading order need not follow
    // the writing order.
    optional_bool(r, "bPerfmonEnable", &g->bPerfmonEnable);
    optional_u32(r, "msecsPmiInterval", &g->msecsPmiInterval);
    optional_u32(r, "nSamples", &g->nSamples);
    ok &= QvXmlReadBool(r, "bIsBigEndian", &g->bIsBigEndian);
    optional_bool(r, "bPersistPathInfo", &g->bPersistPathInfo);
    // Kept as it stands (not reduced to 0 or 1); 2 says the document had none.
    g->bAutoHostRegEnable = 2;
    optional_u32(r, "bAutoHostRegEnable", &g->bAutoHostRegEnable);
    ok &= QvXmlPopElement(r, "qvmp_pvtMp_GlobalPersistData_t");
    ok &= QvXmlPopElement(r, section);
    return ok;
}

int qvmp_PvtVolPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVol_PersistData_t *v,
                                     const char *comment)
{
    if (!v || !QvXmlStartElement(w, "pVolPersist") || !QvXmlStartElement(w, "qvmp_pvtVol_PersistData_t") ||
        (comment && !QvXmlWriteComment(w, comment)))
        return 0;
    // Limits the count to the slots of the paths array. The limited number is used for the nPaths
    // leaf, the array count and the loop alike, so the document agrees with itself.
    uint32_t paths = v->nPaths < QVMP_PERSIST_MAX_PATHS ? v->nPaths : QVMP_PERSIST_MAX_PATHS;
    // A volume without paths gets neither an nPaths leaf nor an array count. The reader takes both
    // absences as 0.
    if (!text(w, "OxsDiskIdUnion", v->OxsDiskIdUnion, sizeof v->OxsDiskIdUnion) ||
        (paths && !u32(w, "nPaths", paths)) ||
        !text(w, "pseudoDevName", v->pseudoDevName, sizeof v->pseudoDevName) ||
        !text(w, "frameId", v->frameId, sizeof v->frameId) ||
        !text(w, "logicDeviceId", v->logicDeviceId, sizeof v->logicDeviceId) ||
        !text(w, "lamName", v->lamName, sizeof v->lamName) || !QvXmlWriteInt32(w, "policy", v->policy) ||
        !boolean(w, "bThrottleWrites", v->bThrottleWrites) ||
        !boolean(w, "bNoAutoRestoreIfAllPathsDead", v->bNoAutoRestoreIfAllPathsDead) ||
        !boolean(w, "bIsBigEndian", v->bIsBigEndian) ||
        !QvXmlWriteUint64(w, "volStreamIOThreshold", v->volStreamIOThreshold))
        return 0;
    if (paths && !QvXmlWriteArrayInfo(w, "pvtPathInfo", paths))
        return 0;
    // A null slot below the count fails the whole volume; skipping it would leave fewer items than
    // the count already written.
    for (uint32_t i = 0; i < paths; ++i)
        if (!v->paths[i] || !QvXmlStartArrayItem(w, "pPvtPathPersistData", i) ||
            !qvmp_PvtPathPersistDataStruct2Xml(w, v->paths[i]) ||
            !QvXmlEndArrayItem(w, "pPvtPathPersistData", i))
            return 0;
    return QvXmlEndElement(w, "qvmp_pvtVol_PersistData_t") && QvXmlEndElement(w, "pVolPersist");
}

// The path records are allocated one by one and owned by the volume. Slots already filled on entry
// would be overwritten without being freed.
int qvmp_PvtVolPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtVol_PersistData_t *v)
{
    if (!r || !v || !QvXmlPushElement2(r, "pVolPersist", "qvmp_pvtVol_PersistData_t"))
        return 0;
    int ok = read_text(r, "OxsDiskIdUnion", v->OxsDiskIdUnion, sizeof v->OxsDiskIdUnion);
    uint32_t stated = 0;
    optional_u32(r, "nPaths", &stated); // the list's count decides
    ok &= read_text(r, "pseudoDevName", v->pseudoDevName, sizeof v->pseudoDevName);
    ok &= read_text(r, "frameId", v->frameId, sizeof v->frameId);
    ok &= read_text(r, "logicDeviceId", v->logicDeviceId, sizeof v->logicDeviceId);
    ok &= read_text(r, "lamName", v->lamName, sizeof v->lamName);
    ok &= QvXmlReadInt32(r, "policy", &v->policy);
    ok &= QvXmlReadBool(r, "bThrottleWrites", &v->bThrottleWrites);
    ok &= QvXmlReadBool(r, "bNoAutoRestoreIfAllPathsDead", &v->bNoAutoRestoreIfAllPathsDead);
    ok &= QvXmlReadBool(r, "bIsBigEndian", &v->bIsBigEndian);
    ok &= QvXmlReadUint64(r, "volStreamIOThreshold", &v->volStreamIOThreshold);
    uint32_t count = 0;
    QvXmlReadArrayCount(r, "pvtPathInfo", &count);
    // Too many paths fail the read, yet the first QVMP_PERSIST_MAX_PATHS are still read. The
    // lowered count is what keeps the loop inside the paths array.
    if (count > QVMP_PERSIST_MAX_PATHS) {
        ok = 0;
        count = QVMP_PERSIST_MAX_PATHS;
    }
    // nPaths counts the path records the volume holds, so that the release
    // frees exactly those: an item the document lacks ends the list.
    v->nPaths = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Tested per item, because each path has its own allocation. With a count of 3 and two
        // items present, paths 0 and 1 are stored, nPaths ends at 2 and the result is 0. The break
        // comes before the item push, so the pops below still match.
        if (!QvXmlRecordItemPresent(r, "pPvtPathPersistData", "qvmp_pvtPath_PersistData_t", "pathName", i)) {
            ok = 0;
            break;
        }
        auto *p = static_cast<qvmp_pvtPath_PersistData_t *>(calloc(1, sizeof(qvmp_pvtPath_PersistData_t)));
        if (!p) {
            ok = 0;
            break;
        }
        // Stored and counted before it is read, so a path whose leaves fail is still released with
        // the volume.
        v->paths[v->nPaths++] = p;
        ok &= QvXmlPushArrayItem(r, "pPvtPathPersistData", i);
        ok &= qvmp_PvtPathPersistDataXml2Struct(r, p);
        ok &= QvXmlPopArrayItem(r, "pPvtPathPersistData", i);
    }
    ok &= QvXmlPopElement(r, "qvmp_pvtVol_PersistData_t");
    ok &= QvXmlPopElement(r, "pVolPersist");
    return ok;
}

// The list is unpacked here with a null test on each field, and its presence passed separately, so
// a null list is reported through status as an invalid argument. On success the caller owns *text.
int qvmp_PvtVolsPersistDataCmdStruct2Xml(char **text, const qvmp_pvtVols_PersistData_t *list,
                                         qvmp_InBuf_t *in, const qvmp_OutBuf_t *out,
                                         const qvmp_ConfigId_t *configId, int32_t statusWord,
                                         const qvmp_StatusMsg_t *headerStatus, qvmp_StatusMsg_t *status)
{
    return write_list(kVolumes, text, list != nullptr, list ? list->vols : nullptr, list ? list->nVols : 0,
                      volume_item, in, out, configId, statusWord, headerStatus, status);
}

int qvmp_PvtArrPortsPersistDataCmdStruct2Xml(char **text, const qvmp_pvtArrPorts_PersistData_t *list,
                                             qvmp_InBuf_t *in, const qvmp_OutBuf_t *out,
                                             const qvmp_ConfigId_t *configId, int32_t statusWord,
                                             const qvmp_StatusMsg_t *headerStatus, qvmp_StatusMsg_t *status)
{
    return write_list(kArrays, text, list != nullptr, list ? list->arrays : nullptr, list ? list->nArrays : 0,
                      array_item, in, out, configId, statusWord, headerStatus, status);
}

// The record type, table and callback must belong together: exts with kExtensions and
// extension_item. The compiler cannot check this once the items are a void pointer.
int qvmp_PvtMpExtsPersistDataCmdStruct2Xml(char **text, const qvmp_pvtMp_ExtsPersistData_t *list,
                                           qvmp_InBuf_t *in, const qvmp_OutBuf_t *out,
                                           const qvmp_ConfigId_t *configId, int32_t statusWord,
                                           const qvmp_StatusMsg_t *headerStatus, qvmp_StatusMsg_t *status)
{
    return write_list(kExtensions, text, list != nullptr, list ? list->exts : nullptr, list ? list->nExts : 0,
                      extension_item, in, out, configId, statusWord, headerStatus, status);
}

// Releases what the list points to, not the list structure itself. Pointers and counts are reset,
// so a second call finds nothing to free.
void qvmp_PvtVolsPersistDataFree(qvmp_pvtVols_PersistData_t *list)
{
    if (!list)
        return;
    for (uint32_t i = 0; list->vols && i < list->nVols; ++i) {
        qvmp_pvtVol_PersistData_t &v = list->vols[i];
        // The same limit as in the writer, so an nPaths beyond the array does not lead the loop
        // past its last slot.
        uint32_t held = v.nPaths < QVMP_PERSIST_MAX_PATHS ? v.nPaths : QVMP_PERSIST_MAX_PATHS;
        for (uint32_t k = 0; k < held; ++k) {
            free(v.paths[k]);
            v.paths[k] = nullptr;
        }
        v.nPaths = 0;
    }
    // The block goes last, since the path pointers freed above are stored inside it.
    free(list->vols);
    list->vols = nullptr;
    list->nVols = 0;
}

void qvmp_PvtArrPortsPersistDataFree(qvmp_pvtArrPorts_PersistData_t *list)
{
    if (!list)
        return;
    for (uint32_t i = 0; list->arrays && i < list->nArrays; ++i) {
        // An array without ports has null here, which free() accepts, so a partly read list needs
        // no special case.
        free(list->arrays[i].ports);
        list->arrays[i].ports = nullptr;
        list->arrays[i].nPorts = 0;
    }
    free(list->arrays);
    list->arrays = nullptr;
    list->nArrays = 0;
}
