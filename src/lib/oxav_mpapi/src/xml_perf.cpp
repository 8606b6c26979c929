// The performance records in XML: cooked path and volume records, the raw
// counters and sample sets, and the consolidated record over them.
//
// Counts in a document come from the peer: bucket counts above 16, path
// counts above 64 and volume counts above the items present fail before
// anything is allocated for them.
#include "oxav_mpapi/qvmp_perf.h"

#include "xml_record_items.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Fixes the type tag to QVXML_TYPE_UINT32 so the long && and || chains below stay readable.
// Boolean fields call QvXmlWriteUint32 directly, because they need QVXML_TYPE_BOOL instead. The
// writer's result is passed on, and a zero ends the caller's chain.
int u32(MpapiXmlWriter *w, const char *name, uint32_t value)
{
    return QvXmlWriteUint32(w, name, value, QVXML_TYPE_UINT32);
}

// Writes a fixed-size character field that may fill its whole array with no terminator. strnlen
// stops at the field's end and the local copy gets its own NUL. The field may be at most 4096
// bytes, so that the terminator still fits in the 4097-byte buffer.
int text(MpapiXmlWriter *w, const char *name, const char *field, size_t size)
{
    char buffer[4097];
    size_t n = strnlen(field, size);
    memcpy(buffer, field, n);
    buffer[n] = '\0';
    return QvXmlWriteText(w, name, buffer, size);
}

// Writes n numbered items, each holding a value under the same name as the array. A null values
// pointer is allowed and gives n zeros, so the item count still matches the count the document
// states. The optional comment is repeated inside each item, and the first failed write ends the
// loop with 0.
int u32_items(MpapiXmlWriter *w, const char *name, const uint32_t *values, uint32_t n, const char *comment)
{
    for (uint32_t i = 0; i < n; ++i)
        if (!QvXmlStartArrayItem(w, name, i) || !u32(w, name, values ? values[i] : 0) ||
            (comment && !QvXmlWriteComment(w, comment)) || !QvXmlEndArrayItem(w, name, i))
            return 0;
    return 1;
}

// 64-bit counterpart of u32_items, without the null fallback: values must point at n readable
// entries. The callers here pass arrays embedded in the counter structs, with two-dimensional
// tables flattened to one run of items.
int u64_items(MpapiXmlWriter *w, const char *name, const uint64_t *values, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (!QvXmlStartArrayItem(w, name, i) || !QvXmlWriteUint64(w, name, values[i]) ||
            !QvXmlEndArrayItem(w, name, i))
            return 0;
    return 1;
}

// Fills values from items 0 to n - 1 and reports nothing. An item that can't be entered is skipped
// and its slot keeps what it held, which is zero for buffers from new_values. The pop belongs
// inside the branch, since only a successful push has something to undo.
void read_u32_items(MpapiXmlReader *r, const char *name, uint32_t *values, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (QvXmlPushArrayItem(r, name, i)) {
            QvXmlReadUint32(r, name, &values[i]);
            QvXmlPopArrayItem(r, name, i);
        }
}

// Reads n items starting at document index first, but stores them from values[0]. With first = 13
// and n = 3, items 13, 14 and 15 land in values[0], values[1] and values[2]. This lets one row of
// a flattened table be read straight into that row.
void read_u64_items(MpapiXmlReader *r, const char *name, uint64_t *values, uint32_t first, uint32_t n)
{
    for (uint32_t i = first; i < first + n; ++i)
        if (QvXmlPushArrayItem(r, name, i)) {
            QvXmlReadUint64(r, name, &values[i - first]);
            QvXmlPopArrayItem(r, name, i);
        }
}

// Returns a zeroed array that the record owns and qvmp_PMIConsolidatedPerfDataFree later releases
// with free. Zeroing matters because read_u32_items leaves the slots of absent items alone. A
// count of 0 still allocates one element, so a null result means that memory ran out.
uint32_t *new_values(uint32_t n)
{
    return static_cast<uint32_t *>(calloc(n ? n : 1, sizeof(uint32_t)));
}

// Element names of the volume tables, indexed by the same t as vol_table. The order here and the
// cases there must change together, or counters would be written and read under another table's
// name.
const char *const kVolTables[] = {"SucUpBySz", "BlksBySz", "CycLatBySz", "RtryBySz", "CycRtryOhBySz"};

// Maps a table number to its first row, so the writer and reader can loop over the tables instead
// of repeating each one. It relies on the tables sharing one row width, QVMP_PERF_SIZE_BINS. The
// default case serves t = 4, the last index in kVolTables.
uint64_t (*vol_table(qvmp_VolPData_t *c, int t))[QVMP_PERF_SIZE_BINS]
{
    switch (t) {
    case 0:
        return c->SucUpBySz;
    case 1:
        return c->BlksBySz;
    case 2:
        return c->CycLatBySz;
    case 3:
        return c->RtryBySz;
    default:
        return c->CycRtryOhBySz;
    }
}

