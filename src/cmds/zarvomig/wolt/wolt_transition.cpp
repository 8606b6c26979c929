// The steps that make a pending operation's state true in the drivers, their
// completion and recovery, and the suspension of a migration's I/O. Every
// step sets each driver behaviour to an absolute value, so that recovery can
// run it again from its beginning.
#include "wolt_db.h"
#include "wolt_engine.h"
#include "wolt_platform.h"
#include "wolt_detail.h"
#include "wolt_options.h"

#include "oxav_core.h"
#include "oxav_removal.h"
#include "oxav_log.h"
#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/windows.h"
#include "wolt_qv.h"

#include <string.h>
#include <time.h>

using wolt::engine_error;
using wolt::or_local;

namespace
{

#define ACCESS_BOTH 3
#define ACCESS_NONE 0
// Driver and record are separate bits, 1 | 2 = 3. Most steps change both at once; the
// pseudo-source commit and the cleanup change them at different moments, so that what is recorded
// can differ from what the driver does for a while.
#define TO_DRIVER 1u
#define TO_RECORD 2u
#define TO_BOTH 3u

WoltMigrationKey key_of(const WoltMigrationRecord *record)
{
    return Wolt_Key(record->handle);
}

// Reduces the flag bit to exactly 1 or 0, the form in which it is passed on as an argument.
int host_managed(const WoltMigrationRecord *record)
{
    return record->flags & WOLT_FLAG_HOST_MANAGED ? 1 : 0;
}

uint32_t access(const WoltMigrationRecord *record, const OxsDevIdUnion *volume, int type, uint32_t flags,
                uint32_t *detail)
{
    return static_cast<uint32_t>(WoltQV_SetAccessControl(volume, type, key_of(record), flags, detail));
}

// Switching off passes 0 for the host-managed and cluster arguments whatever the record holds;
// they count only when cloning is switched on.
uint32_t clone(const WoltMigrationRecord *record, const OxsDevIdUnion *from, const OxsDevIdUnion *to, int on,
               uint32_t *detail)
{
    return static_cast<uint32_t>(WoltQV_SetWriteCloningDirection(
        from, to, on, on ? host_managed(record) : 0, on ? record->clusterType : 0, key_of(record), detail));
}

// The volumes are passed in the same order each time, source then target, and `on` alone selects
// the state: selecting the target sets 1, selecting the source or aborting sets 0.
uint32_t redirect(const WoltMigrationRecord *record, int on, int ignoreSize, uint32_t *detail)
{
    return static_cast<uint32_t>(WoltQV_SetRedirectionDirection(&record->sourceVolume, &record->targetVolume,
                                                                on, ignoreSize, key_of(record), detail));
}

// Acts on the source volume only. Holding both devices at the top is the other mode of
// Wolt_SuspendResumeIO.
uint32_t dm_suspend(const WoltMigrationRecord *record, int suspend, uint32_t *detail)
{
    return static_cast<uint32_t>(WoltQV_SuspendIO(&record->sourceVolume, suspend, key_of(record), detail));
}

uint32_t kmd_open(uint32_t *detail)
{
    return static_cast<uint32_t>(WoltQV_KmdOpen(detail));
}

uint32_t kmd_close(uint32_t *detail)
{
    return static_cast<uint32_t>(WoltQV_KmdClose(detail));
}

// Drops a context a failed step left open: its changes are not committed.
void kmd_drop()
{
    // The pointer is cleared after the close, so a second call finds nothing to do. Failure paths
    // can therefore call this without knowing whether a context is open.
    if (g_woltKmd) {
        uint32_t ignored = 0;
        Kmd_Close(g_woltKmd, &ignored);
        g_woltKmd = nullptr;
    }
}

// A migration without a cluster and an empty slot both count as success, which lets the steps call
// this unconditionally in their chains. `argument` has a meaning of its own for each slot.
uint32_t cluster(int slot, WoltMigrationRecord *record, int argument, uint32_t *detail)
{
    if (record->clusterType == 0 || !g_woltClusterOps.slot[slot])
        return 0;
    return g_woltClusterOps.slot[slot](record, argument, detail);
}

typedef uint32_t (*RecordSlot)(WoltMigrationRecord *, uint32_t *);

// An empty slot counts as success, so the steps need no test of their own.
uint32_t tech(RecordSlot slot, WoltMigrationRecord *record, uint32_t *detail)
{
    return slot ? slot(record, detail) : 0;
}

uint32_t get_ops(const WoltMigrationRecord *record, WoltTechOps *ops, uint32_t *detail)
{
    return WoltTech_GetOps(record->techType, ops, detail);
}

// Runs the technology's after-setup slot behind the platform's hook.
uint32_t prepare_again(WoltMigrationRecord *record, const WoltTechOps &ops, uint32_t *detail)
{
    if (!ops.afterSetup)
        return 0;
    // The hook gets 0 here and 1 where Wolt_AbortStep calls it before the technology's abort. If
    // it fails, the after-setup slot is not run.
    if (g_woltPlatformOps.preShimSetup) {
        uint32_t rc = static_cast<uint32_t>(g_woltPlatformOps.preShimSetup(record, 0, detail));
        if (rc != 0)
            return rc;
    }
    return ops.afterSetup(record, detail);
}

// The start of a step that changes driver settings: the technology's table,
// then the KMD context the settings are recorded in.
uint32_t begin_step(const WoltMigrationRecord *record, WoltTechOps *ops, uint32_t *detail)
{
    // Without a table no context is opened. The callers still go on to end_step with the error,
    // which then only drops whatever is open.
    uint32_t rc = get_ops(record, ops, detail);
    return rc == 0 ? kmd_open(detail) : rc;
}

// The end of such a step: the records committed and, where the operation
// held the source, its I/O resumed; a failure drops what was not committed.
uint32_t end_step(const WoltMigrationRecord *record, uint32_t rc, bool resume, uint32_t *detail)
{
    // The settings are committed before I/O flows again, so that no request runs under settings
    // that are not yet recorded. After a failure the source is not resumed here; it stays held for
    // recovery or abort.
    if (rc == 0)
        rc = kmd_close(detail);
    if (rc == 0 && resume)
        rc = dm_suspend(record, 0, detail);
    if (rc != 0)
        kmd_drop();
    return rc;
}

void pause_ms(long milliseconds)
{
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

} // namespace

// Holds or releases a migration's I/O at one of two levels. Without `topLevel` a single request
// goes to the source volume; with it both devices are held at the top by ioctl, as swapping their
// mappings needs. A resume of something not suspended counts as done, so steps, completion and
// recovery may each resume without tracking who did it first.
uint32_t Wolt_SuspendResumeIO(WoltMigrationRecord *record, int suspend, int topLevel, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    if (!topLevel) {
        uint32_t rc = dm_suspend(record, suspend, detail);
        // Only a resume is forgiven in the wrong state; a suspend in the wrong state is still an
        // error for the caller.
        if (rc != 0 && !suspend && *detail == OXS_STATUS_WRONG_STATE) {
            *detail = 0;
            return 0;
        }
        return rc;
    }
    // The argument block of the ioctl: two 32-bit words, then the 64-bit key at offset 8. The
    // reserved word makes the gap before the key explicit and is sent as 0.
    struct Block {
        uint32_t userDev;
        uint32_t reserved;
        uint64_t key;
    };
    Block source = {static_cast<uint32_t>(record->sourceUserDev), 0, key_of(record)};
    Block target = {static_cast<uint32_t>(record->targetUserDev), 0, key_of(record)};
    uint32_t ignored = 0;
    if (suspend) {
        int rc = WoltQV_Iocmd(OXS_IOCMD_SUSPEND_AT_TOP, &source, detail);
        if (rc != 0)
            return static_cast<uint32_t>(rc);
        rc = WoltQV_Iocmd(OXS_IOCMD_SUSPEND_AT_TOP, &target, detail);
        if (rc != 0) {
            // Neither device stays held when the pair cannot be.
            Block again = source;
            WoltQV_Iocmd(OXS_IOCMD_RESUME_AT_TOP, &again, &ignored);
        }
        return static_cast<uint32_t>(rc);
    }
    // The target is released first, the reverse of the suspend order. A wrong state here only
    // means it was not held, and the source still has to be released.
    int rc = WoltQV_Iocmd(OXS_IOCMD_RESUME_AT_TOP, &target, detail);
    if (rc != 0 && *detail != OXS_STATUS_WRONG_STATE) {
        // The source is released even though the target failed, and the target's error is the one
        // returned; the source's own result goes to `ignored`.
        WoltQV_Iocmd(OXS_IOCMD_RESUME_AT_TOP, &source, &ignored);
        return static_cast<uint32_t>(rc);
    }
    rc = WoltQV_Iocmd(OXS_IOCMD_RESUME_AT_TOP, &source, detail);
    if (rc != 0 && *detail == OXS_STATUS_WRONG_STATE) {
        *detail = 0;
        return 0;
    }
    return static_cast<uint32_t>(rc);
}

// Puts a new pair into its initial driver state: funneling on and the target under ACCESS_BOTH,
// while the source stays the device in use. Wolt_UndoSetup takes the same settings back, and
// recovery runs that first and then this function with `force` 0.
uint32_t Wolt_FinishSetup(WoltMigrationRecord *record, int force, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltTechOps ops;
    uint32_t rc = get_ops(record, &ops, detail);
    if (rc == 0)
        rc = cluster(2, record, 1, detail);
    if (rc == 0)
        rc = kmd_open(detail);
    // A target in use is refused unless forced; a test that cannot be made
    // is passed over.
    if (rc == 0 && !force) {
        int32_t inUse = 0;
        uint32_t ignored = 0;
        if (platf_OxavCoreDeviceInUse(&record->targetVolume, &inUse, &ignored) == 0 && inUse)
            rc = engine_error(WOLT_E_TARGET_IN_USE, detail);
    }
    if (rc == 0)
        rc = static_cast<uint32_t>(
            WoltQV_SetFunneling(&record->sourceVolume, &record->targetVolume, 1, key_of(record), detail));
    // The platform hook concerns only migrations whose writes the engine clones itself; for the
    // others it is skipped.
    if (rc == 0 && (record->flags & WOLT_FLAG_ENGINE_CLONES) && g_woltPlatformOps.beforeSync)
        rc = static_cast<uint32_t>(
            g_woltPlatformOps.beforeSync(&record->sourceVolume, &record->targetVolume, force, detail));
    // From here on the side not in use carries ACCESS_BOTH and the side in use ACCESS_NONE.
    // Selecting source or target exchanges the two.
    if (rc == 0)
        rc = access(record, &record->targetVolume, ACCESS_BOTH, TO_BOTH, detail);
    if (rc == 0)
        rc = kmd_close(detail);
    // Runs after the context is closed, so the technology finds the settings already committed.
    // Wolt_AbortStep ends with the same two calls and so returns to the state reached here.
    if (rc == 0)
        rc = prepare_again(record, ops, detail);
    if (rc == 0)
        rc = cluster(4, record, 0, detail);
    if (rc != 0)
        kmd_drop();
    return rc;
}

uint32_t Wolt_UndoSetup(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    // `detail` itself is kept unchanged, because a null pointer also selects the behaviour: such a
    // caller wants as much undone as possible, and failures of the cluster and technology parts
    // are passed over. With a pointer the first failure ends the undo.
    uint32_t *out = or_local(detail, local);
    *out = 0;
    uint32_t rc = cluster(10, record, 0, out);
    if (rc != 0 && detail)
        return rc;
    WoltTechOps ops;
    rc = get_ops(record, &ops, out);
    if (rc == 0)
        rc = tech(ops.abort, record, out);
    if (rc != 0 && detail)
        return rc;
    // The driver settings are reversed in both modes, access first and then funneling. A failure
    // here is returned even to a caller without a detail pointer.
    rc = kmd_open(out);
    if (rc == 0)
        rc = access(record, &record->targetVolume, ACCESS_NONE, TO_BOTH, out);
    if (rc == 0)
        rc = static_cast<uint32_t>(
            WoltQV_SetFunneling(&record->sourceVolume, &record->targetVolume, 0, key_of(record), out));
    if (rc == 0)
        rc = kmd_close(out);
    if (rc != 0)
        kmd_drop();
    return rc;
}

// Starts the copy. Where the engine clones, cloning is switched on while the source is held, so
// that no write can slip between the old and the new setting; then the source is released. On
// success the time fields are set, but the state change is left to the caller.
uint32_t Wolt_StartSync(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltTechOps ops;
    uint32_t rc = get_ops(record, &ops, detail);
    if (rc != 0)
        return rc;
    if (record->flags & WOLT_FLAG_ENGINE_CLONES) {
        rc = kmd_open(detail);
        if (rc == 0)
            rc = dm_suspend(record, 1, detail);
        if (rc != 0) {
            kmd_drop();
            return rc;
        }
        if (g_woltPlatformOps.prepareDevice) {
            rc = static_cast<uint32_t>(
                g_woltPlatformOps.prepareDevice(&record->sourceVolume, &record->targetVolume, 0, detail));
            if (rc != 0) {
                // The clean-up result goes to a separate variable, so the caller keeps the detail
                // of the failure that mattered.
                uint32_t ignored = 0;
                dm_suspend(record, 0, &ignored);
                kmd_drop();
                return rc;
            }
        }
        rc = clone(record, &record->sourceVolume, &record->targetVolume, 1, detail);
        if (rc == 0)
            rc = kmd_close(detail);
        // KALCLONE must start while the source is still held and after the cloning setting is
        // committed. The other technologies start further down, with I/O running again.
        if (rc == 0 && record->techType == WOLT_TECH_KALCLONE)
            rc = tech(ops.startCopy, record, detail);
        uint32_t ignored = 0;
        if (rc != 0) {
            dm_suspend(record, 0, &ignored);
            kmd_drop();
            return rc;
        }
        rc = dm_suspend(record, 0, detail);
        if (rc != 0)
            return rc;
    }
    // Skips only the case already started above. KALCLONE without engine cloning and every other
    // technology start here; an empty slot, as in TEST, simply succeeds.
    if (record->techType != WOLT_TECH_KALCLONE || !(record->flags & WOLT_FLAG_ENGINE_CLONES)) {
        rc = tech(ops.startCopy, record, detail);
        if (rc != 0)
            return rc;
    }
    record->syncStart = Wolt_Now();
    // The first progress sample is measured from the start of the copy, so both times begin equal.
    record->sampleTime = record->syncStart;
    return 0;
}

// Makes the source the device in use again. The source's I/O must already be held, as Wolt_Recover
// does before calling; end_step releases it after the commit.
uint32_t Wolt_SelectSourceStep(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltTechOps ops;
    uint32_t rc = begin_step(record, &ops, detail);
    // The target is closed before anything else and the source opened last, so at no point in the
    // step are both devices open.
    if (rc == 0)
        rc = access(record, &record->targetVolume, ACCESS_BOTH, TO_BOTH, detail);
    if (rc == 0)
        rc = tech(ops.selectSource, record, detail);
    if (rc == 0)
        rc = redirect(record, 0, 0, detail);
    // Cloning runs from the device in use to the other one, here source to target.
    // Wolt_SelectTargetStep sets the opposite direction.
    if (rc == 0 && (record->flags & WOLT_FLAG_ENGINE_CLONES))
        rc = clone(record, &record->sourceVolume, &record->targetVolume, 1, detail);
    if (rc == 0)
        rc = access(record, &record->sourceVolume, ACCESS_NONE, TO_BOTH, detail);
    return end_step(record, rc, true, detail);
}

// The mirror image of Wolt_SelectSourceStep: the source is closed, I/O is redirected to the
// target, and the target is opened last. It expects the source's I/O held and releases it at the
// end.
uint32_t Wolt_SelectTargetStep(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltTechOps ops;
    uint32_t rc = begin_step(record, &ops, detail);
    if (rc == 0)
        rc = tech(ops.selectTarget, record, detail);
    if (rc == 0)
        rc = access(record, &record->sourceVolume, ACCESS_BOTH, TO_BOTH, detail);
    if (rc == 0)
        rc = redirect(record, 1, 0, detail);
    if (rc == 0 && (record->flags & WOLT_FLAG_ENGINE_CLONES)) {
        // A faulted source can take no clones, so instead of turning the direction round, the
        // source-to-target cloning is switched off and the target runs alone.
        if (record->deviceFault != WOLT_FAULT_SOURCE)
            rc = clone(record, &record->targetVolume, &record->sourceVolume, 1, detail);
        else
            rc = clone(record, &record->sourceVolume, &record->targetVolume, 0, detail);
    }
    if (rc == 0)
        rc = access(record, &record->targetVolume, ACCESS_NONE, TO_BOTH, detail);
    return end_step(record, rc, true, detail);
}

// Ends the cloning back to the source and makes the choice of the target final. A pseudo source
// also has its device mappings exchanged, after which redirection is no longer needed. Other
// sources keep the redirection, and Wolt_CompleteTransition then records them as committed and
// redirected.
uint32_t Wolt_CommitStep(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltTechOps ops;
    uint32_t rc = begin_step(record, &ops, detail);
    if (rc == 0 && (record->flags & WOLT_FLAG_ENGINE_CLONES))
        rc = clone(record, &record->targetVolume, &record->sourceVolume, 0, detail);
    // The hold on the source volume ends here. The swap below uses the hold at the top of both
    // devices instead.
    if (rc == 0)
        rc = dm_suspend(record, 0, detail);
    const bool pseudo = record->flags & WOLT_FLAG_PSEUDO_SOURCE;
    if (rc == 0 && pseudo) {
        // Only the record is changed and it is flushed at once, before the swap; the driver keeps
        // its setting. The context stays open, so the later changes still go through it.
        rc = access(record, &record->targetVolume, ACCESS_BOTH, TO_RECORD, detail);
        if (rc == 0) {
            if (!g_woltKmd) {
                *detail = MPAPI_ERR_INVALID_ARG;
                rc = static_cast<uint32_t>(-2);
            } else if ((rc = static_cast<uint32_t>(Kmd_Flush(g_woltKmd, detail))) != 0) {
                Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6000, "%s", "kmd flush failed");
            }
        }
        // The swap runs with both devices held at the top; the driver answers
        // busy while a request is still in flight below, so it is tried again
        // a bounded number of times. Any other failure leaves I/O held at
        // the top for recovery or abort.
        for (int tries = 0; rc == 0; ++tries) {
            rc = Wolt_SuspendResumeIO(record, 1, 1, detail);
            if (rc != 0)
                break;
            rc = static_cast<uint32_t>(WoltQV_SwapMappings(&record->sourceVolume, record->sourceUserDev,
                                                           &record->targetVolume, record->targetUserDev, 0,
                                                           detail));
            // The last attempt leaves the loop without resuming. With a limit of 3, attempts 0 and
            // 1 would resume, pause and retry, and attempt 2 would return the busy error with both
            // devices still held.
            if (rc == 0 || *detail != OXS_STATUS_IN_PROGRESS || tries + 1 >= WOLT_SWAP_TRIES)
                break;
            uint32_t ignored = 0;
            // I/O is let through between attempts so that the requests in flight can finish;
            // holding on would only keep the driver busy. The next round suspends again.
            Wolt_SuspendResumeIO(record, 0, 1, &ignored);
            *detail = 0;
            rc = 0;
            pause_ms(WOLT_SWAP_PAUSE_MS);
        }
        // The swapped mappings already lead to the target's storage, so redirecting as well would
        // be one turn too many. The size check is switched off for this call.
        if (rc == 0)
            rc = redirect(record, 0, 1, detail);
        // Replaces the record-only ACCESS_BOTH set before the swap, in the driver and in the
        // record.
        if (rc == 0)
            rc = access(record, &record->targetVolume, ACCESS_NONE, TO_BOTH, detail);
    }
    if (rc == 0)
        rc = kmd_close(detail);
    // The devices are released only after the new settings are committed. A source that is not
    // pseudo was never held at the top.
    if (rc == 0 && pseudo)
        rc = Wolt_SuspendResumeIO(record, 0, 1, detail);
    if (rc == 0)
        rc = tech(ops.commit, record, detail);
    if (rc != 0)
        kmd_drop();
    return rc;
}

