// The display frame: the pass loop of zarvomt display, the context the forms
// share, the width rule, the headers and row formats of every table, the
// ordered lists and the scaled number cells.
#include "qvdisplay.h"

#include "mpapi_client.h"

#include "qvwin/windows.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// Starts at zero and grows by numSec with each relative stamp. DisplayCommand doesn't reset it, so
// a second command in the same process would count on from the first.
unsigned g_relativeSeconds; // the relative time stamp, process-wide
int g_pmiDebugCell;         // QVMT_PMI_DEBUG

// The four header lines of each type, each with three insertion points;
// line 4 is line 1 unless given.
struct HeaderTemplate {
    // Matched against the list mode. Modes 4 and 12 have no row here because DisplayHeaders prints
    // their headers itself before it reaches the table.
    int type;
    const char *rule; // lines 1 and 4
    const char *line2;
    const char *line3;
    const char *line4; // when it differs from line 1
};

// These texts are formats that produce formats. The first snprintf turns %%0.%ds with the number 8
// into %0.8s; the second prints the first 8 characters of a filler there. Each template needs
// exactly three such points, since print_header_line passes three numbers and three fillers.
#define RULE0                                                                                                \
    "==================%%0.%ds=====================%%0.%ds===================%%0.%ds===================="
#define RULE1                                                                                                \
    "==================%%0.%ds=====================%%0.%ds=========%%0.%ds=============================="
#define RULE5                                                                                                \
    "==================%%0.%ds=====================%%0.%ds========================%%0.%ds==============="
#define RULE7                                                                                                \
    "==================%%0.%ds=====================%%0.%ds======%%0.%ds================================="
#define LINE7                                                                                                \
    "-----%%0.%ds------ Storage System -----%%0.%ds----------%%0.%ds     -- I/O Paths --   --- Stats ---"

// The three points of a line stretch by q, q and h columns, in that order. They have to sit in the
// columns that the row format of the same type widens, or headings and rows drift apart on wide
// displays.
const HeaderTemplate kHeaders[] = {
    {0, RULE0,
     "---%%0.%ds-- Host Bus Adapters ---%%0.%ds------  %%0.%ds------ I/O Paths -----  ------ Stats ------",
     "###  HW Path        %%0.%ds %%0.%ds             %%0.%ds Summary   Total   Dead  IO/Sec Q-IOs Errors",
     nullptr},
    {1, RULE1,
     "----------%%0.%ds----- Host ---------%%0.%ds------   - Stor -%%0.%ds  -- I/O Path --   -- Stats ---",
     "###  HW Path      %%0.%ds         I/O Paths  %%0.%ds  Interf. %%0.%ds Mode     State   Q-IOs Errors",
     nullptr},
    {2,
     "==================%%0.%ds=====================%%0.%ds=========%%0.%ds=================================",
     "----------%%0.%ds----- Host ---------%%0.%ds------   - Stor -%%0.%ds   -- I/O Path -- - Latency (us)-",
     "###  HW Path      %%0.%ds         I/O Paths  %%0.%ds  Interf. %%0.%ds  Mode    State    Current   Max",
     "==================%%0.%ds=====================%%0.%ds=========%%0.%ds================================"},
    {3, "==================%%0.%ds=====================%%0.%ds======================%%0.%ds=================",
     "---%%0.%ds-- Host Bus Adapters --------- ---%%0.%ds--- Storage System ----%%0.%ds  - Latency (us) -",
     "###  HW Path          %%0.%ds               ID     %%0.%ds      Interface %%0.%ds   Current    Max",
     nullptr},
    {5, RULE5,
     "---%%0.%ds-- Host Bus Adapters --------- ---%%0.%ds--- Storage System -----%%0.%ds    - I/O Paths -",
     "###  HW Path          %%0.%ds               ID     %%0.%ds      Interface   %%0.%ds  Total    Dead",
     nullptr},
    {6, "==================%%0.%ds=====================%%0.%ds==================%%0.%ds=====================",
     "----------%%0.%ds------ Host ---------%%0.%ds------    - Storage Sys -%%0.%ds - Path -  -- Stats --",
     "###  HW Path       %%0.%ds         I/O Paths  %%0.%ds  Interf.  %%0.%ds  Wt_Q  Status   Q-IOs Errors",
     nullptr},
    {7, RULE7, LINE7,
     "    ID      %%0.%ds  %%0.%ds      Interface     %%0.%ds    Wt_Q      Total    Dead    Q-IOs  Errors",
     nullptr},
    {8, RULE1,
     "---- Host ----   - Stor -%%0.%ds  ------%%0.%ds------ I/O Path ------%%0.%ds-------   -- Stats ---",
     "###  I/O Paths  %%0.%ds Interf. %%0.%ds  ALUA State  %%0.%ds          Mode    State   Errors", nullptr},
    {9, RULE1,
     "----------%%0.%ds----- Host ---------%%0.%ds------    Metrics  --------------%%0.%ds   Retry  Error",
     "###  HW Path      %%0.%ds         I/O Paths  %%0.%ds           Reads---Writes%%0.%ds   delta  delta",
     nullptr},
    {10, RULE5,
     "---%%0.%ds-- Host Bus Adapters --------- ---%%0.%ds--- Storage System -----%%0.%ds    Retry   Error",
     "###  HW Path          %%0.%ds               ID     %%0.%ds      Interface   %%0.%ds   delta   delta",
     nullptr},
    {11, RULE0, "---%%0.%ds-- Host Bus Adapters ---%%0.%ds------  %%0.%ds------ I/O Paths -----  Stats",
     "###  HW Path        %%0.%ds %%0.%ds             %%0.%ds Summary   Total   Dead  Q-IOs Mode", nullptr},
    {13, RULE7, LINE7,
     "    ID      %%0.%ds  %%0.%ds      Interface     %%0.%ds    Wt_Q      Total    Dead    Q-IOs  Mode",
     nullptr},
    {14, RULE1,
     "----------%%0.%ds----- Host ---------%%0.%ds------   - Stor -%%0.%ds  -- I/O Path --   -- Stats ---",
     "###  HW Path      %%0.%ds         I/O Paths  %%0.%ds  Interf. %%0.%ds Mode     State   Q-IOs Errors",
     nullptr},
};

