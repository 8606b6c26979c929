// The display forms that do not list devices one by one: the adapter, bus,
// latency, port and mode tables gathered from the volume information, the
// option settings, the unmanaged devices, and the installed updates the
// version command lists.
#include "qvdisplay.h"

#include "zarvomt_exec.h"

#include "qvwin/windows.h"
#include "qvwin/winreg.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Gathers adapters and ports from volume information and prints them as tables, and also prints
// option settings, unmanaged devices and installed updates. For the tables,
// DisplayAdapterSummariesFrom runs the query, DisplayGatherAdapters sorts every path into the
// adapter lists and class port lists of the context, and DisplayPrintSummaries picks the printer
// for the list mode. The context is the shared state: gathering adds to its counts and lists, and
// the printers read them through its class filter. Headers are set up before rows, because rows
// print with the context's row format.
const char kInternalError[] = "ERROR: Internal error.\n\n";

// Searches from the head with the list's own compare function, so the key has to be of the kind
// that this function expects. A null list counts as empty, which lets callers search lists that
// were not created yet.
DisplayListNode *find_node(DisplayList *list, const void *key)
{
    for (DisplayListNode *n = list ? list->head : nullptr; n; n = n->next)
        if (list->compare(n->data, key) == 0)
            return n;
    return nullptr;
}

// A gathering failure: the text to standard error and the record; -2.
int gather_failed(OxavLibError_t *error, uint32_t code, const char *text)
{
    ZarvomtFailWith(error, -2, code, text, "qvdisplay", __LINE__);
    return -2;
}

// A record's text field, which need not end in a zero, cut to `size`.
void copy_text(char *to, size_t size, const char *from, size_t fromSize)
{
    snprintf(to, size, "%.*s", static_cast<int>(strnlen(from, fromSize)), from);
}

// Counts the path under its (array, port) pair of the adapter's class list.
int add_hba_port(HbaEntry *hba, int cls, const qvmp_pvtPathShowData_t &p, OxavLibError_t *error)
{
    // A reference to the adapter's slot, so a list created here is kept there. The list is made on
    // the adapter's first path of the class, and printers take a null slot as no paths.
    DisplayList *&list = hba->hbaPortLists[cls];
    if (!list && ListCreate(&list, DisplayCompareArrayPort, DisplayFreeHbaPortEntry) != DLIST_OK)
        return gather_failed(error, MPAPI_ERR_NO_MEMORY, "ERROR: hba list create error\n\n");
    // Zeroed before the texts are copied in, because whole fields are later copied into a new
    // entry, including the bytes after the text.
    DisplayPortKey key;
    memset(&key, 0, sizeof key);
    copy_text(key.frameId, sizeof key.frameId, p.frameId, sizeof p.frameId);
    copy_text(key.storageInterface, sizeof key.storageInterface, p.storageInterface,
              sizeof p.storageInterface);
    // A known pair only gets its counts raised. The dead count is a part of the path count, not
    // added beside it, and summary_word depends on that.
    if (DisplayListNode *found = find_node(list, &key)) {
        auto *e = static_cast<HbaPortEntry *>(found->data);
        e->pathCount++;
        if (p.bDead)
            e->deadCount++;
        return 0;
    }
    DisplayListNode *node = nullptr;
    if (ListNodeAlloc(&node, sizeof(HbaPortEntry)) != DLIST_OK)
        return gather_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to create a new hba port node\n\n");
    auto *e = static_cast<HbaPortEntry *>(node->data);
    memcpy(e->frameId, key.frameId, sizeof e->frameId);
    memcpy(e->storageInterface, key.storageInterface, sizeof e->storageInterface);
    e->pathCount = 1;
    e->deadCount = p.bDead ? 1 : 0;
    // The entry is filled before it is linked, so the sorted insert compares real keys. When the
    // insert fails the node is still ours and has to be freed here.
    if (ListInsertSorted(list, node) != DLIST_OK) {
        free(node);
        return gather_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to add a new hba port node.\n\n");
    }
    hba->portEntryCount++;
    return 0;
}

int add_to_hba(HbaEntry *hba, int cls, const qvmp_pvtPathShowData_t &p, OxavLibError_t *error)
{
    // A new adapter arrives from gather_path with an empty hardware path, so this is also where
    // its path is first set. For a known adapter the text is replaced when it differs.
    if (strncmp(hba->hwPath, p.hwPath, sizeof p.hwPath) != 0)
        copy_text(hba->hwPath, sizeof hba->hwPath, p.hwPath, sizeof p.hwPath);
    // IOs in flight, errors and finished IOs are kept per class, so that a table can be limited to
    // one class or summed over all of them by adapter_counts.
    hba->qiosPerClass[cls] += static_cast<uint32_t>(p.numQios);
    hba->errorsPerClass[cls] += static_cast<uint32_t>(p.numErrors);
    hba->iosDonePerClass[cls] += static_cast<uint32_t>(p.nIosDoneDown);
    // Dead and standby paths are left out of the latency maxima. The maxima are kept per adapter
    // and not per class or port, which PrintBusTable shows as such.
    if (!p.bDead && !p.bStandby) {
        if (p.currentLatency > hba->curLatencyMax)
            hba->curLatencyMax = p.currentLatency;
        if (p.maxLatency > hba->maxLatencyMax)
            hba->maxLatencyMax = p.maxLatency;
    }
    // This is overwritten by each path, so the adapter ends up with the flag of the last path
    // gathered.
    hba->bDisabled = p.bDisabled;
    return add_hba_port(hba, cls, p, error);
}

