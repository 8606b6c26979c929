// The refresh of a migration, the device-fault check, the audit events, the
// scrub of the abandoned device, the check that devices are not migrating,
// the handle list and the flush of copying sources at shutdown.
#include "wolt_db.h"
#include "wolt_engine.h"
#include "wolt_platform.h"
#include "wolt_detail.h"
#include "wolt_options.h"

#include "oxav_core.h"
#include "oxav_ident.h"
#include "oxav_log.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/rpcdce.h"
#include "qvwin/windows.h"
#include "wolt_qv.h"

#include <ctype.h>
#include <errno.h>

#include <string>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using wolt::engine_error;
using wolt::or_local;

namespace
{

// The states in which Wolt_QuerySync looks for device faults and Wolt_FlushAtShutdown still
// flushes the source. Setup and everything from commit onwards fall outside.
bool copying(uint32_t state)
{
    return state == WOLT_STATE_SYNCING || state == WOLT_STATE_SOURCE_SELECTED ||
           state == WOLT_STATE_TARGET_SELECTED;
}

// The decision on a recorded fault for an operation.
uint32_t decide_fault(uint32_t op, const WoltMigrationRecord *record, uint32_t *detail)
{
    // An abort goes through whatever fault is recorded, because it must stay possible when every
    // other way forward is refused.
    if (op == WOLT_OP_ABORT)
        return 0;
    // With a faulted target, every operation but the abort is refused, whatever the state.
    if (record->deviceFault == WOLT_FAULT_TARGET)
        return engine_error(WOLT_E_TARGET_FAULT, detail);
    // A faulted source blocks less once the copy is complete. While syncing, or in the abort
    // state, the result is error 20. Later only a refresh or a return to the source gets error 21.
    // In the source-selected state, for example, WOLT_OP_SELECT_SOURCE fails with 21 while
    // WOLT_OP_COMMIT returns 0.
    if (record->deviceFault == WOLT_FAULT_SOURCE) {
        if (record->state == WOLT_STATE_SYNCING || record->state == WOLT_STATE_ABORT)
            return engine_error(WOLT_E_SOURCE_FAULT_ABORT, detail);
        if (op == WOLT_OP_SYNC_DONE || op == WOLT_OP_SELECT_SOURCE)
            return engine_error(WOLT_E_SOURCE_FAULT_COMMIT, detail);
        return 0;
    }
    // Reached only when the recorded fault is neither source nor target, so callers must not ask
    // for a decision without a fault. The detail is left as the caller had it.
    return WOLT_ERROR;
}

// Writes one block of the device at byte 0 through the migration driver.
int write_block0(const OxsDevIdUnion *device, const uint8_t *sector, uint32_t size, uint32_t *status)
{
    DmRwBlock block;
    memset(&block, 0, sizeof block);
    int result =
        WoltQV_GetDeviceId(g_woltDevDb ? &g_woltDevDb->connection : nullptr, device, &block.device, status);
    if (result != 0)
        return result;
    // Remembers whether this call opens the device database, so that it closes only what it opened
    // and a connection already in use by the caller survives.
    bool opened = !g_woltDevDb;
    if (opened && (result = WoltQV_OxavInit(status)) != 0)
        return result;
    // Direction 0 is the write. The driver takes the buffer as an integer address, so the sector
    // must stay allocated until the call returns.
    block.direction = 0;
    block.buffer = reinterpret_cast<uintptr_t>(sector);
    block.length = size;
    result = platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_RW, &block, sizeof block, status);
    if (opened) {
        // The close has its own status word, so that the caller still sees the status of the
        // write.
        uint32_t ignored = 0;
        WoltQV_OxavFini(&ignored);
    }
    return result;
}

