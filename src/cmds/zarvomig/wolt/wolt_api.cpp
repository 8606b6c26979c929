// The operations on an existing migration: each loads the record, refreshes
// it, checks that its state permits the operation, stores the new state with
// the pending operation, lets the step do the work and completes the
// transition; and the global options.
#include "wolt_api.h"
#include "wolt_detail.h"
#include "wolt_options.h"

#include "wolt_db.h"
#include "wolt_platform.h"

#include "kmd.h"
#include "oxav_log.h"
#include "oxav_removal.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/windows.h"
#include "wolt_qv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using wolt::engine_error;
using wolt::or_local;

namespace
{

// One loaded migration: its key and record, with the database and the
// driver connection open until released.
struct Loaded {
    // Both pointers are heap memory owned by this struct: load frees them when it fails, otherwise
    // release hands them to Wolt_ReleaseContext. The keys form an array with one entry for each
    // key of the handle.
    OxsDevIdUnion *keys = nullptr;
    WoltMigrationRecord *record = nullptr;
};

// Opens, finds and refreshes the migration of `handle`. `ask`: query the
// technology; `pendingAllowed`: a pending operation is no error here.
uint32_t load(const uint32_t *handle, uint32_t op, bool ask, bool pendingAllowed, Loaded &m, uint32_t *code)
{
    *code = 0;
    // Tested before the database is opened, so this return and the next one have nothing to undo.
    if (!handle)
        return engine_error(WOLT_E_INVALID_ARG, code);
    uint32_t rc = Wolt_DbOpen(code);
    if (rc != 0)
        return rc;
    // The first call passes no array and only asks for the count; the second fills an array of
    // that size. A count of zero is turned into an error of its own, so the calls below have at
    // least one key.
    uint32_t count = 0;
    rc = Wolt_GetKeysByHandle(*handle, &count, nullptr, code);
    if (rc == 0 && count == 0)
        rc = engine_error(WOLT_E_NO_HANDLE, code);
    if (rc == 0) {
        m.keys = static_cast<OxsDevIdUnion *>(calloc(count, sizeof(OxsDevIdUnion)));
        rc = m.keys ? Wolt_GetKeysByHandle(*handle, &count, m.keys, code)
                    : engine_error(WOLT_E_NO_MEMORY, code);
    }
    if (rc == 0)
        rc = Wolt_GetRecord(m.keys, &m.record, code);
    if (rc == 0)
        rc = static_cast<uint32_t>(WoltQV_OxavInit(code));
    if (rc == 0) {
        // The refresh works on the loaded record, and the pending test below comes after it, so
        // that test judges the record as the query left it.
        WoltQueryResult query;
        rc = Wolt_QuerySync(m.keys, m.record, &query, ask ? WOLT_QUERY_ASK : 0, op, code);
    }
    if (rc == 0 && !pendingAllowed && m.record->pendingOp != WOLT_OP_NONE)
        rc = engine_error(WOLT_E_NEEDS_RECOVERY, code);
    if (rc != 0) {
        // The caller returns at once when load fails and does not call release, so everything is
        // undone here. The error codes of the undo go to `ignored` to keep the first error in
        // *code. The driver connection is closed only if g_woltDevDb is set, because the failure
        // may have come before it was opened. Clearing m leaves no pointer to freed memory.
        uint32_t ignored = 0;
        if (g_woltDevDb)
            WoltQV_OxavFini(&ignored);
        umd_CloseDbase(&ignored);
        free(m.record);
        free(m.keys);
        m = Loaded();
    }
    return rc;
}

// Ends the operation and writes its failure event.
uint32_t release(Loaded &m, uint32_t handle, uint32_t event, const char *text, uint32_t rc, uint32_t *code)
{
    // Needed once after each successful load, on success and failure alike. The result passes
    // through unchanged, and a null text means that no event is written.
    Wolt_ReleaseContext(m.keys, m.record);
    m = Loaded();
    if (rc != 0 && text)
        WoltApi_LogError(event, text, handle, rc, *code);
    return rc;
}

// Writes the state and the pending operation together, so that an interrupted step can be
// recognised from the record. With setPrevious the old state has to be saved before it is
// overwritten; callers that pass false have set previousState themselves.
uint32_t store(WoltMigrationRecord *record, bool setPrevious, uint32_t state, uint32_t op, uint32_t *code)
{
    if (setPrevious)
        record->previousState = record->state;
    record->state = state;
    record->pendingOp = op;
    return Wolt_StoreRecord(record, code);
}

// Holds the I/O. topLevel is passed on as it is: commit sets it for a clustered migration, the
// other operations here pass 0.
uint32_t suspend(WoltMigrationRecord *record, int topLevel, uint32_t *code)
{
    return Wolt_SuspendResumeIO(record, 1, topLevel, code);
}

// Runs on a path that already has an error to report, so its own result is dropped rather than
// allowed to replace that error.
void resume(WoltMigrationRecord *record, int topLevel)
{
    uint32_t ignored = 0;
    Wolt_SuspendResumeIO(record, 0, topLevel, &ignored);
}

// The read test of one block; an unavailable device gives `unavailable`.
uint32_t read_test(WoltMigrationRecord *record, bool source, uint32_t unavailable, uint32_t *code)
{
    int rc = WoltQV_ReadTestBlock(source ? &record->sourceVolume : &record->targetVolume,
                                  static_cast<uint32_t>(record->blockSize), code);
    if (rc == 0)
        return 0;
    // Logged before the mapping below, so the event keeps the driver's own error even when the
    // caller gets the more general one.
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6000, "Failed to read %s: %s", source ? "source" : "target",
             Wolt_ErrorText(static_cast<uint32_t>(rc), *code));
    // Only the pair -3 and 0x81A0 is turned into `unavailable`; any other failure is returned with
    // the code it came with.
    if (rc == -3 && *code == 0x81A0u)
        return engine_error(unavailable, code);
    return static_cast<uint32_t>(rc);
}