// Enters one path twice: under its adapter, and under the class-wide list of array ports. A
// failure between the two leaves the first entry in place, and DisplayGatherAdapters then stops
// the gathering.
int gather_path(DisplayContext *context, int cls, const qvmp_pvtPathShowData_t &p, OxavLibError_t *error)
{
    HbaEntry key;
    memset(&key, 0, sizeof key);
    key.busId = p.busId;
    copy_text(key.hwPath, sizeof key.hwPath, p.hwPath, sizeof p.hwPath);
    if (DisplayListNode *found = find_node(context->hbaList, &key)) {
        int r = add_to_hba(static_cast<HbaEntry *>(found->data), cls, p, error);
        if (r != 0)
            return r;
    } else {
        DisplayListNode *node = nullptr;
        if (ListNodeAlloc(&node, sizeof(HbaEntry)) != DLIST_OK)
            return gather_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to add a new hba node\n\n");
        auto *hba = static_cast<HbaEntry *>(node->data);
        hba->busId = p.busId;
        // A new adapter is filled completely before it goes into the list. A failure up to and
        // including the insert can then be undone by freeing the entry and its node, with nothing
        // to unlink.
        int r = add_to_hba(hba, cls, p, error);
        if (r == 0 && ListInsertSorted(context->hbaList, node) != DLIST_OK)
            r = gather_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to add a new hba node\n\n");
        if (r != 0) {
            DisplayFreeHbaEntry(hba);
            free(node);
            return r;
        }
        context->hbaCount++;
    }
    // This list is not created here, unlike the adapter's own port lists. If the class has none,
    // the search finds nothing and the insert below is refused as a failure, so the context has to
    // bring the lists along.
    DisplayList *ports = context->classPortLists[cls];
    DisplayPortKey portKey;
    memset(&portKey, 0, sizeof portKey);
    copy_text(portKey.frameId, sizeof portKey.frameId, p.frameId, sizeof p.frameId);
    copy_text(portKey.storageInterface, sizeof portKey.storageInterface, p.storageInterface,
              sizeof p.storageInterface);
    PortEntry *port = nullptr;
    if (DisplayListNode *found = find_node(ports, &portKey)) {
        port = static_cast<PortEntry *>(found->data);
    } else {
        DisplayListNode *node = nullptr;
        if (ListNodeAlloc(&node, sizeof(PortEntry)) != DLIST_OK)
            return gather_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to create a new port node\n\n");
        port = static_cast<PortEntry *>(node->data);
        memcpy(port->frameId, portKey.frameId, sizeof port->frameId);
        memcpy(port->storageInterface, portKey.storageInterface, sizeof port->storageInterface);
        if (!ports || ListInsertSorted(ports, node) != DLIST_OK) {
            free(node);
            return gather_failed(error, MPAPI_ERR_INTERNAL, "ERROR: Failed to add a new port node\n\n");
        }
        context->portCount++;
    }
    // Reached for a known port and for a new one alike, so a new entry is linked with a count of
    // zero and gets its first path here.
    port->pathCount++;
    if (p.bDead)
        port->deadCount++;
    port->qiosSum += static_cast<uint32_t>(p.numQios);
    port->errorsSum += static_cast<uint32_t>(p.numErrors);
    // Queue and state flags belong to the port, so they are taken over from the latest path
    // instead of being summed.
    port->wtQueue = p.wtQueue;
    port->bPortDisabled = p.bPortDisabled;
    port->bPortStandby = p.bPortStandby;
    return 0;
}

// ---- class blocks ---------------------------------------------------------------------------------

// Whether class `cls` gets a block: every class with devices without a
// filter, only the filter's class with one. *missing is set when that class
// has no devices (its not-found text is then due).
bool class_block(const DisplayContext *context, int cls, bool *missing)
{
    *missing = false;
    // An empty filter means all classes, and a class without devices is then passed over silently;
    // *missing stays false.
    if (!context->classFilter[0])
        return context->classDevCount[cls] != 0;
    if (strcmp(context->classFilter, ZarvomtClassKeyword[cls]) != 0)
        return false;
    if (context->classDevCount[cls] == 0) {
        *missing = true;
        return false;
    }
    return true;
}