// True when a volume of the machine already carries the signature; the
// search fails (false, *failed set) when the key cannot be read.
bool signature_used(uint32_t candidate, bool *failed)
{
    // Windows lists volumes under this key with names that hold the disk signature and the
    // partition offset, so the search needs no access to the disks themselves.
    HKEY key;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\STORAGE\\Volume", 0,
                            KEY_ENUMERATE_SUB_KEYS, &key);
    if (rc != ERROR_SUCCESS) {
        fprintf(stderr, "IsDiskSignatureUsed: Can't open key! Error : %d", static_cast<int>(rc));
        *failed = true;
        return false;
    }
    bool used = false;
    for (DWORD index = 0;; ++index) {
        char name[512];
        // RegEnumKeyExA replaces the size with the length of the name it returns, so it has to be
        // set again for each key.
        DWORD size = sizeof name;
        rc = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS) {
            fprintf(stderr, "IsDiskSignatureUsed: Can't read value, error: %d!", static_cast<int>(rc));
            *failed = true;
            break;
        }
        const char *at = strstr(name, "&Signature");
        if (!at)
            continue;
        // Only a name with eight hex digits between "&Signature" and "Offset" counts.
        // "&Signature1A2B3C4DOffset" is compared as 0x1A2B3C4D, and names of any other form are
        // passed over.
        at += strlen("&Signature");
        bool hex = strncmp(at + 8, "Offset", 6) == 0;
        for (int i = 0; hex && i < 8; ++i)
            hex = isxdigit(static_cast<unsigned char>(at[i]));
        if (hex && static_cast<uint32_t>(strtoul(std::string(at, 8).c_str(), nullptr, 16)) == candidate) {
            fprintf(stderr, "IsDiskSignatureValid: volume %s's has signature: %x", name, candidate);
            used = true;
            break;
        }
    }
    RegCloseKey(key);
    return used;
}

// The text buffer must have room for OXS_DEVICE_ID_HEX_CHARS characters; no size is passed.
void identity_text(const OxsDevIdUnion *identity, char *text)
{
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(identity), text);
}

// Any nonzero funnel state counts as on. The flag is written even when the query fails, so test
// the returned result before using it.
uint32_t funnelled(const OxsDevIdUnion *volume, bool *on, uint32_t *detail)
{
    uint32_t state = 0;
    int result = platf_OxavCoreFunnelStatus(volume, &state, detail);
    *on = state != 0;
    return static_cast<uint32_t>(result);
}

} // namespace

// Every slot is null here, so test a slot before calling through it, as Wolt_CheckDeviceFault does
// with slot 13.
const WoltClusterOps g_woltClusterOps = {};

// Writes the whole record under its source identity, so sourceId and techLength must be right
// before the call. A technology area of 100 bytes makes 755 stored bytes. Without an open
// migration database nothing is written and the result is WOLT_E_NO_DB.
uint32_t Wolt_StoreRecord(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    if (!g_umdTable.db)
        return engine_error(WOLT_E_NO_DB, detail);
    return Wolt_PutRecord(&record->sourceId, record,
                          static_cast<uint32_t>(Wolt_RecordStoredLength(record->techLength)), 1, detail);
}

