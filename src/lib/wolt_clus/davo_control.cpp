// The control codes of DAVO: the private-property codes over the entry's
// block and Parameters key, the four custom codes of the engine, and the
// node join and eviction codes.
#include "davo.h"
#include "oxav_util_clus.h"

#include "oxav_core.h"
#include "oxav_log.h"
#include "wolt_db.h"
#include "wolt_platform.h"
#include "wolt_qv.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The block's verified copy; the caller frees it with DavoFreeProps.
DWORD verifiedCopy(DavoResourceEntry *entry, PVOID list, DWORD size, DavoPrivateProps *copy)
{
    *copy = DavoPrivateProps{};
    // The copy starts zeroed and is then filled from the entry's block, so a property that the
    // list does not name keeps its present value. Zeroing first also lets the caller free the copy
    // after a failure at any step.
    const RESUTIL_PROPERTY_ITEM *table = DavoPropertyTable();
    DWORD status = ResUtilDupParameterBlock(reinterpret_cast<LPBYTE>(copy),
                                            reinterpret_cast<LPBYTE>(&entry->props), table);
    if (status != ERROR_SUCCESS)
        return status;
    // TRUE lets unknown property names pass the check. Values from the list are laid over the
    // duplicated block, and the entry's own block is not touched.
    return ResUtilVerifyPropertyTable(table, nullptr, TRUE, list, size, reinterpret_cast<LPBYTE>(copy));
}

// Works on a copy in three steps: verify the list, write it to the Parameters key, then swap the
// copy into the entry. A failure in the first two steps leaves the entry's block as it was.
DWORD setPrivate(DavoResourceEntry *entry, PVOID in, DWORD inSize)
{
    // A property list begins with a 4-byte count, so anything shorter cannot be one.
    if (!in || inSize < 4)
        return ERROR_INVALID_DATA;
    DavoLock();
    DavoPrivateProps copy;
    DWORD status = verifiedCopy(entry, in, inSize, &copy);
    if (status == ERROR_SUCCESS)
        status = ResUtilSetPropertyParameterBlock(entry->parameters, DavoPropertyTable(), nullptr,
                                                  reinterpret_cast<LPBYTE>(&copy), in, inSize, nullptr);
    if (status == ERROR_SUCCESS) {
        // The entry takes the copy's values (its texts included); the spare
        // slots stay the entry's.
        copy.spare1 = entry->props.spare1;
        copy.spare2 = entry->props.spare2;
        // The copy now holds both spare pointers. Clearing them here keeps the free on the next
        // line from reaching texts that the entry goes on using.
        entry->props.spare1 = entry->props.spare2 = nullptr;
        DavoFreeProps(&entry->props);
        // The assignment hands over the copy's text pointers, so the copy must not be freed on
        // this path; only the failure branch frees it.
        entry->props = copy;
    } else {
        DavoFreeProps(&copy);
    }
    DavoUnlock();
    // For a resource that is online or coming online, this code tells the cluster that the values
    // were stored but may not all take effect until it is next brought online.
    if (status == ERROR_SUCCESS &&
        (entry->lastState == ClusterResourceOnline || entry->lastState == ClusterResourceOnlinePending))
        return ERROR_RESOURCE_PROPERTIES_STORED;
    return status;
}

// One block-sized read of the device at offset block size; 0 when it reads.
int readOne(LPCWSTR hex, int *result, uint32_t *detail)
{
    // Goes from hexadecimal text to identity, then user device, name and block size, and only then
    // reads. Each step needs the one before it, and the first failure is returned at once through
    // both the return value and *result.
    OxsDevIdUnion identity{};
    // Has room for the 128 digits of an identity and the terminator.
    char text[160];
    DavoNarrow(hex, text, sizeof text);
    WoltClus_HexToDeviceId(text, &identity);
    int32_t userDev = 0;
    *result = WoltQV_GetUserDevFromDeviceId(&identity, &userDev, detail);
    if (*result != 0)
        return *result;
    char name[256] = {};
    *result = Oxav_UserDevToName(userDev, name, detail);
    if (*result != 0) {
        // The cast through uint32_t stops sign extension: a user device of -1 is logged as
        // 0xffffffff, not as sixteen f digits.
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6003, "Failed to get device name from userdev(0x%llx)",
                 static_cast<unsigned long long>(static_cast<uint32_t>(userDev)));
        return *result;
    }
    uint64_t blocks = 0;
    uint32_t blockSize = 0;
    *result = g_woltPlatformOps.getDiskSize(name, &blocks, &blockSize, detail);
    if (*result != 0)
        return *result;
    // A size of zero would make the read below ask for nothing and prove nothing, so it counts as
    // a failure.
    if (blockSize == 0) {
        *result = 100;
        return *result;
    }
    // With a block size of 512, the read covers bytes 512 to 1023, the second block of the device.
    void *buffer = std::calloc(1, blockSize);
    if (!buffer) {
        *result = 100;
        return *result;
    }
    *result = WoltQV_DeviceRw(&identity, blockSize, blockSize, buffer, detail);
    std::free(buffer);
    return *result;
}

} // namespace

