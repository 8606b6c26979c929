// zarvomt display perf and display perf bus (list modes 9 and 10): the
// cooked data of the next sample fetched from the library, waited for while
// it is not there yet, and printed per volume with its paths, or merged and
// printed per adapter and array port.
#include "qvdisplay.h"

#include "zarvomt_helpers.h"

#include "oxav_mpapi/mpapi_perf.h"
#include "qvwin/windows.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// Prints the performance figures of one sample per call. DisplayPerf asks the library for the
// sample numbered by context->perfCurRaw, repeats while it is not ready, and hands the data to
// print_volume or, for the merged form, to DisplayBusPerf. The merged form first folds the paths
// into context->hbaList through gather_perf_path and merge_path, then walks those lists class by
// class. Both forms end in PrintPathPerfRow, which prints with the row format held in the context,
// so the width and headers are set up before the rows. NS and OVF travel among the figures in
// place of numbers.
constexpr uint32_t NS = QVMP_PERF_NO_SAMPLES, OVF = QVMP_PERF_OVERFLOW;
const char kInternalError[] = "ERROR: Internal error.\n\n";
const char kSeparator[] =
    "+----------------------------------------------------------------------------+\n\n\n";

// The index of the latest request, process-wide: the wait compares the
// driver's newest index with it.
uint32_t g_lastRequested;

// Turns the two marker values into text, right-aligned in six characters, and returns true to tell
// the caller that the cell is finished. On false the cell is untouched and the caller has to
// format the number itself.
bool marker_cell(uint32_t value, char *cell)
{
    if (value != NS && value != OVF)
        return false;
    snprintf(cell, DISPLAY_CELL_BYTES, "%6s", value == NS ? "-" : "OVF");
    return true;
}

void count_cell(uint32_t value, char *cell)
{
    FormatScaledValue(value, 1, cell, 0, 0);
}

// A per-second rate of `count` over the sampling interval; no interval, no
// figure.
uint32_t per_second(uint64_t count, uint32_t msec)
{
    // A zero interval would divide by zero below, so it yields the no-samples marker instead of a
    // rate.
    if (msec == 0)
        return NS;
    // The product is formed in 64 bits so that a large count does not wrap before the division:
    // 3000 IOs over 2000 ms give 3000000 / 2000 = 1500 a second. A rate beyond 32 bits becomes OVF
    // instead of being cut.
    uint64_t rate = count * 1000 / msec;
    return rate > 0xFFFFFFFFull ? OVF : static_cast<uint32_t>(rate);
}

// Adds two counts with NS taken as zero: NS plus 7 is 7, and NS plus NS is 0, not NS. The sum is
// formed in 64 bits, so one above 0xFFFFFFFF turns into OVF rather than wrapping to a small
// number.
uint32_t add_counts(uint32_t a, uint32_t b)
{
    uint64_t sum = static_cast<uint64_t>(a == NS ? 0 : a) + (b == NS ? 0 : b);
    return sum > 0xFFFFFFFFull ? OVF : static_cast<uint32_t>(sum);
}

// Gives NS when there is no total or when the count is zero, which also keeps the division valid.
// The quotient is cut to a whole number: 1000 over 3 gives 333.
uint32_t average(uint32_t total, uint32_t count)
{
    return total == NS || count == 0 ? NS : total / count;
}

// Folds one path into an adapter and port pair's merged record.
void merge_path(PathCookedData *m, const PathCookedData *p, uint32_t nLatBucks, uint32_t msec)
{
    // Lat holds the read buckets in its first nLatBucks entries and the write buckets in the next
    // nLatBucks, so one loop over twice that number sums both directions. Both records need arrays
    // of that length.
    for (uint32_t k = 0; k < 2 * nLatBucks; ++k)
        m->Lat[k] = add_counts(m->Lat[k], p->Lat[k]);
    m->RetryDelta += p->RetryDelta;
    m->ErrorDelta += p->ErrorDelta;
    // The same merge runs for reads (d = 0) and for writes (d = 1). The references bind to fields
    // of m, so assigning through them changes the merged record, while p is only read.
    for (int d = 0; d < 2; ++d) {
        uint32_t &mx = d ? m->WrMxLat : m->RdMxLat, &mn = d ? m->WrMnLat : m->RdMnLat;
        uint32_t &total = d ? m->TotallatencyWr : m->TotallatencyRd;
        uint32_t &blocks = d ? m->WrBlksPerSec : m->RdBlksPerSec, &ios = d ? m->pathIOsWr : m->pathIOsRd;
        uint32_t &rate = d ? m->WrIOsPerSec : m->RdIOsPerSec;
        const uint32_t pmx = d ? p->WrMxLat : p->RdMxLat, pmn = d ? p->WrMnLat : p->RdMnLat;
        const uint32_t ptotal = d ? p->TotallatencyWr : p->TotallatencyRd;
        // NS on the merged side means no path has brought a maximum yet, so the first real value
        // is taken as it is; an NS from the path is ignored.
        if (pmx != NS && (mx == NS || pmx > mx))
            mx = pmx;
        // Unlike the maximum, this has no test for mn being NS. A first real minimum replaces the
        // marker only because NS compares above it, so the marker must stay larger than real
        // latencies.
        if (pmn != NS && pmn < mn)
            mn = pmn;
        // The first real total replaces NS, later ones are added, and two NS totals stay NS. With
        // add_counts alone, two missing totals would turn into 0 and average() would then report a
        // latency of zero.
        if (ptotal != NS)
            total = total == NS ? ptotal : add_counts(total, ptotal);
        // Throughput is taken only from a path that has a latency figure in this direction. The
        // IOs are summed first and the rate is worked out again from that sum: 400 and 600 IOs
        // over 2000 ms give 1000 IOs and 500 a second.
        if (pmn != NS || pmx != NS) {
            blocks = add_counts(blocks, d ? p->WrBlksPerSec : p->RdBlksPerSec);
            ios = add_counts(ios, d ? p->pathIOsWr : p->pathIOsRd);
            rate = per_second(ios, msec);
        }
    }
}