// Writes one raw sample set under the caller's element name, so the previous and current sets
// share this layout. qvmp_PvtVolPathRawDataXml2Struct reads it back and depends on the same
// nesting of elements.
int raw_set_struct2xml(MpapiXmlWriter *w, const char *element, const qvmp_pvtVolPathRawData_t *raw)
{
    const qvmp_VolPerfData_t &v = raw->gupd_volPerfData;
    // Limits the loop to the entries the fixed path array holds. With the limit of 64, an nPaths
    // of 70 is written unchanged as nPaths, while vpc_nPaths says 64 and 64 items follow. The
    // reader takes its count from vpc_nPaths.
    uint32_t n = v.nPaths < QVMP_PERF_MAX_PATHS ? v.nPaths : QVMP_PERF_MAX_PATHS;
    if (!QvXmlStartElement(w, element) || !QvXmlStartElement(w, "qvmp_pvtVolPathRawData_t") ||
        !QvXmlWriteUint64(w, "gupd_timeCurrent", raw->gupd_timeCurrent) ||
        !QvXmlWriteUint64(w, "gupd_captureTime", raw->gupd_captureTime) ||
        !u32(w, "gupd_version", raw->gupd_version) || !u32(w, "gupd_perfIndex", raw->gupd_perfIndex) ||
        !QvXmlStartElement(w, "gupd_volPerfData") || !QvXmlStartElement(w, "qvmp_VolPerfData_t") ||
        !u32(w, "volInstance", v.volInstance) || !u32(w, "nPaths", v.nPaths) ||
        !qvmp_VolPDataStruct2Xml(w, &v.pVol) || !QvXmlEndElement(w, "qvmp_VolPerfData_t") ||
        !QvXmlEndElement(w, "gupd_volPerfData") || !QvXmlWriteArrayInfo(w, "vpc_nPaths", n))
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        const qvmp_PathPerfData_t &p = raw->gupd_pathPerfData[i];
        if (!QvXmlStartArrayItem(w, "gupd_pathPerfData", i) || !QvXmlStartElement(w, "gupd_pathPerfData") ||
            !QvXmlStartElement(w, "qvmp_PathPerfData_t") ||
            !u32(w, "guppd_pathInstance", p.guppd_pathInstance) ||
            !u32(w, "guppd_nDeaths", p.guppd_nDeaths) ||
            !qvmp_PPerfDataStruct2Xml(w, &p.guppd_pathPerfData) ||
            !QvXmlEndElement(w, "qvmp_PathPerfData_t") || !QvXmlEndElement(w, "gupd_pathPerfData") ||
            !QvXmlEndArrayItem(w, "gupd_pathPerfData", i))
            return 0;
    }
    return QvXmlEndElement(w, "qvmp_pvtVolPathRawData_t") && QvXmlEndElement(w, element);
}

} // namespace

// Writes the fields of one path into whatever element the caller has open. hbaId goes out twice,
// under busId and hbaId, so readers that know just one of the names find it. Lat holds two values
// per latency bucket, so 3 buckets give 6 items; a null Lat is written as zeros.
int qvmp_PathCookedDataStruct2Xml(MpapiXmlWriter *w, const PathCookedData *p, uint32_t nLatBucks)
{
    return p && u32(w, "busId", p->hbaId) && QvXmlWriteComment(w, "deprecated use hbaId") &&
           u32(w, "hbaId", p->hbaId) && text(w, "hwPath", p->hwPath, sizeof p->hwPath) &&
           text(w, "frameId", p->frameId, sizeof p->frameId) &&
           text(w, "storageInterface", p->storageInterface, sizeof p->storageInterface) &&
           text(w, "nativeDevName", p->nativeDevName, sizeof p->nativeDevName) &&
           u32(w, "RetryDelta", p->RetryDelta) && u32(w, "ErrorDelta", p->ErrorDelta) &&
           u32_items(w, "Lat", p->Lat, 2 * nLatBucks, nullptr) && u32(w, "RdMxLat", p->RdMxLat) &&
           u32(w, "WrMxLat", p->WrMxLat) && u32(w, "RdMnLat", p->RdMnLat) && u32(w, "WrMnLat", p->WrMnLat) &&
           QvXmlWriteUint32(w, "bThpLatSupp", p->bThpLatSupp, QVXML_TYPE_BOOL) &&
           u32(w, "RdIOsPerSec", p->RdIOsPerSec) && u32(w, "RdBlksPerSec", p->RdBlksPerSec) &&
           u32(w, "WrIOsPerSec", p->WrIOsPerSec) && u32(w, "WrBlksPerSec", p->WrBlksPerSec) &&
           u32(w, "pathIOsRd", p->pathIOsRd) && u32(w, "pathIOsWr", p->pathIOsWr) &&
           u32(w, "TotallatencyRd", p->TotallatencyRd) && u32(w, "TotallatencyWr", p->TotallatencyWr);
}

