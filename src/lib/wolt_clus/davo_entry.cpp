// The entry points of DAVO: Startup and its table, the resource lifecycle
// (Open, Close, Online, Offline, Terminate, the alive checks), the requests
// they queue to the worker, and this node's status word.
#include "davo.h"
#include "oxav_util_clus.h"

#include "wolt_options.h"
#include "wolt_qv.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One instance serves the whole process. Its openCount decides when the wake event, the mutex, the
// lists and the worker exist, while the callbacks, the lock and the ops pointer stay set from
// Startup on.
DavoLibrary g_davo;

namespace
{

// Counts how many levels of g_davo.lock the current thread holds. A critical section can be
// entered again by its owner, so DavoLeaveLock needs this number to release every level and to
// tell DavoEnterLock how many to take back.
thread_local int lockDepth = 0;

// The names of the 64 status words ("mig_node_<id>_status").
char16_t statusNames[DAVO_MAX_NODES][24];
// Eight fixed items, one item per node and the empty item that ends the table use 9 +
// DAVO_MAX_NODES slots, which leaves one to spare. A new fixed property takes that last slot, and
// a second one needs a larger array.
RESUTIL_PROPERTY_ITEM propertyTable[10 + DAVO_MAX_NODES];

// Describes a DWORD property stored offset bytes into DavoPrivateProps. The name pointer is kept,
// not copied, so it must live as long as the table; string literals and statusNames do.
RESUTIL_PROPERTY_ITEM dwordItem(const char16_t *name, DWORD flags, size_t offset)
{
    RESUTIL_PROPERTY_ITEM item{};
    item.Name = const_cast<LPWSTR>(name);
    item.Format = CLUSPROP_FORMAT_DWORD;
    item.Default = 0;
    item.Minimum = 0;
    // The full range is admitted because a node's status word carries an error detail in its upper
    // 16 bits, for example 0x00640001 for detail 100 in state 1.
    item.Maximum = 0xFFFFFFFF;
    item.Flags = flags;
    item.Offset = static_cast<DWORD>(offset);
    return item;
}

// Default, Minimum and Maximum stay zero, so a text property has no default. Readers must expect a
// null pointer for an unset text, as sameText, DavoNarrow and DavoNodeExcluded do.
RESUTIL_PROPERTY_ITEM textItem(const char16_t *name, DWORD flags, size_t offset)
{
    RESUTIL_PROPERTY_ITEM item{};
    item.Name = const_cast<LPWSTR>(name);
    item.Format = CLUSPROP_FORMAT_SZ;
    item.Flags = flags;
    item.Offset = static_cast<DWORD>(offset);
    return item;
}

// Fills propertyTable in place. The result is constant and exists so that DavoPropertyTable can
// run this as the initializer of a static.
bool buildTable()
{
    int n = 0;
    propertyTable[n++] =
        dwordItem(u"mig_type", RESUTIL_PROPITEM_REQUIRED, offsetof(DavoPrivateProps, mig_type));
    propertyTable[n++] =
        textItem(u"source_id", RESUTIL_PROPITEM_REQUIRED, offsetof(DavoPrivateProps, source_id));
    propertyTable[n++] = textItem(u"target_id", 0, offsetof(DavoPrivateProps, target_id));
    propertyTable[n++] = textItem(u"mig_handle", 0, offsetof(DavoPrivateProps, mig_handle));
    propertyTable[n++] = textItem(u"mig_node_id", 0, offsetof(DavoPrivateProps, mig_node_id));
    propertyTable[n++] = dwordItem(u"mig_state", 0, offsetof(DavoPrivateProps, mig_state));
    propertyTable[n++] = dwordItem(u"dev_fault", 0, offsetof(DavoPrivateProps, dev_fault));
    propertyTable[n++] = textItem(u"exclude_nodes", 0, offsetof(DavoPrivateProps, exclude_nodes));
    for (int i = 0; i < DAVO_MAX_NODES; ++i) {
        // The longest name, "mig_node_64_status", has 18 characters and its zero, so it fits both
        // this buffer and a row of statusNames.
        char narrow[24];
        std::snprintf(narrow, sizeof narrow, "mig_node_%d_status", i + 1);
        // The bound includes strlen itself so that the terminating zero is copied too.
        for (size_t c = 0; c <= std::strlen(narrow); ++c)
            statusNames[i][c] = static_cast<char16_t>(narrow[c]);
        // Names count nodes from 1 while the array counts from 0: "mig_node_3_status" is built
        // with i = 2 and lies 8 bytes into mig_node_status.
        propertyTable[n++] =
            dwordItem(statusNames[i], 0,
                      offsetof(DavoPrivateProps, mig_node_status) + static_cast<size_t>(i) * sizeof(DWORD));
    }
    // The ResUtil routines walk the table until they meet an item without a name, so this empty
    // item has to stay last.
    propertyTable[n] = RESUTIL_PROPERTY_ITEM{};
    return true;
}

// Case-insensitive (A-Z only) comparison of two texts; null counts as empty.
bool sameText(LPCWSTR a, LPCWSTR b)
{
    a = a ? a : u"";
    b = b ? b : u"";
    for (;; ++a, ++b) {
        // Subtracting 32 turns 'a' (97) into 'A' (65). Characters outside a to z are compared as
        // they are.
        WCHAR x = *a >= 'a' && *a <= 'z' ? WCHAR(*a - 32) : *a;
        WCHAR y = *b >= 'a' && *b <= 'z' ? WCHAR(*b - 32) : *b;
        if (x != y)
            return false;
        // x equals y here, so a zero means both texts ended together. Texts of different length
        // have already failed above, where one side was zero and the other was not.
        if (!x)
            return true;
    }
}

// Turns the id handed out by DavoOpen back into an entry. DavoOpen stores the entry's own address
// in self, and an id whose self differs yields null, as does a null id.
DavoResourceEntry *checked(RESID id)
{
    auto *entry = static_cast<DavoResourceEntry *>(id);
    return entry && entry->self == entry ? entry : nullptr;
}

// The list is a ring with the embedded head as its sentinel. An empty list is a head that points
// to itself, so adding and removing need no null cases.
void listInit(DavoList *list)
{
    list->head.prev = list->head.next = &list->head;
    list->head.entry = nullptr;
}

// Adds at the tail and does not look for an existing node, so one entry can be listed several
// times. Without memory it returns false and leaves the list unchanged.
bool listAppend(DavoList *list, DavoResourceEntry *entry)
{
    auto *node = static_cast<DavoListNode *>(std::calloc(1, sizeof(DavoListNode)));
    if (!node)
        return false;
    node->entry = entry;
    node->prev = list->head.prev;
    node->next = &list->head;
    // The old last node is reached through head.prev, so it must be linked to the new node before
    // head.prev moves on.
    list->head.prev->next = node;
    list->head.prev = node;
    return true;
}

// Removes every node of the entry.
void listRemoveAll(DavoList *list, DavoResourceEntry *entry)
{
    DavoListNode *node = list->head.next;
    while (node != &list->head) {
        // The successor is read first because the node may be freed in this pass.
        DavoListNode *next = node->next;
        if (node->entry == entry) {
            node->prev->next = node->next;
            node->next->prev = node->prev;
            std::free(node);
        }
        node = next;
    }
}

// Frees the nodes but not the entries they point to, and leaves a usable empty list. A null
// head.next means listInit has not run yet, as when startLibrary fails before it reaches the
// lists.
void listEmpty(DavoList *list)
{
    if (!list->head.next)
        return;
    DavoListNode *node = list->head.next;
    while (node != &list->head) {
        DavoListNode *next = node->next;
        std::free(node);
        node = next;
    }
    listInit(list);
}

// Also takes apart the half-built entry of a failed DavoOpen, hence the null test before each
// handle. The resource is closed before the cluster connection it was opened from.
void freeEntry(DavoResourceEntry *entry)
{
    const DavoClusterOps *ops = g_davo.ops;
    if (entry->parameters)
        ops->closeKey(entry->parameters);
    if (entry->resource)
        ops->closeResource(entry->resource);
    if (entry->cluster)
        ops->closeCluster(entry->cluster);
    if (entry->completion)
        CloseHandle(entry->completion);
    DavoFreeProps(&entry->props);
    LocalFree(entry->name);
    entry->self = nullptr;
    std::free(entry);
}

// The shared start-up of the first Open: wake event, "PriorityMutex", this
// node's id, the lists and the worker.
DWORD startLibrary(DavoResourceEntry *entry)
{
    // DavoStopApc left this at 1 if the library was stopped earlier. The last close followed by a
    // new open starts everything again in the same process, so it has to be cleared before the new
    // worker runs.
    g_davo.stop = 0;
    g_davo.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The mutex is named, so creating it when one of that name already exists yields a handle to
    // the existing object, and that counts as success here.
    g_davo.priorityMutex = CreateMutexA(nullptr, FALSE, "PriorityMutex");
    if (!g_davo.wake || !g_davo.priorityMutex)
        return GetLastError();
    // The call takes the buffer size in characters, not bytes.
    DWORD cch = sizeof g_davo.nodeId / sizeof(WCHAR);
    DWORD status = g_davo.ops->localNodeId(g_davo.nodeId, &cch);
    if (status == ERROR_NOT_ENOUGH_MEMORY) {
        DAVO_LOG(entry, LOG_ERROR,
                 u"Open: Open: failed to allocate computer name buffer with error: %1!u!.\n", status);
        return status;
    }
    if (status != ERROR_SUCCESS) {
        DAVO_LOG(entry, LOG_ERROR, u"Open: failed to retrieve the node id with error: %1!u!.\n", status);
        return status;
    }
    // Reads the leading decimal digits, so "12" becomes 1 * 10 + 2 = 12. Without any digit the
    // number stays 0, which DavoNodeExcluded treats as not excluded.
    g_davo.nodeNumber = 0;
    for (const WCHAR *c = g_davo.nodeId; *c >= '0' && *c <= '9'; ++c)
        g_davo.nodeNumber = g_davo.nodeNumber * 10 + DWORD(*c - '0');
    // The lists must be ready before the thread exists, because the worker appends to them as soon
    // as it runs DavoOpenApc.
    listInit(&g_davo.resources);
    listInit(&g_davo.priority);
    g_davo.worker = CreateThread(nullptr, 0, DavoWorkerThread, &g_davo, 0, nullptr);
    if (!g_davo.worker) {
        status = GetLastError();
        DAVO_LOG(entry, LOG_ERROR, u"Open: CreateThread. Failed: Error: %1!u!.\n", status);
        return status;
    }
    return ERROR_SUCCESS;
}

// The worker is told to stop and waited for before the mutex, the event and the lists go, since it
// uses them. The endless wait is entered only if the stop request was queued; otherwise nothing
// would have told the thread to end.
void stopLibrary()
{
    if (g_davo.worker) {
        if (QueueUserAPC(DavoStopApc, g_davo.worker, 0))
            WaitForSingleObject(g_davo.worker, INFINITE);
        CloseHandle(g_davo.worker);
        g_davo.worker = nullptr;
    }
    if (g_davo.priorityMutex)
        CloseHandle(g_davo.priorityMutex);
    if (g_davo.wake)
        CloseHandle(g_davo.wake);
    g_davo.priorityMutex = g_davo.wake = nullptr;
    listEmpty(&g_davo.resources);
    listEmpty(&g_davo.priority);
}

// Hands a routine to the worker as a user APC with the entry's address as its parameter. Such a
// routine runs when the worker is in an alertable wait, and queued routines run in order, so an
// open is handled before a later online of the same entry. Success means queued, not done.
DWORD queue(PAPCFUNC routine, DavoResourceEntry *entry)
{
    if (!g_davo.worker)
        return ERROR_INVALID_HANDLE;
    // The last error may be 0 even though the call failed. ERROR_GEN_FAILURE then keeps the caller
    // from reading the result as success.
    if (!QueueUserAPC(routine, g_davo.worker, reinterpret_cast<ULONG_PTR>(entry)))
        return GetLastError() ? GetLastError() : DWORD(ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
}

// Passes a state to the cluster's callback through the entry's log handle, or does nothing if no
// callback was given. The check point should grow during one operation: DavoResTypeOn_Offline
// sends 1 for pending and 2 for the final state.
void reportStatus(DavoResourceEntry *entry, CLUSTER_RESOURCE_STATE state, DWORD checkPoint, DWORD waitHint)
{
    RESOURCE_STATUS status{state, checkPoint, waitHint, nullptr};
    if (g_davo.setResourceStatus)
        g_davo.setResourceStatus(entry->logHandle, &status);
}

// Real cluster calls.
DWORD realOpenParameters(HKEY resourceKey, HKEY *parameters)
{
    // Created when the cluster has not made it yet.
    return static_cast<DWORD>(
        ClusterRegCreateKey(resourceKey, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, parameters, nullptr));
}
void realCloseKey(HKEY key)
{
    ClusterRegCloseKey(key);
}
// A null name connects to the cluster this node belongs to.
HCLUSTER realOpenCluster()
{
    return OpenCluster(nullptr);
}
void realCloseCluster(HCLUSTER c)
{
    CloseCluster(c);
}
HRESOURCE realOpenResource(HCLUSTER c, LPCWSTR name)
{
    return OpenClusterResource(c, name);
}
void realCloseResource(HRESOURCE r)
{
    CloseClusterResource(r);
}
// A null node handle asks for the id of the local node.
DWORD realLocalNodeId(LPWSTR text, LPDWORD cch)
{
    return GetClusterNodeId(nullptr, text, cch);
}
// TRUE makes the read fail when a property marked as required, mig_type or source_id, is absent.
// The name of the offending property comes back in memory that must be released with LocalFree,
// even though it is not used.
DWORD realReadProps(DavoResourceEntry *entry, DavoPrivateProps *block)
{
    LPWSTR missing = nullptr;
    DWORD status = ResUtilGetPropertiesToParameterBlock(entry->parameters, DavoPropertyTable(),
                                                        reinterpret_cast<LPBYTE>(block), TRUE, &missing);
    LocalFree(missing);
    return status;
}

} // namespace

namespace
{
DWORD realSetDwordProp(LPCWSTR resource, LPCWSTR property, DWORD value)
{
    return OxavUtilClus_SetPrivPropDword(resource, property, value);
}
} // namespace

// The initializers are positional, so their order must match the fields of DavoClusterOps. Startup
// installs this table when no other one was set before.
const DavoClusterOps g_davoClusterOps = {
    realOpenParameters, realCloseKey,    realOpenCluster, realCloseCluster, realOpenResource,
    realCloseResource,  realLocalNodeId, realReadProps,   realSetDwordProp,
};

// The size the monitor checks: the header and the eleven routines (88 bytes
// of them).
CLRES_FUNCTION_TABLE g_davoFunctionTable = {
    CLRES_V1_FUNCTION_SIZE,
    CLRES_VERSION_V1_00,
    {{DavoOpen, DavoClose, DavoOnline, DavoOffline, DavoTerminate, DavoLooksAlive, DavoIsAlive, nullptr,
      nullptr, DavoResourceControl, DavoResourceTypeControl}}};

// Eleven pointers of 8 bytes make 88, so a 32-bit build stops here. The two null members of the
// table are Arbitrate and Release, which matter to resources that can be a quorum.
static_assert(sizeof(CLRES_V1_FUNCTIONS) == 88, "eleven routines");

// The position in the array is the state number, so 2 gives "committed", and 5 or more gives
// "invalid". The texts are static and must not be freed.
const char *WoltClusStateName(uint32_t state)
{
    static const char *const names[] = {"inactive", "active", "committed", "cleanup",
                                        "io_suspended_for_commit"};
    return state < 5 ? names[state] : "invalid";
}

// The static initializer runs once, also when several threads arrive together, so the table is
// complete for each caller whether or not Startup has run.
const RESUTIL_PROPERTY_ITEM *DavoPropertyTable(void)
{
    static const bool built = buildTable();
    (void)built;
    return propertyTable;
}

// The ResUtil call releases the texts that the property table describes. spare1 and spare2 are not
// in that table and must be freed by hand. The block itself is not freed, because it is part of an
// entry or lies on the stack.
void DavoFreeProps(DavoPrivateProps *props)
{
    ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(props), nullptr, DavoPropertyTable());
    LocalFree(props->spare1);
    LocalFree(props->spare2);
    props->spare1 = props->spare2 = nullptr;
}

