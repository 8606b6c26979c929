// zarvomt display: the frame every display form runs in (the pass loop, the
// shared context, the width rule, the table headers and row formats, the
// ordered lists and the number cells), and the forms.
#pragma once

#include "zarvomt.h"
#include "zarvomt_requests.h"

#include "oxav_mpapi/qvmp_perf.h"
#include "oxav_mpapi/qvmp_volinfo.h"
#include "mpapi_client.h"

#include <stdint.h>

// Ordered list: doubly linked, kept in the order of its compare callback.
typedef int (*DisplayCompareFn)(const void *a, const void *b);
typedef void (*DisplayDestroyFn)(void *data);

typedef struct DisplayListNode {
    void *data;
    struct DisplayListNode *next;
    struct DisplayListNode *prev;
} DisplayListNode;

typedef struct DisplayList {
    DisplayListNode *head;
    DisplayListNode *tail;
    uint32_t count;
    DisplayCompareFn compare;
    DisplayDestroyFn destroy;
} DisplayList;

#define DLIST_OK 0
#define DLIST_MISSING 101
#define DLIST_NO_MEMORY 102

int ListCreate(DisplayList **list, DisplayCompareFn compare, DisplayDestroyFn destroy);
// A node and its zeroed data of `size` bytes in one block.
int ListNodeAlloc(DisplayListNode **node, uint32_t size);
// Before the first node that compares to the new data with 0 or more;
// else at the tail.
int ListInsertSorted(DisplayList *list, DisplayListNode *node);
// Every node (destroy callback on its data), then the list; clears *list.
int ListDestroy(DisplayList **list);

#define DISPLAY_CLASS_NAME_BYTES 26
#define DISPLAY_HW_PATH_BYTES 1025
#define DISPLAY_FRAME_ID_BYTES 32

#define DISPLAY_PORT_BYTES 41

// The key of an array port: the storage system's identifier and the port
// text. Both port entries begin with it, so one comparator serves both.
typedef struct DisplayPortKey {
    char frameId[DISPLAY_FRAME_ID_BYTES];
    char storageInterface[DISPLAY_PORT_BYTES];
} DisplayPortKey;

// An (array, port) pair reached through one adapter in one class. The
// performance form (list mode 10) merges the pair's cooked paths into
// `perf`, whose bucket array is the entry's own.
typedef struct HbaPortEntry {
    char frameId[DISPLAY_FRAME_ID_BYTES];
    char storageInterface[DISPLAY_PORT_BYTES];
    uint32_t pathCount;
    uint32_t deadCount;
    PathCookedData perf;
} HbaPortEntry;

// An adapter of the adapter forms, keyed by its number and HW path text.
// The I/O totals are 64-bit so that a rate over a long interval or a busy
// adapter does not wrap.
typedef struct HbaEntry {
    uint32_t busId;
    DisplayList *hbaPortLists[ZARVOMT_CLASS_COUNT]; // HbaPortEntry per class
    uint32_t qiosPerClass[ZARVOMT_CLASS_COUNT];
    uint32_t errorsPerClass[ZARVOMT_CLASS_COUNT];
    uint64_t iosDonePerClass[ZARVOMT_CLASS_COUNT];     // this pass
    uint64_t prevIosDonePerClass[ZARVOMT_CLASS_COUNT]; // the pass before
    char hwPath[DISPLAY_HW_PATH_BYTES];
    uint32_t curLatencyMax; // of its live active paths
    uint32_t maxLatencyMax;
    uint32_t portEntryCount;
    uint32_t bDisabled; // of the last path seen
} HbaEntry;

// An array port of one class, over every adapter.
typedef struct PortEntry {
    char frameId[DISPLAY_FRAME_ID_BYTES];
    char storageInterface[DISPLAY_PORT_BYTES];
    uint32_t pathCount;
    uint32_t deadCount;
    uint32_t qiosSum;
    uint32_t errorsSum;
    uint32_t wtQueue; // this and the two flags from the last path seen
    uint32_t bPortDisabled;
    uint32_t bPortStandby;
} PortEntry;