// Reads one path into a record that must not already own a Lat buffer, because the pointer is
// replaced without being freed. Absent fields don't cause failure; a null argument, too many
// buckets or a failed allocation does. nLatBucks must be the count the document was written with,
// since Lat's length isn't stored beside it.
int qvmp_PathCookedDataXml2Struct(MpapiXmlReader *r, PathCookedData *p, uint32_t nLatBucks)
{
    if (!r || !p || nLatBucks > QVMP_PERF_MAX_BUCKETS)
        return 0;
    // The deprecated name is tried first, and hbaId is read only when busId gives nothing. The
    // writer puts the same value under both.
    if (!QvXmlReadUint32(r, "busId", &p->hbaId))
        QvXmlReadUint32(r, "hbaId", &p->hbaId);
    QvXmlReadText(r, "hwPath", p->hwPath, sizeof p->hwPath, nullptr);
    QvXmlReadText(r, "frameId", p->frameId, sizeof p->frameId, nullptr);
    QvXmlReadText(r, "storageInterface", p->storageInterface, sizeof p->storageInterface, nullptr);
    QvXmlReadText(r, "nativeDevName", p->nativeDevName, sizeof p->nativeDevName, nullptr);
    QvXmlReadUint32(r, "RetryDelta", &p->RetryDelta);
    QvXmlReadUint32(r, "ErrorDelta", &p->ErrorDelta);
    if (nLatBucks) {
        p->Lat = new_values(2 * nLatBucks);
        if (!p->Lat)
            return 0;
        read_u32_items(r, "Lat", p->Lat, 2 * nLatBucks);
    }
    QvXmlReadUint32(r, "RdMxLat", &p->RdMxLat);
    QvXmlReadUint32(r, "WrMxLat", &p->WrMxLat);
    QvXmlReadUint32(r, "RdMnLat", &p->RdMnLat);
    QvXmlReadUint32(r, "WrMnLat", &p->WrMnLat);
    QvXmlReadBool(r, "bThpLatSupp", &p->bThpLatSupp);
    QvXmlReadUint32(r, "RdIOsPerSec", &p->RdIOsPerSec);
    QvXmlReadUint32(r, "RdBlksPerSec", &p->RdBlksPerSec);
    QvXmlReadUint32(r, "WrIOsPerSec", &p->WrIOsPerSec);
    QvXmlReadUint32(r, "WrBlksPerSec", &p->WrBlksPerSec);
    QvXmlReadUint32(r, "pathIOsRd", &p->pathIOsRd);
    QvXmlReadUint32(r, "pathIOsWr", &p->pathIOsWr);
    QvXmlReadUint32(r, "TotallatencyRd", &p->TotallatencyRd);
    QvXmlReadUint32(r, "TotallatencyWr", &p->TotallatencyWr);
    return 1;
}

// Writes one volume and its paths into the element the caller has open. BlksSec and IOsSec are
// sized by nRWBucks and AveRT by nLatBucks, each with two values per bucket. The counts themselves
// are written once, in the consolidated record, so the caller must pass the same ones that record
// states.
int qvmp_VolCookedDataStruct2Xml(MpapiXmlWriter *w, const VolCookedData *v, uint32_t nLatBucks,
                                 uint32_t nRWBucks)
{
    if (!v || !QvXmlWriteComment(w, "(0xffffffff) == no samples") ||
        !QvXmlWriteComment(w, "(0xfffffffe) == overflow in calc") ||
        !QvXmlWriteComment(w,
                           "((blkSize == 0) ? \"(512)\" \" == is a blksize \" : blkSize) == is a blksize ") ||
        !QvXmlWriteComment(w, "AveRT and time units are in microseconds") ||
        !u32_items(w, "BlksSec", v->BlksSec, 2 * nRWBucks, nullptr) ||
        !u32(w, "RdVolBlksSec", v->RdVolBlksSec) || !u32(w, "WrVolBlksSec", v->WrVolBlksSec) ||
        !u32(w, "TotVolBlksSec", v->TotVolBlksSec) ||
        !u32_items(w, "AveRT", v->AveRT, 2 * nLatBucks, nullptr) || !u32(w, "RdAveRT", v->RdAveRT) ||
        !u32(w, "WrAveRT", v->WrAveRT) || !u32(w, "TotAveRT", v->TotAveRT) ||
        !u32_items(w, "IOsSec", v->IOsSec, 2 * nRWBucks, nullptr) || !u32(w, "RdIOsSec", v->RdIOsSec) ||
        !u32(w, "WrIOsSec", v->WrIOsSec) || !u32(w, "TotIOsSec", v->TotIOsSec) || !u32(w, "dead", v->dead) ||
        !u32(w, "numQios", v->numQios) || !u32(w, "lamType", v->lamType) ||
        !text(w, "pseudoDevName", v->pseudoDevName, sizeof v->pseudoDevName) ||
        !text(w, "logicalDeviceId", v->logicalDeviceId, sizeof v->logicalDeviceId) ||
        !text(w, "logicalDeviceNum", v->logicalDeviceNum, sizeof v->logicalDeviceNum) ||
        !text(w, "uidStr", v->uidStr, sizeof v->uidStr) || !u32(w, "policy", v->policy) ||
        !u32(w, "arrayType", v->arrayType) || !QvXmlWriteArrayInfo(w, "nPaths", v->nPaths))
        return 0;
    // Unlike the bucket arrays, a null paths pointer with a nonzero nPaths is an error, as there
    // is no zero record to stand in for a path. The item, Path and PathCookedData levels mirror
    // the pushes in qvmp_VolCookedDataXml2Struct.
    for (uint32_t i = 0; i < v->nPaths; ++i)
        if (!v->paths || !QvXmlStartArrayItem(w, "Path", i) || !QvXmlStartElement(w, "Path") ||
            !QvXmlStartElement(w, "PathCookedData") ||
            !qvmp_PathCookedDataStruct2Xml(w, &v->paths[i], nLatBucks) ||
            !QvXmlEndElement(w, "PathCookedData") || !QvXmlEndElement(w, "Path") ||
            !QvXmlEndArrayItem(w, "Path", i))
            return 0;
    return 1;
}