// The identifier and logical device texts of a volume's paths.
void volume_identity(const VolCookedData &v, char *ids, size_t idsSize, char *devices, size_t devicesSize)
{
    // Both texts are made empty first because the tests further down use an empty text as the sign
    // that no pair was found. A volume without paths leaves them empty.
    ids[0] = devices[0] = '\0';
    if (v.nPaths == 0 || !v.paths)
        return;
    const PathCookedData &first = v.paths[0];
    // Looks for the first path whose array identifier differs from that of path 0 and stops there,
    // so at most two identifiers are shown even if the paths reach more arrays.
    for (uint32_t i = 1; i < v.nPaths; ++i) {
        const PathCookedData &p = v.paths[i];
        int c = strncmp(p.frameId, first.frameId, sizeof p.frameId);
        if (c == 0)
            continue;
        // The pair is ordered by text, greater first, so the result does not depend on which of
        // the two paths came first: 0001 and 0002 give "0002, 0001" either way. The device texts
        // follow the same order as their arrays.
        const PathCookedData &hi = c > 0 ? p : first, &lo = c > 0 ? first : p;
        snprintf(ids, idsSize, "%.32s, %.32s", hi.frameId, lo.frameId);
        if (v.arrayType == 0 && strncmp(p.pathText, first.pathText, sizeof p.pathText) != 0)
            snprintf(devices, devicesSize, "%.36s, %.36s", hi.pathText, lo.pathText);
        break;
    }
    // Drops an unknown half of the pair: "Unknown, 0001" becomes "0001", and so does "0001,
    // Unknown". The 9 is the length of "Unknown, ", and the move takes one byte more for the
    // ending zero. Source and target overlap, hence memmove.
    if (char *unknown = strstr(ids, "Unknown, "))
        memmove(ids, unknown + 9, strlen(unknown + 9) + 1);
    else if (char *cut = strstr(ids, ", Unknown"))
        *cut = '\0';
    // With one array for all paths the loop wrote nothing, so the first path's own identifier
    // stands for the volume. The device text falls back in the same way, also when the arrays
    // differ but the device texts do not.
    if (!ids[0])
        snprintf(ids, idsSize, "%.32s", first.frameId);
    if (!devices[0])
        snprintf(devices, devicesSize, "%.36s", first.pathText);
}

// Orders paths by adapter number, then hardware path, then native device name. The numbers are
// compared as signed values, so 0xFFFFFFFF counts as -1 and sorts before 0. The text comparisons
// stop at the field size.
int compare_paths(const PathCookedData &a, const PathCookedData &b)
{
    int32_t x = static_cast<int32_t>(a.hbaId), y = static_cast<int32_t>(b.hbaId);
    if (x != y)
        return x < y ? -1 : 1;
    int c = strncmp(a.hwPath, b.hwPath, sizeof a.hwPath);
    return c != 0 ? c : strncmp(a.nativeDevName, b.nativeDevName, sizeof a.nativeDevName);
}

