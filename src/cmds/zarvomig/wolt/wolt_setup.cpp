// Setup of a migration, the handle lookup by devices, the status report and
// the fault transitions of one migration and of all of them at start-up and
// shutdown.
#include "wolt_api.h"
#include "wolt_detail.h"
#include "wolt_options.h"

#include "wolt_db.h"
#include "wolt_platform.h"

#include "oxav_core.h"
#include "oxav_log.h"
#include "oxav_mpapi/mpapi_status.h"
#include "wolt_qv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using wolt::engine_error;
using wolt::or_local;

namespace
{

// Filled by identify for one side of the pair. The defaults matter when a lookup fails part way:
// userDev stays -1 and name stays empty, because the canonical name is copied in only once the
// second query has succeeded.
struct Device {
    int32_t userDev = -1;
    OxsDevIdUnion identity = {};
    char name[80] = "";
    WoltArrayDeviceInfo array = {};
};

// The array's description, then the user device, canonical name and
// identity of a device.
uint32_t identify(const char *name, Device &device, bool source, uint32_t *code)
{
    // The array query comes first and its failure is mapped to WOLT_E_UNKNOWN_DEVICE, whereas a
    // failure of the name lookup below is passed on with its own result. The source argument
    // selects the event number and wording, nothing else.
    if (WoltQV_GetArrayDeviceInfo(name, &device.array, code) != 0) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, source ? 6011 : 6012, "%s",
                 source ? "Unable to get source device info" : "Unable to get target device info");
        return engine_error(WOLT_E_UNKNOWN_DEVICE, code);
    }
    char canonical[80] = "";
    int rc = WoltQV_GetDeviceInfoFromName(name, &device.userDev, &device.identity, canonical, code);
    if (rc != 0) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, source ? 6004 : 6005, "%s",
                 source ? "Failed to get source identifier" : "Failed to get target identifier");
        return static_cast<uint32_t>(rc);
    }
    snprintf(device.name, sizeof device.name, "%s", canonical);
    return 0;
}

// The three states in which WoltApi_Transition looks for device faults on a migration that uses
// engine clones. In other states it only recovers a pending operation.
bool copying(uint32_t state)
{
    return state == WOLT_STATE_SYNCING || state == WOLT_STATE_SOURCE_SELECTED ||
           state == WOLT_STATE_TARGET_SELECTED;
}

} // namespace