// Finds out whether a mirrored write has failed, records the first fault found and lets
// decide_fault judge whether the operation may go on. A return of 0 therefore does not mean that
// there is no fault, only that the fault does not stop this operation.
uint32_t Wolt_CheckDeviceFault(uint32_t op, WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    // The engine does not drive write cloning for these migrations, so the driver is not asked and
    // 0 is returned.
    if (!(record->flags & WOLT_FLAG_ENGINE_CLONES))
        return 0;
    const WoltMigrationKey key = Wolt_Key(record->handle);
    // A recorded fault is kept: the driver is asked only while none is known, and later calls go
    // straight to the decision.
    if (record->deviceFault == WOLT_FAULT_NONE) {
        WoltCloningState state;
        memset(&state, 0, sizeof state);
        int result = WoltQV_GetWriteCloning(&record->sourceVolume, &state, key, detail);
        if (result != 0)
            return static_cast<uint32_t>(result);
        // The driver numbers the first write error from the view of the volume asked: 1 is that
        // volume itself, 2 the other one. For the source volume these equal WOLT_FAULT_SOURCE and
        // WOLT_FAULT_TARGET, so the number is taken as it stands.
        uint32_t fault = WOLT_FAULT_NONE;
        if (state.state != 0) {
            fault = state.firstWriteError == 1 || state.firstWriteError == 2 ? state.firstWriteError : 0;
        } else {
            // No cloning is active on the source volume, so the target volume is asked, as it is
            // the one cloning when the target is selected.
            result = WoltQV_GetWriteCloning(&record->targetVolume, &state, key, detail);
            if (result != 0)
                return static_cast<uint32_t>(result);
            // Seen from the target the numbers swap: a first write error of 1 is recorded as
            // WOLT_FAULT_TARGET, which is 2, and a 2 as WOLT_FAULT_SOURCE, which is 1.
            if (state.state != 0)
                fault = state.firstWriteError == 1   ? WOLT_FAULT_TARGET
                        : state.firstWriteError == 2 ? WOLT_FAULT_SOURCE
                                                     : 0;
        }
        // Set before the cluster call, which receives the record and may enter a fault of its own.
        // For that reason the test after it reads the record and not the local variable.
        record->deviceFault = fault;
        if (fault == WOLT_FAULT_NONE && record->clusterType != 0 && g_woltClusterOps.slot[13]) {
            uint32_t r = g_woltClusterOps.slot[13](record, 0, detail);
            if (r != 0)
                return r;
        }
        if (record->deviceFault == WOLT_FAULT_NONE) {
            *detail = 0;
            return 0;
        }
        // The fault is stored before it is logged, so the audit never reports a fault that the
        // database failed to take.
        uint32_t r = Wolt_StoreRecord(record, detail);
        if (r != 0)
            return r;
        Wolt_LogEvent(1, 0, record);
    }
    return decide_fault(op, record, detail);
}