// A precision can't print more characters than the filler has. The largest one asked for is 40, at
// width 160, so the three fillers must stay at least that long.
const char kEquals[] = "==============================================================================";
const char kDashes[] = "------------------------------------------------------------------------------";
const char kBlanks[] = "                                                                              ";

void print_header_line(const char *tmpl, const char *filler, int q, int h)
{
    // Builds the line in two steps: the widths become precisions, then the filler is cut to them.
    // At width 144, q is 16 and h is 32, so the points print 16, 16 and 32 filler characters; at
    // width 80 they print none.
    char format[256];
    snprintf(format, sizeof format, tmpl, q, q, h);
    char line[512];
    snprintf(line, sizeof line, format, filler, filler, filler);
    ZarvomtPrint("%s\n", line);
}

void print_cell(const char *cell, int leadingBlanks)
{
    // A count of 5 gives the format "%5c%*s": one blank right-aligned in five columns, then the
    // cell right-aligned in six.
    char format[32];
    snprintf(format, sizeof format, "%%%dc%%*s", leadingBlanks);
    ZarvomtPrint(format, ' ', 6, cell);
}

// The cell text of a counter: "-" for no samples, "OVF" for an overflow.
bool special_cell(uint32_t value, char *cell)
{
    // The two highest values are markers, not counts. True means the cell is filled and the caller
    // must not scale the number, which would otherwise appear as about 4.29 billion. False leaves
    // the cell unwritten.
    if (value == 0xFFFFFFFFu) {
        snprintf(cell, DISPLAY_CELL_BYTES, "%6s", "-");
        return true;
    }
    if (value == 0xFFFFFFFEu) {
        snprintf(cell, DISPLAY_CELL_BYTES, "%6s", "OVF");
        return true;
    }
    return false;
}

// The form of a list mode.
int run_form(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error, char **xmlSlot)
{
    // The result steers the loop in DisplayCommand: anything but 0 ends it. An unlisted mode
    // prints nothing and counts as success.
    switch (request->listMode) {
    case 1:
    case 2:
    case 6:
    case 8:
    case 14:
        return DisplayDevices(request, context, error, xmlSlot);
    case 0:
    case 3:
    case 5:
    case 7:
    case 11:
    case 13:
        return DisplayAdapterSummaries(request, context, error, xmlSlot);
    case 4:
        return DisplayOptions(request, context, error, xmlSlot);
    case 12:
        return DisplayUnmanaged(request, context, error);
    case 9:
    case 10:
        return DisplayPerf(request, context, error, xmlSlot);
    default:
        return 0;
    }
}

