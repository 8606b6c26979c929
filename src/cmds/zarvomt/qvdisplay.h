// zarvomt display: the frame every display form runs in (the pass loop, the
// shared context, the width rule, the table headers and row formats, the
// ordered lists and the number cells), and the forms.
#pragma once

#include "zarvomt.h"
#include "zarvomt_requests.h"

#include "oxav_mpapi/qvmp_volinfo.h"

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

// An adapter of the adapter forms, keyed by its number and HW path text.
typedef struct HbaEntry {
    uint32_t busId;
    char hwPath[DISPLAY_HW_PATH_BYTES];
    DisplayList *classPorts[ZARVOMT_CLASS_COUNT]; // its array ports per class
    uint64_t ioTotal[ZARVOMT_CLASS_COUNT];        // I/O operations done, this pass
    uint64_t prevIoTotal[ZARVOMT_CLASS_COUNT];    // and the pass before
} HbaEntry;

// An array port, keyed by the storage system's identifier and, from the
// 33rd character, the port text.
typedef struct PortEntry {
    char key[DISPLAY_FRAME_ID_BYTES + 41];
} PortEntry;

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

#define DISPLAY_CELL_BYTES 7
// Scales numerator/denominator into a 6-character right-aligned cell: 0, or
// 0x0EBAD000 with the cell left at "     -".
uint32_t FormatScaledValue(uint64_t numerator, uint64_t denominator, char *cell, int scaled, int precision);
void PrintBytesPerSecCell(uint32_t blocksPerSec, uint32_t blockSize, int leadingBlanks);
void PrintMillisCell(uint32_t microseconds);
void PrintRatePerSecCell(uint32_t perSec, int leadingBlanks);

// The device and path table (list modes 1, 2, 6, 8 and 14): queries the
// volumes, sorts them and prints them.
int DisplayDevices(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error, char **xmlSlot);
// The same over another volume query (MpapiGetPvtVolInfo's signature).
typedef int (*DisplayVolumeQuery)(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes,
                                  qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
int DisplayDevicesFrom(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error, char **xmlSlot,
                       DisplayVolumeQuery query);
// Puts the volumes in display order: by the array class of their first path,
// then by DisplayCompareVolume; each entry of `statuses` (may be null) moves
// with its volume. 0, or -2 after printing why.
int SortVolumesByClass(uint32_t count, qvmp_pvtVolInfo_t *volumes, qvmp_pvtErrMsg_t *statuses);
// Prints sorted volumes: 0, or 8 when a device was refused (the record says
// why). A volume without paths prints nothing; a named device's failed
// status is reported instead of it.
int DisplayDeviceVolumes(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                         uint32_t count, qvmp_pvtVolInfo_t *volumes, qvmp_pvtErrMsg_t *statuses);