// Refreshes one migration and fills the result. It checks for faults, asks the technology for
// progress, and then either completes the copy, adds up the pause or takes a rate sample. The
// record is changed in place, and reaching 100 percent moves it to the source-selected state, so
// this is more than a read.
uint32_t Wolt_QuerySync(const void *key, WoltMigrationRecord *record, WoltQueryResult *result, int queryFlag,
                        uint32_t op, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltQueryResult own;
    if (!result)
        result = &own;
    // Cleared first because the paths that skip the technology query leave percent, throttle and
    // the remote fields untouched.
    memset(result, 0, sizeof *result);
    uint32_t rc = 0;
    const WoltMigrationKey migrationKey = Wolt_Key(record->handle);
    bool done = false;
    if (copying(record->state)) {
        // With an operation pending, the suspension may belong to that operation, so it is left
        // alone.
        if (op == WOLT_OP_SYNC_DONE && record->pendingOp == WOLT_OP_NONE) {
            // A display releases I/O that a dead process left suspended.
            uint32_t ignored = 0;
            WoltQV_SuspendIO(&record->sourceVolume, 0, migrationKey, &ignored);
            if (record->clusterType != 0 && record->state == WOLT_STATE_SOURCE_SELECTED)
                Wolt_SuspendResumeIO(record, 0, 1, &ignored);
        }
        // A recorded fault ends the refresh even when decide_fault returns 0. The states are still
        // reported, but the technology is not queried and percent stays 0.
        if (record->deviceFault != WOLT_FAULT_NONE) {
            rc = decide_fault(op, record, detail);
            if (rc == WOLT_ERROR && record->deviceFault != WOLT_FAULT_SOURCE &&
                record->deviceFault != WOLT_FAULT_TARGET)
                *detail = 0;
            done = true;
        } else if (op == WOLT_OP_SYNC_DONE) {
            rc = Wolt_CheckDeviceFault(WOLT_OP_SYNC_DONE, record, detail);
            done = rc != 0;
        }
    }
    // An unfinished operation must be completed or recovered first. The caller gets 0 and sees the
    // pending operation in the result.
    if (!done && record->pendingOp != WOLT_OP_NONE)
        done = true;
    if (!done) {
        WoltTechOps ops;
        rc = WoltTech_GetOps(record->techType, &ops, detail);
        if (rc == 0 && ops.query) {
            const bool syncing = record->state == WOLT_STATE_SYNCING;
            // The caller's flag reaches the technology only while a copy is running; a paused or
            // finished copy is queried with 0.
            const int ask = syncing && !(record->flags & WOLT_FLAG_PAUSED) ? queryFlag : 0;
            rc = ops.query(record, ask, result, detail);
        }
        if (rc == 0) {
            result->pausedSeconds = record->pausedSeconds;
            if (record->state == WOLT_STATE_SYNCING) {
                const WoltTimeStamp now = Wolt_Now();
                // Tested before the pause flag and without regard to queryFlag, so a copy that has
                // reached 100 percent is completed even if it is marked as paused.
                if (result->percent >= 100) {
                    record->pauseOrEnd = now;
                    // A fault known earlier would have ended the refresh above, so one found here
                    // was entered in the record during the technology's query.
                    if (record->deviceFault == WOLT_FAULT_TARGET) {
                        rc = engine_error(WOLT_E_TARGET_FAULT, detail);
                    } else if (record->deviceFault == WOLT_FAULT_SOURCE) {
                        rc = engine_error(WOLT_E_SOURCE_FAULT_ABORT, detail);
                    } else {
                        // I/O to the source is suspended before the last fault check, so that no
                        // host write can fail between that check and the change of state.
                        rc = static_cast<uint32_t>(
                            WoltQV_SuspendIO(&record->sourceVolume, 1, migrationKey, detail));
                        if (rc == 0) {
                            rc = Wolt_CheckDeviceFault(WOLT_OP_SYNC_DONE, record, detail);
                            if (rc != 0) {
                                // The source must not stay suspended when the copy cannot be
                                // completed. The resume has its own detail word, so that the
                                // caller gets the reason for the fault.
                                uint32_t ignored = 0;
                                WoltQV_SuspendIO(&record->sourceVolume, 0, migrationKey, &ignored);
                            }
                        }
                        if (rc == 0) {
                            // Moves from state 2 to state 3. Wolt_CompleteTransition works from
                            // the state and pending operation in the record, so all three fields
                            // are set before the call.
                            record->previousState = WOLT_STATE_SYNCING;
                            record->state = WOLT_STATE_SOURCE_SELECTED;
                            record->pendingOp = WOLT_OP_SYNC_DONE;
                            rc = Wolt_CompleteTransition(key, record, detail);
                        }
                    }
                } else if (record->flags & WOLT_FLAG_PAUSED) {
                    // Adds the pause still running to the result only. With 40 seconds recorded
                    // and a pause begun 25 seconds ago, 65 are reported and the record keeps 40.
                    result->pausedSeconds += now.seconds - record->pauseOrEnd.seconds;
                } else if (queryFlag) {
                    bool store = true;
                    if (!(queryFlag & WOLT_QUERY_NO_SAMPLE)) {
                        // A rate sample spans at least 6 seconds; earlier refreshes neither sample
                        // nor store, which spares the database. If the last sample was at 1000
                        // bytes and 7000 are copied 8 seconds later, the delta is 6000 over 8
                        // seconds. With WOLT_QUERY_NO_SAMPLE the record is stored at once and the
                        // sample stays as it was.
                        const int32_t since = now.seconds - record->sampleTime.seconds;
                        if (since < 6) {
                            store = false;
                        } else {
                            record->sampleSeconds = since;
                            record->sampleDelta = record->bytesCopied - record->sampleBytes;
                            record->sampleTime = now;
                            record->sampleBytes = record->bytesCopied;
                        }
                    }
                    if (store)
                        rc = Wolt_StoreRecord(record, detail);
                }
            } else {
                // Outside the syncing state the copy is reported as complete, whatever percentage
                // the query gave.
                result->percent = 100;
            }
        }
    }
    result->state = static_cast<int32_t>(record->state);
    result->previousState = static_cast<int32_t>(record->previousState);
    // With nothing pending in the record, a value that the technology's query put in the result is
    // kept.
    if (record->pendingOp != WOLT_OP_NONE)
        result->pendingOp = static_cast<int32_t>(record->pendingOp);
    return rc;
}