// A slot without a list counts the same as a list without nodes.
bool empty_hba_ports(const HbaEntry *entry)
{
    for (DisplayList *list : entry->hbaPortLists)
        if (list && list->count)
            return false;
    return true;
}

} // namespace

// ---- number widths ------------------------------------------------------------------------------

int DisplayDigits(uint64_t value)
{
    // Starts at 1 so that zero has one digit.
    int d = 1;
    while (value >= 10) {
        value /= 10;
        ++d;
    }
    return d;
}

int DisplayPrecision(uint64_t value)
{
    // Picks the decimals that leave three significant digits after scaling by thousands: 1234 has
    // 4 digits and gets 2 (1.23K), 12345 gets 1 (12.3K), 123456 gets 0 (123K). Values below 1000
    // aren't scaled and need none.
    if (value < 1000)
        return 0;
    int d = DisplayDigits(value);
    return d % 3 == 0 ? 0 : 3 - d % 3;
}

// ---- ordered lists --------------------------------------------------------------------------------

int ListCreate(DisplayList **list, DisplayCompareFn compare, DisplayDestroyFn destroy)
{
    // The comparator is required, while destroy may be null; the nodes are then freed without a
    // call for their data.
    if (!list || !compare)
        return DLIST_MISSING;
    *list = static_cast<DisplayList *>(calloc(1, sizeof(DisplayList)));
    if (!*list)
        return DLIST_NO_MEMORY;
    (*list)->compare = compare;
    (*list)->destroy = destroy;
    return DLIST_OK;
}

int ListNodeAlloc(DisplayListNode **node, uint32_t size)
{
    // Node and payload share one zeroed block, with data pointing just behind the node. Freeing
    // the node therefore frees the payload, which must never be freed by itself. The size is that
    // of the payload alone.
    if (!node)
        return DLIST_MISSING;
    *node = static_cast<DisplayListNode *>(calloc(1, sizeof(DisplayListNode) + size));
    if (!*node)
        return DLIST_NO_MEMORY;
    (*node)->data = *node + 1;
    return DLIST_OK;
}

int ListInsertSorted(DisplayList *list, DisplayListNode *node)
{
    if (!list || !node || !list->compare)
        return DLIST_MISSING;
    DisplayListNode *at = list->head;
    // Stops at the first element that isn't less than the new one, so an equal element goes in
    // front of its equals and duplicates are kept. The stored element is the first argument and
    // the new one the second; DisplayCompareArrayPort depends on that.
    while (at && list->compare(at->data, node->data) < 0)
        at = at->next;
    // Reaching the end means appending, which also covers the empty list: the tail is null then
    // and the node becomes the head as well.
    if (!at) {
        node->prev = list->tail;
        node->next = nullptr;
        if (list->tail)
            list->tail->next = node;
        else
            list->head = node;
        list->tail = node;
    } else {
        node->next = at;
        node->prev = at->prev;
        if (at->prev)
            at->prev->next = node;
        else
            list->head = node;
        at->prev = node;
    }
    list->count++;
    return DLIST_OK;
}

int ListDestroy(DisplayList **list)
{
    // Takes the address of the pointer so that it can be cleared. A second call on the same
    // variable then returns DLIST_MISSING instead of freeing twice.
    if (!list || !*list)
        return DLIST_MISSING;
    DisplayListNode *n = (*list)->head;
    while (n) {
        // The successor is read first because the node is gone after free.
        DisplayListNode *next = n->next;
        // The callback releases what the payload owns, not the payload, which goes with its node.
        if ((*list)->destroy)
            (*list)->destroy(n->data);
        free(n);
        n = next;
    }
    free(*list);
    *list = nullptr;
    return DLIST_OK;
}

void DisplayFreeHbaEntry(void *data)
{
    auto *entry = static_cast<HbaEntry *>(data);
    // Iterates by reference so that ListDestroy clears the slot in the entry itself. The entry is
    // then left without dangling lists, and a second call does nothing.
    for (DisplayList *&list : entry->hbaPortLists)
        if (list)
            ListDestroy(&list);
}