// The clustered form of commit, which joins the selection of the target and the commit in one
// step. Both devices must already be held at the top, as Wolt_Recover arranges. Cluster slots 7
// and 8 come before the swap, and slot 9 is called on failure.
uint32_t Wolt_ClusterCommitStep(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltTechOps ops;
    uint32_t rc = get_ops(record, &ops, detail);
    if (rc == 0)
        rc = kmd_open(detail);
    if (rc == 0) {
        rc = cluster(7, record, 0, detail);
        if (rc != 0) {
            // When the cluster refuses, nothing has been changed in the drivers yet, so the
            // devices are released at once and checked for a fault. Neither result replaces the
            // cluster's error.
            uint32_t ignored = 0;
            Wolt_SuspendResumeIO(record, 0, 1, &ignored);
            Wolt_CheckDeviceFault(WOLT_OP_COMMIT, record, &ignored);
        }
    }
    if (rc == 0)
        rc = tech(ops.selectTarget, record, detail);
    if (rc == 0)
        rc = access(record, &record->sourceVolume, ACCESS_BOTH, TO_BOTH, detail);
    if (rc == 0)
        rc = cluster(8, record, 0, detail);
    if (rc == 0)
        rc = clone(record, &record->sourceVolume, &record->targetVolume, 0, detail);
    // The mappings are swapped once, without the retries of Wolt_CommitStep, and only after the
    // source is closed and cloning is off.
    if (rc == 0)
        rc = static_cast<uint32_t>(WoltQV_SwapMappings(&record->sourceVolume, record->sourceUserDev,
                                                       &record->targetVolume, record->targetUserDev, 0,
                                                       detail));
    if (rc == 0)
        rc = access(record, &record->targetVolume, ACCESS_NONE, TO_BOTH, detail);
    if (rc == 0)
        rc = kmd_close(detail);
    if (rc == 0)
        rc = Wolt_SuspendResumeIO(record, 0, 1, detail);
    // Reached from any failure above, including a missing table or a failed resume.
    if (rc != 0) {
        uint32_t ignored = 0;
        cluster(9, record, 0, &ignored);
        kmd_drop();
        return rc;
    }
    // Outside the failure path: the settings are committed and I/O is running, so an error here is
    // returned without calling slot 9.
    return tech(ops.commit, record, detail);
}