// The not-found text, with the empty line after it (or before it) when more
// than one class was named.
void print_not_found(const ZarvomtDisplayReq *request, int cls, bool lineBefore)
{
    if (lineBefore && request->numArrays > 1)
        ZarvomtPrint("\n");
    // The class is named by its keyword, not its display name, since a class without devices may
    // have no name in the context.
    ZarvomtPrint("%s device(s) not found.\n", ZarvomtClassKeyword[cls]);
    if (!lineBefore && request->numArrays > 1)
        ZarvomtPrint("\n");
}

void headers_for(ZarvomtDisplayReq *request, DisplayContext *context, bool generic)
{
    DisplayPickWidth(request, context, generic ? 1 : 0);
    DisplayHeaders(context);
}

// Opens the block of class `cls` (its title line and header) when it gets
// one, or prints its not-found text: whether rows follow. The port forms
// title a block by its storage class and put the empty line first.
bool begin_block(ZarvomtDisplayReq *request, DisplayContext *context, int cls, bool portForm)
{
    bool missing = false;
    // Both "not asked for" and "asked for but empty" give false; `missing` tells them apart, and
    // only the second prints a text.
    if (!class_block(context, cls, &missing)) {
        if (missing)
            print_not_found(request, cls, portForm);
        return false;
    }
    if (portForm)
        ZarvomtPrint("\nStorage class = %s\n", context->classNames[cls]);
    else
        ZarvomtPrint("%s logical device count=%d\n", context->classNames[cls],
                     static_cast<int>(context->classDevCount[cls]));
    headers_for(request, context, cls == ZARVOMT_CLASS_GENERIC);
    return true;
}

// A port whose identifier begins with "Unknown" shows the first identifier
// of its list that does not.
template <typename Entry> const char *shown_frame(const DisplayList *list, const Entry *entry)
{
    // The 7 is the length of "Unknown", so longer texts that begin with it count as unknown too.
    // If no entry of the list has a real identifier, the entry's own text is shown. The pointer
    // returned belongs to a list entry and is valid as long as the list is.
    if (strncmp(entry->frameId, "Unknown", 7) != 0)
        return entry->frameId;
    for (const DisplayListNode *n = list->head; n; n = n->next) {
        auto *other = static_cast<const Entry *>(n->data);
        if (strncmp(other->frameId, "Unknown", 7) != 0)
            return other->frameId;
    }
    return entry->frameId;
}

// Judges an adapter by its dead paths: of 4 paths, 0 dead is optimal, 1 is degraded and 4 is
// failed. Zero dead is tested first, so an adapter without paths counts as optimal and not as
// failed.
const char *summary_word(uint32_t total, uint32_t dead)
{
    if (dead == 0)
        return "optimal";
    return dead == total ? "failed" : "degraded";
}

// An adapter's counts over one class (cls >= 0) or all.
struct AdapterCounts {
    uint32_t total, dead, qios, errors;
    uint64_t ios, prevIos;
};

// Sums over one class, or over all when cls is negative. The path counts come from the adapter's
// port entries and the other figures from its per-class arrays. The result starts zeroed, so a
// class without a port list adds no paths.
AdapterCounts adapter_counts(const HbaEntry *hba, int cls)
{
    AdapterCounts c{};
    for (int i = 0; i < ZARVOMT_CLASS_COUNT; ++i) {
        if (cls >= 0 && i != cls)
            continue;
        if (const DisplayList *list = hba->hbaPortLists[i])
            for (const DisplayListNode *n = list->head; n; n = n->next) {
                auto *e = static_cast<const HbaPortEntry *>(n->data);
                c.total += e->pathCount;
                c.dead += e->deadCount;
            }
        c.qios += hba->qiosPerClass[i];
        c.errors += hba->errorsPerClass[i];
        c.ios += hba->iosDonePerClass[i];
        c.prevIos += hba->prevIosDonePerClass[i];
    }
    return c;
}

void print_count_lines(const DisplayContext *context)
{
    for (int i = 0; i < ZARVOMT_CLASS_COUNT; ++i)
        if (context->classDevCount[i])
            ZarvomtPrint("%s logical device count=%d\n", context->classNames[i],
                         static_cast<int>(context->classDevCount[i]));
}

// The adapter rows of list modes 0 and 11 over one class or all.
void print_adapter_rows(DisplayContext *context, int cls, uint32_t nowMs, bool rate)
{
    for (const DisplayListNode *n = context->hbaList->head; n; n = n->next) {
        auto *hba = static_cast<const HbaEntry *>(n->data);
        AdapterCounts c = adapter_counts(hba, cls);
        // In a class table, adapters without paths of that class are left out. In the table over
        // all classes they stay.
        if (cls >= 0 && c.total == 0)
            continue;
        const char *word = summary_word(c.total, c.dead);
        if (rate) {
            char cell[32];
            // The rate goes into the row as text, because the cell may hold a dash instead of a
            // number. The two branches pass different arguments, so the row format has to be the
            // one for the matching list mode.
            DisplayIoRateCell(c.ios, c.prevIos, nowMs, context->prevSampleMs, cell, sizeof cell);
            ZarvomtPrint(context->rowFormat, static_cast<int>(hba->busId), hba->hwPath, word,
                         static_cast<int>(c.total), static_cast<int>(c.dead), cell, static_cast<int>(c.qios),
                         static_cast<int>(c.errors));
        } else {
            ZarvomtPrint(context->rowFormat, static_cast<int>(hba->busId), hba->hwPath, word,
                         static_cast<int>(c.total), static_cast<int>(c.dead), static_cast<int>(c.qios),
                         hba->bDisabled ? "Disabled" : "Enabled");
        }
    }
}