// The device whose block is read before the step: the one that will serve the I/O afterwards.
// Abort uses READ_NONE.
enum ReadTest { READ_NONE, READ_SOURCE, READ_TARGET };

// Holds the source's I/O, checks the devices' faults for `op`, reads a block
// of the device the operation leads to (when no fault is recorded), stores
// the new state with the pending operation and runs the step. A failure
// before the store resumes the I/O; the step's own failure leaves the
// pending operation for recovery.
uint32_t held_step(WoltMigrationRecord *r, int topLevel, uint32_t op, uint32_t state, ReadTest read,
                   uint32_t (*step)(WoltMigrationRecord *, uint32_t *), uint32_t *code)
{
    // The I/O is held first so that the checks, the stored state and the step all see a source
    // that does not change. If holding fails, nothing has been stored and there is nothing to
    // resume.
    uint32_t rc = suspend(r, topLevel, code);
    if (rc != 0)
        return rc;
    rc = Wolt_CheckDeviceFault(op, r, code);
    // A device with a recorded fault is not read; whether the operation may go on despite the
    // fault was decided by Wolt_CheckDeviceFault and by the caller's own tests.
    if (rc == 0 && read != READ_NONE && r->deviceFault == WOLT_FAULT_NONE)
        rc = read == READ_SOURCE ? read_test(r, true, WOLT_E_SOURCE_INACCESSIBLE, code)
                                 : read_test(r, false, WOLT_E_TARGET_INACCESSIBLE, code);
    if (rc == 0)
        rc = store(r, true, state, op, code);
    if (rc != 0) {
        resume(r, topLevel);
        return rc;
    }
    // The step is entered with the I/O still held and the pending operation already stored. This
    // function does not resume the I/O after it, whatever the step returns.
    return step(r, code);
}

// Has the signature of a step so that held_step can call it for both kinds of migration;
// clusterType 0 means not clustered.
uint32_t commit_step(WoltMigrationRecord *r, uint32_t *code)
{
    return r->clusterType != 0 ? Wolt_ClusterCommitStep(r, code) : Wolt_CommitStep(r, code);
}

// Passes an earlier failure straight through, so the transition is completed only after a step
// that succeeded. Otherwise the pending operation stays in the record.
uint32_t complete(Loaded &m, uint32_t rc, uint32_t *code)
{
    return rc == 0 ? Wolt_CompleteTransition(m.keys, m.record, code) : rc;
}