// Reads one volume into a zeroed record and allocates its bucket arrays and path list. On failure
// nothing is released here: buffers already obtained stay attached to v, and the owner frees them
// through qvmp_PMIConsolidatedPerfDataFree.
int qvmp_VolCookedDataXml2Struct(MpapiXmlReader *r, VolCookedData *v, uint32_t nLatBucks, uint32_t nRWBucks)
{
    if (!r || !v || nLatBucks > QVMP_PERF_MAX_BUCKETS || nRWBucks > QVMP_PERF_MAX_BUCKETS)
        return 0;
    if (nRWBucks) {
        v->BlksSec = new_values(2 * nRWBucks);
        v->IOsSec = new_values(2 * nRWBucks);
        // One allocation may have succeeded when the other failed. Its pointer is already stored
        // in v, so returning now doesn't lose it.
        if (!v->BlksSec || !v->IOsSec)
            return 0;
        read_u32_items(r, "BlksSec", v->BlksSec, 2 * nRWBucks);
        QvXmlReadUint32(r, "RdVolBlksSec", &v->RdVolBlksSec);
        QvXmlReadUint32(r, "WrVolBlksSec", &v->WrVolBlksSec);
        QvXmlReadUint32(r, "TotVolBlksSec", &v->TotVolBlksSec);
    }
    if (nLatBucks) {
        v->AveRT = new_values(2 * nLatBucks);
        if (!v->AveRT)
            return 0;
        read_u32_items(r, "AveRT", v->AveRT, 2 * nLatBucks);
        QvXmlReadUint32(r, "RdAveRT", &v->RdAveRT);
        QvXmlReadUint32(r, "WrAveRT", &v->WrAveRT);
        QvXmlReadUint32(r, "TotAveRT", &v->TotAveRT);
    }
    if (nRWBucks)
        read_u32_items(r, "IOsSec", v->IOsSec, 2 * nRWBucks);
    QvXmlReadUint32(r, "RdIOsSec", &v->RdIOsSec);
    QvXmlReadUint32(r, "WrIOsSec", &v->WrIOsSec);
    QvXmlReadUint32(r, "TotIOsSec", &v->TotIOsSec);
    QvXmlReadUint32(r, "dead", &v->dead);
    QvXmlReadUint32(r, "numQios", &v->numQios);
    QvXmlReadUint32(r, "lamType", &v->lamType);
    QvXmlReadText(r, "pseudoDevName", v->pseudoDevName, sizeof v->pseudoDevName, nullptr);
    QvXmlReadText(r, "logicalDeviceId", v->logicalDeviceId, sizeof v->logicalDeviceId, nullptr);
    QvXmlReadText(r, "logicalDeviceNum", v->logicalDeviceNum, sizeof v->logicalDeviceNum, nullptr);
    QvXmlReadText(r, "uidStr", v->uidStr, sizeof v->uidStr, nullptr);
    QvXmlReadUint32(r, "policy", &v->policy);
    QvXmlReadUint32(r, "arrayType", &v->arrayType);
    uint32_t n = 0;
    QvXmlReadArrayCount(r, "nPaths", &n);
    // The count is checked before it is stored or used as a size, so nPaths never exceeds the
    // limit and calloc sees at most 64 records.
    if (n > QVMP_PERF_MAX_PATHS)
        return 0;
    v->nPaths = n;
    if (n) {
        v->paths = static_cast<PathCookedData *>(calloc(n, sizeof(PathCookedData)));
        if (!v->paths) {
            // Resets the count so that nPaths is never nonzero while paths is null; both the
            // writer and the free function index paths by that count.
            v->nPaths = 0;
            return 0;
        }
        // A path missing from the document keeps its zeroed record instead of failing the volume.
        // With n = 3 and item 1 absent, paths[1] is all zeros and its null Lat can still be passed
        // to free.
        for (uint32_t i = 0; i < n; ++i)
            if (QvXmlPushArrayItem(r, "Path", i)) {
                if (QvXmlPushElement2(r, "Path", "PathCookedData")) {
                    qvmp_PathCookedDataXml2Struct(r, &v->paths[i], nLatBucks);
                    QvXmlPopElement(r, "PathCookedData");
                    QvXmlPopElement(r, "Path");
                }
                QvXmlPopArrayItem(r, "Path", i);
            }
    }
    return 1;
}