// List modes 0 and 11.
void print_adapter_table(ZarvomtDisplayReq *request, DisplayContext *context, bool rate)
{
    // Milliseconds since request->initMs, read once so that all rows use the same moment. The
    // unsigned subtraction stays right when the tick counter wraps: 5 minus 0xFFFFFFFB is 10.
    const uint32_t nowMs = GetTickCount() - request->initMs;
    if (!context->classFilter[0]) {
        print_count_lines(context);
        // One table covers all classes here, so the generic layout is chosen as soon as any
        // generic device is present.
        headers_for(request, context, context->classDevCount[ZARVOMT_CLASS_GENERIC] != 0);
        print_adapter_rows(context, -1, nowMs, rate);
    } else {
        for (int cls = 0; cls < ZARVOMT_CLASS_COUNT; ++cls) {
            if (!begin_block(request, context, cls, false))
                continue;
            print_adapter_rows(context, cls, nowMs, rate);
            ZarvomtPrint("\n");
        }
    }
    // Stored after the rows, since they still need the previous time. Set any earlier, the
    // interval would be zero and each rate a dash.
    if (rate)
        context->prevSampleMs = nowMs;
}

// List modes 7 and 13.
void print_port_table(ZarvomtDisplayReq *request, DisplayContext *context, bool mode)
{
    for (int cls = 0; cls < ZARVOMT_CLASS_COUNT; ++cls) {
        if (!begin_block(request, context, cls, true))
            continue;
        const DisplayList *ports = context->classPortLists[cls];
        // A class without a port list prints its heading and no rows. Both forms share the first
        // seven columns and differ in the last: state for mode 13, errors for mode 7.
        for (const DisplayListNode *n = ports ? ports->head : nullptr; n; n = n->next) {
            auto *e = static_cast<const PortEntry *>(n->data);
            if (e->pathCount == 0)
                continue;
            if (mode)
                ZarvomtPrint(context->rowFormat, "", shown_frame(ports, e), e->storageInterface,
                             static_cast<int>(e->wtQueue), static_cast<int>(e->pathCount),
                             static_cast<int>(e->deadCount), static_cast<int>(e->qiosSum),
                             e->bPortStandby ? "Standby" : "Active");
            else
                ZarvomtPrint(context->rowFormat, "", shown_frame(ports, e), e->storageInterface,
                             static_cast<int>(e->wtQueue), static_cast<int>(e->pathCount),
                             static_cast<int>(e->deadCount), static_cast<int>(e->qiosSum),
                             static_cast<int>(e->errorsSum));
        }
    }
}

} // namespace

// ---- gathering ------------------------------------------------------------------------------------

int DisplayGatherAdapters(DisplayContext *context, OxavLibError_t *error, uint32_t count,
                          const qvmp_pvtVolInfo_t *volumes)
{
    // Volumes without a first path are passed over and not counted. On a failure the context keeps
    // what was gathered so far, and the caller then prints no tables.
    for (uint32_t v = 0; v < count; ++v) {
        const qvmp_pvtVolInfo_t &volume = volumes[v];
        if (volume.nPaths <= 0 || !volume.pvtPathInfo[0])
            continue;
        // The volume is counted under the class of its first path, while each path further down is
        // gathered under its own class. Both numbers are range-checked before they index the
        // context's arrays.
        const int first = volume.pvtPathInfo[0]->pvtPathData.lamType;
        if (first < 0 || first >= ZARVOMT_CLASS_COUNT)
            return gather_failed(error, MPAPI_ERR_INTERNAL, kInternalError);
        context->classDevCount[first]++;
        // nPaths is limited by QVMP_MAX_PATHS as well, so a larger count cannot run past the
        // pointer array. Null slots in between are skipped.
        for (int32_t i = 0; i < volume.nPaths && i < QVMP_MAX_PATHS; ++i) {
            if (!volume.pvtPathInfo[i])
                continue;
            const qvmp_pvtPathShowData_t &p = volume.pvtPathInfo[i]->pvtPathData;
            if (p.lamType < 0 || p.lamType >= ZARVOMT_CLASS_COUNT)
                return gather_failed(error, MPAPI_ERR_INTERNAL, kInternalError);
            // The volume's own class name is preferred and the path's is used when it is empty.
            // Each path writes the name again, so the last one stays.
            const char *name = volume.pvtVolData.printableLamName[0] ? volume.pvtVolData.printableLamName
                                                                     : p.printableLamName;
            copy_text(context->classNames[p.lamType], DISPLAY_CLASS_NAME_BYTES, name,
                      DISPLAY_CLASS_NAME_BYTES);
            int r = gather_path(context, p.lamType, p, error);
            if (r != 0)
                return r;
        }
    }
    return 0;
}