// Starts from the defaults and overlays what is stored; a bit in flags marks each value that came
// from the record. For example, a lone pair hostcopy_active_sessions = "16" gives activeSessions
// 16, flags 0x2 and defaults for the rest. The result is 0 in every case.
uint32_t options_read(KmdContext *kmd, WoltOptions *current, uint32_t *code)
{
    current->ceiling = 0;
    current->activeSessions = 8;
    current->checkpointInterval = 300;
    current->startupInProgress = 0;
    current->flags = 0;
    KmdPair key = {const_cast<char *>("tech"), const_cast<char *>("all")};
    KmdPair *pairs = nullptr;
    uint32_t count = 0;
    int rc = Kmd_GetRecord(kmd, WOLT_OPTIONS_PROPERTY, &key, &pairs, &count, code);
    // Any failure to read counts as no stored options: the defaults stand and the code is cleared,
    // so the caller does not see an error.
    if (rc != 0) {
        *code = 0;
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = static_cast<uint32_t>(strtoul(pairs[i].value, nullptr, 10));
        // The comma joins both assignments into one statement, so the value and its flag bit are
        // set together under the same condition.
        if (strcmp(pairs[i].name, "hostcopy_ceiling") == 0)
            current->ceiling = value, current->flags |= 0x1;
        else if (strcmp(pairs[i].name, "hostcopy_active_sessions") == 0)
            current->activeSessions = value, current->flags |= 0x2;
        else if (strcmp(pairs[i].name, "hostcopy_ckpt_interval") == 0)
            current->checkpointInterval = value, current->flags |= 0x4;
        else if (strcmp(pairs[i].name, "startup_in_progress") == 0)
            current->startupInProgress = value, current->flags |= 0x8;
    }
    Kmd_FreePairs(pairs, count);
    return 0;
}

} // namespace

// The handle prefix is left out when handle is 0. With a handle the message reads as text, then
// "handle=...: ", then the error text.
void WoltApi_LogError(uint32_t event, const char *text, uint32_t handle, uint32_t result, uint32_t code)
{
    char handleText[16], prefix[40] = "";
    if (handle != 0) {
        Wolt_HandleText(handle, handleText, sizeof handleText);
        snprintf(prefix, sizeof prefix, "handle=%s: ", handleText);
    }
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, event, "%s: %s%s", text, prefix,
             Wolt_ErrorText(result, code));
}

// Shows the pattern the operations share: once load has succeeded, no path returns before release.
// Each stage runs only while rc is 0, so the first error is the one that is logged and returned.
uint32_t WoltApi_Sync(const uint32_t *handle, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_SYNC, true, false, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    // A migration already in the wanted state gets its own error, so that a caller can tell a
    // repeated request from one made in the wrong state.
    if (r->state == WOLT_STATE_SYNCING)
        rc = engine_error(WOLT_E_ALREADY, code);
    else if (r->state != WOLT_STATE_SETUP)
        rc = engine_error(WOLT_E_STATE, code);
    if (rc == 0) {
        // A new copy starts without the fault recorded earlier. previousState is set by hand here,
        // hence the false passed to store.
        r->deviceFault = WOLT_FAULT_NONE;
        r->previousState = WOLT_STATE_SETUP;
        rc = store(r, false, WOLT_STATE_SYNCING, WOLT_OP_SYNC, code);
    }
    if (rc == 0)
        rc = Wolt_StartSync(r, code);
    rc = complete(m, rc, code);
    return release(m, *handle, 4083, "Sync failed", rc, code);
}

// Moves the I/O back from the target to the source, so it needs a migration in the target-selected
// state. A recorded fault on either device refuses it before any I/O is held.
uint32_t WoltApi_SelectSource(const uint32_t *handle, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_SELECT_SOURCE, true, false, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    if (r->state == WOLT_STATE_SOURCE_SELECTED)
        rc = engine_error(WOLT_E_ALREADY, code);
    else if (r->state != WOLT_STATE_TARGET_SELECTED)
        rc = engine_error(WOLT_E_STATE, code);
    else if (r->deviceFault == WOLT_FAULT_TARGET)
        rc = engine_error(WOLT_E_TARGET_FAULT, code);
    else if (r->deviceFault == WOLT_FAULT_SOURCE)
        rc = engine_error(WOLT_E_SOURCE_FAULT_COMMIT, code);
    if (rc == 0)
        rc = held_step(r, 0, WOLT_OP_SELECT_SOURCE, WOLT_STATE_SOURCE_SELECTED, READ_SOURCE,
                       Wolt_SelectSourceStep, code);
    rc = complete(m, rc, code);
    return release(m, *handle, 4084, "selectSource failed", rc, code);
}

