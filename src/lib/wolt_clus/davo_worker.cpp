// The worker of DAVO: one thread per loaded library that runs every request
// of the entry points inside its alertable wait and, between waits, visits
// every open resource (newest first), serving the priority list first.
#include "davo.h"
#include "oxav_util_clus.h"

#include "oxav_core.h"
#include "oxav_log.h"
#include "wolt_qv.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstdlib>

namespace
{

// Takes the oldest entry of the priority list, or null (empty, or the mutex
// not had within 300 ms: not an error).
DavoResourceEntry *takePriority()
{
    // An abandoned wait also hands over ownership, so it is handled like a normal one and ends at
    // the ReleaseMutex below. A timeout returns early because this thread then holds nothing to
    // release.
    DWORD wait = WaitForSingleObject(g_davo.priorityMutex, 300);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        return nullptr;
    DavoResourceEntry *entry = nullptr;
    DavoListNode *node = g_davo.priority.head.next;
    // The list is a ring through its head, so a next pointer leading back to the head means empty.
    // A null next counts as empty too.
    if (node && node != &g_davo.priority.head) {
        entry = node->entry;
        node->prev->next = node->next;
        node->next->prev = node->prev;
        // Only the node is freed, and with std::free, so nodes must come from the malloc family.
        // The entry it pointed to goes to the caller.
        std::free(node);
    }
    ReleaseMutex(g_davo.priorityMutex);
    return entry;
}

void step(DavoResourceEntry *entry)
{
    DWORD status = DavoResourceStep(entry);
    // An unreadable resource is skipped for this pass only: the older
    // resources of the list are still visited.
    if (status != ERROR_SUCCESS)
        DAVO_LOG(entry, LOG_ERROR,
                 u"Unable to read the private properties of %1; skipped for this pass. Error: %2!u!.\n",
                 entry->name, status);
}

// The priority list is asked again before each ordinary visit, so an urgent entry waits for one
// step at most, not a whole pass. With A, B, C opened in that order and A on the priority list,
// the steps run A, C, B, A. Entries queued after the last visit stay for the next pass.
void pass()
{
    DavoListNode *position = g_davo.resources.head.prev;
    while (position != &g_davo.resources.head) {
        DavoResourceEntry *first = takePriority();
        if (first) {
            step(first);
            // The entry was just served from the priority list, so the walk moves past it and
            // doesn't step it twice in a row.
            if (first == position->entry)
                position = position->prev;
            continue;
        }
        step(position->entry);
        position = position->prev;
    }
}

// Runs the property write through DavoUnlocked, so the caller must hold the library lock.
// ERROR_RESOURCE_PROPERTIES_STORED means the value was saved but isn't in effect yet; that counts
// as success here.
DWORD setDevFault(DavoResourceEntry *entry, DWORD value)
{
    LPWSTR name = entry->name;
    DWORD written = DavoUnlocked([&] { return g_davo.ops->setDwordProp(name, u"dev_fault", value); });
    return written == ERROR_RESOURCE_PROPERTIES_STORED ? DWORD(ERROR_SUCCESS) : written;
}

} // namespace

DWORD WINAPI DavoWorkerThread(LPVOID)
{
    for (;;) {
        pass();
        // The wait ends on the wake object, after 3 seconds, or once queued APCs have run, and
        // each of these leads to another pass. It must stay alertable, or requests queued to this
        // thread would not run here.
        WaitForSingleObjectEx(g_davo.wake, 3000, TRUE);
        if (__atomic_load_n(&g_davo.stop, __ATOMIC_ACQUIRE))
            break;
    }
    return 0;
}