// Null brings back the real cluster calls. The pointer is kept, so the table must outlive its use.
// freeEntry closes handles through the table that is current at that time, so a change while
// resources are open would close them through a different table.
void DavoSetClusterOps(const DavoClusterOps *ops)
{
    g_davo.ops = ops ? ops : &g_davoClusterOps;
}

// Needs the critical section that Startup initializes. The same thread may enter again, and each
// call needs its own DavoUnlock.
void DavoLock(void)
{
    EnterCriticalSection(&g_davo.lock);
    ++lockDepth;
}

void DavoUnlock(void)
{
    --lockDepth;
    LeaveCriticalSection(&g_davo.lock);
}

// Answers for the calling thread; a lock held by another thread gives 0.
int DavoLockHeld(void)
{
    return lockDepth > 0;
}

// Releases every level this thread holds and returns their number. At depth 2 it unlocks twice and
// returns 2, and DavoEnterLock(2) restores that. Data guarded by the lock may have changed in
// between, so read it again or copy it beforehand.
int DavoLeaveLock(void)
{
    int levels = lockDepth;
    while (lockDepth > 0)
        DavoUnlock();
    return levels;
}

void DavoEnterLock(int levels)
{
    while (levels-- > 0)
        DavoLock();
}

// Both checks come before any shared state is touched, so a refused call leaves no trace. The
// offered range must include version 1.0, and the type name is compared without regard to case.
extern "C" __attribute__((visibility("default"))) DWORD
Startup(LPCWSTR resourceType, DWORD minVersion, DWORD maxVersion,
        PSET_RESOURCE_STATUS_ROUTINE setResourceStatus, PLOG_EVENT_ROUTINE logEvent,
        PCLRES_FUNCTION_TABLE *functionTable)
{
    if (minVersion > CLRES_VERSION_V1_00 || maxVersion < CLRES_VERSION_V1_00)
        return ERROR_REVISION_MISMATCH;
    if (!sameText(resourceType, DAVO_TYPE_NAME))
        return ERROR_MOD_NOT_FOUND;
    // Startup can be called more than once, and initializing a critical section again while it may
    // be in use would corrupt it.
    if (!g_davo.lockReady) {
        InitializeCriticalSection(&g_davo.lock);
        g_davo.lockReady = 1;
    }
    if (!g_davo.ops)
        g_davo.ops = &g_davoClusterOps;
    // The engine behaves as this library's build before any request can
    // reach it (the recoveries and aborts of the migration node).
    Wolt_SelectBuild(&g_woltResourceLibraryBuild);
    DavoPropertyTable();
    // The callbacks of the first call are kept. Later calls do not replace them as long as either
    // one is set.
    if (!g_davo.logEvent && !g_davo.setResourceStatus) {
        g_davo.logEvent = logEvent;
        g_davo.setResourceStatus = setResourceStatus;
    }
    if (functionTable)
        *functionTable = &g_davoFunctionTable;
    return ERROR_SUCCESS;
}