uint32_t WoltApi_SelectTarget(const uint32_t *handle, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    // A source that faulted during selectSource leaves that operation
    // pending; selectTarget may still run then.
    uint32_t rc = load(handle, WOLT_OP_SELECT_TARGET, true, true, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    // load lets every pending operation through here, so this test must refuse all but the one
    // exception. The exception also passes the state test below: held_step stored the
    // source-selected state before the selectSource step failed.
    if (r->pendingOp != WOLT_OP_NONE &&
        !(r->pendingOp == WOLT_OP_SELECT_SOURCE && r->deviceFault == WOLT_FAULT_SOURCE))
        rc = engine_error(WOLT_E_NEEDS_RECOVERY, code);
    else if (r->state == WOLT_STATE_TARGET_SELECTED)
        rc = engine_error(WOLT_E_ALREADY, code);
    else if (r->state != WOLT_STATE_SOURCE_SELECTED || r->clusterType != 0)
        rc = engine_error(WOLT_E_STATE, code);
    else if (r->deviceFault == WOLT_FAULT_TARGET)
        rc = engine_error(WOLT_E_TARGET_FAULT, code);
    if (rc == 0)
        rc = held_step(r, 0, WOLT_OP_SELECT_TARGET, WOLT_STATE_TARGET_SELECTED, READ_TARGET,
                       Wolt_SelectTargetStep, code);
    rc = complete(m, rc, code);
    return release(m, *handle, 4085, "selectTarget failed", rc, code);
}

uint32_t WoltApi_Commit(const uint32_t *handle, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_COMMIT, true, false, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    const bool clustered = r->clusterType != 0;
    if (r->state == WOLT_STATE_COMMITTED)
        rc = engine_error(WOLT_E_ALREADY, code);
    else if (r->state != WOLT_STATE_TARGET_SELECTED && !(clustered && r->state == WOLT_STATE_SOURCE_SELECTED))
        rc = engine_error(WOLT_E_STATE, code);
    // Only verified here: the commit step swaps the mappings itself. A swap
    // at this point would send the source's I/O to the access-limited
    // target, and the step would then undo it. (The resource library's
    // build has no check-only swap; it never commits through this call.)
    if (rc == 0 && (r->flags & WOLT_FLAG_PSEUDO_SOURCE) &&
        WoltQV_SwapMappings(&r->sourceVolume, r->sourceUserDev, &r->targetVolume, r->targetUserDev,
                            Wolt_SwapRecordsCheckOnly(1), code) != 0) {
        WoltApi_LogError(4086, "commit failed", *handle, WOLT_ERROR, WOLT_E_SWAP_VERIFY);
        rc = engine_error(WOLT_E_SWAP_VERIFY, code);
    }
    // The cluster support is optional: an empty slot skips the call. It runs before the I/O is
    // held and before the new state is stored, so a refusal here leaves both as they were.
    if (rc == 0 && clustered && g_woltClusterOps.slot[2])
        rc = g_woltClusterOps.slot[2](r, WOLT_STATE_COMMITTED, code);
    if (rc == 0 && r->deviceFault == WOLT_FAULT_TARGET)
        rc = engine_error(WOLT_E_TARGET_FAULT, code);
    else if (rc == 0 && r->deviceFault == WOLT_FAULT_SOURCE &&
             (r->state == WOLT_STATE_SYNCING || r->state == WOLT_STATE_ABORT))
        rc = engine_error(WOLT_E_SOURCE_FAULT_ABORT, code);
    if (rc == 0)
        rc = held_step(r, clustered, WOLT_OP_COMMIT, WOLT_STATE_COMMITTED, READ_TARGET, commit_step, code);
    // With a pseudo source the commit exchanges the two devices' mappings, so the properties
    // recorded for them change sides too. Sizes of 100 and 200 become 200 and 100. This must come
    // before complete, which takes the record with the new values.
    if (rc == 0 && (r->flags & WOLT_FLAG_PSEUDO_SOURCE)) {
        int64_t size = r->sourceSize;
        r->sourceSize = r->targetSize;
        r->targetSize = size;
        // Both bits are copied before they are cleared, otherwise the second test would see the
        // result of the first. Source thin alone becomes target thin alone; both set or both clear
        // stays the same.
        const uint32_t thin = r->flags & (WOLT_FLAG_SOURCE_THIN | WOLT_FLAG_TARGET_THIN);
        r->flags &= ~(WOLT_FLAG_SOURCE_THIN | WOLT_FLAG_TARGET_THIN);
        if (thin & WOLT_FLAG_SOURCE_THIN)
            r->flags |= WOLT_FLAG_TARGET_THIN;
        if (thin & WOLT_FLAG_TARGET_THIN)
            r->flags |= WOLT_FLAG_SOURCE_THIN;
    }
    rc = complete(m, rc, code);
    return release(m, *handle, 4086, "commit failed", rc, code);
}

// The record keeps the committed-redirected state while the step runs; only the pending operation
// shows that an undo is under way.
uint32_t WoltApi_UndoRedirect(const uint32_t *handle, int force, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_UNDO_REDIRECT, true, false, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    if (r->state != WOLT_STATE_COMMITTED_REDIRECTED)
        rc = engine_error(WOLT_E_STATE, code);
    // The source is asked four times about a second apart before it counts
    // as in use.
    for (int tries = 0; rc == 0 && !force; ++tries) {
        int32_t inUse = 0;
        uint32_t ignored = 0;
        // A query that fails counts as not in use, so it does not block the undo. With force the
        // source is not asked at all.
        if (platf_OxavCoreDeviceInUse(&r->sourceId, &inUse, &ignored) != 0 || !inUse)
            break;
        // tries runs from 0 to 3, which makes four questions with three waits between them, about
        // three seconds in all before the refusal.
        if (tries == 3) {
            rc = engine_error(WOLT_E_SOURCE_IN_USE, code);
            break;
        }
        Sleep(1000);
    }
    if (rc == 0)
        rc = store(r, true, WOLT_STATE_COMMITTED_REDIRECTED, WOLT_OP_UNDO_REDIRECT, code);
    if (rc == 0)
        rc = Wolt_UndoRedirectStep(r, code);
    rc = complete(m, rc, code);
    return release(m, *handle, 4087, "undoRedirect failed", rc, code);
}

uint32_t WoltApi_Cleanup(const uint32_t *handle, int format, int force, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_CLEANUP, true, true, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    // With nothing pending, only a migration in setup or committed state can be cleaned up. With
    // something pending, force is required and the operation must be a setup, a cleanup or an
    // abort; others have to be recovered first.
    if (r->pendingOp == WOLT_OP_NONE) {
        if (r->state != WOLT_STATE_SETUP && r->state != WOLT_STATE_COMMITTED)
            rc = engine_error(WOLT_E_STATE, code);
    } else if (!force || (r->pendingOp != WOLT_OP_SETUP && r->pendingOp != WOLT_OP_CLEANUP &&
                          r->pendingOp != WOLT_OP_ABORT)) {
        rc = engine_error(WOLT_E_NEEDS_RECOVERY, code);
    } else if (r->pendingOp == WOLT_OP_ABORT) {
        // held_step holds the I/O before the abort step, so an interrupted abort may have left it
        // held. It is resumed here before the cleanup, for a clustered migration at the top level
        // as well. Failures are ignored because the I/O may not be held any more.
        uint32_t ignored = 0;
        WoltQV_SuspendIO(&r->sourceVolume, 0, Wolt_Key(r->handle), &ignored);
        if (r->clusterType != 0)
            Wolt_SuspendResumeIO(r, 0, 1, &ignored);
    }
    // Done before the new state is stored, so when the check fails the migration is still
    // committed and cleanup can be called again.
    if (rc == 0 && r->state == WOLT_STATE_COMMITTED && (r->flags & WOLT_FLAG_VERIFY_REMOVED))
        rc = static_cast<uint32_t>(wolt_win_VerifyRemoved(&r->sourceId, code));
    // A forced run over an interrupted cleanup skips this block: the state is already stored, and
    // the format choice and previousState of the first run stay in force.
    if (rc == 0 && r->state != WOLT_STATE_CLEANUP) {
        r->flags = format ? r->flags | WOLT_FLAG_FORMAT : r->flags & ~WOLT_FLAG_FORMAT;
        // A previous state of abort is kept, so the record still tells that the migration was
        // aborted. Otherwise the current state is saved, for instance committed.
        if (r->previousState != WOLT_STATE_ABORT)
            r->previousState = r->state;
        rc = store(r, false, WOLT_STATE_CLEANUP, WOLT_OP_CLEANUP, code);
    }
    if (rc == 0)
        rc = Wolt_CleanupStep(r, force, code);
    rc = complete(m, rc, code);
    return release(m, *handle, 4040, "cleanup failed", rc, code);
}

// Loads without querying the technology and accepts any pending operation, as that is what it is
// there to resolve.
uint32_t WoltApi_Recover(const uint32_t *handle, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_RECOVER, false, true, m, code);
    if (rc != 0)
        return rc;
    if (m.record->pendingOp == WOLT_OP_NONE) {
        rc = engine_error(WOLT_E_RECOVERED, code);
        // The null text makes release skip the failure event, here and after the recovery itself.
        return release(m, *handle, 0, nullptr, rc, code);
    }
    // Wolt_Recover gets the keys and the record, and its result is final here: complete is not
    // called after it.
    rc = Wolt_Recover(m.keys, m.record, code);
    return release(m, *handle, 0, nullptr, rc, code);
}