// A dry run of the SET code: the same verification on a copy, with nothing written to the key or
// the entry. The list must not be null, which the control entry checks before it calls.
DWORD DavoValidatePrivateProperties(DavoResourceEntry *entry, PVOID list, DWORD size)
{
    if (size < 4)
        return ERROR_INVALID_DATA;
    DavoLock();
    DavoPrivateProps copy;
    DWORD status = verifiedCopy(entry, list, size, &copy);
    // Freed whatever the status, since a failed verification can still leave duplicated texts in
    // the copy.
    DavoFreeProps(&copy);
    DavoUnlock();
    return status;
}

// Acts only when mig_type is 2; other types succeed with nothing written. The value goes straight
// to the Parameters key, so the entry's block keeps its old dev_fault until the properties are
// read again.
DWORD DavoHandleInstallEvictNode(DavoResourceEntry *entry)
{
    if (entry->props.mig_type != 2)
        return ERROR_SUCCESS;
    OxavUtilClusProp fault{u"dev_fault", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 2, nullptr};
    PVOID list = nullptr;
    DWORD size = 0;
    DWORD status = OxavUtilClus_BuildPropList(&fault, 1, &list, &size);
    if (status == ERROR_SUCCESS) {
        status = ResUtilSetPrivatePropertyList(entry->parameters, list, size);
        LocalFree(list);
    }
    // clang-format off
    DAVO_LOG(entry, LOG_INFORMATION,
             u"Function: %1!S!(), Line:%2!d!, Reported device fault due to (possible) cluster configuration change: status = %3!x!. \n",
             u"DavoHandleInstallEvictNode", __LINE__, status);
    // clang-format on
    return status;
}

// Appends a node for the entry to the tail of the priority list. There is no search for an earlier
// node, so two requests in a row can queue the same entry twice.
DWORD WoltClus_StateChanged(DavoResourceEntry *entry)
{
    DAVO_LOG(entry, LOG_INFORMATION,
             u"Function: %1!S!(), Line:%2!d!, Inserts resource entry with changed state. \n",
             u"WoltClus_StateChanged", __LINE__);
    DWORD status = ERROR_SUCCESS;
    // The wait is bounded at 300 ms so that a control call is not held up for long. An abandoned
    // mutex is also owned by this thread and has to be released like any other.
    DWORD wait = WaitForSingleObject(g_davo.priorityMutex, 300);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        auto *node = static_cast<DavoListNode *>(std::calloc(1, sizeof(DavoListNode)));
        if (node) {
            node->entry = entry;
            node->prev = g_davo.priority.head.prev;
            node->next = &g_davo.priority.head;
            // The old newest node must be linked forward before head.prev is overwritten, because
            // head.prev is the only way used here to reach it.
            g_davo.priority.head.prev->next = node;
            g_davo.priority.head.prev = node;
        } else {
            status = ERROR_OUTOFMEMORY;
        }
        ReleaseMutex(g_davo.priorityMutex);
    }
    // Signalled after the mutex is released, so a thread woken by it does not have to wait for
    // this one to let go.
    SetEvent(g_davo.wake);
    return status;
}