// The entry itself lives in its node; only the merged bucket array is its own.
void DisplayFreeHbaPortEntry(void *data)
{
    auto *entry = static_cast<HbaPortEntry *>(data);
    free(entry->perf.Lat);
    // Cleared so that a repeated call frees a null pointer, which has no effect.
    entry->perf.Lat = nullptr;
}

// ---- comparators ----------------------------------------------------------------------------------

int DisplayCompareHba(const void *a, const void *b)
{
    auto *x = static_cast<const HbaEntry *>(a);
    auto *y = static_cast<const HbaEntry *>(b);
    // The bus number decides first; paths matter only between entries with the same number.
    if (x->busId != y->busId)
        return x->busId < y->busId ? -1 : 1;
    // An empty or UNKNOWN path matches any path on the same bus number. DisplayResetPass keeps
    // entries with their path wiped, so an adapter reported again in the next pass still compares
    // equal to its kept entry.
    if (!x->hwPath[0] || !y->hwPath[0] || strncmp(x->hwPath, "UNKNOWN", 7) == 0 ||
        strncmp(y->hwPath, "UNKNOWN", 7) == 0)
        return 0;
    return strncmp(x->hwPath, y->hwPath, DISPLAY_HW_PATH_BYTES);
}

int DisplayCompareArrayPort(const void *a, const void *b)
{
    auto *x = static_cast<const DisplayPortKey *>(a);
    auto *y = static_cast<const DisplayPortKey *>(b);
    // Tells groups apart rather than ranking them. A different port gives -1, so ListInsertSorted
    // walks on and puts a new port at the end; the same port on another frame gives 1, so the
    // entry goes in front of that one. Ports thus stay in order of first appearance, with their
    // frames side by side.
    bool samePort = strncmp(x->storageInterface, y->storageInterface, DISPLAY_PORT_BYTES) == 0;
    if (samePort && strncmp(x->frameId, y->frameId, DISPLAY_FRAME_ID_BYTES) == 0)
        return 0;
    return samePort ? 1 : -1;
}

// ---- width, headers and passes ------------------------------------------------------------------

void DisplayPickWidth(const ZarvomtDisplayReq *request, DisplayContext *context, int generic)
{
    int32_t width;
    // An explicit width beats the wide flag, which beats generic, which beats the process-wide
    // setting. The generic case raises a setting of 120 to 144 and leaves 150 alone.
    if (request->width)
        width = static_cast<int32_t>(request->width);
    else if (request->wide)
        width = 80;
    else if (generic)
        width = zarvomtDisplay.width < 144 ? 144 : zarvomtDisplay.width;
    else
        width = zarvomtDisplay.width;
    // The limits hold for an explicit width too: 200 becomes 160, and a number too large for
    // int32_t turns negative and becomes 80. DisplayHeaders relies on them for non-negative column
    // widths and for fillers that are long enough.
    if (width < 80)
        width = 80;
    if (width > 160)
        width = 160;
    context->width = static_cast<uint32_t>(width);
}