uint32_t WoltApi_Abort(const uint32_t *handle, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_ABORT, false, true, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    // A pending sync, selectSource or selectTarget can be aborted in place of being recovered, and
    // the state is then not tested. Without a pending operation the state decides.
    const uint32_t pending = r->pendingOp;
    if (pending == WOLT_OP_NONE) {
        if (r->state != WOLT_STATE_SYNCING && r->state != WOLT_STATE_SOURCE_SELECTED &&
            r->state != WOLT_STATE_TARGET_SELECTED && r->state != WOLT_STATE_NEEDS_RECOVERY)
            rc = engine_error(WOLT_E_STATE, code);
    } else if (pending == WOLT_OP_COMMIT && r->clusterType != 0) {
        rc = engine_error(WOLT_E_NEEDS_RECOVERY, code); // no cluster support to ask
    } else if (pending != WOLT_OP_SYNC && pending != WOLT_OP_SELECT_SOURCE &&
               pending != WOLT_OP_SELECT_TARGET) {
        rc = engine_error(WOLT_E_NEEDS_RECOVERY, code);
    }
    // Once the source has faulted, an abort is accepted only while syncing or already aborting. In
    // the other states the error points to commit instead.
    if (rc == 0 && r->deviceFault == WOLT_FAULT_SOURCE && r->state != WOLT_STATE_SYNCING &&
        r->state != WOLT_STATE_ABORT)
        rc = engine_error(WOLT_E_SOURCE_FAULT_COMMIT, code);
    // No block is read, since the abort is wanted even if a device does not answer; the previous
    // state is saved by held_step.
    if (rc == 0)
        rc = held_step(r, 0, WOLT_OP_ABORT, WOLT_STATE_ABORT, READ_NONE, Wolt_AbortStep, code);
    rc = complete(m, rc, code);
    return release(m, *handle, 4089, "abort failed", rc, code);
}

