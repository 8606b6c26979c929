// DAVO: the resource library of the cluster resource type "davo".
//
// One library state per process that loaded it; one DavoResourceEntry per
// open resource. Every request of the entry points (open, close, online,
// offline, stop) runs on the one worker thread as an asynchronous procedure
// call inside its alertable wait, so the resource list is only ever touched
// by the worker. The priority list is shared with the control entry under
// "PriorityMutex".
//
// Lock order: the library lock (g_davo.lock), then "PriorityMutex". The
// library lock serialises every use of an entry's property block (the
// worker's re-reads and handlers, the control entry's SET and VALIDATE) and
// the library's driver connection, KMD context and migration database (the
// worker's handlers, the readability and handle checks). It is left around
// every cluster call that may come back into this monitor's control entry
// (property writes through the cluster, controls sent to a resource), so
// that such a call never waits for the thread that made it.
#pragma once

#include "qvwin/clusapi.h"
#include "qvwin/resapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/wintypes.h"

#include <cstdint>

#define DAVO_TYPE_NAME u"davo"
#define DAVO_VERSION_TEXT u"6.4.0.0.0.220"
#define DAVO_MAX_NODES 64

// Custom control codes of a "davo" resource.
#define DAVO_GET_VERSION 0x80215955u
#define DAVO_STATE_CHANGED 0x80A15959u
#define DAVO_IS_TGT_READABLE 0x8021595Du
#define DAVO_CHECK_MIG_HANDLE 0x80215961u

// Cluster state of a migration (mig_state, low half of a node status word).
typedef enum WoltClusState {
    WoltClusInactive = 0,
    WoltClusActive = 1,
    WoltClusCommitted = 2, // also called the "RFF" state
    WoltClusCleanup = 3,
    WoltClusIoSuspendedForCommit = 4,
    WoltClusInvalid = 0xFFFFFFFF,
} WoltClusState;

// The name of a state in log lines ("invalid" for any other value).
const char *WoltClusStateName(uint32_t state);

// Node status word: low 16 bits the state this node reached, high 16 bits
// the error detail of its last failed attempt.
inline uint32_t DavoStatusState(uint32_t word)
{
    return word & 0xFFFF;
}
inline uint32_t DavoStatusDetail(uint32_t word)
{
    return word >> 16;
}

// The private properties of a "davo" resource, in table order; the two
// spare text slots are filled by no property.
typedef struct DavoPrivateProps {
    DWORD mig_type;
    LPWSTR source_id;
    LPWSTR target_id;
    LPWSTR mig_handle;
    LPWSTR spare1;
    LPWSTR spare2;
    LPWSTR mig_node_id;
    DWORD mig_state;
    DWORD dev_fault;
    LPWSTR exclude_nodes;
    DWORD mig_node_status[DAVO_MAX_NODES];
} DavoPrivateProps;

typedef struct DavoResourceEntry {
    HCLUSTER cluster;
    HRESOURCE resource;
    RESOURCE_HANDLE logHandle;
    struct DavoResourceEntry *self; // the sanity check
    DavoPrivateProps props;
    HKEY parameters;
    LPWSTR name;
    CLUSTER_RESOURCE_STATE lastState;
    HANDLE completion;
    // Set by the close request before it signals `completion`, so that Close
    // is not ended by a completion an earlier request signalled.
    volatile LONG closeDone;
} DavoResourceEntry;

// A node of the resource or priority list; lists do not own entries.
typedef struct DavoListNode {
    struct DavoListNode *prev;
    struct DavoListNode *next;
    DavoResourceEntry *entry;
} DavoListNode;

typedef struct DavoList {
    DavoListNode head; // head.next the oldest, head.prev the newest
} DavoList;

// The cluster calls of the library, one table so that the library can be
// driven without a cluster. Each slot behaves as the cluster call it names.
typedef struct DavoClusterOps {
    DWORD (*openParameters)(HKEY resourceKey, HKEY *parameters);
    void (*closeKey)(HKEY key);
    HCLUSTER (*openCluster)(void);
    void (*closeCluster)(HCLUSTER cluster);
    HRESOURCE (*openResource)(HCLUSTER cluster, LPCWSTR name);
    void (*closeResource)(HRESOURCE resource);
    // This node's id as decimal text.
    DWORD (*localNodeId)(LPWSTR text, LPDWORD cch);
    // Reads every property of the Parameters key into the block, required ones checked.
    DWORD (*readProps)(DavoResourceEntry *entry, DavoPrivateProps *block);
    // One DWORD private property of the named resource, through the cluster.
    DWORD (*setDwordProp)(LPCWSTR resource, LPCWSTR property, DWORD value);
} DavoClusterOps;

typedef struct DavoLibrary {
    PLOG_EVENT_ROUTINE logEvent;
    PSET_RESOURCE_STATUS_ROUTINE setResourceStatus;
    volatile LONG openCount;
    HANDLE worker;
    WCHAR nodeId[16];
    DWORD nodeNumber;
    DavoList resources;
    DavoList priority;
    HANDLE priorityMutex;
    HANDLE wake;
    volatile LONG stop;
    CRITICAL_SECTION lock;
    int lockReady;
    int nodeStatusLogged; // "Unable to get current node status." said once
    const DavoClusterOps *ops;
} DavoLibrary;

extern DavoLibrary g_davo;
extern const DavoClusterOps g_davoClusterOps;
extern CLRES_FUNCTION_TABLE g_davoFunctionTable;

extern "C" DWORD Startup(LPCWSTR resourceType, DWORD minVersion, DWORD maxVersion,
                         PSET_RESOURCE_STATUS_ROUTINE setResourceStatus, PLOG_EVENT_ROUTINE logEvent,
                         PCLRES_FUNCTION_TABLE *functionTable);