// Writes the volume counters inside their own pVol element, unlike the cooked writers, which rely
// on the caller to open one. The table dimensions go out under two sets of names; the reader below
// looks up PERF_OPTYPE_RW and PERF_SIZE_BINS.
int qvmp_VolPDataStruct2Xml(MpapiXmlWriter *w, const qvmp_VolPData_t *c)
{
    if (!c || !QvXmlStartElement(w, "pVol") || !QvXmlStartElement(w, "qvmp_VolPData_t") ||
        !QvXmlWriteUint32(w, "bPmiEnabled", c->bPmiEnabled, QVXML_TYPE_BOOL) ||
        !QvXmlWriteArrayInfo(w, "MPAPI_PERF_OPTYPE_RW", QVMP_PERF_OPTYPES) ||
        !QvXmlWriteArrayInfo(w, "PERF_OPTYPE_RW", QVMP_PERF_OPTYPES) ||
        !QvXmlWriteArrayInfo(w, "PERF_SIZE_BINS", QVMP_PERF_SIZE_BINS) ||
        !QvXmlWriteArrayInfo(w, "MPAPI_RAW_SIZE_BINS", QVMP_PERF_SIZE_BINS))
        return 0;
    // Each table is written as one run of items, row after row, so a bin has the item number op *
    // QVMP_PERF_SIZE_BINS + bin. The const_cast is there because vol_table takes a mutable
    // pointer; the counters are only read.
    for (int t = 0; t < 5; ++t)
        if (!u64_items(w, kVolTables[t], &vol_table(const_cast<qvmp_VolPData_t *>(c), t)[0][0],
                       QVMP_PERF_OPTYPES * QVMP_PERF_SIZE_BINS))
            return 0;
    return u64_items(w, "CycMaxLat", c->CycMaxLat, 4) && u64_items(w, "UpFlrs", c->UpFlrs, 2) &&
           QvXmlEndElement(w, "qvmp_VolPData_t") && QvXmlEndElement(w, "pVol");
}

// Reads the counters into fixed tables, so nothing is allocated. It returns 0 without touching c
// if pVol can't be entered; absent counters inside it keep their old values, which is why callers
// start from a zeroed struct.
int qvmp_VolPDataXml2Struct(MpapiXmlReader *r, qvmp_VolPData_t *c)
{
    if (!r || !c || !QvXmlPushElement2(r, "pVol", "qvmp_VolPData_t"))
        return 0;
    QvXmlReadBool(r, "bPmiEnabled", &c->bPmiEnabled);
    uint32_t ops = QVMP_PERF_OPTYPES, bins = QVMP_PERF_SIZE_BINS;
    QvXmlReadArrayCount(r, "PERF_OPTYPE_RW", &ops);
    QvXmlReadArrayCount(r, "PERF_SIZE_BINS", &bins);
    // A row has room for QVMP_PERF_SIZE_BINS values, so a larger count from the document is cut to
    // that. Without the cut, a row read would run into the next row or past the table.
    if (bins > QVMP_PERF_SIZE_BINS)
        bins = QVMP_PERF_SIZE_BINS;
    for (int t = 0; t < 5; ++t) {
        uint64_t(*table)[QVMP_PERF_SIZE_BINS] = vol_table(c, t);
        // Each row is read separately, with its first item number computed from the full row
        // width, matching the flat numbering used by qvmp_VolPDataStruct2Xml.
        for (uint32_t op = 0; op < QVMP_PERF_OPTYPES; ++op)
            read_u64_items(r, kVolTables[t], table[op], op * QVMP_PERF_SIZE_BINS, bins);
    }
    read_u64_items(r, "CycMaxLat", c->CycMaxLat, 0, 4);
    read_u64_items(r, "UpFlrs", c->UpFlrs, 0, 2);
    // Both pops must run to bring the reader back to where it was on entry. Using &= rather than
    // && makes the second one happen even when the first reports failure.
    int ok = QvXmlPopElement(r, "qvmp_VolPData_t");
    ok &= QvXmlPopElement(r, "pVol");
    return ok;
}