// Looks only at the fields whose flag is set, so a block with flags 0 passes. It sets no error
// code; the caller chooses one.
uint32_t WoltApi_CheckThrottleOptions(int32_t techType, const MigCliThrottleBlock *block)
{
    if (!block)
        return WOLT_ERROR;
    // Accepts 0 to 9, so 10 and -1 are refused.
    if ((block->flags & MIG_THROTTLE_VALUE) &&
        (techType == WOLT_TECH_MALV || block->throttle < 0 || block->throttle > 9))
        return WOLT_ERROR;
    // Setting the environment variable, to any value, lifts the limit on the technology but not
    // the need for a time above 0.
    if ((block->flags & MIG_THROTTLE_SUSPEND) &&
        ((techType != WOLT_TECH_FABRIMOVE && !getenv("DAVO_ALLOW_SUSPEND_TIME")) || block->suspendTime <= 0))
        return WOLT_ERROR;
    // Here both are needed: the host copy technology and the environment variable.
    if ((block->flags & MIG_THROTTLE_RATE) && (techType != WOLT_TECH_HOSTCOPY || !getenv("DAVO_ALLOW_RATE")))
        return WOLT_ERROR;
    return 0;
}

// Unlike the state changes above, this stores no pending operation: the technology applies the
// values first and the record is written after it.
uint32_t WoltApi_Throttle(const uint32_t *handle, MigCliThrottleBlock *block, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_THROTTLE, true, false, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    char handleText[16];
    Wolt_HandleText(*handle, handleText, sizeof handleText);
    WoltTechOps ops;
    memset(&ops, 0, sizeof ops);
    if (!(r->flags & WOLT_FLAG_THROTTLE)) {
        Oxav_Log("DAVO", OXAV_EVENT_WARNING, "DAVO", -1, 4090, "handle=%s, throttle is not supported",
                 handleText);
        rc = engine_error(WOLT_E_NOT_FOR_SESSION, code);
    } else if (WoltApi_CheckThrottleOptions(r->techType, block) != 0) {
        rc = engine_error(WOLT_E_INVALID_ARG, code);
    } else if (r->state != WOLT_STATE_SETUP && r->state != WOLT_STATE_SYNCING) {
        // rc is assigned inside the condition. If WoltTech_GetOps fails, the branch is skipped and
        // its error stands; if it succeeds without a throttle call, the branch reports that.
        rc = engine_error(WOLT_E_STATE, code);
    } else if ((rc = WoltTech_GetOps(r->techType, &ops, code)) == 0 && !ops.throttle) {
        rc = engine_error(WOLT_E_NOT_SUPPORTED, code);
    }
    // Taken before ops.throttle, which receives the block as writable. The test for null is needed
    // because this line also runs after a null block was refused.
    const bool askedValue = block && (block->flags & MIG_THROTTLE_VALUE);
    if (rc == 0)
        rc = ops.throttle(r, block, code);
    if (rc == 0 && block->flags) {
        // Starts a new sample so that progress under the old throttle is not mixed with the new.
        // While paused the sample is left alone, as the resume starts one itself.
        if (!(r->flags & WOLT_FLAG_PAUSED)) {
            r->sampleTime = Wolt_Now();
            r->sampleBytes = r->bytesCopied;
        }
        rc = Wolt_StoreRecord(r, code);
    }
    if (rc == 0 && askedValue)
        Oxav_Log("oxavAudit", OXAV_EVENT_INFO, "DAVO", -1, 4000, "handle=%s, throttle changed to %d",
                 handleText, block->throttle);
    return release(m, *handle, 4090, "throttle failed", rc, code);
}