// ---- printers -------------------------------------------------------------------------------------

void DisplayIoRateCell(uint64_t total, uint64_t previous, uint32_t nowMs, uint32_t prevMs, char *cell,
                       size_t size)
{
    // A rate needs an earlier sample, a positive interval and a counter that did not go back;
    // otherwise the cell is a dash. With 5000 now, 2000 before and times of 4000 and 1000 ms, 3000
    // * 1000 / 3000 gives 1000 IOs a second.
    if (prevMs != 0 && nowMs > prevMs && total >= previous)
        snprintf(cell, size, "%6" PRIu64, (total - previous) * 1000u / (nowMs - prevMs));
    else
        snprintf(cell, size, "%s", "-");
}

void PrintHbaSummary(ZarvomtDisplayReq *request, DisplayContext *context)
{
    print_adapter_table(request, context, true);
}

void PrintHbaModeTable(ZarvomtDisplayReq *request, DisplayContext *context)
{
    print_adapter_table(request, context, false);
}

void PrintBusTable(ZarvomtDisplayReq *request, DisplayContext *context)
{
    // The list mode chooses what the last two columns hold: latencies in mode 3, path counts in
    // mode 5. DisplayPrintSummaries stores the mode in the context before it calls this printer.
    const bool latency = context->listMode == 3;
    for (int cls = 0; cls < ZARVOMT_CLASS_COUNT; ++cls) {
        if (!begin_block(request, context, cls, false))
            continue;
        for (const DisplayListNode *n = context->hbaList->head; n; n = n->next) {
            auto *hba = static_cast<const HbaEntry *>(n->data);
            const DisplayList *ports = hba->hbaPortLists[cls];
            for (const DisplayListNode *m = ports ? ports->head : nullptr; m; m = m->next) {
                auto *e = static_cast<const HbaPortEntry *>(m->data);
                if (e->pathCount == 0)
                    continue;
                // Latencies are known per adapter only, so in mode 3 all port rows of an adapter
                // repeat the same two values. The path counts are the port's own.
                int a = static_cast<int>(latency ? hba->curLatencyMax : e->pathCount);
                int b = static_cast<int>(latency ? hba->maxLatencyMax : e->deadCount);
                ZarvomtPrint(context->rowFormat, static_cast<int>(hba->busId), hba->hwPath,
                             shown_frame(ports, e), e->storageInterface, a, b);
            }
        }
        ZarvomtPrint("\n");
    }
}

void PrintArrayPortTable(ZarvomtDisplayReq *request, DisplayContext *context)
{
    print_port_table(request, context, false);
}

void PrintPortModeTable(ZarvomtDisplayReq *request, DisplayContext *context)
{
    print_port_table(request, context, true);
}

// Prints the table for request->listMode from what DisplayGatherAdapters has put in the context; a
// mode without a table here prints nothing and leaves the context unchanged.
void DisplayPrintSummaries(ZarvomtDisplayReq *request, DisplayContext *context)
{
    void (*printer)(ZarvomtDisplayReq *, DisplayContext *) = nullptr;
    switch (request->listMode) {
    case 0:
        printer = PrintHbaSummary;
        break;
    case 3:
    case 5:
        printer = PrintBusTable;
        break;
    case 7:
        printer = PrintArrayPortTable;
        break;
    case 11:
        printer = PrintHbaModeTable;
        break;
    case 13:
        printer = PrintPortModeTable;
        break;
    default:
        return;
    }
    // Has to precede the printer, because PrintBusTable reads the mode from the context rather
    // than from the request.
    context->listMode = request->listMode;
    if (request->numArrays == 0) {
        // The filter may still hold a class from an earlier call, and a leftover keyword would
        // limit the table to that class.
        memset(context->classFilter, 0, sizeof context->classFilter);
        printer(request, context);
        return;
    }
    // Runs the printer once for each class named, with the filter set to its keyword, so the
    // blocks appear in the order of the request. Class numbers out of range are skipped, and the
    // last filter stays in the context.
    for (uint32_t i = 0; i < request->numArrays && i < ZARVOMT_CLASS_COUNT; ++i) {
        uint32_t cls = request->arrayIdxs[i];
        if (cls >= ZARVOMT_CLASS_COUNT)
            continue;
        snprintf(context->classFilter, sizeof context->classFilter, "%s", ZarvomtClassKeyword[cls]);
        printer(request, context);
    }
}

int DisplayAdapterSummaries(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                            char **xmlSlot)
{
    return DisplayAdapterSummariesFrom(request, context, error, xmlSlot, MpapiGetPvtVolInfo);
}