// Writes one path's counters within their own guppd_pathPerfData element. The lengths are fixed by
// the struct and no counts are written, so a changed array length here needs the same change in
// qvmp_PPerfDataXml2Struct.
int qvmp_PPerfDataStruct2Xml(MpapiXmlWriter *w, const qvmp_PPerfData_t *c)
{
    return c && QvXmlStartElement(w, "guppd_pathPerfData") && QvXmlStartElement(w, "qvmp_PPerfData_t") &&
           u64_items(w, "pupd_aanIosByLatencyDown", &c->pupd_aanIosByLatencyDown[0][0],
                     QVMP_PERF_OPTYPES * QVMP_PERF_SIZE_BINS) &&
           u64_items(w, "pupd_anBlksXfrd", c->pupd_anBlksXfrd, 2) &&
           u64_items(w, "pupd_anCyclesMaxLatencyDown", c->pupd_anCyclesMaxLatencyDown, 4) &&
           u64_items(w, "pupd_anCyclesMinLatencyDown", c->pupd_anCyclesMinLatencyDown, 2) &&
           u64_items(w, "pupd_anFailuresDown", c->pupd_anFailuresDown, 2) &&
           QvXmlEndElement(w, "qvmp_PPerfData_t") && QvXmlEndElement(w, "guppd_pathPerfData");
}

// Mirror of the writer above, with the latency table read as a single run from item 0. It fails if
// the element can't be entered or left, while missing counters are passed over silently.
int qvmp_PPerfDataXml2Struct(MpapiXmlReader *r, qvmp_PPerfData_t *c)
{
    if (!r || !c || !QvXmlPushElement2(r, "guppd_pathPerfData", "qvmp_PPerfData_t"))
        return 0;
    read_u64_items(r, "pupd_aanIosByLatencyDown", &c->pupd_aanIosByLatencyDown[0][0], 0,
                   QVMP_PERF_OPTYPES * QVMP_PERF_SIZE_BINS);
    read_u64_items(r, "pupd_anBlksXfrd", c->pupd_anBlksXfrd, 0, 2);
    read_u64_items(r, "pupd_anCyclesMaxLatencyDown", c->pupd_anCyclesMaxLatencyDown, 0, 4);
    read_u64_items(r, "pupd_anCyclesMinLatencyDown", c->pupd_anCyclesMinLatencyDown, 0, 2);
    read_u64_items(r, "pupd_anFailuresDown", c->pupd_anFailuresDown, 0, 2);
    int ok = QvXmlPopElement(r, "qvmp_PPerfData_t");
    ok &= QvXmlPopElement(r, "guppd_pathPerfData");
    return ok;
}

// Reads one raw sample set from the named element into storage the caller provides. If the element
// is absent it returns 0 and leaves raw as it was. Inner parts are optional: a missing volume
// section or path doesn't fail the set.
int qvmp_PvtVolPathRawDataXml2Struct(MpapiXmlReader *r, const char *element, qvmp_pvtVolPathRawData_t *raw)
{
    if (!r || !element || !raw || !QvXmlPushElement2(r, element, "qvmp_pvtVolPathRawData_t"))
        return 0;
    QvXmlReadUint64(r, "gupd_timeCurrent", &raw->gupd_timeCurrent);
    QvXmlReadUint64(r, "gupd_captureTime", &raw->gupd_captureTime);
    QvXmlReadUint32(r, "gupd_version", &raw->gupd_version);
    QvXmlReadUint32(r, "gupd_perfIndex", &raw->gupd_perfIndex);
    qvmp_VolPerfData_t &v = raw->gupd_volPerfData;
    if (QvXmlPushElement2(r, "gupd_volPerfData", "qvmp_VolPerfData_t")) {
        QvXmlReadUint32(r, "volInstance", &v.volInstance);
        QvXmlReadUint32(r, "nPaths", &v.nPaths);
        qvmp_VolPDataXml2Struct(r, &v.pVol);
        QvXmlPopElement(r, "qvmp_VolPerfData_t");
        QvXmlPopElement(r, "gupd_volPerfData");
    }
    uint32_t n = 0;
    QvXmlReadArrayCount(r, "vpc_nPaths", &n);
    // Here an excess path count is cut to the size of the fixed array rather than failing the set,
    // since no allocation depends on it.
    if (n > QVMP_PERF_MAX_PATHS)
        n = QVMP_PERF_MAX_PATHS;
    // Replaces the nPaths read earlier from the volume section. A set written with nPaths 70 and
    // vpc_nPaths 64 ends with 64, so the field can be used as a bound on gupd_pathPerfData.
    v.nPaths = n;
    for (uint32_t i = 0; i < n; ++i) {
        qvmp_PathPerfData_t &p = raw->gupd_pathPerfData[i];
        // No pop is needed on this path, because the push did not succeed. The path keeps its
        // slot, so later paths retain their document index.
        if (!QvXmlPushArrayItem(r, "gupd_pathPerfData", i))
            continue;
        if (QvXmlPushElement2(r, "gupd_pathPerfData", "qvmp_PathPerfData_t")) {
            QvXmlReadUint32(r, "guppd_pathInstance", &p.guppd_pathInstance);
            QvXmlReadUint32(r, "guppd_nDeaths", &p.guppd_nDeaths);
            qvmp_PPerfDataXml2Struct(r, &p.guppd_pathPerfData);
            QvXmlPopElement(r, "qvmp_PathPerfData_t");
            QvXmlPopElement(r, "gupd_pathPerfData");
        }
        QvXmlPopArrayItem(r, "gupd_pathPerfData", i);
    }
    int ok = QvXmlPopElement(r, "qvmp_pvtVolPathRawData_t");
    ok &= QvXmlPopElement(r, element);
    return ok;
}