const RESUTIL_PROPERTY_ITEM *DavoPropertyTable(void);
void DavoFreeProps(DavoPrivateProps *props);

RESID WINAPI DavoOpen(LPCWSTR resourceName, HKEY resourceKey, RESOURCE_HANDLE resourceHandle);
VOID WINAPI DavoClose(RESID resourceId);
DWORD WINAPI DavoOnline(RESID resourceId, LPHANDLE eventHandle);
DWORD WINAPI DavoOffline(RESID resourceId);
VOID WINAPI DavoTerminate(RESID resourceId);
BOOL WINAPI DavoLooksAlive(RESID resourceId);
BOOL WINAPI DavoIsAlive(RESID resourceId);
DWORD WINAPI DavoResourceControl(RESID resourceId, DWORD controlCode, PVOID inBuffer, DWORD inBufferSize,
                                 PVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned);
DWORD WINAPI DavoResourceTypeControl(LPCWSTR resourceTypeName, DWORD controlCode, PVOID inBuffer,
                                     DWORD inBufferSize, PVOID outBuffer, DWORD outBufferSize,
                                     LPDWORD bytesReturned);

void DavoOpenApc(ULONG_PTR entry);
void DavoCloseApc(ULONG_PTR entry);
void DavoOnlineApc(ULONG_PTR entry);
void DavoOfflineApc(ULONG_PTR entry);
void DavoStopApc(ULONG_PTR unused);

void DavoResTypeOn_Offline(DavoResourceEntry *entry, int online);
DWORD *DavoNodeStatusSlot(DavoResourceEntry *entry, LPCWSTR node);
int DAVOSetMigNodeStatus(DavoResourceEntry *entry, LPCWSTR node, uint32_t state, uint32_t result,
                         uint32_t *detail);
// Whether this node's bit is set in exclude_nodes.
int DavoNodeExcluded(const DavoResourceEntry *entry);
int DavoIsMigrationNode(const DavoResourceEntry *entry);
// Re-reads the entry's properties under the library lock; the block keeps
// its old values when the read fails.
DWORD DavoReadProps(DavoResourceEntry *entry);

DWORD WINAPI DavoWorkerThread(LPVOID library);
// One visit of the worker; returns the property read's result.
DWORD DavoResourceStep(DavoResourceEntry *entry);
DWORD WoltOnlinePeriodicCheck(DavoResourceEntry *entry);

struct OxsDevIdUnion;
// 128 hexadecimal digits (either case) to the 64-byte identity; no checking.
void WoltClus_HexToDeviceId(const char *text, OxsDevIdUnion *identity);
// The fault checks of an active node that is not the migration node.
DWORD ReportDeviceFaultIfAny(DavoResourceEntry *entry);
DWORD WoltOnlinePeriodicCheck_ClusterDisk(DavoResourceEntry *entry);

// Helpers of the handlers: a property text as narrow text; mig_handle as a
// number; source_id and target_id as identities; the library's driver
// connection opened when it is not (*opened tells whether this call did).
void DavoNarrow(LPCWSTR text, char *out, size_t size);
uint32_t DavoHandleNumber(const DavoResourceEntry *entry);
void DavoIdentities(const DavoResourceEntry *entry, OxsDevIdUnion *source, OxsDevIdUnion *target);
void DavoDriverOpen(bool *opened);
void DavoDriverClose(bool opened);

// Migration-state handling (dispatcher of the cluster-disk and
// shared-volume handlers).
uint32_t DavoHandleMigrationState(DavoResourceEntry *entry, int online, uint32_t *detail);

uint32_t WoltOnlineHandler_ClusterDisk(DavoResourceEntry *entry, int online, uint32_t *detail);
uint32_t WoltOnlineHandlerNonMigNode_ClusterDisk(DavoResourceEntry *entry, uint32_t *detail);
int DavoCheckProductVersion(DavoResourceEntry *entry);
uint32_t DavoQueryNodeVersion(HRESOURCE resource, HNODE node, uint32_t *detail);

// The control entry's operations.
DWORD DavoValidatePrivateProperties(DavoResourceEntry *entry, PVOID list, DWORD size);
DWORD DavoHandleInstallEvictNode(DavoResourceEntry *entry);
DWORD WoltClus_StateChanged(DavoResourceEntry *entry);
int WoltClus_AreDevicesReabable(DavoResourceEntry *entry, DWORD *answer);
int WoltClus_CheckMigHandle(DavoResourceEntry *entry, uint32_t handle, DWORD *answer);

// The library lock; DavoUnlocked leaves it (when this thread holds it) for
// a call that may come back into the control entry.
void DavoLock(void);
void DavoUnlock(void);
int DavoLockHeld(void);
int DavoLeaveLock(void);        // leaves every level this thread holds; returns how many
void DavoEnterLock(int levels); // takes them again
template <typename F> auto DavoUnlocked(F &&call)
{
    int levels = DavoLeaveLock();
    auto r = call();
    DavoEnterLock(levels);
    return r;
}

// Logs through the monitor's callback for the entry (null: the library).
#define DAVO_LOG(entry, level, ...)                                                                          \
    do {                                                                                                     \
        if (g_davo.logEvent)                                                                                 \
            g_davo.logEvent((entry) ? (entry)->logHandle : nullptr, (level), __VA_ARGS__);                   \
    } while (0)

// Test support: the cluster calls the library makes (null: the real ones).
void DavoSetClusterOps(const DavoClusterOps *ops);