// Once the arguments are accepted there is no early return: each step runs only while rc is 0, so
// a failure skips the rest and falls through to the common cleanup. A new step must keep that
// pattern, or the record, the technology area and the open database would leak.
uint32_t WoltApi_Setup(int32_t techType, const char *source, const char *target,
                       const MigCliSetupParams *params, uint32_t *handle, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    *code = 0;
    // These combinations are rejected before anything is opened or allocated, which is why a
    // direct return is allowed here. For example, excludedNodes without a clusterType fails, and
    // so does a remote port for a technology other than WOLT_TECH_TSL or WOLT_TECH_KALCLONE.
    if (!source || !target || !params || !handle ||
        ((params->thin || params->nothin) && techType != WOLT_TECH_TSL && techType != WOLT_TECH_HOSTCOPY) ||
        ((params->remoteHost || params->remotePort) && techType != WOLT_TECH_TSL &&
         techType != WOLT_TECH_KALCLONE) ||
        (params->throttle.flags && WoltApi_CheckThrottleOptions(techType, &params->throttle) != 0) ||
        (params->clusterType && techType == WOLT_TECH_MALV) ||
        (params->excludedNodes && !params->clusterType))
        return engine_error(WOLT_E_INVALID_ARG, code);
    WoltMigrationRecord *record = nullptr;
    void *area = nullptr;
    bool dbOpen = false;
    uint32_t rc = static_cast<uint32_t>(WoltQV_OxavInit(code));
    Device src, tgt;
    if (rc == 0)
        rc = identify(source, src, true, code);
    if (rc == 0)
        rc = identify(target, tgt, false, code);
    // A source with a persistent id needs a target that has one too; the reverse case, a plain
    // source with a persistent target, passes. The test uses the canonical names from identify,
    // not the names the caller typed.
    if (rc == 0 && WoltQV_HasPersistentDeviceId(src.name) && !WoltQV_HasPersistentDeviceId(tgt.name))
        rc = engine_error(WOLT_E_TARGET_NOT_PSEUDO, code);
    WoltTechOps ops;
    if (rc == 0)
        rc = WoltTech_GetOps(techType, &ops, code);
    // Both callbacks are required although only setup is called in this function, so a technology
    // lacking afterSetup is refused before the database is opened.
    if (rc == 0 && (!ops.setup || !ops.afterSetup))
        rc = engine_error(WOLT_E_NOT_SUPPORTED, code);
    if (rc == 0) {
        rc = Wolt_DbOpen(code);
        dbOpen = rc == 0;
    }
    // Filled by Wolt_CheckNotMigrating as a by-product of the check. The device probe, the record
    // and the swap check below all use these volume identities, so that call has to come before
    // them.
    OxsDevIdUnion sourceVolume, targetVolume;
    if (rc == 0)
        rc = Wolt_CheckNotMigrating(&src.identity, &tgt.identity, &sourceVolume, &targetVolume, code);
    uint32_t techFlags = 0;
    int32_t areaLength = 0;
    // The technology reports its flags and hands back a private area with its length. The area
    // belongs to this function from here on: it is copied into the record and freed at the end.
    if (rc == 0)
        rc = ops.setup(src.name, tgt.name, &src.array, &tgt.array, params, &techFlags, &area, &areaLength,
                       code);
    uint64_t sourceBlocks = 0, targetBlocks = 0;
    uint32_t sourceBlock = 0, targetBlock = 0;
    if (rc == 0)
        rc =
            static_cast<uint32_t>(g_woltPlatformOps.getDiskSize(src.name, &sourceBlocks, &sourceBlock, code));
    if (rc == 0)
        rc =
            static_cast<uint32_t>(g_woltPlatformOps.getDiskSize(tgt.name, &targetBlocks, &targetBlock, code));
    // Sizes are compared in bytes, since the block counts may be in different units. A source of
    // 1000 blocks of 512 is 512000 bytes; a target of 100 blocks of 4096 is 409600 and too small.
    // With 125 blocks of 4096 the target passes here, but the next test refuses it for its block
    // size.
    if (rc == 0 && targetBlocks * targetBlock < sourceBlocks * sourceBlock)
        rc = engine_error(WOLT_E_TARGET_SMALL, code);
    if (rc == 0 && targetBlock != sourceBlock)
        rc = engine_error(WOLT_E_BLOCK_SIZE, code);
    // Both volumes are tried with one block before a record exists, so an unreachable device is
    // reported by side. One buffer of sourceBlock bytes serves both because the block sizes were
    // found equal above.
    if (rc == 0 && (techFlags & WOLT_FLAG_ENGINE_CLONES)) {
        uint8_t *block = static_cast<uint8_t *>(calloc(1, sourceBlock));
        if (!block)
            rc = engine_error(WOLT_E_NO_MEMORY, code);
        if (rc == 0 && WoltQV_DeviceRw(&sourceVolume, 0, sourceBlock, block, code) != 0)
            rc = engine_error(WOLT_E_SOURCE_INACCESSIBLE, code);
        if (rc == 0 && WoltQV_DeviceRw(&targetVolume, 0, sourceBlock, block, code) != 0)
            rc = engine_error(WOLT_E_TARGET_INACCESSIBLE, code);
        free(block);
    }
    if (rc == 0) {
        // The allocation depends on areaLength because the technology area is stored inside the
        // record, at record->tech.
        record = Wolt_RecordAlloc(areaLength);
        if (!record)
            rc = engine_error(WOLT_E_NO_MEMORY, code);
    }
    if (rc == 0) {
        record->sourceId = src.identity;
        record->targetId = tgt.identity;
        record->sourceVolume = sourceVolume;
        record->targetVolume = targetVolume;
        record->sourceUserDev = src.userDev;
        record->targetUserDev = tgt.userDev;
        snprintf(record->sourceName, sizeof record->sourceName, "%s", src.name);
        snprintf(record->targetName, sizeof record->targetName, "%s", tgt.name);
        record->clusterType = params->clusterType;
        record->excludedNodes = params->excludedNodes;
        // Only the low four bits of the technology's flags are taken over, so 0x13 would
        // contribute 0x3. The remaining bits set here come from the devices themselves, apart from
        // WOLT_FLAG_THROTTLE, which is set for each new migration.
        record->flags = WOLT_FLAG_THROTTLE | (techFlags & 0xF) |
                        (WoltQV_HasPersistentDeviceId(src.name) ? WOLT_FLAG_PSEUDO_SOURCE : 0) |
                        (src.array.thin ? WOLT_FLAG_SOURCE_THIN : 0) |
                        (tgt.array.thin ? WOLT_FLAG_TARGET_THIN : 0);
        record->sourceSize = static_cast<int64_t>(sourceBlocks * sourceBlock);
        record->targetSize = static_cast<int64_t>(targetBlocks * targetBlock);
        record->techType = techType;
        record->techLength = areaLength;
        record->blockSize = static_cast<int32_t>(sourceBlock);
        // The record needs its own copy, as area is freed separately on the way out. A technology
        // without an area leaves areaLength at 0 and nothing is copied.
        if (area && areaLength > 0)
            memcpy(record->tech, area, static_cast<size_t>(areaLength));
        // The record is written to the database with setup marked as pending, and
        // Wolt_CompleteTransition is called only after Wolt_FinishSetup succeeds. An interruption
        // between the two therefore leaves a stored record that still names the unfinished
        // operation.
        record->state = WOLT_STATE_SETUP;
        record->previousState = 0;
        record->pendingOp = WOLT_OP_SETUP;
        rc = static_cast<uint32_t>(g_woltPlatformOps.preSetupChecks(record, code));
    }
    // Swapping here would send the source's I/O to the target, which setup
    // leaves access-limited; the commit step swaps, so setup only verifies.
    if (rc == 0 && (record->flags & WOLT_FLAG_PSEUDO_SOURCE) &&
        WoltQV_SwapMappings(&record->sourceVolume, record->sourceUserDev, &record->targetVolume,
                            record->targetUserDev, Wolt_SwapRecordsCheckOnly(1), code) != 0) {
        WoltApi_LogError(4082, "Setup failed", 0, WOLT_ERROR, WOLT_E_SWAP_VERIFY);
        rc = engine_error(WOLT_E_SWAP_VERIFY, code);
    }
    uint32_t newHandle = 0;
    if (rc == 0 && params->clusterType)
        rc = engine_error(94, code);
    if (rc == 0)
        rc = Wolt_AllocHandle(&newHandle, code);
    // Separates the two kinds of failure: before the record is stored there is no database entry
    // to take back, afterwards the setup has to be undone.
    bool stored = false;
    if (rc == 0) {
        // The handle must be in the record before it is stored, because later calls find the
        // migration through it.
        record->handle = newHandle;
        rc = Wolt_PutRecord(&record->sourceId, record,
                            static_cast<uint32_t>(Wolt_RecordStoredLength(record->techLength)), 0, code);
        stored = rc == 0;
    }
    if (stored) {
        // The caller's handle is written only when both this step and the transition succeed; on
        // failure it is left untouched.
        rc = Wolt_FinishSetup(record, params->force, code);
        if (rc == 0)
            rc = Wolt_CompleteTransition(&record->sourceId, record, code);
        if (rc == 0) {
            *handle = newHandle;
        } else {
            // The undo reports into its own code so that the caller still sees the reason for the
            // original failure. The record is deleted only if the undo worked; otherwise it stays
            // in the database, where the half-finished migration can still be found.
            uint32_t undo = 0;
            if (Wolt_UndoSetup(record, &undo) == 0)
                Wolt_DbDeleteRecord(&record->sourceId, &undo);
            else
                WoltApi_LogError(4082, "Setup abort failed", 0, WOLT_ERROR, undo);
        }
    }
    if (rc != 0)
        WoltApi_LogError(4082, "Setup failed", 0, rc, *code);
    // Only the open this call made is closed: a caller that set up a file of
    // pairs keeps the database open across the calls.
    uint32_t ignored = 0;
    // Cleanup results go to ignored, so a failing close cannot overwrite the code of the setup.
    // The global is cleared after the close so that a later cleanup does not close it twice.
    if (g_woltKmd) {
        Kmd_Close(g_woltKmd, &ignored);
        g_woltKmd = nullptr;
    }
    if (g_woltDevDb)
        WoltQV_OxavFini(&ignored);
    if (dbOpen)
        umd_CloseDbase(&ignored);
    free(record);
    free(area);
    return rc;
}