// Removes the redirection left by a commit of a source that is not pseudo.
uint32_t Wolt_UndoRedirectStep(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltTechOps ops;
    uint32_t rc = begin_step(record, &ops, detail);
    // This step takes the hold itself, because Wolt_Recover does not suspend for this operation
    // and Wolt_CompleteTransition does not resume for it.
    if (rc == 0)
        rc = dm_suspend(record, 1, detail);
    if (rc == 0)
        rc = redirect(record, 0, 1, detail);
    if (rc == 0)
        rc = tech(ops.undoRedirect, record, detail);
    return end_step(record, rc, true, detail);
}

// Takes every driver setting of the migration away and deals with the device left behind: the
// source after a commit, otherwise the target. With `force` the failures of the technology, the
// platform hooks and the scrub are passed over, but those of the engine's own driver calls still
// end the step. The record itself is deleted later, by Wolt_CompleteTransition.
uint32_t Wolt_CleanupStep(WoltMigrationRecord *record, int force, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    // The build option overrides the caller, so every test of `force` below sees 0.
    if (g_woltBuildOptions.cleanupWithoutForce)
        force = 0;
    // (f): with force the failure is passed over.
    auto forgiven = [&](uint32_t rc) {
        if (rc != 0 && force) {
            *detail = 0;
            return 0u;
        }
        return rc;
    };
    WoltTechOps ops;
    bool haveOps = true;
    uint32_t rc = get_ops(record, &ops, detail);
    if (rc != 0) {
        if (!force)
            return rc;
        // A forced cleanup goes on without the technology's table: its cleanup slot is skipped and
        // the driver settings are still removed.
        haveOps = false;
        rc = *detail = 0;
    }
    if (haveOps)
        rc = forgiven(tech(ops.cleanup, record, detail));
    if (rc == 0)
        rc = kmd_open(detail);
    // Redirection is cleared in both directions, so the step need not know which device was in use
    // last.
    if (rc == 0)
        rc = static_cast<uint32_t>(WoltQV_SetRedirection(&record->sourceVolume, &record->targetVolume, 0, 0,
                                                         key_of(record), detail));
    if (rc == 0)
        rc = static_cast<uint32_t>(WoltQV_SetRedirection(&record->targetVolume, &record->sourceVolume, 0, 1,
                                                         key_of(record), detail));
    if (rc == 0 && (record->flags & WOLT_FLAG_ENGINE_CLONES))
        rc = clone(record, &record->sourceVolume, &record->targetVolume, 0, detail);
    // Where the migration came from decides which device is given up, so the previous state is
    // tested and not the current one.
    const bool afterCommit = record->previousState == WOLT_STATE_COMMITTED;
    // A migration that never went beyond setup has had no copy started, so this scrub check is
    // skipped for it.
    if (rc == 0 && record->previousState != WOLT_STATE_SETUP && (record->flags & WOLT_FLAG_SCRUB)) {
        const OxsDevIdUnion *scrubbed = afterCommit ? &record->sourceId : &record->targetId;
        const OxsDevIdUnion *kept = afterCommit ? &record->targetId : &record->sourceId;
        rc = patf_preShowScrub(scrubbed, kept, record->blockSize, force, detail);
        if (rc != 0 && force) {
            Oxav_Log("DAVO", OXAV_EVENT_WARNING, "API", -1, 13017,
                     "patf_preShowScrub:: %s failed but force flag overide was used\n",
                     afterCommit ? record->sourceName : record->targetName);
            rc = *detail = 0;
        }
    }
    // Both devices are opened in the driver only, so that the hooks below can reach them. The
    // recorded settings stay until those hooks are done and are removed further down.
    if (rc == 0)
        rc = access(record, &record->sourceVolume, ACCESS_NONE, TO_DRIVER, detail);
    if (rc == 0)
        rc = access(record, &record->targetVolume, ACCESS_NONE, TO_DRIVER, detail);
    if (rc == 0 && afterCommit && g_woltPlatformOps.cleanupCommitted)
        rc = forgiven(static_cast<uint32_t>(g_woltPlatformOps.cleanupCommitted(
            record->techType, &record->sourceId, &record->targetId, detail)));
    const OxsDevIdUnion *abandoned = &record->sourceId;
    if (rc == 0 && (record->flags & WOLT_FLAG_SCRUB)) {
        abandoned = afterCommit ? &record->sourceId : &record->targetId;
        const OxsDevIdUnion *kept = afterCommit ? &record->targetId : &record->sourceId;
        // Formatting the old source needs the context closed around the hook, which commits the
        // changes made so far; it is opened again for the rest. In the other cases one context
        // spans the hook.
        const bool reopen = afterCommit && (record->flags & WOLT_FLAG_FORMAT);
        if (g_woltPlatformOps.cleanupAbandoned) {
            if (reopen)
                rc = kmd_close(detail);
            if (rc == 0)
                rc = forgiven(static_cast<uint32_t>(g_woltPlatformOps.cleanupAbandoned(
                    abandoned, kept, record->flags & WOLT_FLAG_FORMAT ? 1 : 0, detail)));
            if (rc == 0 && reopen)
                rc = kmd_open(detail);
        }
    }
    // The same slot that Wolt_UndoSetup uses, there with 0 and here with `force`. Its failure is
    // not forgiven here.
    if (rc == 0)
        rc = cluster(10, record, force, detail);
    if (rc == 0 && (record->flags & WOLT_FLAG_SCRUB) && g_woltPlatformOps.cleanPrKeys) {
        rc = static_cast<uint32_t>(g_woltPlatformOps.cleanPrKeys(abandoned, detail));
        if (rc != 0 && force) {
            Oxav_Log(
                "DAVO", OXAV_EVENT_WARNING, "API", -1, 13024,
                "Failed to clear PR Keys on target, error code %08x                        please manually "
                "cleanup the PR keys on the target.\n",
                *detail);
            rc = *detail = 0;
        }
    }
    // The second half of the access change: now the record follows the driver.
    if (rc == 0)
        rc = access(record, &record->sourceVolume, ACCESS_NONE, TO_RECORD, detail);
    if (rc == 0)
        rc = access(record, &record->targetVolume, ACCESS_NONE, TO_RECORD, detail);
    if (rc == 0)
        rc = static_cast<uint32_t>(
            WoltQV_SetFunneling(&record->sourceVolume, &record->targetVolume, 0, key_of(record), detail));
    if (rc == 0)
        rc = kmd_close(detail);
    if (rc != 0) {
        kmd_drop();
        return rc;
    }
    // The device database is used only when it is present and carries the expected marker; without
    // it the cleanup still succeeds.
    if (g_woltDevDb && g_woltDevDb->marker == OXAV_DEVDB_MARKER) {
        // The base driver forgets both identities; failures change nothing
        // the migration needs.
        const OxsDevIdUnion *identities[] = {&record->sourceId, &record->targetId};
        for (const OxsDevIdUnion *identity : identities) {
            uint32_t ignored = 0;
            // The lock is taken for each identity separately. If it cannot be had, that identity
            // is skipped and the other one still tried.
            if (QvLockFileLock(&g_woltDevDb->lock, &ignored) == 0) {
                Oxav_UnconfigDeviceId(g_woltDevDb, identity, &ignored);
                QvLockFileUnlock(&g_woltDevDb->lock, &ignored);
            }
        }
    }
    *detail = 0;
    return 0;
}