// One volume block of list mode 9: 0, 8 for a refused device (next volume),
// -2 to stop.
int print_volume(ZarvomtDisplayReq *request, DisplayContext *context, const PMIConsolidatedPerfData &data,
                 const qvmp_OutBuf_t &out, uint32_t i, OxavLibError_t *error)
{
    // The reference is not const although data is: the sort further down exchanges the volume's
    // path records in place.
    VolCookedData &v = data.vols[i];
    if (i > 0)
        ZarvomtPrint("%s", kSeparator);
    // The status list is matched to the volumes by position, and it is looked at only when devices
    // were named and the list reaches that far. A refused device is recorded as an error and
    // yields 8, with which DisplayPerf goes on to the next volume.
    if (request->numDevs > 0 && out.pStatus && i < out.numStatus && out.pStatus[i].errStatus != 0) {
        char text[160];
        snprintf(text, sizeof text, "\nERROR: %.121s", out.pStatus[i].data);
        ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, text, "qvdisplay", __LINE__);
        return 8;
    }
    // The range test has to come first, since lamType indexes both the keyword table and the name
    // table in the same condition. The call also fills classNames, which is read just below.
    if (v.lamType >= ZARVOMT_CLASS_COUNT ||
        ZarvomtClassDisplayName(ZarvomtClassKeyword[v.lamType], context->classNames[v.lamType]) != 0) {
        ZarvomtFailWith(error, -2, MPAPI_ERR_INTERNAL, kInternalError, "qvdisplay", __LINE__);
        return -2;
    }
    const char *className = context->classNames[v.lamType];
    if (v.pseudoDevName[0])
        ZarvomtPrint("Pseudo name=%.1039s\n", v.pseudoDevName);
    char ids[80], devices[80];
    volume_identity(v, ids, sizeof ids, devices, sizeof devices);
    ZarvomtPrint("%s ID=%s", className, ids);
    const int32_t r = static_cast<int32_t>(v.arrayType), o = request->osType;
    // The array type decides which field carries which identity. For type 0 the logical device
    // comes from the paths and logicalDeviceId is printed as the WWN; otherwise logicalDeviceId is
    // the logical device itself, except for type 1 with osType 1, where the UID alone is printed.
    if (r == 0) {
        if (devices[0])
            ZarvomtPrint("\nLogical device ID=%s", devices);
        if (v.logicalDeviceId[0])
            ZarvomtPrint("\nDevice WWN=%.43s", v.logicalDeviceId);
        else
            ZarvomtPrint("\nDevice WWN=N/A");
        if (o == 1)
            ZarvomtPrint("\nStandard UID=%.4095s", v.uidStr);
    } else if (r == 1 && o == 1) {
        ZarvomtPrint("\nStandard UID=%.4095s", v.uidStr);
    } else {
        ZarvomtPrint("\nLogical device ID=%.43s", v.logicalDeviceId);
        if (o == 1)
            ZarvomtPrint("\nStandard UID=%.4095s", v.uidStr);
    }
    ZarvomtPrint("\n");
    ZarvomtPrint("state=%s; policy=%s; queued-IOs=%d\n\n", v.dead ? "dead" : "alive",
                 DisplayPolicyName(static_cast<int32_t>(v.policy), r), static_cast<int>(v.numQios));

    const uint32_t n = data.nRWBucks;
    const uint32_t *d = data.pDescSizeRWBucks;
    char head[4][32];
    // Builds the bucket headings from the first three bounds. Bounds of 4, 16 and 64 give "KB<=4",
    // "4<KB<=16", "16<KB<=64" and "KB>64". A bound that the data does not have is shown as 0 and
    // its array entry is not read.
    snprintf(head[0], sizeof head[0], "KB<=%u", n > 0 && d ? d[0] : 0);
    snprintf(head[1], sizeof head[1], "%u<KB<=%u", n > 1 && d ? d[0] : 0, n > 1 && d ? d[1] : 0);
    snprintf(head[2], sizeof head[2], "%u<KB<=%u", n > 2 && d ? d[1] : 0, n > 2 && d ? d[2] : 0);
    snprintf(head[3], sizeof head[3], "KB>%u", n > 2 && d ? d[2] : 0);
    ZarvomtPrint("%*s%*s%*s%*s%*s\n", 33, head[0], 11, head[1], 11, head[2], 11, head[3], 11, "All");

    const uint32_t block = data.blkSizeBytes;
    ZarvomtPrint("%-*s", 22, "Read  bytes/s");
    // BlksSec, like AveRT and IOsSec below, keeps n read figures followed by n write figures,
    // which is why the write loops read at n + b. A null array skips the bucket cells but the
    // overall figure is still printed.
    for (uint32_t b = 0; b < n && v.BlksSec; ++b)
        PrintBytesPerSecCell(v.BlksSec[b], block, 5);
    PrintBytesPerSecCell(v.RdVolBlksSec, block, 5);
    ZarvomtPrint("\n%-*s", 22, "Write bytes/s");
    for (uint32_t b = 0; b < n && v.BlksSec; ++b)
        PrintBytesPerSecCell(v.BlksSec[n + b], block, 5);
    PrintBytesPerSecCell(v.WrVolBlksSec, block, 5);
    // Totals have no bucket split, so the gap moves them under the "All" heading: 21 + 45 = 66
    // characters, the same as a label of 22 and four columns of 11. The response and IO totals
    // below keep to the same 66.
    ZarvomtPrint("\n%-*s%45c", 21, "Total bytes/s", ' ');
    PrintBytesPerSecCell(v.TotVolBlksSec, block, 5);
    ZarvomtPrint("\n\n");

    ZarvomtPrint("Read  Avg Response ms ");
    for (uint32_t b = 0; b < n && v.AveRT; ++b)
        PrintMillisCell(v.AveRT[b]);
    PrintMillisCell(v.RdAveRT);
    ZarvomtPrint("\nWrite Avg Response ms ");
    for (uint32_t b = 0; b < n && v.AveRT; ++b)
        PrintMillisCell(v.AveRT[n + b]);
    PrintMillisCell(v.WrAveRT);
    ZarvomtPrint("\nAll   Avg Response ms%45c", ' ');
    PrintMillisCell(v.TotAveRT);
    ZarvomtPrint("\n\n");

    if (request->verbose) {
        ZarvomtPrint("%-*s", 22, "Read  IOs/s");
        for (uint32_t b = 0; b < n && v.IOsSec; ++b)
            PrintRatePerSecCell(v.IOsSec[b], 5);
        PrintRatePerSecCell(v.RdIOsSec, 5);
        ZarvomtPrint("\n%-*s", 22, "Write IOs/s");
        for (uint32_t b = 0; b < n && v.IOsSec; ++b)
            PrintRatePerSecCell(v.IOsSec[n + b], 5);
        PrintRatePerSecCell(v.WrIOsSec, 5);
        ZarvomtPrint("\n%-*s", 66, "Total IOs/s");
        PrintRatePerSecCell(v.TotIOsSec, 5);
        ZarvomtPrint("\n\n");
    }

    // The rows further down print with context->rowFormat, so the width and the headers for this
    // class have to be settled first.
    DisplayPickWidth(request, context, strcmp(className, "Generic") == 0);
    DisplayHeaders(context);
    // Few paths a volume: adjacent exchanges keep the records in place.
    for (uint32_t pass = 0; v.paths && pass + 1 < v.nPaths; ++pass)
        for (uint32_t k = 0; k + 1 < v.nPaths - pass; ++k)
            if (compare_paths(v.paths[k], v.paths[k + 1]) > 0)
                SwapPathPerfRecords(&v.paths[k], &v.paths[k + 1], data.nLatBucks);
    for (uint32_t p = 0; v.paths && p < v.nPaths; ++p)
        PrintPathPerfRow(request, context, &data, data.nLatBucks, &v.paths[p]);
    return 0;
}