// The target is optional. With a target the pair is tried as given and then reversed: after a
// commit has exchanged A and B, asking for A and B still finds the entry stored as B and A. A
// lookup by source alone has no second try.
uint32_t WoltApi_GetHandle(const char *source, const char *target, uint32_t *handle, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    *code = 0;
    if (!source || !handle)
        return engine_error(WOLT_E_INVALID_ARG, code);
    uint32_t rc = static_cast<uint32_t>(WoltQV_OxavInit(code));
    OxsDevIdUnion sourceId, targetId;
    if (rc == 0)
        rc = static_cast<uint32_t>(WoltQV_GetDeviceIdFromName(source, &sourceId, code));
    if (rc == 0 && target)
        rc = static_cast<uint32_t>(WoltQV_GetDeviceIdFromName(target, &targetId, code));
    bool opened = false;
    if (rc == 0) {
        rc = Wolt_DbOpen(code);
        opened = rc == 0;
    }
    if (rc == 0) {
        // A null target is passed on as null, since targetId was not filled in that case.
        rc = Wolt_FindHandleByDevices(&sourceId, target ? &targetId : nullptr, handle, code);
        // A commit of pseudo devices exchanges the stored pair.
        if (rc == WOLT_ERROR && *code == WOLT_E_NO_HANDLE && target)
            rc = Wolt_FindHandleByDevices(&targetId, &sourceId, handle, code);
    }
    uint32_t ignored = 0;
    // The global is tested rather than rc, so the device library is released even when a later
    // step failed, and skipped when it was not opened.
    if (g_woltDevDb)
        WoltQV_OxavFini(&ignored);
    if (opened)
        umd_CloseDbase(&ignored);
    return rc;
}