// Answers 111 only when the target fails and the source reads. If the target reads, or if both
// fail, the answer and the result stay 0, so an outage that hits both devices is not reported as a
// target problem.
int WoltClus_AreDevicesReabable(DavoResourceEntry *entry, DWORD *answer)
{
    DAVO_LOG(entry, LOG_INFORMATION, u"Function: %1!S!(), Line: %2!d!, Checks is tgt readable. \n",
             u"WoltClus_AreDevicesReabable", __LINE__);
    // Both reads use the library's driver connection, so the lock is held from before the open
    // until after the close.
    DavoLock();
    bool opened = false;
    DavoDriverOpen(&opened);
    int targetResult = 0, sourceResult = 0, result = 0;
    uint32_t targetDetail = 0, sourceDetail = 0;
    *answer = 0;
    // The source is read only after the target has failed; a readable target costs one read.
    if (readOne(entry->props.target_id, &targetResult, &targetDetail) != 0 &&
        readOne(entry->props.source_id, &sourceResult, &sourceDetail) == 0) {
        DAVO_LOG(entry, LOG_ERROR, u"Target device is not readable: %1!x!:%2!x! \n", targetResult,
                 targetDetail);
        *answer = 111;
        result = targetResult;
    }
    DavoDriverClose(opened);
    DavoUnlock();
    return result;
}

// Finds the key of the record that carries the handle by walking the table, then fetches the
// record by that key. For a handle in use the answer is 6 and the result 100; for an unused one
// both are 0. On other failures the answer carries an error code.
int WoltClus_CheckMigHandle(DavoResourceEntry *entry, uint32_t handle, DWORD *answer)
{
    DavoLock();
    uint32_t error = 0;
    uint32_t result = Wolt_DbOpen(&error);
    // A failed open returns here without Wolt_DbClose; every later path runs down to the close at
    // the end.
    if (result != 0) {
        *answer = error;
        DavoUnlock();
        return static_cast<int>(result);
    }
    uint8_t key[64] = {};
    bool found = false;
    if (!g_umdTable.db) {
        result = 100;
        *answer = 13;
    } else {
        DBC *cursor = nullptr;
        int rc = g_umdTable.db->cursor(g_umdTable.db, nullptr, &cursor, 0);
        if (rc == 0) {
            DBT k{}, v{};
            while ((rc = cursor->get(cursor, &k, &v, DB_NEXT)) == 0) {
                // Shorter records are skipped, because the copy below would read past their end.
                if (v.size >= offsetof(WoltMigrationRecord, handle) + 4) {
                    uint32_t h = 0;
                    std::memcpy(&h, static_cast<uint8_t *>(v.data) + offsetof(WoltMigrationRecord, handle),
                                4);
                    if (h == handle && k.size == 64) {
                        // The key bytes belong to the database library and need not outlast the
                        // cursor, so they are copied before it is closed.
                        std::memcpy(key, k.data, 64);
                        found = true;
                        break;
                    }
                }
            }
            cursor->close(cursor);
            // After a match rc is still 0, and DB_NOTFOUND means the walk reached the end. Any
            // other value is a real read error.
            if (rc != 0 && rc != DB_NOTFOUND) {
                result = 200;
                *answer = static_cast<DWORD>(rc);
            }
        } else {
            result = 200;
            *answer = static_cast<DWORD>(rc);
        }
    }
    if (result == 0) {
        DBT k{}, v{};
        k.data = key;
        k.size = found ? 64 : 0;
        // Makes the database allocate the record with malloc, which is why it is freed below. When
        // the lookup is skipped the pointer is still null and the free does nothing.
        v.flags = DB_DBT_MALLOC;
        int rc = found ? g_umdTable.db->get(g_umdTable.db, nullptr, &k, &v, 0) : DB_NOTFOUND;
        std::free(v.data);
        if (rc == DB_NOTFOUND) {
            DAVO_LOG(entry, LOG_ERROR, u"Migration handle '%1!u!' is not used.\n", handle);
            *answer = 0;
        } else {
            DAVO_LOG(entry, LOG_ERROR, u"Migration handle '%1!u!' is used.\n", handle);
            result = 100;
            *answer = 6;
        }
    }
    Wolt_DbClose(&error);
    DavoUnlock();
    return static_cast<int>(result);
}