uint32_t WoltApi_PauseResume(const uint32_t *handle, int pause, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    Loaded m;
    uint32_t rc = load(handle, WOLT_OP_PAUSE_RESUME, true, false, m, code);
    if (rc != 0)
        return rc;
    WoltMigrationRecord *r = m.record;
    WoltTechOps ops;
    rc = WoltTech_GetOps(r->techType, &ops, code);
    if (rc == 0 && !ops.pauseResume)
        rc = engine_error(WOLT_E_NOT_SUPPORTED, code);
    else if (rc == 0 && r->state != WOLT_STATE_SYNCING)
        rc = engine_error(WOLT_E_STATE, code);
    else if (rc == 0 && ((r->flags & WOLT_FLAG_PAUSED) != 0) == (pause != 0))
        rc = engine_error(WOLT_E_ALREADY, code);
    if (rc == 0)
        rc = ops.pauseResume(r, pause ? 1 : 0, code);
    if (rc == 0) {
        const WoltTimeStamp now = Wolt_Now();
        if (pause) {
            r->flags |= WOLT_FLAG_PAUSED;
            r->pauseOrEnd = now;
        } else {
            r->flags &= ~WOLT_FLAG_PAUSED;
            // Pauses add up: one from second 1000 to 1060 adds 60, and a later one of 30 seconds
            // makes the total 90. The start time is cleared only after it has been used.
            r->pausedSeconds += now.seconds - r->pauseOrEnd.seconds;
            memset(&r->pauseOrEnd, 0, sizeof r->pauseOrEnd);
            // The sample restarts at the moment of the resume, so the paused time is not counted
            // as copying time.
            r->sampleTime = now;
            r->sampleBytes = r->bytesCopied;
        }
        rc = Wolt_StoreRecord(r, code);
        // Logged only once the change is stored, so the event does not report a pause that the
        // record lacks.
        if (rc == 0)
            Wolt_LogEvent(3, 0, r);
    }
    return release(m, *handle, 4113, pause ? "pause failed" : "resume failed", rc, code);
}