// Takes ownership of key and record; both must come from the heap or be null, and neither may be
// used afterwards. The database is closed unconditionally, so a caller must have opened it. The
// result is 0 whatever the closes report.
uint32_t Wolt_ReleaseContext(void *key, WoltMigrationRecord *record)
{
    uint32_t ignored = 0;
    if (g_woltDevDb)
        WoltQV_OxavFini(&ignored);
    if (g_woltKmd) {
        Kmd_Close(g_woltKmd, &ignored);
        g_woltKmd = nullptr;
    }
    umd_CloseDbase(&ignored);
    free(key);
    free(record);
    return 0;
}

// Works in two modes. With a non-zero *count, the caller supplies the array and each entry's
// handle, and the entries are filled in place. With *count 0, the stored migrations are all listed
// and an array is allocated, which the caller has to free.
uint32_t Wolt_GetSessions(uint32_t *count, WoltSessionInfo **sessions, int queryFlag, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    if (!count || !sessions)
        return engine_error(WOLT_E_INVALID_ARG, detail);
    uint32_t rc = Wolt_DbOpen(detail);
    if (rc != 0)
        return rc;
    rc = static_cast<uint32_t>(WoltQV_OxavInit(detail));
    int32_t *handles = nullptr;
    uint32_t n = 0;
    // Remembers that the array was allocated here, since only then may the error path free it.
    bool allocated = false;
    if (rc == 0 && *count > 0) {
        if (!*sessions) {
            rc = engine_error(WOLT_E_INVALID_ARG, detail);
        } else {
            n = *count;
            // The handles are copied out so that one loop can serve both modes, whether they came
            // from the caller or from Wolt_GetHandleList.
            handles = static_cast<int32_t *>(calloc(n, sizeof *handles));
            if (!handles) {
                Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 5002,
                         "Unable to allocate session info (n=%d): %s", static_cast<int>(n), strerror(ENOMEM));
                *count = 0;
                rc = engine_error(WOLT_E_NO_MEMORY, detail);
            }
            for (uint32_t i = 0; rc == 0 && i < n; ++i)
                handles[i] = static_cast<int32_t>((*sessions)[i].handle);
        }
    } else if (rc == 0) {
        rc = Wolt_GetHandleList(&n, &handles, detail);
        if (rc == 0 && n > 0) {
            *sessions = static_cast<WoltSessionInfo *>(calloc(n, sizeof(WoltSessionInfo)));
            if (!*sessions) {
                Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 5001,
                         "Unable to allocate session info (n=0): %s", strerror(ENOMEM));
                rc = engine_error(WOLT_E_NO_MEMORY, detail);
            }
            allocated = true;
        }
        *count = rc == 0 ? n : 0;
    }
    uint32_t lastResult = 0, lastDetail = 0;
    for (uint32_t i = 0; rc == 0 && i < n; ++i) {
        OxsDevIdUnion key;
        uint32_t found = 1;
        // A successful lookup can still find nothing, so found is checked separately and turned
        // into WOLT_E_NO_HANDLE.
        rc = Wolt_GetKeysByHandle(static_cast<uint32_t>(handles[i]), &found, &key, detail);
        if (rc == 0 && found == 0)
            rc = engine_error(WOLT_E_NO_HANDLE, detail);
        WoltMigrationRecord *record = nullptr;
        if (rc == 0)
            rc = Wolt_GetRecord(&key, &record, detail);
        // The names stored for a pseudo source are looked up again from the user device numbers.
        // The status 0xEBAD005 is tolerated and the listing goes on; another failure ends it with
        // -2 and the status as detail.
        if (rc == 0 && (record->flags & WOLT_FLAG_PSEUDO_SOURCE)) {
            uint32_t status = 0;
            if (WoltQV_GetNameFromUserDev(record->sourceUserDev, record->sourceName, &status) != 0 &&
                status != 0xEBAD005u) {
                Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6004, "%s",
                         "Failed to get source name from userdev");
                rc = static_cast<uint32_t>(-2), *detail = status;
            }
            if (rc == 0 &&
                WoltQV_GetNameFromUserDev(record->targetUserDev, record->targetName, &status) != 0 &&
                status != 0xEBAD005u) {
                Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6005, "%s",
                         "Failed to get target name from userdev");
                rc = static_cast<uint32_t>(-2), *detail = status;
            }
        }
        // A record that cannot be read ends the whole listing, unlike a failed query below. The
        // record of this round is released here because the break skips the free at the end of the
        // loop.
        if (rc != 0) {
            free(record);
            break;
        }
        WoltSessionInfo &s = (*sessions)[i];
        s.handle = record->handle;
        snprintf(s.sourceName, sizeof s.sourceName, "%s", record->sourceName);
        snprintf(s.targetName, sizeof s.targetName, "%s", record->targetName);
        s.techType = record->techType;
        s.paused = record->flags & WOLT_FLAG_PAUSED ? 1 : 0;
        s.sourceSize = record->sourceSize;
        s.targetSize = record->targetSize;
        s.sourceThin = record->flags & WOLT_FLAG_SOURCE_THIN ? 1 : 0;
        s.targetThin = record->flags & WOLT_FLAG_TARGET_THIN ? 1 : 0;
        s.clusterType = record->clusterType;
        s.syncStart = record->syncStart;
        WoltQueryResult query;
        // The query's outcome is kept in the entry instead of in rc, so one migration with a fault
        // does not hide the others.
        s.result = Wolt_QuerySync(&key, record, &query, queryFlag, WOLT_OP_SYNC_DONE, &s.detail);
        lastResult = s.result;
        lastDetail = s.detail;
        s.syncEnd = record->pauseOrEnd;
        // A pending operation outranks the state: a migration in WOLT_STATE_SETUP whose setup is
        // still pending is shown as WOLT_STATE_NEEDS_RECOVERY, with pendingOp telling which
        // operation it was.
        s.state = query.pendingOp ? WOLT_STATE_NEEDS_RECOVERY : query.state;
        s.previousState = query.previousState;
        s.pendingOp = query.pendingOp;
        s.deviceFault = static_cast<int32_t>(record->deviceFault);
        s.bytesCopied = record->bytesCopied;
        s.sampleDelta = record->sampleDelta;
        s.sampleSeconds = record->sampleSeconds;
        s.pausedSeconds = query.pausedSeconds;
        s.percent = query.percent;
        s.throttle = query.throttle;
        s.suspendTime = query.suspendTime;
        memcpy(s.remoteHost, query.remoteHost, sizeof s.remoteHost);
        s.remotePort = query.remotePort;
        free(record);
    }
    // For a single session its query result becomes the return value; with two or more, callers
    // must look at each entry's result. A failed query of a single session leaves *count and the
    // array in place, so an allocated array still has to be freed by the caller.
    if (rc == 0 && n == 1) {
        rc = lastResult;
        *detail = lastDetail;
    } else if (rc != 0 && n > 0) {
        *count = 0;
        if (allocated) {
            free(*sessions);
            *sessions = nullptr;
        }
    }
    free(handles);
    uint32_t ignored = 0;
    if (g_woltDevDb)
        WoltQV_OxavFini(&ignored);
    umd_CloseDbase(&ignored);
    return rc;
}