// Returns the migration to the state after setup: source in use, target closed, progress
// forgotten. It finishes with the technology's after-setup slot, so that a new copy can be started
// on the same record.
uint32_t Wolt_AbortStep(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltTechOps ops;
    uint32_t rc = get_ops(record, &ops, detail);
    if (rc == 0)
        rc = kmd_open(detail);
    const bool hostCopy = record->techType == WOLT_TECH_HOSTCOPY;
    // Host copy is stopped before any driver setting changes; the other technologies are aborted
    // further down, after the settings are committed and the source runs again.
    if (rc == 0 && hostCopy && ops.abort) {
        if (g_woltPlatformOps.preShimSetup)
            rc = static_cast<uint32_t>(g_woltPlatformOps.preShimSetup(record, 1, detail));
        if (rc == 0)
            rc = ops.abort(record, detail);
    }
    // The source is opened before the target is closed, but the redirection is already off by
    // then, so I/O goes to the source.
    if (rc == 0)
        rc = redirect(record, 0, 0, detail);
    if (rc == 0 && (record->flags & WOLT_FLAG_ENGINE_CLONES))
        rc = clone(record, &record->targetVolume, &record->sourceVolume, 0, detail);
    if (rc == 0)
        rc = access(record, &record->sourceVolume, ACCESS_NONE, TO_BOTH, detail);
    if (rc == 0)
        rc = access(record, &record->targetVolume, ACCESS_BOTH, TO_BOTH, detail);
    if (rc == 0)
        rc = kmd_close(detail);
    if (rc == 0)
        rc = dm_suspend(record, 0, detail);
    if (rc != 0) {
        kmd_drop();
        return rc;
    }
    if (!hostCopy && ops.abort) {
        if (g_woltPlatformOps.preShimSetup)
            rc = static_cast<uint32_t>(g_woltPlatformOps.preShimSetup(record, 1, detail));
        if (rc == 0)
            rc = ops.abort(record, detail);
    }
    // Slot 4 is called twice in an abort: with 1 here, before the record is reset, and with 0
    // after the technology is prepared again, as at the end of a setup.
    if (rc == 0)
        rc = cluster(4, record, 1, detail);
    if (rc != 0)
        return rc;
    // Only the paused bit is cleared; the flags chosen at setup, such as engine cloning and scrub,
    // must survive for the next copy. The counters and times go back to zero so that the next
    // progress figures do not include the aborted run.
    record->flags &= ~WOLT_FLAG_PAUSED;
    record->bytesCopied = 0;
    record->sampleBytes = 0;
    record->sampleDelta = 0;
    record->sampleSeconds = 0;
    record->pausedSeconds = 0;
    memset(&record->syncStart, 0, sizeof record->syncStart);
    memset(&record->pauseOrEnd, 0, sizeof record->pauseOrEnd);
    memset(&record->sampleTime, 0, sizeof record->sampleTime);
    rc = prepare_again(record, ops, detail);
    if (rc == 0)
        rc = cluster(4, record, 0, detail);
    return rc;
}