void DisplayFreeHbaPortEntry(void *data);
void DisplayFreeHbaEntry(void *data);

typedef struct DisplayContext {
    uint32_t listMode;
    uint32_t hbaCount;
    uint32_t portCount;
    uint32_t classDevCount[ZARVOMT_CLASS_COUNT];
    DisplayList *hbaList;
    DisplayList *classPortLists[ZARVOMT_CLASS_COUNT];
    char classNames[ZARVOMT_CLASS_COUNT][DISPLAY_CLASS_NAME_BYTES];
    char classFilter[DISPLAY_CLASS_NAME_BYTES];
    uint32_t prevSampleMs;
    uint32_t verbose;
    uint32_t continuous;
    uint32_t wide;
    uint32_t extraWidth;
    uint32_t width;
    char rowFormat[256];
    uint32_t perfCurRaw;
} DisplayContext;

// Runs the display: 0, or the command's result after a failure (reported
// through ZarvomtReportError when it carries a library error number). 4 for
// a missing slot or error record.
int DisplayCommand(ZarvomtDisplayReq *request, char **xmlSlot, OxavLibError_t *error);
// Prints the four header lines of the context's list mode for its width and
// builds its row format.
void DisplayHeaders(DisplayContext *context);
// The width rule; `generic` is set when the table shows the generic class.
void DisplayPickWidth(const ZarvomtDisplayReq *request, DisplayContext *context, int generic);
void DisplayResetPass(DisplayContext *context);

int DisplayCompareHba(const void *a, const void *b);
int DisplayCompareArrayPort(const void *a, const void *b);
int DisplayCompareVolume(const void *a, const void *b);

// The decimal digits of a value, and the precision of its scaled cell: 0
// below 1000, else 3 - (digits mod 3), or 0 for a multiple of 3 digits.
int DisplayDigits(uint64_t value);
int DisplayPrecision(uint64_t value);

#define DISPLAY_CELL_BYTES 7
// Scales numerator/denominator into a 6-character right-aligned cell: 0, or
// 0x0EBAD000 with the cell left at "     -".
uint32_t FormatScaledValue(uint64_t numerator, uint64_t denominator, char *cell, int scaled, int precision);
void PrintBytesPerSecCell(uint32_t blocksPerSec, uint32_t blockSize, int leadingBlanks);
void PrintMillisCell(uint32_t microseconds);
void PrintRatePerSecCell(uint32_t perSec, int leadingBlanks);