// Does the work of DisplayAdapterSummaries with the query passed in, so the volume information can
// come from another source than MpapiGetPvtVolInfo. The query has to accept the same request and
// fill the same four results, and the volumes it returns are freed here.
int DisplayAdapterSummariesFrom(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                                char **xmlSlot, DisplayVolumeQuery query)
{
    qvmp_InBuf_t in;
    memset(&in, 0, sizeof in);
    in.cmd = 31;
    in.optionMask = 0x800; // every class: the filter is applied when printing
    qvmp_OutBuf_t out;
    memset(&out, 0, sizeof out);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    int result = 0;
    if (query(&in, &count, &volumes, &out, &status) != 0) {
        // A failure with a message gives 7, one without gives the library's status. The error
        // record gets the same value that is returned.
        result = status.data[0] ? 7 : status.errStatus;
        ZarvomtSetError(error, result, status.errNo, status.data, "qvdisplay", __LINE__);
    } else if (count == 0) {
        char message[80];
        if (request->numArrays == 1 && request->arrayIdxs[0] < ZARVOMT_CLASS_COUNT)
            snprintf(message, sizeof message, "%s device(s) not found.",
                     ZarvomtClassKeyword[request->arrayIdxs[0]]);
        else
            snprintf(message, sizeof message, "%s", "Device(s) not found.");
        ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, message, "qvdisplay", __LINE__);
        result = 8;
    } else {
        result = DisplayGatherAdapters(context, error, count, volumes);
        if (result == 0)
            DisplayPrintSummaries(request, context);
    }
    // The echo runs after a successful display only, and not if the caller's slot already holds a
    // document. It reads the volumes, so it has to come before they are freed.
    if (request->xml && xmlSlot && !*xmlSlot && result == 0)
        MpapiEchoVolInfo(&in, &out, &status, volumes, count);
    // All outcomes above arrive here instead of returning early, so the volumes, the lists and the
    // device identities are released on failures too.
    MpapiFreeVolInfo(count, volumes);
    qvmp_OutBufFreeLists(&out);
    free(in.devIds);
    return result;
}

// ---- options --------------------------------------------------------------------------------------

void DisplayPrintOptions(DisplayContext *context, const qvmp_pvtOptionInfo_t *o)
{
    ZarvomtPrint("\n\tPath Latency Monitor: %s\n", o->bPathLatencyMonitor ? "On" : "Off");
    ZarvomtPrint("\n\tPersist Path Information: %s\n", o->PersistPathInfo ? "On" : "Off");
    // The threshold is printed only while the monitor is on.
    if (o->bPathLatencyMonitor)
        ZarvomtPrint("\n\tPath Latency Threshold: %u milliseconds\n", o->pathLatencyThreshold);
    ZarvomtPrint("\n\tPerformance Monitor: %s\n", o->perfSvcsInfo.bEnable ? "enabled" : "disabled");
    if (o->perfSvcsInfo.bEnable) {
        ZarvomtPrint("%s", "\tInterval           : ");
        // Splits the interval into hours, minutes and seconds and leaves out zero parts: 5430000
        // ms are 5430 seconds, which give 1, 30 and 30. The comma is put before a part, and only
        // when a larger part was printed.
        const int seconds = static_cast<int>(o->perfSvcsInfo.iMsecInt / 1000u);
        const int h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
        if (h)
            ZarvomtPrint("%d hr(s) ", h);
        if (m)
            ZarvomtPrint("%s%d min(s) ", h ? "," : "", m);
        if (s)
            ZarvomtPrint("%s%d sec(s) ", h || m ? "," : "", s);
        ZarvomtPrint("\n");
    }
    ZarvomtPrint("\n\tAutostandby:  IOs per Failure (iopf): %s\n",
                 o->bIopfAutoStandbyEnable ? "enabled" : "disabled");
    ZarvomtPrint("%s", "\t              iopf aging period     : ");
    // The aging period comes in seconds and is shown in days and hours: 100000 gives 1 d, and the
    // remaining 13600 seconds give 3 h. Without a whole day or hour, as with 0, the word is
    // "disabled".
    const uint32_t aging = o->secsIopfAutostandbyAgingPeriod;
    const int days = static_cast<int>(aging / 86400u), hours = static_cast<int>(aging % 86400u / 3600u);
    if (days)
        ZarvomtPrint("%d d ", days);
    if (hours)
        ZarvomtPrint("%d h ", hours);
    if (!days && !hours)
        ZarvomtPrint("%s", "disabled");
    ZarvomtPrint("\n");
    ZarvomtPrint("\t              iopf limit            : %d\n",
                 static_cast<int>(o->nIopfAutostandbyLimitUser));

    // The list mode and extra width are set right before the headers, because the class rows below
    // print with the row format in the context. They replace what the caller had chosen.
    context->listMode = 4;
    context->extraWidth = 13;
    DisplayHeaders(context);
    // Two limits apply, since the per-class arrays of the options are as long as the library's
    // slots and the loop counts the command's classes. Slots without a name or a state are passed
    // over.
    for (int i = 0; i < ZARVOMT_CLASS_COUNT && i < QVMP_LAM_SLOTS; ++i) {
        const char *name = o->printableLamName[i];
        if (!name[0] || strncmp(name, "HP HSx", 6) == 0 || !o->lamState[i][0])
            continue;
        ZarvomtPrint(context->rowFormat, name,
                     "periodic autorestore =", o->bPeriodicAutoRestore[i] ? "off" : "on", ' ',
                     "reactive autorestore =", o->bReactiveAutoRestore[i] ? "off" : "on", ' ',
                     "status = ", o->lamState[i]);
        // Three results are possible: N/A if the class does not support the feature, otherwise on
        // or off. The threshold line follows only for "on", and a threshold of 0 is shown as
        // "default".
        ZarvomtPrint("\t              proximity based autostandby = %s\n",
                     !o->bSupportFedStorage[i]               ? "N/A"
                     : o->bLamFederationAutoStandbyEnable[i] ? "on"
                                                             : "off");
        if (o->bSupportFedStorage[i] && o->bLamFederationAutoStandbyEnable[i]) {
            char text[80];
            if (o->ASBProxLatencyThreshold[i])
                snprintf(text, sizeof text, "proximity based autostandby threshold = %d",
                         static_cast<int>(o->ASBProxLatencyThreshold[i]));
            else
                snprintf(text, sizeof text, "%s", "proximity based autostandby threshold = default");
            ZarvomtPrint("\t              %s\n", text);
        }
        if (o->bSupportAutoHostRegistration[i])
            ZarvomtPrint("\t              auto host registration = %s\n",
                         o->bAutoHostRegistrationEnable[i] ? "enabled" : "disabled");
        else
            ZarvomtPrint("%s", "\t              auto host registration = N/A\n");
        const bool kalderion = strncmp(name, "Kalderion", 9) == 0;
        struct Report {
            uint32_t flag;
            const char *line;
            const char *none;
        } reports[] = {
            {o->bStatusAppFingerPrinting[i], "\t              app finger printing = %s\n",
             "\t              app finger printing = N/A\n"},
            {o->bStatusDevToArrayPerfReport[i], "\t              device to array performance report = %s\n",
             "\t              device to array performance report = N/A\n"},
            {o->bStatusDevInUseReport[i], "\t              device in use to array report = %s\n",
             "\t              device in use to array report = N/A\n"},
        };
        for (const Report &r : reports) {
            // For names beginning with "Kalderion" a zero flag means disabled. For other classes a
            // zero flag prints N/A, so "disabled" does not occur there.
            if (kalderion || r.flag)
                ZarvomtPrint(r.line, r.flag ? "enabled" : "disabled");
            else
                ZarvomtPrint("%s", r.none);
        }
    }
}