// Gives the abandoned device a new disk signature and empties its partition table, so that Windows
// does not take it for a second copy of the kept device. Block 0 is built from the kept device's
// block, changed in memory and written to the scrubbed device only; the kept device is never
// written.
uint32_t patf_preShowScrub(const OxsDevIdUnion *scrub, const OxsDevIdUnion *kept, int32_t blockSize,
                           int force, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    char scrubText[OXS_DEVICE_ID_HEX_CHARS], keptText[OXS_DEVICE_ID_HEX_CHARS];
    identity_text(scrub, scrubText);
    identity_text(kept, keptText);
    const uint32_t size = blockSize > 0 ? static_cast<uint32_t>(blockSize) : 512;
    uint8_t *sector = static_cast<uint8_t *>(calloc(1, size));
    uint32_t code = 0, status = 0;
    if (!sector)
        code = WOLT_E_NO_MEMORY;
    if (code == 0) {
        int result = WoltQV_DeviceRw(kept, 0, size, sector, &status);
        if (result != 0) {
            Oxav_Log(
                "DAVO", OXAV_EVENT_ERROR, "API", -1, 13016,
                "patf_preShowScrub:: scrub sector(0x%s) for %s(nonScrubDev) was not readable at cleanup,  "
                "Error=%s\n",
                "0", keptText, Wolt_ErrorText(static_cast<uint32_t>(result), status));
            code = WOLT_E_LAYOUT_GET;
            // With this build option the scrubbed device's own block is no substitute, even under
            // force, and the caller gets WOLT_E_LAYOUT_GET instead of the general WOLT_E_SCRUB.
            if (g_woltBuildOptions.scrubReadsKeptOnly) {
                free(sector);
                return engine_error(WOLT_E_LAYOUT_GET, detail);
            }
            // Under force the scrubbed device's own block serves instead. Reading it clears the
            // error; otherwise WOLT_E_LAYOUT_GET stands and nothing is written.
            if (force) {
                result = WoltQV_DeviceRw(scrub, 0, size, sector, &status);
                if (result != 0)
                    Oxav_Log(
                        "DAVO", OXAV_EVENT_ERROR, "API", -1, 13016,
                        "patf_preShowScrub:: Scrub sector(0x%s) for %s(ScrubDevice) could not be read at "
                        "cleanup Error=%s\n",
                        "0", scrubText, Wolt_ErrorText(static_cast<uint32_t>(result), status));
                else
                    code = 0;
            }
        }
    }
    if (code == 0 && !wolt_win_SupportedSector(sector))
        code = WOLT_E_SCRUB;
    uint32_t signature = 0;
    if (code == 0) {
        uint32_t current = 0;
        // Bytes 440 to 443 of a master boot record hold the disk signature, little-endian.
        memcpy(&current, sector + 440, sizeof current);
        bool found = false, failed = false;
        // Draws at most eleven candidates from the first 32 bits of a new UUID. A candidate equal
        // to the present signature is rejected without searching the registry.
        for (int tries = 0; tries < 11 && !found && !failed; ++tries) {
            UUID uuid;
            UuidCreate(&uuid);
            signature = uuid.Data1;
            found = signature != current && !signature_used(signature, &failed);
        }
        if (!found) {
            // Without force, running out of candidates is an error. Under force the last one is
            // used even if a volume carries it, but it must still differ from the present
            // signature, so an equal one is inverted: 0x12345678 becomes 0xEDCBA987.
            if (!force)
                code = WOLT_E_FIX_LABEL;
            else if (signature == current)
                signature = ~signature;
        }
        if (code == 0) {
            char old[16];
            snprintf(old, sizeof old, "%x", current);
            for (int i = 0; i < 4; ++i) {
                char index[8], type[8];
                snprintf(index, sizeof index, "%d", i);
                // The four partition entries start at byte 446 and are 16 bytes long, with the
                // type in their fifth byte, hence 450, 466, 482 and 498. Type 0 marks an entry as
                // unused.
                snprintf(type, sizeof type, "%x", sector[450 + 16 * i]);
                // Must come before the byte is cleared: this log line keeps the old signature and
                // partition types of the scrubbed device.
                Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, 13022,
                         "Platf_Scrub: ScrubDevice(original): %s, signature: %s, Partition[%s] = %s.",
                         scrubText, old, index, type);
                sector[450 + 16 * i] = 0;
            }
            // Stored low byte first: 0x11223344 becomes 44 33 22 11.
            for (int i = 0; i < 4; ++i)
                sector[440 + i] = static_cast<uint8_t>(signature >> (8 * i));
            int result = write_block0(scrub, sector, size, &status);
            if (result != 0) {
                Oxav_Log(
                    "DAVO", OXAV_EVENT_ERROR, "API", -1, 13014,
                    "patf_preShowScrub:: Scrub sector (0x%s) for %s(ScrubDevice) could not be written at "
                    "cleanup Error=%s\n",
                    "0", scrubText, Wolt_ErrorText(static_cast<uint32_t>(result), status));
                code = WOLT_E_LAYOUT_SET;
            }
        }
    }
    free(sector);
    if (code == 0)
        return 0;
    // The particular cause appears only in this log line; the caller receives WOLT_E_SCRUB for all
    // of them.
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 4041, "patf_preShowScrub:: %s Failed, error=%s", scrubText,
             Wolt_ErrorText(WOLT_ERROR, code));
    return engine_error(WOLT_E_SCRUB, detail);
}