// Compares this node's status word with the resource's mig_state and either runs the periodic
// check or drives the state change, all under the library lock, so every return must unlock first.
// Only a failed property read gives an error; a resource with mig_state 0 or an excluded node
// returns success without work.
DWORD DavoResourceStep(DavoResourceEntry *entry)
{
    DavoLock();
    DWORD status = DavoReadProps(entry);
    if (status != ERROR_SUCCESS || entry->props.mig_state == 0 || DavoNodeExcluded(entry)) {
        DavoUnlock();
        return status;
    }
    DWORD *word = DavoNodeStatusSlot(entry, g_davo.nodeId);
    if (!word) {
        // A node id above 64 has no status word: it takes no part.
        if (!g_davo.nodeStatusLogged) {
            // The flag sits in g_davo, not in the entry, so the message appears once for the whole
            // library instead of on every pass for every resource.
            g_davo.nodeStatusLogged = 1;
            DAVO_LOG(entry, LOG_ERROR, u"Unable to get current node status.\n");
        }
        DavoUnlock();
        return ERROR_SUCCESS;
    }
    uint32_t reached = DavoStatusState(*word);
    if (reached == entry->props.mig_state) {
        if (reached == WoltClusActive && !DavoIsMigrationNode(entry))
            WoltOnlinePeriodicCheck(entry);
    } else {
        if (!DavoIsMigrationNode(entry))
            DAVO_LOG(entry, LOG_INFORMATION,
                     u"Detected migration state change: current node state %1!u!, migration state %2!u!.",
                     reached, entry->props.mig_state);
        uint32_t detail = 0;
        // The outcome isn't looked at here. As long as the status word still differs from
        // mig_state, the next pass calls the handler again.
        DavoHandleMigrationState(entry, 0, &detail);
    }
    DavoUnlock();
    return ERROR_SUCCESS;
}

// Gives 1 for a source fault, 2 for a target fault and 0 for none. The source device is asked
// first, and the target only if the source's state isn't 1. A failed query returns its code with
// the fault left at 0.
extern "C" int WoltQV_GetDeviceFault(const OxsDevIdUnion *source, const OxsDevIdUnion *target,
                                     uint32_t *fault, uint64_t key, uint32_t *detail)
{
    WoltCloningState state{};
    *fault = 0;
    int result = WoltQV_GetWriteCloning(source, &state, key, detail);
    if (result != 0)
        return result;
    if (state.state == 1) {
        *fault = state.firstWriteError == 1 ? 1 : state.firstWriteError == 2 ? 2 : 0;
        return 0;
    }
    // Cleared so that nothing from the source's answer can be taken for the target's.
    state = WoltCloningState{};
    result = WoltQV_GetWriteCloning(target, &state, key, detail);
    if (result != 0)
        return result;
    // Seen from the target the two sides swap: firstWriteError 1 becomes fault 2, and 2 becomes
    // fault 1.
    if (state.state == 1)
        *fault = state.firstWriteError == 1 ? 2 : state.firstWriteError == 2 ? 1 : 0;
    return 0;
}

DWORD ReportDeviceFaultIfAny(DavoResourceEntry *entry)
{
    OxsDevIdUnion source{}, target{};
    DavoIdentities(entry, &source, &target);
    uint32_t detail = 0;
    bool opened = false;
    DavoDriverOpen(&opened);
    // The handle number goes below the constant in the upper half: number 5 gives 0x32100000005.
    uint64_t key = (uint64_t(0x321) << 32) | DavoHandleNumber(entry);
    uint32_t fault = 0;
    int result = WoltQV_GetDeviceFault(&source, &target, &fault, key, &detail);
    if (result != 0) {
        DAVO_LOG(entry, LOG_ERROR, u"Failed to get device fault: %1!d!:%2!x! with device fault %3!d!\n",
                 result, detail, 0);
        DAVO_LOG(entry, LOG_ERROR,
                 u"Function: %1!S!(), Line: %2!d!, Failed to check device fault:%3!d!:%4!d!\n",
                 u"WoltOnlinePeriodicCheck_Csv", __LINE__, result, detail);
    } else if (fault != 0) {
        DAVO_LOG(entry, LOG_ERROR, fault == 2 ? u"Tgt fault was detected.\n" : u"Src fault was detected.\n");
        DWORD written = setDevFault(entry, fault);
        if (written != ERROR_SUCCESS) {
            DAVO_LOG(entry, LOG_ERROR, u"Function: %1!S!(), Line: %2!d!, Error %3!d!",
                     u"ReportDeviceFaultIfAny", __LINE__, written);
            DAVO_LOG(entry, LOG_ERROR, u"Failed to get device fault: %1!d!:%2!x! with device fault %3!d!\n",
                     100, 76, 0);
        }
        // Reached even when the property write failed, so the node status is set for a detected
        // fault either way.
        uint32_t d = 22;
        DAVOSetMigNodeStatus(entry, g_davo.nodeId, 0xFFFFFFFFu, 100, &d);
    }
    DavoDriverClose(opened);
    return 0;
}