// Writes the whole record: flags, optional raw sets, service settings, bucket descriptions, then
// the volumes. The bucket counts in d determine how many values are read from each volume's and
// path's arrays, so they must match the lengths those were allocated with.
int qvmp_PMIConsolidatedPerfDataStruct2Xml(MpapiXmlWriter *w, const PMIConsolidatedPerfData *d,
                                           uint32_t options)
{
    if (!d || !QvXmlStartElement(w, "pCookedData") || !QvXmlStartElement(w, "PMIConsolidatedPerfData") ||
        !QvXmlWriteUint32(w, "bGotRawData", d->bGotRawData, QVXML_TYPE_BOOL) ||
        !QvXmlWriteUint32(w, "bGotCookedData", d->bGotCookedData, QVXML_TYPE_BOOL))
        return 0;
    // Raw sets are written only on request, and a null set is left out. bGotRawData has already
    // gone out as stored, so a document can carry the flag without the sets.
    if (options & QVMP_PERF_WRITE_RAW) {
        if (d->pVolsRawPrev && !raw_set_struct2xml(w, "pVolsRawPrev", d->pVolsRawPrev))
            return 0;
        if (d->pVolsRawCur && !raw_set_struct2xml(w, "pVolsRawCur", d->pVolsRawCur))
            return 0;
    }
    if (!u32(w, "index", d->index) || !u32(w, "blkSizeBytes", d->blkSizeBytes) ||
        !QvXmlWriteTimeStamp(w, d->timeStamp) || !qvmp_GetSetPerfSvcStruct2Xml(w, &d->perfSvcsInfo) ||
        !QvXmlWriteArrayInfo(w, "nRWBucks", d->nRWBucks) ||
        !u32_items(w, "pDescSizeRWBucks", d->pDescSizeRWBucks, d->nRWBucks, "units in KiloBytes") ||
        !QvXmlWriteArrayInfo(w, "nLatBucks", d->nLatBucks) ||
        !u32_items(w, "DescLatBucks", d->DescLatBucks, d->nLatBucks, "units in microseconds") ||
        !u32(w, "nRawVols", d->nRawVols) || !QvXmlWriteArrayInfo(w, "nVols", d->nVols))
        return 0;
    // nVols is written even without cooked data, but the volume items appear only when
    // bGotCookedData is set. A nonzero nVols with null vols then fails the write.
    if (d->bGotCookedData)
        for (uint32_t i = 0; i < d->nVols; ++i)
            if (!d->vols || !QvXmlStartArrayItem(w, "Vols", i) || !QvXmlStartElement(w, "Vols") ||
                !QvXmlStartElement(w, "VolCookedData") ||
                !qvmp_VolCookedDataStruct2Xml(w, &d->vols[i], d->nLatBucks, d->nRWBucks) ||
                !QvXmlEndElement(w, "VolCookedData") || !QvXmlEndElement(w, "Vols") ||
                !QvXmlEndArrayItem(w, "Vols", i))
                return 0;
    return QvXmlEndElement(w, "PMIConsolidatedPerfData") && QvXmlEndElement(w, "pCookedData");
}