// Checks a planned pair by asking the driver whether either device is already funnelled. A null
// target checks the source alone. The output volumes may be null and are written only when every
// check has passed.
uint32_t Wolt_CheckNotMigrating(const OxsDevIdUnion *source, const OxsDevIdUnion *target,
                                OxsDevIdUnion *sourceVolume, OxsDevIdUnion *targetVolume, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    uint32_t rc = static_cast<uint32_t>(WoltQV_OxavInit(detail));
    if (rc != 0)
        return rc;
    OxsDevIdUnion sourceId, targetId;
    // Without a target, a caller that passes targetVolume gets an all-zero identity.
    memset(&targetId, 0, sizeof targetId);
    // The name given may be one of several for the same device, so both the funnel query and the
    // comparison below use the resolved volume identity.
    int result = WoltQV_GetDeviceId(&g_woltDevDb->connection, source, &sourceId, detail);
    if (result != 0) {
        WoltQV_ReportError("Failed to get MP Volume ID", result, *detail);
        return static_cast<uint32_t>(result);
    }
    bool on = false;
    rc = funnelled(&sourceId, &on, detail);
    if (rc != 0)
        return rc;
    if (on) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 4080, "%s",
                 "Source (or an alias) is already in a migration");
        return engine_error(WOLT_E_IN_MIGRATION, detail);
    }
    if (target) {
        result = WoltQV_GetDeviceId(&g_woltDevDb->connection, target, &targetId, detail);
        if (result != 0) {
            WoltQV_ReportError("Failed to get MP Volume ID", result, *detail);
            return static_cast<uint32_t>(result);
        }
        // Compared after resolving, so that two aliases of one device are caught as well.
        if (memcmp(&sourceId, &targetId, sizeof sourceId) == 0)
            return engine_error(WOLT_E_SAME_DEVICE, detail);
        rc = funnelled(&targetId, &on, detail);
        if (rc != 0)
            return rc;
        if (on) {
            Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 4081, "%s",
                     "Target (or an alias) is already in a migration");
            return engine_error(WOLT_E_IN_MIGRATION, detail);
        }
    }
    if (sourceVolume)
        *sourceVolume = sourceId;
    if (targetVolume)
        *targetVolume = targetId;
    return 0;
}