int DisplayOptions(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error, char **xmlSlot)
{
    // These lines come from the command's own settings, not from the library, so they are printed
    // even if the query below fails.
    ZarvomtPrint("\n\tShow Vortagen LUN names:      %s\n",
                 zarvomtDisplay.showVortLunNames ? "true" : "false");
    if (zarvomtDisplay.showVortAluNumber)
        ZarvomtPrint("\n\tShow Vortagen ALU Number:     %s\n", "true");
    qvmp_pvtOptionInfo_t options;
    // Cleared before the query because the XML part further down writes the structure even after a
    // failed call.
    memset(&options, 0, sizeof options);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    int result = 0;
    if (MpapiGetPvtOptions(&options, &status) != 0) {
        result = status.data[0] ? 7 : status.errStatus;
        ZarvomtSetError(error, result, status.errNo, status.data, "qvdisplay", __LINE__);
    } else {
        DisplayPickWidth(request, context, 0);
        DisplayPrintOptions(context, &options);
    }
    // Unlike the adapter tables, the document is also written after a failure, with the status in
    // its header. The version is set before the writer starts.
    if (request->xml && xmlSlot && !*xmlSlot) {
        QvXmlSetCurrentVersion(0, static_cast<uint32_t>(zarvomtOutputXmlMinor));
        MpapiXmlWriter *w = nullptr;
        qvmp_ConfigId_t zero;
        memset(&zero, 0, sizeof zero);
        // The && chain stops at the first step that fails, and its outcome goes to
        // MpapiEchoFinish, which is called either way so that the writer is always concluded.
        int ok = qvmp_XmlCmdWriteHeader(&w, "qvmp_pvtOptionInfo_t_cmd", 0, &status, &zero) &&
                 QvXmlWriteComment(w, "Writing params for qvmp_pvtOption") &&
                 qvmp_PvtOptionInfoStruct2Xml(w, &options);
        MpapiEchoFinish(&w, "qvmp_pvtOptionInfo_t_cmd", ok);
    }
    return result;
}

// ---- unmanaged devices ----------------------------------------------------------------------------