void DisplayHeaders(DisplayContext *context)
{
    // Prints the header of the mode and leaves the matching row format in the context, so it has
    // to run before any row is printed. Whoever prints with rowFormat must pass arguments in the
    // number and types given here.
    const int type = static_cast<int>(context->listMode);
    if (type > 14)
        return;
    if (type == 4) {
        ZarvomtPrint("%s", "\n\tStorage\n\tSystem Class  Attributes\n\t------------  ----------\n");
        // For this type extraWidth is an input that the caller must have set; for the table types
        // below it is an output.
        int e = static_cast<int>(context->extraWidth);
        // The third line has no blanks between its fields, so its first column is one wider to
        // keep the text aligned with the second line. With e = 20 the columns are 20, 20 and 21.
        snprintf(context->rowFormat, sizeof context->rowFormat,
                 "\n\t%%-%ds %%s %%s\n\t%%-%dc %%s %%s\n\t%%-%dc%%s%%s\n", e, e, e + 1);
        return;
    }
    if (type == 12) {
        ZarvomtPrint("%s\n%s\n%s\n%s\n", "===============================================",
                     "-------------------- Host ---------------------",
                     "HW Path                            I/O Paths   ",
                     "===============================================");
        context->rowFormat[0] = '\0';
        return;
    }
    // Type 9 has a fixed layout of 80 columns, so h and q are 0 whatever width was picked.
    int W = type == 9 ? 80 : static_cast<int>(context->width);
    if (W < 80)
        W = 80;
    // Splits the columns beyond 80 over the three stretching points. Width 144 has 64 spare: h is
    // 32, q is 16, and 16 + 16 + 32 uses them all. Integer division drops the rest when the spare
    // isn't a multiple of 4: width 90 gives h 5 and q 2, so 9 of 10 are used.
    const int h = (W - 80) / 2, q = h / 2, N = q, H = h;
    // Types 0 and 11 have a single column that stretches, so they report the whole spare width;
    // the others report half of it.
    context->extraWidth = static_cast<uint32_t>((type == 0 || type == 11) ? W - 80 : h);
    for (const HeaderTemplate &t : kHeaders) {
        if (t.type != type)
            continue;
        print_header_line(t.rule, kEquals, q, h);
        print_header_line(t.line2, kDashes, q, h);
        print_header_line(t.line3, kBlanks, q, h);
        print_header_line(t.line4 ? t.line4 : t.rule, kEquals, q, h);
    }
    char *f = context->rowFormat;
    const size_t n = sizeof context->rowFormat;
    // Doubled percent signs survive as the conversions of the row, while the single ones take the
    // widths now. For type 1 at width 144, N + 22, N + 10 and H + 9 become 38, 26 and 41, giving
    // "%4d %-38s %-26s %-41s" and so on.
    switch (type) {
    case 0:
        snprintf(f, n, "%%4d %%-%ds  %%-8s %%6d %%6d  %%6s %%5d %%6d\n", W - 52);
        break;
    case 1:
    case 14:
        snprintf(f, n, "%%4d %%-%ds %%-%ds %%-%ds %%-8s %%-6s %%5d %%6d\n", N + 22, N + 10, H + 9);
        break;
    case 2:
        snprintf(f, n, "%%4d %%-%ds %%-%ds %%-%ds %%-7s %%-8s %%4d %%6d\n", N + 22, N + 11, H + 9);
        break;
    case 3:
        snprintf(f, n, "%%4d %%-%ds     %%-%ds %%-%ds   %%4d  %%6d\n", N + 24, N + 16, H + 8);
        break;
    case 5:
        snprintf(f, n, "%%4d %%-%ds     %%-%ds %%-%ds       %%4d    %%4d\n", N + 24, N + 16, H + 8);
        break;
    case 6:
        snprintf(f, n, "%%3d %%-%ds %%-%ds %%-%ds %%7d  %%6s  %%5d %%6d\n", N + 22, N + 11, H + 7);
        break;
    case 7:
        snprintf(f, n, "%%3s %%-%ds %%-%ds       %%7d      %%5d   %%5d  %%7d  %%6d \n", N + 16, H + N + 7);
        break;
    case 8:
        snprintf(f, n, "%%4d %%-%ds %%-%ds %%-%ds %%-7s %%-6s %%5d\n", H + 11, H + 9, H + 21);
        break;
    case 9: {
        // A row of this type spans several lines, joined into one format. The variable used is the
        // offset at which the next part starts, and n - used is the room left.
        int used = snprintf(f, n, "%%4d %%-%ds %%-%ds\n", 22, 11);
        used += snprintf(f + used, n - used, "%%-%dc %%%ds %%6s  %%6s  %%6s %%6s\n", 31, 8);
        used += snprintf(f + used, n - used, "%%-%dc %%%ds %%6s  %%6s\n", 30, 9);
        // Adds four more lines with their own conversions, so the argument list of a row depends
        // on the verbose flag that was set when the headers were made.
        if (context->verbose)
            snprintf(f + used, n - used,
                     "%%-%dc %%s %%6s  %%6s\n%%-%dc %%s %%6s  %%6s\n%%-%dc %%s %%6s  %%6s\n%%-%dc %%s %%6s  "
                     "%%6s\n",
                     20, 20, 20, 20);
        break;
    }
    case 10: {
        int used = snprintf(f, n, "%%4d %%-%ds\n", H + 24);
        used += snprintf(f + used, n - used, "%%-%dc %%16s  %%-%ds      %%6s %%6s\n", N + 31, H + N + 8);
        used += snprintf(f + used, n - used, "%%-%dc   Metrics----Reads--Writes\n", 36);
        used += snprintf(f + used, n - used, "%%-%dc %%10s %%6s  %%6s\n", 31);
        snprintf(f + used, n - used, "%%-%dc %%10s %%6s  %%6s\n", 30);
        break;
    }
    case 11:
        // Unlike type 0, the last two fields are a number and a text, because this form ends with
        // a mode instead of an error count.
        snprintf(f, n, "%%4d %%-%ds  %%-8s %%6d %%6d  %%6d %%8s\n", W - 52);
        break;
    case 13:
        // Same as type 7 except for the last field, which is a text here and a number there.
        snprintf(f, n, "%%3s %%-%ds %%-%ds       %%7d      %%5d   %%5d  %%7d  %%6s \n", N + 16, H + N + 7);
        break;
    default:
        f[0] = '\0';
        break;
    }
}