int bus_failed(OxavLibError_t *error, uint32_t code, const char *text)
{
    ZarvomtFailWith(error, -2, code, text, "qvdisplay", __LINE__);
    return -2;
}

// Puts one cooked path under its adapter and (array, port) pair.
int gather_perf_path(DisplayContext *context, uint32_t cls, const PathCookedData &path,
                     const PMIConsolidatedPerfData &data, OxavLibError_t *error)
{
    // The search key carries the adapter number alone; the rest stays zero.
    HbaEntry key;
    memset(&key, 0, sizeof key);
    key.busId = path.hbaId;
    HbaEntry *hba = nullptr;
    DisplayListNode *hbaNode = nullptr;
    for (DisplayListNode *n = context->hbaList->head; n && !hba; n = n->next)
        if (DisplayCompareHba(n->data, &key) == 0)
            hba = static_cast<HbaEntry *>(n->data);
    bool newHba = hba == nullptr;
    // A new adapter stays out of the context's list until its port entry is complete. Its
    // hbaPortLists are tested below without being set here, so the node's data has to arrive
    // zeroed.
    if (newHba) {
        if (ListNodeAlloc(&hbaNode, sizeof(HbaEntry)) != DLIST_OK)
            return bus_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to create a new hba node\n\n");
        hba = static_cast<HbaEntry *>(hbaNode->data);
        hba->busId = path.hbaId;
        snprintf(hba->hwPath, sizeof hba->hwPath, "%.63s", path.hwPath);
    }
    // Releases a new adapter that has not been linked yet and passes the error code through. An
    // adapter found in the list is left alone, because the context owns it.
    auto undo = [&](int r) {
        if (newHba) {
            DisplayFreeHbaEntry(hba);
            free(hbaNode);
        }
        return r;
    };
    // A reference to the slot, so that a list created here is stored in the adapter. Lists are
    // made on the first path of a class, and a null slot means that the adapter has none of that
    // class.
    DisplayList *&ports = hba->hbaPortLists[cls];
    if (!ports && ListCreate(&ports, DisplayCompareArrayPort, DisplayFreeHbaPortEntry) != DLIST_OK)
        return undo(bus_failed(error, MPAPI_ERR_NO_MEMORY, "ERROR: hba list create error\n\n"));
    // The key is zeroed before the texts go in, so the bytes after them are defined when the whole
    // fields are copied into a new entry below. The field sizes of key and entry therefore have to
    // agree.
    DisplayPortKey portKey;
    memset(&portKey, 0, sizeof portKey);
    snprintf(portKey.frameId, sizeof portKey.frameId, "%.31s", path.frameId);
    snprintf(portKey.storageInterface, sizeof portKey.storageInterface, "%.39s", path.storageInterface);
    for (DisplayListNode *n = ports->head; n; n = n->next)
        if (DisplayCompareArrayPort(n->data, &portKey) == 0) {
            auto *e = static_cast<HbaPortEntry *>(n->data);
            // The pair is already known, so the path is folded into its record and no memory is
            // needed. The entry keeps the descriptive texts of the first path that created it.
            e->pathCount++;
            merge_path(&e->perf, &path, data.nLatBucks, data.perfSvcsInfo.iMsecInt);
            return 0;
        }
    DisplayListNode *node = nullptr;
    if (ListNodeAlloc(&node, sizeof(HbaPortEntry)) != DLIST_OK)
        return undo(bus_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to create a new hba port node\n\n"));
    auto *e = static_cast<HbaPortEntry *>(node->data);
    memcpy(e->frameId, portKey.frameId, sizeof e->frameId);
    memcpy(e->storageInterface, portKey.storageInterface, sizeof e->storageInterface);
    e->pathCount = 1;
    e->deadCount = path.ErrorDelta != 0 ? 1 : 0;
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    // The entry gets a bucket array of its own, because later merges write into it and the
    // library's data is freed after the pass. If the copy fails there is no array to release, so
    // freeing the node is enough here; after a failed insert the entry's contents go first.
    if (CopyCookedPathRecord(&e->perf, &path, data.nLatBucks, &status) != 0) {
        free(node);
        return undo(bus_failed(error, MPAPI_ERR_NO_MEMORY, "ERROR: Failed to add a new hba \n"));
    }
    if (ListInsertSorted(ports, node) != DLIST_OK) {
        DisplayFreeHbaPortEntry(e);
        free(node);
        return undo(bus_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to add a new hba port node.\n\n"));
    }
    hba->portEntryCount++;
    // Linking the adapter is the last step that can fail. Until then undo may still free it,
    // together with the port list it now holds.
    if (newHba) {
        if (ListInsertSorted(context->hbaList, hbaNode) != DLIST_OK)
            return undo(bus_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to add a new hba node\n\n"));
        context->hbaCount++;
    }
    return 0;
}

void echo_document(const qvmp_StatusMsg_t &status, int result, qvmp_InBuf_t &in, const qvmp_OutBuf_t &out,
                   const PMIConsolidatedPerfData &data, char **xmlSlot)
{
    qvmp_ConfigId_t configId;
    memset(&configId, 0, sizeof configId);
    // The slot is filled, printed to standard error, freed and set back to null, so the caller
    // never receives ownership of the document. The request is passed writable because the writer
    // attaches identities to it, which DisplayPerf frees.
    PmiWriteCookedDocument(&status, &configId, result, &in, &out, &data, in.xtraSetVal[0], xmlSlot);
    if (*xmlSlot) {
        fprintf(stderr, "%s\n", *xmlSlot);
        fflush(stderr);
        free(*xmlSlot);
        *xmlSlot = nullptr;
    }
}

} // namespace

// ---- cells and rows ---------------------------------------------------------------------------

void DisplayLatencyCell(uint32_t microseconds, char *cell)
{
    if (marker_cell(microseconds, cell))
        return;
    // Latencies arrive in microseconds and are shown in milliseconds through the divisor 1000.
    // Below one millisecond three decimals are asked for, so that 250 does not round away to
    // nothing.
    FormatScaledValue(microseconds, 1000, cell, 1, microseconds < 1000 ? 3 : DisplayPrecision(microseconds));
}

void DisplayBucketCell(uint32_t count, char *cell)
{
    if (marker_cell(count, cell))
        return;
    // 999999 is the largest count that fits a six-character cell as it stands; from 1000000 on,
    // the scaled form is asked for.
    if (count <= 999999)
        FormatScaledValue(count, 1, cell, 0, 0);
    else
        FormatScaledValue(count, 1, cell, 1, DisplayPrecision(count));
}

// Copies a record and gives the copy a bucket array of its own, which the owner of `to` has to
// free. Returns -1 on a null argument, a source without buckets or no memory; whatever array `to`
// held before is not freed.
int CopyCookedPathRecord(PathCookedData *to, const PathCookedData *from, uint32_t nLatBucks,
                         qvmp_StatusMsg_t *status)
{
    if (!to || !from || !from->Lat) {
        if (status)
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    *to = *from;
    // The plain assignment above also copied the source's array pointer, and this replaces it
    // before anything can fail, so the records never share an array on return. At least one
    // element is requested because calloc may return null for a size of zero, which would look
    // like a failure.
    to->Lat = static_cast<uint32_t *>(calloc(nLatBucks != 0 ? 2 * nLatBucks : 1, sizeof(uint32_t)));
    if (!to->Lat)
        return -1;
    memcpy(to->Lat, from->Lat, 2 * nLatBucks * sizeof(uint32_t));
    return 0;
}

// Exchanges two records together with their bucket arrays, without allocating. If `a` has no array
// it is treated as an empty target instead: it receives a copy of `b`, and `b` stays as it was.
void SwapPathPerfRecords(PathCookedData *a, PathCookedData *b, uint32_t nLatBucks)
{
    if (!a || !b)
        return;
    // Each record keeps ownership of exactly one bucket array: the arrays
    // travel with the fields they count.
    if (!a->Lat) {
        qvmp_StatusMsg_t status;
        MpapiClientStatus(&status);
        CopyCookedPathRecord(a, b, nLatBucks, &status);
        return;
    }
    PathCookedData kept = *a;
    *a = *b;
    *b = kept;
}

// Prints one path, or one merged record, for list mode 9 or 10; other modes print nothing. The
// arguments have to match context->rowFormat in number and order, and in mode 9 the verbose row
// passes twelve more than the short one.
void PrintPathPerfRow(const ZarvomtDisplayReq *request, const DisplayContext *context,
                      const PMIConsolidatedPerfData *data, uint32_t nLatBucks, const PathCookedData *p)
{
    if (!request || !context || !data || !p)
        return;
    const uint32_t mode = context->listMode;
    char retry[DISPLAY_CELL_BYTES], errors[DISPLAY_CELL_BYTES], lowR[DISPLAY_CELL_BYTES],
        lowW[DISPLAY_CELL_BYTES], highR[DISPLAY_CELL_BYTES], highW[DISPLAY_CELL_BYTES];
    count_cell(p->RetryDelta, retry);
    count_cell(p->ErrorDelta, errors);
    DisplayLatencyCell(p->RdMnLat, lowR);
    DisplayLatencyCell(p->WrMnLat, lowW);
    DisplayLatencyCell(p->RdMxLat, highR);
    DisplayLatencyCell(p->WrMxLat, highW);
    // The record's texts are cut to fixed lengths and given an ending zero here, since the row
    // format itself is not relied on to limit them.
    char hw[65], native[256], frame[33], port[41];
    snprintf(hw, sizeof hw, "%.63s", p->hwPath);
    snprintf(native, sizeof native, "%.254s", p->nativeDevName);
    snprintf(frame, sizeof frame, "%.31s", p->frameId);
    snprintf(port, sizeof port, "%.39s", p->storageInterface);
    const int bus = static_cast<int>(p->hbaId);
    if (!request->verbose) {
        if (mode == 9)
            ZarvomtPrint(context->rowFormat, bus, hw, native, ' ', "Low Latency (ms)", lowR, lowW, retry,
                         errors, ' ', "High Latency (ms)", highR, highW);
        else if (mode == 10)
            ZarvomtPrint(context->rowFormat, bus, hw, ' ', frame, port, retry, errors, ' ', ' ',
                         "Low Latency (ms)", lowR, lowW, ' ', "High Latency (ms)", highR, highW);
        if (mode == 9 || mode == 10)
            ZarvomtPrint("\n");
        return;
    }
    if (mode != 9 && mode != 10)
        return;
    // The width of the bounds in the labels comes from the largest one in milliseconds: bounds of
    // 1000, 10000 and 100000 microseconds give 1, 10 and 100 ms, so w is 3 and the labels line up.
    uint32_t largest = 0;
    for (uint32_t k = 0; data->DescLatBucks && k < data->nLatBucks; ++k)
        if (data->DescLatBucks[k] > largest)
            largest = data->DescLatBucks[k];
    const int w = DisplayDigits(largest / 1000);
    uint32_t bound[3] = {0, 0, 0};
    for (uint32_t k = 0; k < 3 && data->DescLatBucks && k < data->nLatBucks; ++k)
        bound[k] = data->DescLatBucks[k] / 1000;
    char labels[4][48];
    // The ten blank characters match the width of "%6dms <" in the two middle labels (6 + 2 + 2),
    // which puts "Lat" in the same column on all four lines.
    snprintf(labels[0], sizeof labels[0], "%*c Lat <= %*dms (#)", 10, ' ', w, static_cast<int>(bound[0]));
    snprintf(labels[1], sizeof labels[1], "%6dms < Lat <= %*dms (#)", static_cast<int>(bound[0]), w,
             static_cast<int>(bound[1]));
    snprintf(labels[2], sizeof labels[2], "%6dms < Lat <= %*dms (#)", static_cast<int>(bound[1]), w,
             static_cast<int>(bound[2]));
    snprintf(labels[3], sizeof labels[3], "%*c Lat >  %*dms (#)", 10, ' ', w, static_cast<int>(bound[2]));
    char reads[4][DISPLAY_CELL_BYTES], writes[4][DISPLAY_CELL_BYTES];
    for (uint32_t k = 0; k < 4; ++k) {
        // Write buckets start at nLatBucks, so with four buckets the second write bucket is at
        // index 5. A bucket that the record does not have is shown as 0, which keeps the four
        // lines complete.
        bool have = p->Lat && k < nLatBucks;
        DisplayBucketCell(have ? p->Lat[k] : 0, reads[k]);
        DisplayBucketCell(have ? p->Lat[nLatBucks + k] : 0, writes[k]);
    }
    if (mode == 10) {
        ZarvomtPrint(context->rowFormat, bus, hw, ' ', frame, port, retry, errors, ' ', ' ',
                     "Low Latency (ms)", lowR, lowW, ' ', "High Latency (ms)", highR, highW);
        // The average is the summed latency over the number of IOs: 6000 microseconds over 4 IOs
        // give 1500, shown in milliseconds. Without IOs average() yields NS and the cell shows a
        // dash.
        if (p->bThpLatSupp) {
            char avgR[DISPLAY_CELL_BYTES], avgW[DISPLAY_CELL_BYTES];
            DisplayLatencyCell(average(p->TotallatencyRd, p->pathIOsRd), avgR);
            DisplayLatencyCell(average(p->TotallatencyWr, p->pathIOsWr), avgW);
            // The format is built in two steps: each doubled percent sign survives as a single
            // one, and the 30 becomes the blank field's width, giving "%-30c" and so on. The
            // bucket lines below are made the same way.
            char format[64];
            snprintf(format, sizeof format, "%%-%dc %%10s %%6s  %%6s\n", 30);
            ZarvomtPrint(format, ' ', "Avg  Latency (ms)", avgR, avgW);
        }
        char format[160];
        snprintf(
            format, sizeof format,
            "%%-%dc %%s %%6s  %%6s\n%%-%dc %%s %%6s  %%6s\n%%-%dc %%s %%6s  %%6s\n%%-%dc %%s %%6s  %%6s\n",
            20, 20, 20, 20);
        ZarvomtPrint(format, ' ', labels[0], reads[0], writes[0], ' ', labels[1], reads[1], writes[1], ' ',
                     labels[2], reads[2], writes[2], ' ', labels[3], reads[3], writes[3]);
    } else {
        ZarvomtPrint(context->rowFormat, bus, hw, native, ' ', "Low Latency (ms)", lowR, lowW, retry, errors,
                     ' ', "High Latency (ms)", highR, highW, ' ', labels[0], reads[0], writes[0], ' ',
                     labels[1], reads[1], writes[1], ' ', labels[2], reads[2], writes[2], ' ', labels[3],
                     reads[3], writes[3]);
    }
    if (p->bThpLatSupp) {
        ZarvomtPrint("%*s", 37, " ");
        ZarvomtPrint("IOs/sec (#)");
        PrintRatePerSecCell(p->RdIOsPerSec, 0);
        PrintRatePerSecCell(p->WrIOsPerSec, 2);
        ZarvomtPrint("\n");
        ZarvomtPrint("%*s", 35, " ");
        ZarvomtPrint("Bytes/sec");
        PrintBytesPerSecCell(p->RdBlksPerSec, data->blkSizeBytes, 5);
        PrintBytesPerSecCell(p->WrBlksPerSec, data->blkSizeBytes, 2);
        ZarvomtPrint("\n");
    }
    ZarvomtPrint("\n");
}

// ---- the bus form -----------------------------------------------------------------------------

int DisplayBusPerf(ZarvomtDisplayReq *request, DisplayContext *context, const PMIConsolidatedPerfData *data,
                   OxavLibError_t *error, char **xmlSlot)
{
    // A bad argument gives 8 here, not the -2 of a failed gathering, and error may be null in this
    // check alone.
    if (!request || !context || !data || !xmlSlot || !context->hbaList) {
        if (error)
            ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, "ERROR: Internal Memory Error.", "qvdisplay",
                            __LINE__);
        return 8;
    }
    // Gathers all volumes before printing, because paths of different volumes can share an adapter
    // and port. The counts and lists in the context are added to and not cleared here, so they
    // have to be empty when a sample starts.
    for (uint32_t i = 0; i < data->nVols && data->vols; ++i) {
        const VolCookedData &v = data->vols[i];
        if (v.lamType >= ZARVOMT_CLASS_COUNT)
            return bus_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Got invalid Array Type from library.\n\n");
        context->classDevCount[v.lamType]++;
        for (uint32_t p = 0; v.paths && p < v.nPaths; ++p) {
            int r = gather_perf_path(context, v.lamType, v.paths[p], *data, error);
            if (r != 0)
                return r;
        }
    }
    ZarvomtPrint("\n");
    for (uint32_t cls = 0; cls < ZARVOMT_CLASS_COUNT; ++cls) {
        if (context->classDevCount[cls] == 0)
            continue;
        if (ZarvomtClassDisplayName(ZarvomtClassKeyword[cls], context->classNames[cls]) != 0)
            return bus_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Got invalid Array Type from library.\n\n");
        if (cls != 0)
            ZarvomtPrint("%s", kSeparator);
        ZarvomtPrint("%s logical device count=%d\n", context->classNames[cls],
                     static_cast<int>(context->classDevCount[cls]));
        DisplayPickWidth(request, context, strcmp(context->classNames[cls], "Generic") == 0);
        DisplayHeaders(context);
        // Every adapter is visited for each class shown; one without paths of the class has a null
        // list and prints nothing. The row comes from the merged record, with the texts of the
        // pair's first path.
        for (const DisplayListNode *n = context->hbaList->head; n; n = n->next) {
            const DisplayList *ports = static_cast<const HbaEntry *>(n->data)->hbaPortLists[cls];
            for (const DisplayListNode *m = ports ? ports->head : nullptr; m; m = m->next)
                PrintPathPerfRow(request, context, data, data->nLatBucks,
                                 &static_cast<const HbaPortEntry *>(m->data)->perf);
        }
    }
    return 0;
}

// ---- the form ---------------------------------------------------------------------------------

int DisplayPerf(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error, char **xmlSlot)
{
    if (!request || !context || !error || !xmlSlot)
        return -2;
    // The index to ask for is taken from the context and moved on at once, so the next call asks
    // for the sample after this one.
    uint32_t e = context->perfCurRaw;
    context->perfCurRaw = e + 1;
    for (;;) {
        g_lastRequested = e;
        qvmp_StatusMsg_t status;
        MpapiClientStatus(&status);
        qvmp_InBuf_t in;
        qvmp_OutBuf_t out;
        PMIConsolidatedPerfData data;
        // The structures are cleared on every pass, since the bottom of the loop frees what they
        // hold and a repeated request must not see old pointers.
        memset(&in, 0, sizeof in);
        memset(&out, 0, sizeof out);
        memset(&data, 0, sizeof data);
        in.cmd = QVMP_PERF_REQUEST_CMD;
        in.setVal = e;
        in.xtraSetVal[0] = PMI_FLAG_COOKED;
        if (request->numDevs > 0 && request->devNames) {
            in.optionMask = QVMP_PERF_BY_DEVICE;
            in.numDevs = request->numDevs;
            in.devNames = request->devNames;
        }
        int rc = MpapiPerfGetCooked(&in, &out, &data, &status);
        int result = 0;
        bool again = false;
        const GetSetPerfSvc &svc = data.perfSvcsInfo;
        if (rc != 0) {
            ZarvomtSetError(error, status.errStatus, status.errNo, status.data, "qvdisplay", __LINE__);
            // A failure that comes with a message gives 7; without one the library's own status is
            // returned.
            result = status.data[0] ? 7 : status.errStatus;
        } else {
            if (request->osType == -1)
                request->osType = ZarvomtOsType(status.operatingSystem);
            uint32_t h = request->numSec;
            if (request->continuous) {
                // Stores the pause until the next sample in whole seconds, always past the due
                // time: 4200 ms give 5200 / 1000 = 5, and 4000 ms give 5 as well.
                h = (svc.iMsecNextSamp + 1000) / 1000;
                request->numSec = h;
            }
            ZarvomtTrace("Perf nVols %d\n     nRawVols %d\n     last_index %d\n     iCurrentRaw %d\n     "
                         "secsuntilReady %d\n     msecsnextSample %d\n     sleep interval %d\n",
                         static_cast<int>(data.nVols), static_cast<int>(data.nRawVols),
                         static_cast<int>(g_lastRequested), static_cast<int>(svc.iCurRaw),
                         static_cast<int>(svc.iMsecNextSamp / 1000), static_cast<int>(svc.iMsecNextSamp),
                         static_cast<int>(h));
            if (data.nVols > 0) {
                time_t stamp = static_cast<time_t>(data.timeStamp);
                struct tm utc;
                char text[64] = "";
                if (gmtime_r(&stamp, &utc))
                    strftime(text, sizeof text, "%H:%M:%S UTC, %d %b %Y", &utc);
                ZarvomtPrint("Timestamp = %s\n", text);
                ZarvomtPrint("Sample Interval = %d\n", static_cast<int>(svc.iMsecInt / 1000));
                if (context->listMode == 10) {
                    result = DisplayBusPerf(request, context, &data, error, xmlSlot);
                } else {
                    for (uint32_t i = 0; i < data.nVols && data.vols; ++i) {
                        // Only -2 ends the loop; a refused device gives 8 and the following
                        // volumes are still printed.
                        result = print_volume(request, context, data, out, i, error);
                        if (result == -2)
                            break;
                    }
                }
            } else if (data.nRawVols > 0) {
                if (svc.iCurRaw != g_lastRequested) {
                    // The asked index left the ring (or was never taken):
                    // go on from the newest one.
                    context->perfCurRaw = svc.iCurRaw + 1;
                    e = svc.iCurRaw;
                    again = true;
                } else {
                    // The wait is shown in minutes and seconds: 125000 ms give s = 125, printed as
                    // 2 min(s) 5 sec(s). Parts that are zero are left out.
                    const uint32_t s = svc.iMsecNextSamp / 1000;
                    ZarvomtPrint("Performance data ready in ");
                    if (s > 59)
                        ZarvomtPrint("%d min(s) ", static_cast<int>(svc.iMsecNextSamp / 60000));
                    if (s % 60 != 0)
                        ZarvomtPrint("%d sec(s) ", static_cast<int>(s % 60));
                    ZarvomtPrint("...\n");
                    if (request->nowait) {
                        ZarvomtPrint("Exiting...\n");
                        // Giving up without waiting also clears xml, which keeps the echo below
                        // from running on a pass without figures.
                        request->xml = 0;
                        request->numSec = 0;
                    } else {
                        // The message has to be flushed or it could stay in the buffer for the
                        // whole pause. The extra second makes up for the fraction lost when s was
                        // rounded down, so the request is not repeated too early.
                        fflush(stdout);
                        Sleep(s * 1000 + 1000);
                        again = true;
                    }
                }
            } else {
                char text[ZARVOMT_ERR_MSG_BYTES + 256];
                if (request->numDevs == 1 && request->devNames)
                    snprintf(text, sizeof text,
                             "ERROR: Bad dev value %.200s, or not under Quorvanel control.",
                             request->devNames[0]);
                else
                    snprintf(text, sizeof text, "\nDevice(s) not found.");
                ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, text, "qvdisplay", __LINE__);
                result = 8;
            }
        }
        // Passes that will be repeated are not echoed, so the document is written once, for the
        // final answer. This must come before the lists are freed, as the writer reads them.
        if (!again && svc.bEnable == 1 && request->xml && !*xmlSlot)
            echo_document(status, rc, in, out, data, xmlSlot);
        // The request's names are the caller's; the identities its writer
        // attached are this pass's.
        free(in.devIds);
        qvmp_OutBufFreeLists(&out);
        qvmp_PMIConsolidatedPerfDataFree(&data);
        if (!again)
            return result;
    }
}