DWORD WINAPI DavoResourceControl(RESID resourceId, DWORD code, PVOID in, DWORD inSize, PVOID out,
                                 DWORD outSize, LPDWORD bytesReturned)
{
    auto *entry = static_cast<DavoResourceEntry *>(resourceId);
    // An open entry points to itself through self, so a mismatch means the id is not a live entry.
    // The log call then passes a null handle instead of reading one from that block.
    if (!entry || entry->self != entry) {
        if (entry)
            g_davo.logEvent(nullptr, LOG_ERROR, u"ResourceControl sanity check failed! ResourceId = %1!u!.\n",
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(resourceId)));
        return ERROR_RESOURCE_NOT_FOUND;
    }
    DWORD ignored = 0;
    // Lets the cases below store a size without checking the pointer each time.
    if (!bytesReturned)
        bytesReturned = &ignored;
    const RESUTIL_PROPERTY_ITEM *table = DavoPropertyTable();
    switch (code) {
    case CLUSCTL_RESOURCE_UNKNOWN:
        *bytesReturned = 0;
        return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES: {
        DWORD required = 0;
        DWORD status =
            ResUtilEnumProperties(table, static_cast<LPWSTR>(out), outSize, bytesReturned, &required);
        // Reports the size needed, so that the caller can repeat the call with a large enough
        // buffer.
        if (status == ERROR_MORE_DATA)
            *bytesReturned = required;
        return status;
    }
    case CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES: {
        DWORD required = 0;
        // Reads from the Parameters key, not from the entry's block, so values written there since
        // the last re-read are included.
        DWORD status =
            ResUtilGetAllProperties(entry->parameters, table, out, outSize, bytesReturned, &required);
        if (status == ERROR_MORE_DATA)
            *bytesReturned = required;
        return status;
    }
    case CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES:
        if (!in)
            return ERROR_INVALID_DATA;
        return DavoValidatePrivateProperties(entry, in, inSize);
    case CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES:
        return setPrivate(entry, in, inSize);
    case CLUSCTL_RESOURCE_INSTALL_NODE:
    case CLUSCTL_RESOURCE_EVICT_NODE:
        DAVO_LOG(entry, LOG_INFORMATION, u"Detected that a node is being added or evicted.\n");
        return DavoHandleInstallEvictNode(entry);
    case DAVO_GET_VERSION: {
        static const WCHAR version[] = DAVO_VERSION_TEXT;
        *bytesReturned = sizeof version;
        // The size is already set, so a caller may pass no buffer to learn it: 13 characters and
        // the terminator, 28 bytes.
        if (!out || outSize < sizeof version)
            return ERROR_MORE_DATA;
        std::memcpy(out, version, sizeof version);
        return ERROR_SUCCESS;
    }
    case DAVO_IS_TGT_READABLE: {
        *bytesReturned = 4;
        if (!out || outSize != 4)
            return ERROR_MORE_DATA;
        DWORD answer = 0;
        // The return value is dropped on purpose of the protocol: the control call succeeds and
        // the verdict travels in the four answer bytes.
        WoltClus_AreDevicesReabable(entry, &answer);
        std::memcpy(out, &answer, 4);
        return ERROR_SUCCESS;
    }
    case DAVO_CHECK_MIG_HANDLE: {
        DAVO_LOG(entry, LOG_INFORMATION, u"Function: %1!S!(), Line: %2!d!, Checks migration handle. \n",
                 u"DavoCheckMigHandle", __LINE__);
        if (!in || inSize != 4)
            return ERROR_INVALID_PARAMETER;
        uint32_t handle = 0;
        std::memcpy(&handle, in, 4);
        *bytesReturned = 4;
        if (!out || outSize < 4)
            return ERROR_MORE_DATA;
        DWORD answer = 0;
        // As above, a handle in use or a database error shows only in the answer, not in the
        // status of the control call.
        WoltClus_CheckMigHandle(entry, handle, &answer);
        std::memcpy(out, &answer, 4);
        return ERROR_SUCCESS;
    }
    case DAVO_STATE_CHANGED:
        return WoltClus_StateChanged(entry);
    default:
        // Tells the cluster that this library does not handle the code, which leaves it to the
        // default processing.
        return ERROR_INVALID_FUNCTION;
    }
}

// Works without an open resource, so it can offer only what the property table itself tells.
DWORD WINAPI DavoResourceTypeControl(LPCWSTR, DWORD code, PVOID, DWORD, PVOID out, DWORD outSize,
                                     LPDWORD bytesReturned)
{
    DWORD ignored = 0;
    if (!bytesReturned)
        bytesReturned = &ignored;
    switch (code) {
    case CLUSCTL_RESOURCE_TYPE_UNKNOWN:
        *bytesReturned = 0;
        return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES: {
        DWORD required = 0;
        DWORD status = ResUtilEnumProperties(DavoPropertyTable(), static_cast<LPWSTR>(out), outSize,
                                             bytesReturned, &required);
        if (status == ERROR_MORE_DATA)
            *bytesReturned = required;
        return status;
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
}