// Reads the consolidated record into d, which should be zeroed and own no buffers, since pointers
// are overwritten. After the raw sets, failures are collected in result so the remaining fields
// are still read and the outer elements popped. After a failure d may be partly filled, and the
// caller must still release it with qvmp_PMIConsolidatedPerfDataFree.
int qvmp_PMIConsolidatedPerfDataXml2Struct(MpapiXmlReader *r, PMIConsolidatedPerfData *d)
{
    if (!r || !d || !QvXmlPushElement2(r, "pCookedData", "PMIConsolidatedPerfData"))
        return 0;
    int result = 1;
    QvXmlReadBool(r, "bGotRawData", &d->bGotRawData);
    QvXmlReadBool(r, "bGotCookedData", &d->bGotCookedData);
    if (d->bGotRawData) {
        d->pVolsRawPrev =
            static_cast<qvmp_pvtVolPathRawData_t *>(calloc(1, sizeof(qvmp_pvtVolPathRawData_t)));
        d->pVolsRawCur = static_cast<qvmp_pvtVolPathRawData_t *>(calloc(1, sizeof(qvmp_pvtVolPathRawData_t)));
        // The elements are popped before this early return so the reader isn't left inside the
        // record. If one of the two sets was allocated, it stays in d for the free function.
        if (!d->pVolsRawPrev || !d->pVolsRawCur) {
            QvXmlPopElement(r, "PMIConsolidatedPerfData");
            QvXmlPopElement(r, "pCookedData");
            return 0;
        }
        // The results are not checked because the flag can be set in a document written without
        // QVMP_PERF_WRITE_RAW. A set that isn't there leaves its struct zeroed.
        qvmp_PvtVolPathRawDataXml2Struct(r, "pVolsRawPrev", d->pVolsRawPrev);
        qvmp_PvtVolPathRawDataXml2Struct(r, "pVolsRawCur", d->pVolsRawCur);
    }
    QvXmlReadUint32(r, "index", &d->index);
    QvXmlReadUint32(r, "blkSizeBytes", &d->blkSizeBytes);
    QvXmlReadTimeStamp(r, &d->timeStamp);
    qvmp_GetSetPerfSvcXml2Struct(r, &d->perfSvcsInfo);
    // The counts stay in locals until the matching arrays exist. d->nRWBucks and d->nLatBucks
    // therefore never describe an array that failed to allocate.
    uint32_t rw = 0, lat = 0, vols = 0;
    QvXmlReadArrayCount(r, "nRWBucks", &rw);
    QvXmlReadArrayCount(r, "nLatBucks", &lat);
    // Bucket counts beyond what any sample has would size the allocations
    // below from the peer's word alone.
    if (rw > QVMP_PERF_MAX_BUCKETS || lat > QVMP_PERF_MAX_BUCKETS)
        result = 0;
    if (result && rw) {
        d->pDescSizeRWBucks = new_values(rw);
        if (d->pDescSizeRWBucks) {
            d->nRWBucks = rw;
            read_u32_items(r, "pDescSizeRWBucks", d->pDescSizeRWBucks, rw);
        } else {
            result = 0;
        }
    }
    if (result && lat) {
        d->DescLatBucks = new_values(lat);
        if (d->DescLatBucks) {
            d->nLatBucks = lat;
            read_u32_items(r, "DescLatBucks", d->DescLatBucks, lat);
        } else {
            result = 0;
        }
    }
    QvXmlReadUint32(r, "nRawVols", &d->nRawVols);
    QvXmlReadArrayCount(r, "nVols", &vols);
    if (result && vols && d->bGotCookedData) {
        // The volume count has no fixed limit, so the last claimed record must be present before
        // calloc is sized from it. A document claiming 1000000 volumes but holding 3 is looked up
        // at index 999999 and fails without an allocation. vols is nonzero here, so vols - 1 can't
        // wrap.
        if (!QvXmlRecordItemPresent(r, "Vols", "VolCookedData", "lamType", vols - 1)) {
            result = 0;
        } else {
            d->vols = static_cast<VolCookedData *>(calloc(vols, sizeof(VolCookedData)));
            if (!d->vols)
                result = 0;
            else
                d->nVols = vols;
            // nVols was set before this loop so that the free function visits each volume,
            // including one that failed halfway. The loop stops at the first failure, and the
            // volumes after it remain zeroed, with null pointers that can be freed.
            for (uint32_t i = 0; result && i < vols; ++i) {
                result = QvXmlPushArrayItem(r, "Vols", i) && QvXmlPushElement2(r, "Vols", "VolCookedData");
                result = result && qvmp_VolCookedDataXml2Struct(r, &d->vols[i], d->nLatBucks, d->nRWBucks);
                QvXmlPopElement(r, "VolCookedData");
                QvXmlPopElement(r, "Vols");
                QvXmlPopArrayItem(r, "Vols", i);
            }
        }
    } else if (!d->bGotCookedData) {
        // Without cooked data the stated count is still kept for information while vols remains
        // null. Code walking the volumes must therefore check vols and not rely on nVols alone.
        d->nVols = vols;
    }
    if (!QvXmlPopElement(r, "PMIConsolidatedPerfData") || !QvXmlPopElement(r, "pCookedData"))
        return 0;
    return result;
}

// Releases what the record owns, but not d itself, which belongs to the caller. It accepts records
// left partly filled by a failed read, because unset pointers are null and free ignores null.
void qvmp_PMIConsolidatedPerfDataFree(PMIConsolidatedPerfData *d)
{
    if (!d)
        return;
    free(d->pDescSizeRWBucks);
    free(d->DescLatBucks);
    // The pointer is tested as well as the count, because a record read without cooked data can
    // have a nonzero nVols and no vols. Each volume's inner buffers go first, as their pointers
    // are lost once the vols array is freed.
    if (d->vols)
        for (uint32_t i = 0; i < d->nVols; ++i) {
            VolCookedData &v = d->vols[i];
            // The Lat buffers hang off the path records, so they must be freed before v.paths is.
            if (v.paths)
                for (uint32_t p = 0; p < v.nPaths; ++p)
                    free(v.paths[p].Lat);
            free(v.BlksSec);
            free(v.AveRT);
            free(v.IOsSec);
            free(v.paths);
        }
    free(d->vols);
    free(d->pVolsRawPrev);
    free(d->pVolsRawCur);
    // Clears the dangling pointers and the counts together, so a second call finds nothing to free
    // and the record can be filled again.
    memset(d, 0, sizeof *d);
}