// Opens what the entry needs, step by step, and returns null with the last error set if one of
// these steps fails. After that the first open starts the library, and DavoOpenApc is queued
// without waiting for it. A failure in this last part is left in the last error while the id is
// still returned.
RESID WINAPI DavoOpen(LPCWSTR resourceName, HKEY resourceKey, RESOURCE_HANDLE resourceHandle)
{
    const DavoClusterOps *ops = g_davo.ops;
    HKEY parameters = nullptr;
    DWORD status = ops->openParameters(resourceKey, &parameters);
    if (status != ERROR_SUCCESS) {
        g_davo.logEvent(resourceHandle, LOG_ERROR, u"Unable to open Parameters key. Error: %1!u!.\n", status);
        SetLastError(status);
        return nullptr;
    }
    g_davo.logEvent(resourceHandle, LOG_INFORMATION, u"DavoOpen() process Id: %1!u! \n",
                    GetCurrentProcessId());
    // The zeroed memory matters: freeEntry recognises handles that were not opened by their null
    // value, and closeDone has to start at 0.
    auto *entry = static_cast<DavoResourceEntry *>(std::calloc(1, sizeof(DavoResourceEntry)));
    if (!entry) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        g_davo.logEvent(resourceHandle, LOG_ERROR,
                        u"Unable to allocate resource entry structure. Error: %1!u!.\n", status);
        ops->closeKey(parameters);
        SetLastError(status);
        return nullptr;
    }
    entry->self = entry;
    entry->logHandle = resourceHandle;
    // From here on the key belongs to the entry and freeEntry closes it, whereas the allocation
    // failure above has to close it directly.
    entry->parameters = parameters;
    entry->lastState = ClusterResourceOffline;
    entry->name = OxavUtilClus_DupText(resourceName);
    if (!entry->name)
        status = ERROR_NOT_ENOUGH_MEMORY;
    // Each step runs only while status is still success, so the code of the first failure is the
    // one reported.
    if (status == ERROR_SUCCESS) {
        entry->cluster = ops->openCluster();
        if (!entry->cluster) {
            status = GetLastError();
            DAVO_LOG(entry, LOG_ERROR, u"Open: Unable to open the cluster. Error: %1!u!.\n", status);
        }
    }
    if (status == ERROR_SUCCESS) {
        entry->resource = ops->openResource(entry->cluster, resourceName);
        if (!entry->resource) {
            status = GetLastError();
            DAVO_LOG(entry, LOG_ERROR, u"Open: Unable to open the resource. Error: %1!u!.\n", status);
        }
    }
    if (status == ERROR_SUCCESS) {
        entry->completion = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!entry->completion)
            status = GetLastError();
    }
    if (status != ERROR_SUCCESS) {
        freeEntry(entry);
        SetLastError(status ? status : DWORD(ERROR_GEN_FAILURE));
        return nullptr;
    }
    // The interlocked call returns the new count, so a single opener sees 1 and starts the
    // library. DavoClose counts down in the same way.
    if (InterlockedIncrement(&g_davo.openCount) == 1) {
        status = startLibrary(entry);
        if (status != ERROR_SUCCESS)
            SetLastError(status);
    }
    status = queue(DavoOpenApc, entry);
    if (status != ERROR_SUCCESS)
        SetLastError(status);
    return entry;
}