// Closes an operation whose driver work is done: settles the final state, stores or deletes the
// record, then releases I/O and logs the event. Called without the step having succeeded, it would
// record a state the drivers do not have.
uint32_t Wolt_CompleteTransition(const void *key, WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    // Kept before the field is cleared, because the resume and the event below still depend on it.
    const uint32_t op = record->pendingOp;
    const int topLevel = record->clusterType != 0 && op == WOLT_OP_COMMIT;
    // A commit ends as redirected unless the source is pseudo, whose mappings were swapped.
    // Undoing the redirection takes the next branch and ends as plain committed. An abort ends as
    // setup, with the abort kept as the previous state.
    if (record->state == WOLT_STATE_COMMITTED) {
        if (!(record->flags & WOLT_FLAG_PSEUDO_SOURCE))
            record->state = WOLT_STATE_COMMITTED_REDIRECTED;
    } else if (record->state == WOLT_STATE_COMMITTED_REDIRECTED) {
        record->state = WOLT_STATE_COMMITTED;
    } else if (record->state == WOLT_STATE_ABORT) {
        record->state = WOLT_STATE_SETUP;
        record->previousState = WOLT_STATE_ABORT;
    }
    record->pendingOp = WOLT_OP_NONE;
    if (!g_umdTable.db)
        return engine_error(WOLT_E_NO_DB, detail);
    // The record is written before I/O is released. If that fails, the function returns at once
    // and does not resume here.
    uint32_t rc = record->state == WOLT_STATE_CLEANUP ? Wolt_DbDeleteRecord(key, detail)
                                                      : Wolt_StoreRecord(record, detail);
    if (rc != 0)
        return rc;
    // The steps have usually resumed already; the second resume then meets the wrong state, which
    // Wolt_SuspendResumeIO turns into success.
    if (op == WOLT_OP_SYNC_DONE || op == WOLT_OP_SELECT_SOURCE || op == WOLT_OP_SELECT_TARGET ||
        op == WOLT_OP_COMMIT || op == WOLT_OP_ABORT) {
        rc = Wolt_SuspendResumeIO(record, 0, topLevel, detail);
        if (rc != 0)
            return rc;
    }
    Wolt_LogEvent(0, op, record);
    return 0;
}