// Returns the handles in an array that the caller must free, even when the count is 0. On failure
// the count is 0 and *handles is not set.
uint32_t Wolt_GetHandleList(uint32_t *count, int32_t **handles, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    uint32_t room = 10;
    int32_t *list = static_cast<int32_t *>(calloc(room, sizeof *list));
    for (;;) {
        if (!list) {
            Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 5000, "Unable to allocate session list: %s",
                     strerror(ENOMEM));
            *count = 0;
            return engine_error(WOLT_E_NO_MEMORY, detail);
        }
        // Goes in as the room in the list and comes back as the number of handles that exist. With
        // 25 migrations the first pass has room for 10 and learns of 25, and the second fetches
        // them all. The loop repeats if more were added in between.
        uint32_t found = room;
        uint32_t rc = Wolt_ListHandles(&found, list, detail);
        if (rc != 0) {
            free(list);
            *count = 0;
            return rc;
        }
        if (found <= room) {
            *count = found;
            *handles = list;
            return 0;
        }
        room = found;
        free(list);
        list = static_cast<int32_t *>(calloc(room, sizeof *list));
    }
}

// Flushes the source volumes of migrations that are still copying, so that data cached by the file
// systems is written while write cloning can still mirror it. A disk that cannot be flushed does
// not stop the others; the last such error is returned.
uint32_t Wolt_FlushAtShutdown(void)
{
    uint32_t detail = 0, last = 0;
    uint32_t rc = Wolt_DbOpen(&detail);
    if (rc != 0)
        return rc;
    rc = static_cast<uint32_t>(WoltQV_OxavInit(&detail));
    uint32_t count = 0;
    int32_t *handles = nullptr;
    if (rc == 0)
        rc = Wolt_GetHandleList(&count, &handles, &detail);
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        OxsDevIdUnion key;
        uint32_t keys = 1;
        WoltMigrationRecord *record = nullptr;
        if (Wolt_GetKeysByHandle(static_cast<uint32_t>(handles[i]), &keys, &key, &detail) != 0 || keys == 0 ||
            Wolt_GetRecord(&key, &record, &detail) != 0)
            break;
        // The order matters: recovery is tried only for a record that passes the other tests, and
        // a pending operation must be recovered before its source is locked.
        if ((record->flags & WOLT_FLAG_ENGINE_CLONES) && record->deviceFault == WOLT_FAULT_NONE &&
            copying(record->state) &&
            (record->pendingOp == WOLT_OP_NONE || Wolt_Recover(&key, record, &detail) == 0)) {
            uint32_t lockDetail = 0;
            int locked = wolt_win_LockAndDismountDiskVolumes(&record->sourceId, &lockDetail);
            if (locked != 0) {
                Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 13011,
                         "Unable to flush volume for disk %s at shutdown", record->sourceName);
                last = static_cast<uint32_t>(locked);
            }
        }
        // Wolt_GetRecord hands over an allocated record, which is released here whether or not it
        // was flushed.
        free(record);
    }
    free(handles);
    // A failure to open the device database or list the handles replaces any flush error, and the
    // clean-up below still runs.
    if (rc != 0)
        last = rc;
    uint32_t ignored = 0;
    // The device database may not have been opened if its initialisation failed, whereas the
    // migration database is open on every path that gets here.
    if (g_woltDevDb)
        WoltQV_OxavFini(&ignored);
    umd_CloseDbase(&ignored);
    return last;
}