void DisplayResetPass(DisplayContext *context)
{
    // Runs between two passes: the port lists are emptied but stay allocated, ready for new
    // inserts, while the adapter list keeps entries that had array ports. Pointers into the old
    // port nodes are invalid afterwards.
    context->hbaCount = 0;
    context->portCount = 0;
    memset(context->classFilter, 0, sizeof context->classFilter);
    for (DisplayList *list : context->classPortLists) {
        if (!list)
            continue;
        DisplayListNode *n = list->head;
        while (n) {
            DisplayListNode *next = n->next;
            if (list->destroy)
                list->destroy(n->data);
            free(n);
            n = next;
        }
        list->head = list->tail = nullptr;
        list->count = 0;
    }
    memset(context->classDevCount, 0, sizeof context->classDevCount);
    memset(context->classNames, 0, sizeof context->classNames);
    DisplayList *hbas = context->hbaList;
    if (!hbas)
        return;
    for (DisplayListNode *n = hbas->head; n;) {
        DisplayListNode *next = n->next;
        auto *entry = static_cast<HbaEntry *>(n->data);
        // Has to be tested before DisplayFreeHbaEntry, which clears the port lists and would make
        // every entry look empty.
        if (empty_hba_ports(entry)) {
            // An adapter without array ports is not kept for the next pass.
            if (n->prev)
                n->prev->next = n->next;
            else
                hbas->head = n->next;
            if (n->next)
                n->next->prev = n->prev;
            else
                hbas->tail = n->prev;
            hbas->count--;
            // The entry lives in its node, so its lists are released first and the node last.
            if (hbas->destroy)
                hbas->destroy(entry);
            free(n);
        } else {
            // Kept by its number alone, with this pass's totals as the
            // previous ones; its HW path is stored again next pass.
            uint32_t busId = entry->busId;
            uint64_t totals[ZARVOMT_CLASS_COUNT];
            // Saved on the stack because the memset below wipes the whole entry. A total of 500 in
            // this pass becomes 500 in prevIosDonePerClass and 0 in iosDonePerClass for the next
            // one.
            memcpy(totals, entry->iosDonePerClass, sizeof totals);
            // The port lists must go before the memset, which would otherwise overwrite the last
            // pointers to them.
            DisplayFreeHbaEntry(entry);
            memset(entry, 0, sizeof *entry);
            entry->busId = busId;
            memcpy(entry->prevIosDonePerClass, totals, sizeof totals);
        }
        n = next;
    }
}

// ---- cells --------------------------------------------------------------------------------------

uint32_t FormatScaledValue(uint64_t numerator, uint64_t denominator, char *cell, int scaled, int precision)
{
    if (!cell)
        return MPAPI_ERR_INTERNAL;
    // The dash is written before any check, so each later failure leaves a printable cell of six
    // columns. The cell printers below rely on this and ignore the result.
    snprintf(cell, DISPLAY_CELL_BYTES, "%s", "     -");
    if (precision < 0 || precision >= 6 || denominator == 0)
        return MPAPI_ERR_INTERNAL;
    double value = static_cast<double>(numerator) / static_cast<double>(denominator);
    const char *suffix = "";
    int width = 6;
    if (scaled && value > 1000.0) {
        static const double kFactors[] = {1e3, 1e6, 1e9, 1e12};
        static const char *const kSuffixes[] = {"K", "M", "G", "T"};
        int chosen = -1;
        // Takes the smallest factor that brings the value below 1000. For 2500000, 1e3 still
        // leaves 2500 and 1e6 leaves 2.5, so with two decimals the cell is " 2.50M". From 1e15 on
        // no factor fits and the dash stays.
        for (int i = 0; i < 4 && chosen < 0; ++i)
            if (value / kFactors[i] < 1000.0)
                chosen = i;
        if (chosen < 0)
            return MPAPI_ERR_INTERNAL;
        value /= kFactors[chosen];
        suffix = kSuffixes[chosen];
        // The suffix takes one of the six columns.
        width = 5;
    }
    char text[64];
    snprintf(text, sizeof text, "%*.*f%s", width, precision, value, suffix);
    size_t length = strlen(text);
    // A text that is too long is refused rather than allowed to push the columns after it: 12 with
    // five decimals would be "12.00000", eight characters, and the dash stays.
    if (length > 6)
        return MPAPI_ERR_INTERNAL;
    memset(cell, ' ', 6 - length);
    // The extra byte is the terminating null, so a cell needs room for at least seven bytes.
    memcpy(cell + 6 - length, text, length + 1);
    return 0;
}