// On entry *code is an input as well as an output: when the record carries no source or target
// fault, the code left by the caller's fault check decides what is done. It is therefore not
// cleared here.
uint32_t WoltApi_TransitionOne(const void *key, WoltMigrationRecord *record, int *flag, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    uint32_t rc = 0;
    // A target fault leads to an abort. A source fault leads to an abort while the state is
    // WOLT_STATE_SYNCING or WOLT_STATE_ABORT, and to a commit in other states, where the migration
    // is finished on the target.
    if (record->deviceFault == WOLT_FAULT_TARGET) {
        *code = WOLT_E_TARGET_FAULT, rc = WOLT_ERROR;
    } else if (record->deviceFault == WOLT_FAULT_SOURCE) {
        *code = record->state == WOLT_STATE_SYNCING || record->state == WOLT_STATE_ABORT
                    ? WOLT_E_SOURCE_FAULT_ABORT
                    : WOLT_E_SOURCE_FAULT_COMMIT;
        rc = WOLT_ERROR;
    }
    const uint32_t handle = record->handle;
    if (*code == WOLT_E_SOURCE_FAULT_ABORT || *code == WOLT_E_TARGET_FAULT) {
        rc = WoltApi_Abort(&handle, code);
    } else if (*code == WOLT_E_SOURCE_FAULT_COMMIT) {
        // The error set above only described the fault. It is reset so that rc now reports the
        // steps that resolve it.
        rc = 0;
        if (record->pendingOp != WOLT_OP_NONE)
            rc = Wolt_Recover(key, record, code);
        // The state is read after the recovery, which is given the record too. From
        // WOLT_STATE_SOURCE_SELECTED the target has to be selected before the commit; if the
        // target is already selected, the commit follows directly.
        if (rc == 0 && record->state == WOLT_STATE_SOURCE_SELECTED)
            rc = WoltApi_SelectTarget(&handle, code);
        if (rc == 0)
            rc = WoltApi_Commit(&handle, code);
    }
    if (rc == 0) {
        // Only success sets the flag and nothing here clears it, so the caller has to initialise
        // it.
        if (flag)
            *flag = 1;
        Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, 4101, "Successfully transitioned handle=%d",
                 static_cast<int>(handle));
    }
    return rc;
}