// Builds the audit label: the name alone when the array gives no information, otherwise the name
// with its identification in brackets. A scratch pointer must refer to room for a
// WoltArrayDeviceInfo, which is overwritten; with null a local one is used.
void Wolt_DeviceLabel(const char *name, char *text, size_t size, void *scratch)
{
    if (!name || !name[0]) {
        snprintf(text, size, "%s", "");
        return;
    }
    WoltArrayDeviceInfo own;
    WoltArrayDeviceInfo *info = scratch ? static_cast<WoltArrayDeviceInfo *>(scratch) : &own;
    memset(info, 0, sizeof *info);
    uint32_t status = 0;
    if (WoltQV_GetArrayDeviceInfo(name, info, &status) != 0)
        snprintf(text, size, "%s", name);
    else if (info->kalderion)
        snprintf(text, size, "%s (%.*s:%s)", name, WOLT_KALD_ARRAY_ID_BYTES, info->identification,
                 info->identification + WOLT_KALD_ARRAY_ID_BYTES);
    else
        snprintf(text, size, "%s (%.*s)", name, static_cast<int>(sizeof info->identification),
                 info->identification);
}

// Writes one audit line. Kind 0 is a state change, 1 a detected fault, 2 a forced fault and 3 a
// pause or resume, told apart by the record's flag, which must therefore be updated before the
// call. The operation matters only for kind 0.
void Wolt_LogEvent(int kind, uint32_t op, const WoltMigrationRecord *record)
{
    char handle[16];
    Wolt_HandleText(record->handle, handle, sizeof handle);
    const char *event = kind == 1   ? "faultDetected"
                        : kind == 2 ? "faultForced"
                        : kind == 3 ? (record->flags & WOLT_FLAG_PAUSED ? "Pause" : "Resume")
                        : kind != 0 ? "Unknown"
                                    : "stateChanged";
    const bool change = kind == 0;
    const char *command = change ? Wolt_OpText(op) : nullptr;
    const bool setup = change && op == WOLT_OP_SETUP;
    // Empty unless this is a setup, so that the unused fields add nothing to the line.
    char source[1024] = "", target[1024] = "", mask[32] = "";
    if (setup) {
        Wolt_DeviceLabel(record->sourceName, source, sizeof source, nullptr);
        Wolt_DeviceLabel(record->targetName, target, sizeof target, nullptr);
        if (record->excludedNodes)
            snprintf(mask, sizeof mask, "0x%llx", static_cast<unsigned long long>(record->excludedNodes));
    }
    const bool cluster = setup && record->clusterType != 0;
    const char *fault = record->deviceFault == WOLT_FAULT_SOURCE   ? ", sourceLUfault"
                        : record->deviceFault == WOLT_FAULT_TARGET ? ", targetLUfault"
                                                                   : "";
    // Each optional field is a label and a value that are both empty when it does not apply, so a
    // new field needs two more %s in the format. A pause of handle 1000005 without a fault gives
    // "handle=c5, event=Pause".
    Oxav_Log("oxavAudit", OXAV_EVENT_INFO, "DAVO", -1, 4000,
             "handle=%s, event=%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", handle, event, change ? ", state=" : "",
             change ? Wolt_StateText(record->state) : "", command ? ", cmd=" : "", command ? command : "",
             setup ? ", tech=" : "", setup ? Wolt_TechText(record->techType) : "", setup ? ", src=" : "",
             source, setup ? ", tgt=" : "", target, cluster ? ", clus=" : "",
             cluster ? record->clusterResource : "", mask[0] ? ", exclude_nodes_mask=" : "", mask, fault);
}