// The device and path table (list modes 1, 2, 6, 8 and 14): queries the
// volumes, sorts them and prints them.
int DisplayDevices(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                   char **xmlSlot);
// The same over another volume query (MpapiGetPvtVolInfo's signature).
typedef int (*DisplayVolumeQuery)(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes,
                                  qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
int DisplayDevicesFrom(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                       char **xmlSlot, DisplayVolumeQuery query);
// Puts the volumes in display order: by the array class of their first path,
// then by DisplayCompareVolume; each entry of `statuses` (may be null) moves
// with its volume. 0, or -2 after printing why.
int SortVolumesByClass(uint32_t count, qvmp_pvtVolInfo_t *volumes, qvmp_pvtErrMsg_t *statuses);
// Prints sorted volumes: 0, or 8 when a device was refused (the record says
// why). A volume without paths prints nothing; a named device's failed
// status is reported instead of it.
int DisplayDeviceVolumes(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                         uint32_t count, qvmp_pvtVolInfo_t *volumes, qvmp_pvtErrMsg_t *statuses);

// The policy text of a volume: "unknown" for a policy without a name.
const char *DisplayPolicyName(int32_t policy, int32_t arrayType);

// ---- performance forms ----------------------------------------------------------------------

// List modes 9 and 10: the cooked data of the next sample (waiting for it
// unless `nowait`), the time header and the volume blocks or the adapter
// and port blocks. 0 done; 8 nothing to show or a device not found; 7 or the
// reply's status when the library query failed; -2 internal error.
int DisplayPerf(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error, char **xmlSlot);
// List mode 10 over a fetched record: 0; 8 for a missing argument; -2 when
// building the adapter lists failed or a class is unknown.
int DisplayBusPerf(ZarvomtDisplayReq *request, DisplayContext *context, const PMIConsolidatedPerfData *data,
                   OxavLibError_t *error, char **xmlSlot);
// The block of one path (list mode 9) or of one adapter and array port
// (list mode 10) in the context's row format.
void PrintPathPerfRow(const ZarvomtDisplayReq *request, const DisplayContext *context,
                      const PMIConsolidatedPerfData *data, uint32_t nLatBucks, const PathCookedData *path);
// Exchanges the contents of two cooked path records, bucket arrays of n
// latency buckets included.
void SwapPathPerfRecords(PathCookedData *a, PathCookedData *b, uint32_t nLatBucks);
// A copy of a cooked path record with a bucket array of its own: 0; -1 with
// 0x0EBAD001 for a missing source or bucket array, -1 without memory.
int CopyCookedPathRecord(PathCookedData *to, const PathCookedData *from, uint32_t nLatBucks,
                         qvmp_StatusMsg_t *status);
// The 6-character cells of the performance rows.
void DisplayLatencyCell(uint32_t microseconds, char *cell);
void DisplayBucketCell(uint32_t count, char *cell);

// ---- adapter, bus, port, option and unmanaged forms ------------------------------------------

// List modes 0, 3, 5, 7, 11 and 13 over the volume information: 0, 8
// (nothing found, no memory), the query's status or -2 (internal error).
int DisplayAdapterSummaries(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                            char **xmlSlot);
// The same over another volume query.
int DisplayAdapterSummariesFrom(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                                char **xmlSlot, DisplayVolumeQuery query);
// Gathers the adapter and port lists of the context from volumes: 0, or 8 /
// -2 with the error record filled.
int DisplayGatherAdapters(DisplayContext *context, OxavLibError_t *error, uint32_t count,
                          const qvmp_pvtVolInfo_t *volumes);
// Prints the table of the request's list mode from the gathered lists.
void DisplayPrintSummaries(ZarvomtDisplayReq *request, DisplayContext *context);
void PrintHbaSummary(ZarvomtDisplayReq *request, DisplayContext *context);
void PrintBusTable(ZarvomtDisplayReq *request, DisplayContext *context);
void PrintArrayPortTable(ZarvomtDisplayReq *request, DisplayContext *context);
void PrintHbaModeTable(ZarvomtDisplayReq *request, DisplayContext *context);
void PrintPortModeTable(ZarvomtDisplayReq *request, DisplayContext *context);
// The I/O rate cell of an adapter row: "%6d" of the operations per second,
// or "-" (first pass, clock or counter went back).
void DisplayIoRateCell(uint64_t total, uint64_t previous, uint32_t nowMs, uint32_t prevMs, char *cell,
                       size_t size);

// List mode 4: 0 or the option query's status.
int DisplayOptions(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                   char **xmlSlot);
// Prints the option lines of a fetched record.
void DisplayPrintOptions(DisplayContext *context, const qvmp_pvtOptionInfo_t *options);
// List mode 12: 0, or 7 when the query failed.
int DisplayUnmanaged(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error);
// Prints unmanaged entries (class filter from the request).
void DisplayPrintUnmanaged(ZarvomtDisplayReq *request, DisplayContext *context,
                           const qvmp_UnmanagedDisplayList_t *entries, uint32_t count);

// The version command's list of installed updates: the registry result of
// closing the key, or the error of opening it.
LONG ListInstalledUpdates(void);