void PrintBytesPerSecCell(uint32_t blocksPerSec, uint32_t blockSize, int leadingBlanks)
{
    char cell[DISPLAY_CELL_BYTES];
    // A block size of 0 counts as 512: 100 blocks give 51200 bytes, which is shown as " 51.2K".
    uint32_t bytes = blocksPerSec * (blockSize ? blockSize : 512u);
    int precision = DisplayPrecision(bytes);
    // Tests the block count, not the product, since multiplying would destroy the marker values.
    if (!special_cell(blocksPerSec, cell))
        FormatScaledValue(bytes, 1, cell, 1, precision);
    ZarvomtDebugPrint(
        "QVMT_PMI_DEBUG", &g_pmiDebugCell, stderr,
        "\nQVMT_PMI: display vol bytes/sec:%u cookedBlks/s => %u bytes => str=%s, prec=%d,cnt=%d\n",
        blocksPerSec, bytes, cell, precision, leadingBlanks);
    print_cell(cell, leadingBlanks);
}

void PrintMillisCell(uint32_t microseconds)
{
    char cell[DISPLAY_CELL_BYTES];
    // Dividing by 1000 turns microseconds into milliseconds, without a suffix. Below one
    // millisecond three decimals are kept, so 250 shows as " 0.250"; 12345 has five digits, gets
    // one decimal and shows as "  12.3".
    if (!special_cell(microseconds, cell))
        FormatScaledValue(microseconds, 1000, cell, 0,
                          microseconds < 1000 ? 3 : DisplayPrecision(microseconds));
    ZarvomtDebugPrint("QVMT_PMI_DEBUG", &g_pmiDebugCell, stderr,
                      "\nQVMT_PMI: display avg rt (ms):%u usec => str: %s (ms)\n", microseconds, cell);
    print_cell(cell, 5);
}

void PrintRatePerSecCell(uint32_t perSec, int leadingBlanks)
{
    char cell[DISPLAY_CELL_BYTES];
    // A rate of 999 is shown whole as "   999", while 1234 is scaled to " 1.23K".
    if (!special_cell(perSec, cell))
        FormatScaledValue(perSec, 1, cell, 1, DisplayPrecision(perSec));
    ZarvomtDebugPrint("QVMT_PMI_DEBUG", &g_pmiDebugCell, stderr,
                      "\nQVMT_PMI: display cooked vol IO/s:IO/s=%u => str: %s\n", perSec, cell);
    print_cell(cell, leadingBlanks);
}

// ---- the command ----------------------------------------------------------------------------------