// The flags on entry select the values to change; with flags 0 it only reads. On return the
// structure holds the whole set of current values, and its flags then mark those that differ from
// the defaults or were stored.
uint32_t WoltApi_Options(WoltOptions *options, uint32_t *code)
{
    uint32_t local = 0;
    code = or_local(code, local);
    *code = 0;
    if (!options)
        return engine_error(WOLT_E_INVALID_ARG, code);
    KmdContext *kmd = nullptr;
    int opened = Kmd_Open(&kmd, code);
    if (opened != 0)
        return static_cast<uint32_t>(opened);
    WoltOptions current;
    options_read(kmd, &current, code);
    uint32_t rc = 0;
    // The three host copy values go to the technology first, and if it refuses them none are
    // written to the record. A request with only 0x8 does not involve it.
    if (options->flags & 0x7) {
        WoltTechOps ops;
        rc = WoltTech_GetOps(WOLT_TECH_HOSTCOPY, &ops, code);
        if (rc == 0 && ops.serviceOptions)
            rc = ops.serviceOptions(options, code);
    }
    if (rc == 0 && (options->flags & 0xF)) {
        if (options->flags & 0x1) {
            // A ceiling of 0 means none: its bit is cleared and the pair is not written.
            current.ceiling = options->ceiling < 1 ? 0 : options->ceiling;
            current.flags = options->ceiling < 1 ? current.flags & ~0x1u : current.flags | 0x1u;
            char value[16];
            snprintf(value, sizeof value, "%u", options->ceiling);
            Oxav_Log("oxavAudit", OXAV_EVENT_INFO, "DAVO", -1, 4000, "%s changed to %s", "hostcopy_ceiling",
                     options->ceiling < 1 ? "none" : value);
        }
        if (options->flags & 0x2) {
            current.activeSessions = options->activeSessions;
            // A value equal to the default clears its bit, so it is not written, and the next read
            // supplies the same 8 from the defaults. The interval of 300 below works alike.
            current.flags = options->activeSessions == 8 ? current.flags & ~0x2u : current.flags | 0x2u;
        }
        if (options->flags & 0x4) {
            current.checkpointInterval = options->checkpointInterval;
            current.flags = options->checkpointInterval == 300 ? current.flags & ~0x4u : current.flags | 0x4u;
        }
        if (options->flags & 0x8) {
            current.startupInProgress = options->startupInProgress ? 1 : 0;
            current.flags = current.startupInProgress ? current.flags | 0x8u : current.flags & ~0x8u;
        }
        KmdPair key = {const_cast<char *>("tech"), const_cast<char *>("all")};
        char texts[4][16];
        KmdPair pairs[4];
        uint32_t count = 0;
        // The order of names and values must match the flag bits 0x1, 0x2, 0x4 and 0x8, because
        // bit number and index are the same. The last value is a plain 1, as asking for 0 clears
        // the bit and drops the pair.
        const char *names[] = {"hostcopy_ceiling", "hostcopy_active_sessions", "hostcopy_ckpt_interval",
                               "startup_in_progress"};
        const uint32_t values[] = {current.ceiling, current.activeSessions, current.checkpointInterval, 1};
        for (uint32_t bit = 0; bit < 4; ++bit)
            if (current.flags & (1u << bit)) {
                // The pairs are packed without gaps: flags 0x5 gives the ceiling at index 0 and
                // the interval at index 1. Each pair points into texts, which therefore has to
                // outlive the call that stores them. Sixteen characters hold any 32-bit number.
                snprintf(texts[count], sizeof texts[count], "%u", values[bit]);
                pairs[count] = {const_cast<char *>(names[bit]), texts[count]};
                count++;
            }
        // When no value is left to store, the record is deleted and a later read falls back to the
        // defaults. A failed delete is not reported, since there may have been no record.
        int kmdRc = count ? Kmd_SetRecord(kmd, WOLT_OPTIONS_PROPERTY, &key, 1, pairs, count, code)
                          : Kmd_DeleteRecord(kmd, WOLT_OPTIONS_PROPERTY, &key, code);
        if (kmdRc != 0 && count)
            rc = static_cast<uint32_t>(kmdRc);
        else if (kmdRc != 0)
            *code = 0;
    }
    *options = current;
    // The close gets its own code so that it cannot overwrite an earlier error; its failure is
    // reported only when all before it succeeded.
    uint32_t closeCode = 0;
    int closed = Kmd_Close(kmd, &closeCode);
    if (rc == 0 && closed != 0) {
        rc = static_cast<uint32_t>(closed);
        *code = closeCode;
    }
    return rc;
}