// Finishes an operation that was interrupted, by running its step again from the start and then
// completing it. It relies on the steps setting absolute values. The pending operation in the
// record alone decides which step runs.
uint32_t Wolt_Recover(const void *key, WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    const uint32_t op = record->pendingOp;
    const bool clustered = record->clusterType != 0;
    int32_t clusterState = -1;
    uint32_t rc = 0;
    // Slot 3 gives its answer through the detail, so the cluster state is read from there. It
    // stays -1 when the slot is not asked.
    if (clustered && op == WOLT_OP_COMMIT && g_woltClusterOps.slot[3])
        rc = g_woltClusterOps.slot[3](record, 0, detail), clusterState = static_cast<int32_t>(*detail);
    if (rc == 0)
        rc = cluster(15, record, 0, detail);
    // Faults are looked for from syncing to target selected, where both devices matter. A
    // clustered commit is checked as well if the cluster gave a state other than 2: state 1 is
    // checked, 2 and -1 are not.
    if (rc == 0 &&
        ((record->state >= WOLT_STATE_SYNCING && record->state <= WOLT_STATE_TARGET_SELECTED) ||
         (clustered && record->state == WOLT_STATE_COMMITTED && clusterState != -1 && clusterState != 2))) {
        rc = Wolt_CheckDeviceFault(op, record, detail);
        if (rc == WOLT_ERROR && (*detail == WOLT_E_SOURCE_FAULT_ABORT ||
                                 *detail == WOLT_E_SOURCE_FAULT_COMMIT || *detail == WOLT_E_TARGET_FAULT)) {
            // Ends the recovery with the fault.
        } else {
            // Only the three faults named above stop a recovery. Any other result of the check is
            // passed over and the step is tried.
            rc = 0;
            *detail = clustered ? WOLT_E_TARGET_FAULT : 0;
        }
    }
    // These steps expect I/O held when they start. Sync and undo redirect take the hold
    // themselves, while setup and cleanup run without one; a clustered commit needs it at the top
    // of both devices.
    if (rc == 0 && (op == WOLT_OP_SELECT_SOURCE || op == WOLT_OP_SELECT_TARGET || op == WOLT_OP_COMMIT ||
                    op == WOLT_OP_ABORT))
        rc = Wolt_SuspendResumeIO(record, 1, clustered && op == WOLT_OP_COMMIT, detail);
    if (rc == 0) {
        switch (op) {
        case WOLT_OP_SETUP:
            // A setup may have stopped at any point, so it is taken back before being made again.
            // The second run is not forced: a target that has come into use meanwhile is refused.
            rc = Wolt_UndoSetup(record, detail);
            if (rc == 0)
                rc = Wolt_FinishSetup(record, 0, detail);
            break;
        case WOLT_OP_SYNC:
            rc = Wolt_StartSync(record, detail);
            break;
        case WOLT_OP_SELECT_SOURCE:
            rc = Wolt_SelectSourceStep(record, detail);
            break;
        case WOLT_OP_SELECT_TARGET:
            rc = Wolt_SelectTargetStep(record, detail);
            break;
        case WOLT_OP_COMMIT:
            rc = clustered ? Wolt_ClusterCommitStep(record, detail) : Wolt_CommitStep(record, detail);
            break;
        case WOLT_OP_UNDO_REDIRECT:
            rc = Wolt_UndoRedirectStep(record, detail);
            break;
        case WOLT_OP_CLEANUP:
            // Recovery never forces, so a failure that a forced cleanup would pass over is
            // reported here.
            rc = Wolt_CleanupStep(record, 0, detail);
            break;
        case WOLT_OP_ABORT:
            rc = Wolt_AbortStep(record, detail);
            break;
        default:
            // An operation without a step to repeat, WOLT_OP_NONE for one, cannot be recovered.
            rc = engine_error(WOLT_E_INTERNAL, detail);
            break;
        }
    }
    // Completion counts as part of the recovery: if the record cannot be stored, the failure is
    // logged although the step itself succeeded.
    if (rc == 0)
        rc = Wolt_CompleteTransition(key, record, detail);
    if (rc == 0)
        Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, 4096, "Recovery of handle %d succeeded",
                 static_cast<int>(record->handle));
    else
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 4088, "Recovery of handle %d failed: %s",
                 static_cast<int>(record->handle), Wolt_ErrorText(rc, *detail));
    return rc;
}