int DisplayCommand(ZarvomtDisplayReq *request, char **xmlSlot, OxavLibError_t *error)
{
    // Checked before anything is allocated, so there is nothing to release; error may itself be
    // null, so the return value alone reports this.
    if (!xmlSlot || !error || !request)
        return 4;
    DisplayContext context;
    // The zeroed list slots let the cleanup after a failed creation tell the lists already made
    // from those not reached.
    memset(&context, 0, sizeof context);
    context.listMode = request->listMode;
    context.verbose = request->verbose;
    context.continuous = request->continuous;
    context.wide = request->wide;
    if (ListCreate(&context.hbaList, DisplayCompareHba, DisplayFreeHbaEntry) != DLIST_OK) {
        ZarvomtFailWith(error, -2, MPAPI_ERR_INTERNAL, "ERROR: hba list create error\n\n", "qvdisplay",
                        __LINE__);
        return 2;
    }
    // The loop variable is a reference so that ListCreate stores the list in the context. These
    // lists have no destroy callback; only their nodes are freed.
    for (DisplayList *&list : context.classPortLists)
        if (ListCreate(&list, DisplayCompareArrayPort, nullptr) != DLIST_OK) {
            ZarvomtFailWith(error, -2, MPAPI_ERR_INTERNAL, "ERROR: port list create error\n\n", "qvdisplay",
                            __LINE__);
            for (DisplayList *&made : context.classPortLists)
                if (made)
                    ListDestroy(&made);
            ListDestroy(&context.hbaList);
            return 2;
        }
    const uint32_t mode = request->listMode;
    // The latency modes 2 and 3 and the performance modes 9 and 10 depend on the options of the
    // service; other modes skip the query. The chain below reads the options only after a
    // successful query.
    if (mode == 2 || mode == 3 || mode == 9 || mode == 10) {
        qvmp_pvtOptionInfo_t options;
        qvmp_StatusMsg_t status;
        MpapiClientStatus(&status);
        if (MpapiGetPvtOptions(&options, &status) != 0) {
            ZarvomtSetError(error, status.data[0] ? 7 : status.errStatus, status.errNo, status.data,
                            "qvdisplay", __LINE__);
        } else if (mode == 9 || mode == 10) {
            context.perfCurRaw = options.perfSvcsInfo.iCurRaw;
        } else if (!options.bPathLatencyMonitor) {
            // Refused before the first pass, so no header is printed. The lists are released here
            // because this return bypasses the cleanup at the end.
            ZarvomtFailWith(error, -2, MPAPI_ERR_INTERNAL, "ERROR: Path Latency Monitor is off.\n",
                            "qvdisplay", __LINE__);
            for (DisplayList *&list : context.classPortLists)
                ListDestroy(&list);
            ListDestroy(&context.hbaList);
            return 8;
        }
    }
    int result = 0;
    // With numSec 0 this makes a single pass; otherwise it repeats until a form returns something
    // other than 0.
    for (;;) {
        if (zarvomtDisplay.timeStamps && request->numSec != 0 && mode != 9 && mode != 10) {
            if (zarvomtDisplay.verboseTime) {
                time_t now = time(nullptr);
                struct tm local;
                char text[128];
                // The text from asctime_r already ends with a newline, so the format adds none.
                if (localtime_r(&now, &local) && asctime_r(&local, text) && strlen(text) <= 127)
                    ZarvomtPrint("Time: %s", text);
            } else {
                // Printed before it is advanced: with numSec 5 the stamps of a fresh process read
                // 0, 5 and 10. It adds up the requested intervals and doesn't measure the time a
                // pass takes.
                ZarvomtPrint("Time: + %u sec\n", g_relativeSeconds);
                g_relativeSeconds += request->numSec;
            }
        }
        ZarvomtTrace("QVDISP wide %d\n       width %d\n       numSec %d\n       initMs %d\n", request->wide,
                     request->width, request->numSec, request->initMs);
        result = run_form(request, &context, error, xmlSlot);
        if (result != 0 || request->numSec == 0)
            break;
        ZarvomtPrint("\n");
        // Without the flush, buffered output of this pass could stay unseen during the wait.
        fflush(stdout);
        // Skipped after the last pass, whose lists are destroyed below instead.
        DisplayResetPass(&context);
        // Each pass starts with an empty slot, so after the loop it holds at most the text of the
        // last pass, which is left to the caller. On entry the slot must be null or hold a pointer
        // that free accepts.
        free(*xmlSlot);
        *xmlSlot = nullptr;
        ZarvomtTrace("QVDISP sleeping for numSec %d\n", request->numSec);
        // Sleep takes milliseconds.
        Sleep(request->numSec * 1000u);
    }
    ZarvomtTrace("QVDISP numSec %d\n       status %d\n", request->numSec, result);
    for (DisplayList *&list : context.classPortLists)
        ListDestroy(&list);
    ListDestroy(&context.hbaList);
    // A result of -1 says that the details are in error: with a message the result becomes 7,
    // without one the status stored there.
    if (result == -1)
        result = error->errMsg[0] ? 7 : error->errStatus;
    // A recorded error code takes precedence even over a result of 0; the value of
    // ZarvomtReportError is then what the caller gets.
    if (error->errCode != 0)
        return ZarvomtReportError(result, error->errCode, error->errMsg, error);
    return result;
}