// Opens its own database context and hands it to Wolt_ReleaseContext at the end. Only a failed
// open returns early, as nothing is held then.
uint32_t WoltApi_Transition(uint32_t handle, int crashed, int atStartup)
{
    uint32_t code = 0;
    uint32_t rc = Wolt_DbOpen(&code);
    if (rc != 0)
        return rc;
    OxsDevIdUnion key;
    uint32_t found = 1;
    WoltMigrationRecord *record = nullptr;
    rc = Wolt_GetKeysByHandle(handle, &found, &key, &code);
    if (rc == 0 && found == 0)
        rc = engine_error(WOLT_E_NO_HANDLE, &code);
    if (rc == 0)
        rc = Wolt_GetRecord(&key, &record, &code);
    if (rc == 0)
        rc = static_cast<uint32_t>(WoltQV_OxavInit(&code));
    if (rc == 0) {
        // Without engine clones, or outside the copying states, there is no mirrored write to
        // judge, so only an interrupted operation is recovered.
        if (!(record->flags & WOLT_FLAG_ENGINE_CLONES) || !copying(record->state)) {
            if (record->pendingOp != WOLT_OP_NONE)
                rc = Wolt_Recover(&key, record, &code);
        } else if (atStartup) {
            // The direction of the copy depends on the state. Once the target is selected it is
            // the side being read and the source is the mirror; before that it is the other way
            // round.
            const bool target = record->state == WOLT_STATE_TARGET_SELECTED;
            const OxsDevIdUnion *read = target ? &record->targetVolume : &record->sourceVolume;
            // Start-up passes 1 and the shutdown branch passes 0. The value found after the call
            // decides: 0 after a crash is treated as a fault of the mirror, 0 after a clean
            // shutdown needs no action, and another value calls for the device fault check.
            int32_t marker = 1;
            int exchanged = WoltQV_ExchangeFirstWriteError(
                read, target ? &record->sourceVolume : &record->targetVolume, &marker, &code);
            if (exchanged == 0 && marker == 0) {
                if (crashed) {
                    // The fault is charged to the mirror. In WOLT_STATE_SYNCING that is the
                    // target, and WoltApi_TransitionOne aborts; in WOLT_STATE_TARGET_SELECTED it
                    // is the source, and the migration is committed.
                    record->deviceFault = target ? WOLT_FAULT_SOURCE : WOLT_FAULT_TARGET;
                    // The fault is stored before it is acted on, so it is still on record if the
                    // transition fails or is interrupted.
                    rc = Wolt_StoreRecord(record, &code);
                    if (rc == 0) {
                        Wolt_LogEvent(2, 0, record);
                        // WoltApi_TransitionOne reads code as an input, so nothing left over from
                        // the earlier calls may remain in it.
                        code = 0;
                        rc = WoltApi_TransitionOne(&key, record, nullptr, &code);
                    }
                }
            } else if (exchanged == 0) {
                rc = Wolt_CheckDeviceFault(WOLT_OP_SYNC_DONE, record, &code);
                // Only these three codes lead to a transition, and they are passed on in code for
                // WoltApi_TransitionOne to act on. Another error stays in rc and is logged below.
                if (rc == WOLT_ERROR && (code == 20 || code == 21 || code == 22))
                    rc = WoltApi_TransitionOne(&key, record, nullptr, &code);
            } else if (code == 0xEBAD002u && record->pendingOp != WOLT_OP_NONE &&
                       (record->state == WOLT_STATE_SYNCING ||
                        (target && record->deviceFault == WOLT_FAULT_SOURCE))) {
                rc = Wolt_Recover(&key, record, &code);
            } else {
                rc = static_cast<uint32_t>(exchanged);
            }
        } else if (record->deviceFault != WOLT_FAULT_NONE) {
            rc = WoltApi_TransitionOne(&key, record, nullptr, &code);
        } else {
            uint32_t ignored = 0;
            // Both calls use the same key and come before the fault check. Their results are
            // ignored, so a failure here does not stop the shutdown handling.
            WoltQV_SuspendIO(&record->sourceVolume, 1, Wolt_Key(handle), &ignored);
            WoltQV_SuspendIO(&record->sourceVolume, 0, Wolt_Key(handle), &ignored);
            rc = Wolt_CheckDeviceFault(WOLT_OP_SYNC_DONE, record, &code);
            // A pending operation is recovered instead of exchanging the marker, so the marker 0
            // is passed only for a migration with neither a fault nor an unfinished operation.
            if (rc == 0 && record->pendingOp != WOLT_OP_NONE) {
                rc = Wolt_Recover(&key, record, &code);
            } else if (rc == 0) {
                int32_t marker = 0;
                const bool target = record->state == WOLT_STATE_TARGET_SELECTED;
                rc = static_cast<uint32_t>(WoltQV_ExchangeFirstWriteError(
                    target ? &record->targetVolume : &record->sourceVolume,
                    target ? &record->sourceVolume : &record->targetVolume, &marker, &code));
            } else if (rc == WOLT_ERROR && (code == 20 || code == 21 || code == 22)) {
                rc = WoltApi_TransitionOne(&key, record, nullptr, &code);
            }
        }
    }
    if (rc != 0)
        WoltApi_LogError(4102, "Transition failed", handle, rc, code);
    // The key lives on the stack and must not be freed, hence the null. The record may be null too
    // if a lookup failed.
    Wolt_ReleaseContext(nullptr, record);
    return rc;
}