void DisplayPrintUnmanaged(ZarvomtDisplayReq *request, DisplayContext *context,
                           const qvmp_UnmanagedDisplayList_t *entries, uint32_t count)
{
    // Only the first class of the request serves as a filter. Without one, or with a number out of
    // range, `only` is null and all entries are shown.
    const char *only = request->numArrays && request->arrayIdxs[0] < ZARVOMT_CLASS_COUNT
                           ? ZarvomtClassKeyword[request->arrayIdxs[0]]
                           : nullptr;
    uint32_t shown = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const qvmp_UnmanagedDisplayList_t &e = entries[i];
        if (only && strcmp(e.lamName, only) != 0)
            continue;
        // Puts an empty line between devices but not before the first. The counter covers the
        // devices that passed the filter, so it also decides whether the text at the end is due.
        if (shown++)
            ZarvomtPrint("\n");
        ZarvomtPrint("%s ID=%s\n", e.lamPrintable, e.strSssn);
        // strVid plays a different part by class. For names beginning with "kald" it is the WWN
        // and strVn is the logical device; for the others strVid itself is the logical device.
        if (strncmp(e.lamName, "kald", 4) == 0) {
            if (e.strVn[0])
                ZarvomtPrint("Logical device ID=%s\n", e.strVn);
            if (e.strVid[0])
                ZarvomtPrint("Device WWN=%s\n", e.strVid);
            else
                ZarvomtPrint("%s\n", "Device WWN=N/A");
        } else {
            ZarvomtPrint("Logical device ID=%s\n", e.strVid);
        }
        // The field is split at its first colon, so "V1:P2" prints vendor V1 and product P2.
        // Without a colon the line is left out.
        if (const char *colon = strchr(e.strArray, ':'))
            ZarvomtPrint("Vendor ID=%.*s; Product ID=%s\n", static_cast<int>(colon - e.strArray), e.strArray,
                         colon + 1);
        context->listMode = 12;
        DisplayHeaders(context);
        // Both arrays have to be present for any row to be printed, while a single null name
        // becomes an empty column.
        for (uint32_t p = 0; p < e.numPaths && e.ppPaths && e.ppHwPaths; ++p)
            ZarvomtPrint("%-34s %-10s\n", e.ppHwPaths[p] ? e.ppHwPaths[p] : "",
                         e.ppPaths[p] ? e.ppPaths[p] : "");
    }
    if (shown == 0) {
        if (request->numArrays == 1 && only)
            ZarvomtPrint("No unmanaged devices found for class %s.\n", only);
        else
            ZarvomtPrint("%s", "No unmanaged devices found.\n");
    }
}

// Fetches the list, prints it and frees it, on failure as well. A failed query always returns 7
// here, with or without a message.
int DisplayUnmanaged(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error)
{
    qvmp_UnmanagedDisplayList_t *entries = nullptr;
    uint32_t count = 0;
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    if (MpapiGetUnmanagedList(&entries, &count, &status) != 0) {
        ZarvomtSetError(error, status.errStatus, status.errNo, status.data, "qvdisplay", __LINE__);
        MpapiFreeUnmanagedList(entries, count);
        return 7;
    }
    DisplayPrintUnmanaged(request, context, entries, count);
    MpapiFreeUnmanagedList(entries, count);
    return 0;
}

// ---- installed updates ----------------------------------------------------------------------------

LONG ListInstalledUpdates(void)
{
    static const char kUpdates[] = "SOFTWARE\\Oxa\\Quorvanel\\Updates";
    HKEY key = nullptr;
    // If the key cannot be opened, the registry's error code is returned and nothing is printed.
    // The access asked for is just enough to enumerate subkeys; values are read through a handle
    // of their own.
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUpdates, 0, KEY_ENUMERATE_SUB_KEYS, &key);
    if (r != ERROR_SUCCESS)
        return r;
    for (DWORD index = 0;; ++index) {
        char name[261];
        // Has to be set again for every index, because the call replaces it with the length of the
        // name found. Any result other than success ends the loop, including the normal end of the
        // list.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // Room for both texts and the backslash between them; each sizeof already counts an ending
        // zero, so the path is not cut.
        char path[sizeof kUpdates + sizeof name + 1];
        snprintf(path, sizeof path, "%s\\%s", kUpdates, name);
        HKEY sub = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &sub) != ERROR_SUCCESS)
            continue;
        DWORD type = 0, size = 0;
        // The first query asks for the type and size only. Updates without a description, or with
        // one that is not a string, are skipped without a message.
        if (RegQueryValueExA(sub, "Description", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
            // One byte more than the value, zeroed, because registry strings need not be stored
            // with an ending zero. `got` limits the second query to the size first reported, so a
            // value that has grown since then fails the read instead of overrunning the buffer.
            char *text = static_cast<char *>(calloc(1, size + 1u));
            DWORD got = size;
            if (text && RegQueryValueExA(sub, "Description", nullptr, &type, reinterpret_cast<BYTE *>(text),
                                         &got) == ERROR_SUCCESS)
                ZarvomtPrint("%s\n", text);
            free(text);
        }
        RegCloseKey(sub);
    }
    // Skipped or unreadable updates do not change the result; after a successful open it is the
    // outcome of closing the key.
    return RegCloseKey(key);
}