// Unlike online and offline, closing waits for the worker, because the entry may be freed only
// after the worker has dropped its references to it.
VOID WINAPI DavoClose(RESID resourceId)
{
    if (!resourceId)
        return;
    auto *entry = static_cast<DavoResourceEntry *>(resourceId);
    if (entry->self != entry) {
        g_davo.logEvent(nullptr, LOG_ERROR, u"Close resource sanity check failed! ResourceId = %1!u!.\n",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
        return;
    }
    DAVO_LOG(entry, LOG_INFORMATION, u"DavoClose() process Id: %1!u! \n", GetCurrentProcessId());
    if (queue(DavoCloseApc, entry) == ERROR_SUCCESS) {
        // The completion event is also set by the open, online and offline routines, so waking up
        // proves nothing by itself. A close right after an open may return from the first wait on
        // the old signal, find closeDone still 0 and wait again.
        while (!__atomic_load_n(&entry->closeDone, __ATOMIC_ACQUIRE))
            WaitForSingleObject(entry->completion, INFINITE);
    } else {
        DAVO_LOG(entry, LOG_ERROR, u"Close resource APC failed! ResourceId = %1!u!.\n",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
    }
    freeEntry(entry);
    if (InterlockedDecrement(&g_davo.openCount) == 0)
        stopLibrary();
}

// Does no work of its own. ERROR_IO_PENDING tells the resource monitor that the final state will
// arrive through the status callback, which DavoResTypeOn_Offline calls on the worker.
DWORD WINAPI DavoOnline(RESID resourceId, LPHANDLE)
{
    DavoResourceEntry *entry = checked(resourceId);
    if (!entry) {
        // A null id is refused silently and a mismatched one is logged. Both get the same error
        // code.
        if (resourceId)
            g_davo.logEvent(nullptr, LOG_ERROR, u"Online service sanity check failed! ResourceId = %1!u!.\n",
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
        return ERROR_RESOURCE_NOT_FOUND;
    }
    DAVO_LOG(entry, LOG_INFORMATION, u"DavoOnline() process Id: %1!u! \n", GetCurrentProcessId());
    entry->lastState = ClusterResourceOffline;
    DWORD status = queue(DavoOnlineApc, entry);
    if (status != ERROR_SUCCESS) {
        entry->lastState = ClusterResourceFailed;
        DAVO_LOG(entry, LOG_ERROR, u"Online: Unable to start thread, status %1!u!.\n", status);
        return status;
    }
    return ERROR_IO_PENDING;
}

// Takes the same route as DavoOnline with DavoOfflineApc as the routine. If queuing fails, the
// entry is marked failed and the actual error is returned instead of pending.
DWORD WINAPI DavoOffline(RESID resourceId)
{
    DavoResourceEntry *entry = checked(resourceId);
    if (!entry) {
        if (resourceId)
            g_davo.logEvent(nullptr, LOG_ERROR,
                            u"Offline resource sanity check failed! ResourceId = %1!u!.\n",
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
        return ERROR_RESOURCE_NOT_FOUND;
    }
    DAVO_LOG(entry, LOG_INFORMATION,
             u"Function: %1!S!(), Line: %2!d!, Offline request. ResourceId = %3!u!. \n", u"DavoOffline",
             __LINE__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
    entry->lastState = ClusterResourceOffline;
    DWORD status = queue(DavoOfflineApc, entry);
    if (status != ERROR_SUCCESS) {
        entry->lastState = ClusterResourceFailed;
        DAVO_LOG(entry, LOG_ERROR, u"Offline: Unable to queue the offline request, status %1!u!.\n", status);
        return status;
    }
    return ERROR_IO_PENDING;
}

// Queues nothing and waits for nothing; it logs the request and records the entry as offline.
VOID WINAPI DavoTerminate(RESID resourceId)
{
    if (!resourceId)
        return;
    auto *entry = static_cast<DavoResourceEntry *>(resourceId);
    if (entry->self != entry) {
        g_davo.logEvent(nullptr, LOG_ERROR, u"Terminate resource sanity check failed! ResourceId = %1!u!.\n",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
        return;
    }
    // clang-format off
    DAVO_LOG(entry, LOG_INFORMATION,
             u"Function: %1!S!(), Line: %2!d!, Process Id: %3!u!, DavoTerminate() -- IN : Terminate request for  resource id %4!u!. \n ",
             u"DavoTerminate", __LINE__, GetCurrentProcessId(),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
    // clang-format on
    DAVO_LOG(entry, LOG_INFORMATION, u"Terminate request.\n");
    entry->lastState = ClusterResourceOffline;
}

// The health check covers the id alone: neither the devices nor the migration state are consulted,
// so a failing migration does not show up here. The failure text must hold one numeric insert for
// the id.
static BOOL alive(RESID resourceId, const char16_t *failure)
{
    if (!resourceId)
        return FALSE;
    if (checked(resourceId))
        return TRUE;
    g_davo.logEvent(nullptr, LOG_ERROR, failure,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
    return FALSE;
}

BOOL WINAPI DavoLooksAlive(RESID resourceId)
{
    return alive(resourceId, u"LooksAlive sanity check failed! ResourceId = %1!u!.\n");
}

BOOL WINAPI DavoIsAlive(RESID resourceId)
{
    return alive(resourceId, u"IsAlive sanity check failed! ResourceId = %1!u!.\n");
}

// Runs on the worker, as DavoCloseApc does, so their changes to the resources list cannot overlap.
void DavoOpenApc(ULONG_PTR parameter)
{
    auto *entry = reinterpret_cast<DavoResourceEntry *>(parameter);
    listAppend(&g_davo.resources, entry);
    SetEvent(entry->completion);
    DAVO_LOG(entry, LOG_INFORMATION, u"ClusOpen resource completed for ResourceId = %1!u!.\n",
             static_cast<unsigned>(parameter));
}

void DavoCloseApc(ULONG_PTR parameter)
{
    auto *entry = reinterpret_cast<DavoResourceEntry *>(parameter);
    listRemoveAll(&g_davo.resources, entry);
    // DAVO_STATE_CHANGED may have queued the entry more than once: every
    // occurrence goes, or the worker would later handle a freed entry.
    WaitForSingleObject(g_davo.priorityMutex, INFINITE);
    listRemoveAll(&g_davo.priority, entry);
    ReleaseMutex(g_davo.priorityMutex);
    // DavoReadProps exchanges the property block under this lock, so freeing its texts needs it as
    // well.
    DavoLock();
    DavoFreeProps(&entry->props);
    DavoUnlock();
    DAVO_LOG(entry, LOG_INFORMATION, u"ClusClose resource completed for ResourceId = %1!u!.\n",
             static_cast<unsigned>(parameter));
    // The release store pairs with the acquire load in DavoClose, so the list removals above are
    // visible there before the flag is. It must stay behind them.
    __atomic_store_n(&entry->closeDone, 1, __ATOMIC_RELEASE);
    SetEvent(entry->completion);
}

// The migration work runs here on the worker, so the monitor's thread is not held up by driver and
// cluster calls.
void DavoOnlineApc(ULONG_PTR parameter)
{
    auto *entry = reinterpret_cast<DavoResourceEntry *>(parameter);
    DavoResTypeOn_Offline(entry, 1);
    SetEvent(entry->completion);
    DAVO_LOG(entry, LOG_INFORMATION, u"ClusOnline resource completed for ResourceId = %1!u!.\n",
             static_cast<unsigned>(parameter));
}

void DavoOfflineApc(ULONG_PTR parameter)
{
    auto *entry = reinterpret_cast<DavoResourceEntry *>(parameter);
    DavoResTypeOn_Offline(entry, 0);
    SetEvent(entry->completion);
    DAVO_LOG(entry, LOG_INFORMATION, u"ClusOffline resource completed for ResourceId = %1!u!.\n",
             static_cast<unsigned>(parameter));
}

void DavoStopApc(ULONG_PTR)
{
    __atomic_store_n(&g_davo.stop, 1, __ATOMIC_RELEASE);
}

// Reads into a fresh block first, so a failed read leaves the entry's properties as they were.
// After success the old texts are gone, and pointers taken from them earlier must not be used.
DWORD DavoReadProps(DavoResourceEntry *entry)
{
    DavoPrivateProps fresh{};
    DWORD status = g_davo.ops->readProps(entry, &fresh);
    if (status != ERROR_SUCCESS) {
        DavoFreeProps(&fresh);
        return status;
    }
    DavoLock();
    // The two spare fields are not in the property table, so the read leaves them null. They move
    // to the new block and are cleared in the old one, or DavoFreeProps would release memory still
    // in use.
    fresh.spare1 = entry->props.spare1;
    fresh.spare2 = entry->props.spare2;
    entry->props.spare1 = entry->props.spare2 = nullptr;
    DavoFreeProps(&entry->props);
    // The plain copy hands the texts over to the entry, so fresh must not be freed on this path.
    entry->props = fresh;
    DavoUnlock();
    return ERROR_SUCCESS;
}

// The mask is hexadecimal text in which bit n - 1 stands for node n. "5" is binary 101 and
// excludes nodes 1 and 3; for node 2, 5 shifted right by 1 is 2, whose lowest bit is 0. An empty
// mask or an unknown node number excludes nothing.
int DavoNodeExcluded(const DavoResourceEntry *entry)
{
    const WCHAR *mask = entry->props.exclude_nodes;
    if (!mask || !*mask || g_davo.nodeNumber == 0)
        return 0;
    char narrow[32];
    size_t n = 0;
    for (; mask[n] && n + 1 < sizeof narrow; ++n)
        narrow[n] = static_cast<char>(mask[n]);
    narrow[n] = 0;
    uint64_t bits = std::strtoull(narrow, nullptr, 16);
    // The remainder keeps the shift below 64, since shifting a 64-bit value further is undefined.
    return int((bits >> ((g_davo.nodeNumber - 1) % 64)) & 1);
}

// Compares the ids as text, so "1" and "01" would be different nodes.
int DavoIsMigrationNode(const DavoResourceEntry *entry)
{
    return sameText(entry->props.mig_node_id, g_davo.nodeId);
}

// Reports pending, reads the properties afresh and runs the migration handling if mig_state is not
// 0. If the read fails or no migration is recorded, the requested state is reported without
// further work. An excluded node skips the handling too.
void DavoResTypeOn_Offline(DavoResourceEntry *entry, int online)
{
    reportStatus(entry, online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending, 1, 30);
    CLUSTER_RESOURCE_STATE final = online ? ClusterResourceOnline : ClusterResourceOffline;
    DavoLock();
    if (DavoReadProps(entry) == ERROR_SUCCESS && entry->props.mig_state != 0) {
        DAVO_LOG(entry, LOG_INFORMATION, u"DavoResTypeOn_Offline: %1:%2 (%3:%4)\n", entry->name,
                 u"mig_node_id", entry->props.mig_node_id ? entry->props.mig_node_id : u"", g_davo.nodeId);
        if (!DavoNodeExcluded(entry)) {
            uint32_t detail = 0;
            uint32_t result = DavoHandleMigrationState(entry, 1, &detail);
            // An error with detail 7 is let through, and the resource still gets the requested
            // state. Other errors end in the failed state.
            if (result != 0 && detail != 7) {
                DAVO_LOG(entry, LOG_ERROR, u"Error %1!u!:%2!u! bringing resource online.\n", result, detail);
                final = ClusterResourceFailed;
            }
        }
    }
    DavoUnlock();
    reportStatus(entry, final, 2, 0);
    entry->lastState = final;
}

// Accepts "1" to "64" and returns a pointer into the entry's own block. "12" gives 1, then 12,
// hence index 11. An empty text, a leading zero, a non-digit and a third digit all give null.
DWORD *DavoNodeStatusSlot(DavoResourceEntry *entry, LPCWSTR node)
{
    if (!entry || !node || !node[0] || node[0] == '0')
        return nullptr;
    DWORD id = 0;
    for (const WCHAR *c = node; *c; ++c) {
        if (*c < '0' || *c > '9' || c - node >= 2)
            return nullptr;
        id = id * 10 + DWORD(*c - '0');
    }
    if (id < 1 || id > DAVO_MAX_NODES)
        return nullptr;
    return &entry->props.mig_node_status[id - 1];
}

// A word holds the state in its low 16 bits and the error detail in its high 16 bits. Result 0
// stores a new state and clears the detail; another result keeps the state and stores the detail.
// Returns 0 when stored or unchanged, -1 when storing failed and -2 for an unusable node id.
int DAVOSetMigNodeStatus(DavoResourceEntry *entry, LPCWSTR node, uint32_t state, uint32_t result,
                         uint32_t *detail)
{
    DAVO_LOG(entry, LOG_INFORMATION, u"DAVOSetMigNodeStatus() process Id: %1!u! \n", GetCurrentProcessId());
    DWORD *word = DavoNodeStatusSlot(entry, node);
    if (!word) {
        DAVO_LOG(entry, LOG_ERROR, u"Unable to get current node status.\n");
        return -2;
    }
    uint32_t error = detail ? *detail : 0;
    // A failure without a detail gets 100, because 0 in the upper half could not be told from no
    // error. The caller receives the replacement through detail.
    if (error == 0 && result != 0)
        error = 100;
    if (detail)
        *detail = error;
    char narrowNode[8] = {};
    for (int i = 0; node[i] && i < 7; ++i)
        narrowNode[i] = static_cast<char>(node[i]);
    char narrowName[32];
    std::snprintf(narrowName, sizeof narrowName, "mig_node_%s_status", narrowNode);
    WCHAR name[32];
    for (size_t c = 0; c <= std::strlen(narrowName); ++c)
        name[c] = static_cast<WCHAR>(narrowName[c]);
    uint32_t old = *word;
    if (result == 0) {
        // 0xFFFFFFFF asks to leave the state alone. An unchanged state ends here as well, which
        // spares a write to the cluster.
        if (state == 0xFFFFFFFFu || state == DavoStatusState(old))
            return 0;
        *word = state & 0xFFFF;
    } else {
        // The same error reported again is not written again. With old word 2 and error 100 the
        // new word is (100 << 16) | 2 = 0x00640002.
        if (error == DavoStatusDetail(old))
            return 0;
        *word = (old & 0xFFFF) | (error << 16);
    }
    // The lock is released during the cluster call and the properties may be read again meanwhile,
    // so the call works on copies taken beforehand.
    DWORD value = *word;
    LPWSTR resourceName = entry->name;
    DWORD written = DavoUnlocked([&] { return g_davo.ops->setDwordProp(resourceName, name, value); });
    // This code means the value was saved but takes effect when the resource next comes online,
    // which counts as success here.
    if (written == ERROR_RESOURCE_PROPERTIES_STORED)
        written = ERROR_SUCCESS;
    if (result == 0) {
        if (written != ERROR_SUCCESS) {
            // clang-format off
            DAVO_LOG(entry, LOG_ERROR,
                     u"Function: %1!S!(), Line: %2!d!, Unable to set state %3!u! on node %4!s!,GetLastError code: %5!u!, status_error:%6!u!,dwResult: %7!u!, pStatus->result: %8!u! \n",
                     u"DAVOSetMigNodeStatus", __LINE__, state, narrowNode, GetLastError(), error, written,
                     DavoStatusDetail(value));
            // clang-format on
            return -1;
        }
        // clang-format off
        DAVO_LOG(entry, LOG_INFORMATION,
                 u"Migration state was changed from %1!u! to %2!u! on failover node %3!s!. Mig_Handle: '%4'; src: '%5'; tgt: '%6'",
                 DavoStatusState(old), state, narrowNode,
                 entry->props.mig_handle ? entry->props.mig_handle : u"",
                 entry->props.source_id ? entry->props.source_id : u"",
                 entry->props.target_id ? entry->props.target_id : u"");
        // clang-format on
        return 0;
    }
    if (written != ERROR_SUCCESS) {
        // clang-format off
        DAVO_LOG(entry, LOG_ERROR,
                 u"Function: %1!S!(), Line: %2!d!, OxavUtilClus_SetPrivPropDword failed. Unable to set state %3!u! on node %4!s!, Error code:%5!u!, status_error:%6!u! \n",
                 u"DAVOSetMigNodeStatus", __LINE__, DavoStatusState(value), narrowNode, written, error);
        // clang-format on
        return -1;
    }
    DAVO_LOG(entry, LOG_ERROR,
             u"Function: %1!S!(), Line: %2!d!, Error %3!u! in state %4!u! was set on node %5!s!. \n ",
             u"DAVOSetMigNodeStatus", __LINE__, error, DavoStatusState(value), narrowNode);
    return 0;
}

// Keeps the low byte of each character, which suits the digits and hex texts it is used for.
// Longer text is cut to size - 1 characters, and null gives an empty text. size must be at least
// 1.
void DavoNarrow(LPCWSTR text, char *out, size_t size)
{
    size_t n = 0;
    for (; text && text[n] && n + 1 < size; ++n)
        out[n] = static_cast<char>(text[n]);
    out[n] = 0;
}

// Reads the leading digits, so "42" gives 42. A missing text or one that starts with another
// character gives 0.
uint32_t DavoHandleNumber(const DavoResourceEntry *entry)
{
    uint32_t n = 0;
    for (const WCHAR *c = entry->props.mig_handle; c && *c >= '0' && *c <= '9'; ++c)
        n = n * 10 + uint32_t(*c - '0');
    return n;
}

// An identity is 64 bytes, thus 128 hex digits, which fit the buffer. A null target skips the
// second conversion.
void DavoIdentities(const DavoResourceEntry *entry, OxsDevIdUnion *source, OxsDevIdUnion *target)
{
    char text[160];
    DavoNarrow(entry->props.source_id, text, sizeof text);
    WoltClus_HexToDeviceId(text, source);
    if (target) {
        DavoNarrow(entry->props.target_id, text, sizeof text);
        WoltClus_HexToDeviceId(text, target);
    }
}

// Sets opened only if this call made the connection. One that already exists is used as it is, and
// the flag then keeps DavoDriverClose from closing it under its owner. A failure is reported but
// not returned.
void DavoDriverOpen(bool *opened)
{
    *opened = false;
    if (g_woltDevDb)
        return;
    uint32_t detail = 0;
    if (WoltQV_OxavInit(&detail) != 0)
        WoltQV_ReportError("Oxav initialization failed", 1, detail);
    else
        *opened = true;
}

void DavoDriverClose(bool opened)
{
    uint32_t detail = 0;
    if (opened)
        WoltQV_OxavFini(&detail);
}