// Runs the transitions of all stored migrations. A failure of the common steps stops the run and
// is returned; a failure of a single migration shows only in the closing log entry, and the return
// value can still be 0.
uint32_t WoltApi_StartupTransitions(int atStartup, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    *code = 0;
    uint32_t rc = 0;
    int crashed = 0;
    if (atStartup) {
        DmShutdownStateBlock state = {};
        rc = static_cast<uint32_t>(WoltQV_OxavInit(code));
        if (rc == 0)
            rc = static_cast<uint32_t>(platf_OxavCoreDmIocmd(
                &g_woltDevDb->connection, DM_IOCMD_WIN_SHUTDOWN_STATE, &state, sizeof state, code));
        uint32_t ignored = 0;
        // Released again right after the query, because WoltApi_Transition opens and releases the
        // device library for each migration.
        if (g_woltDevDb)
            WoltQV_OxavFini(&ignored);
        // A crash is assumed only if the query itself succeeded. If it failed, rc stops the run
        // before the flag is used.
        crashed = rc == 0 && state.cleanShutdown == 0;
        if (rc == 0) {
            // The same function reads and writes. The zeroed block makes the first call a read,
            // and the flags it fills in make the second one apply the options just read. Failures
            // are logged but kept out of rc, so the transitions still run.
            WoltOptions options = {};
            uint32_t optionsCode = 0;
            uint32_t read = WoltApi_Options(&options, &optionsCode);
            if (read != 0) {
                WoltApi_LogError(4116, "Failed to get davo options", 0, read, optionsCode);
            } else if (options.flags) {
                uint32_t written = WoltApi_Options(&options, &optionsCode);
                if (written != 0)
                    WoltApi_LogError(4117, "Failed to set davo options", 0, written, optionsCode);
            }
        }
    } else {
        Wolt_FlushAtShutdown();
    }
    uint32_t count = 0;
    int32_t *handles = nullptr;
    bool opened = false;
    if (rc == 0) {
        rc = Wolt_DbOpen(code);
        opened = rc == 0;
    }
    if (rc == 0)
        rc = Wolt_GetHandleList(&count, &handles, code);
    if (rc == 0 && count > 0) {
        if (atStartup)
            Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, crashed ? 4098 : 4099, "%s",
                     crashed ? "Device fault transitions starting after system crash ..."
                             : "Device fault transitions starting after clean shutdown ...");
        else {
            Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, 4100, "%s",
                     "Device fault transitions starting at system shutdown ...");
            // At shutdown this control call must succeed before the first migration is handled,
            // otherwise the loop is skipped. Start-up makes its call only after the loop.
            rc = static_cast<uint32_t>(WoltQV_SetCloneIoControl(0, 1, code));
        }
    }
    bool failed = false;
    // The call stands on the right of |=, which does not short-circuit, so the remaining
    // migrations are still handled after one has failed.
    for (uint32_t i = 0; rc == 0 && i < count; ++i)
        failed |= WoltApi_Transition(static_cast<uint32_t>(handles[i]), crashed, atStartup) != 0;
    free(handles);
    uint32_t ignored = 0;
    if (opened)
        umd_CloseDbase(&ignored);
    if (rc == 0) {
        // Start-up makes the control call even when there are no migrations, while shutdown makes
        // its second call only if the first was made above.
        if (atStartup)
            rc = static_cast<uint32_t>(WoltQV_SetCloneIoControl(1, 1, code));
        else if (count > 0)
            rc = static_cast<uint32_t>(WoltQV_SetCloneIoControl(0, 2, code));
        if (rc == 0 && count > 0)
            Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, 4103, "Device fault transitions completed%s",
                     failed ? " (with errors)" : ".");
    }
    if (rc != 0)
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 4103,
                 "Critical error occurred during device fault transitions at %s: %s",
                 atStartup ? "startup" : "shutdown", Wolt_ErrorText(rc, *code));
    return rc;
}