// Checks that the source disk still leads back to this resource: device id, user device, device
// name, disk resource, then the DAVO resource the disk depends on. The flag starts false, so a
// lookup failing anywhere on that path ends like a changed name, with dev_fault 2 and result 100.
DWORD WoltOnlinePeriodicCheck_ClusterDisk(DavoResourceEntry *entry)
{
    OxsDevIdUnion source{};
    DavoIdentities(entry, &source, nullptr);
    uint32_t detail = 0;
    bool opened = false;
    DavoDriverOpen(&opened);
    bool same = false;
    int32_t userDev = 0;
    char device[256] = {};
    if (WoltQV_GetUserDevFromDeviceId(&source, &userDev, &detail) == 0) {
        if (Oxav_UserDevToName(userDev, device, &detail) != 0)
            Oxav_Log("DAVO", 1, "API", 0, 6003, "Failed to get device name from userdev(0x%llx)",
                     static_cast<unsigned long long>(static_cast<uint32_t>(userDev)));
        else {
            LPWSTR disk = nullptr, davo = nullptr;
            // Asked with the library lock left: the lookups' controls may
            // come back into this monitor's control entry.
            DWORD found = DavoUnlocked([&] {
                DWORD r = OxavUtilClus_FindDiskResourceByDevice(device, &disk);
                return r == 0 ? OxavUtilClus_FindDavoResource(nullptr, disk, &davo) : r;
            });
            if (found == 0) {
                const WCHAR *a = davo, *b = entry->name;
                // Stops at the first difference or at the end of the found name. The test after it
                // then holds only if both names end together: "DAVO 1" against "DAVO 12" compares
                // 0 with '2' and fails.
                while (*a && *a == *b)
                    ++a, ++b;
                same = *a == *b;
            }
            LocalFree(disk);
            LocalFree(davo);
        }
    }
    DWORD result = 0;
    if (!same) {
        DAVO_LOG(entry, LOG_ERROR,
                 u"Detected that source disk's dependant DAVO resource was changed. Setting device fault.\n");
        setDevFault(entry, 2);
        result = 100;
    }
    DavoDriverClose(opened);
    return result;
}

DWORD WoltOnlinePeriodicCheck(DavoResourceEntry *entry)
{
    DWORD error = 0;
    DWORD kind = 0;
    if (!entry->resource)
        error = ERROR_INVALID_PARAMETER;
    else if (!DavoUnlocked([&] { return ResUtilResourceTypesEqual(DAVO_TYPE_NAME, entry->resource); }))
        error = ERROR_NOT_FOUND;
    if (error == 0) {
        // The engine names the resource "DAVO " and the disk resource's name.
        LPCWSTR disk = entry->name;
        // Skips the five characters of the prefix, so "DAVO Cluster Disk 3" gives "Cluster Disk
        // 3". The test for the terminator keeps a shorter name from being overrun.
        for (int i = 0; i < 5 && *disk; ++i)
            ++disk;
        error = DavoUnlocked([&] { return OxavUtilClus_GetCsvState(disk, &kind); });
        if (error == 0 && kind != entry->props.mig_type)
            error = ERROR_INVALID_DATA;
    }
    if (error != 0) {
        // Every error from the checks above lands here, a failed cluster lookup as well as a real
        // type change, and sets dev_fault to 2.
        setDevFault(entry, 2);
        // clang-format off
        DAVO_LOG(entry, LOG_ERROR,
                 u"WoltOnlinePeriodicCheck failed.Detected that source cluster resource type was changed: error: %1!u!; mig_handle: '%2'; ResourceName: '%3'; src_type: %4!u!; mig_type: %5!u!. Setting targetLUfault.\n",
                 error, entry->props.mig_handle ? entry->props.mig_handle : u"", entry->name, kind,
                 entry->props.mig_type);
        // clang-format on
        return error;
    }
    switch (entry->props.mig_type) {
    case 1:
        return WoltOnlinePeriodicCheck_ClusterDisk(entry);
    case 2:
        return ReportDeviceFaultIfAny(entry);
    default:
        DAVO_LOG(entry, LOG_ERROR, u"WoltOnlinePeriodicCheck failed due to invalid migration type. \n");
        return ERROR_INVALID_PARAMETER;
    }
}
