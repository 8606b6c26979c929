// Device groups: creation, lookup, membership, suspension of the inferior
// devices and the class blocks of OxavControlInferiorIo.
#include "device_group.h"

#include "suspend.h"
#include "zarvo_log.h"

OxsDeviceGroup *OxsCreateDeviceGroup(void)
{
    // The zeroed memory supplies the empty member lists and the zero reference, busy and
    // class-block counts. The lock and channel are set up before the group is enqueued, because a
    // lookup can find it as soon as the global lock is released.
    auto *group = static_cast<OxsDeviceGroup *>(
        ZarvoPlatformMalloc(sizeof(OxsDeviceGroup), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    ZarvoInitializeLock(&group->lock, "OxsDeviceGroup", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeCondVar(&group->channel);
    ZarvoPlatformLock(&zarvoDeviceGroupLock);
    ZarvoEnqueue(&pLeOxsDeviceGroupList, &group->links);
    ZarvoPlatformUnlock(&zarvoDeviceGroupLock);
    return group;
}

void OxsDestroyDeviceGroup(OxsDeviceGroup *group)
{
    // Works in two stages: under the global lock the group is unlinked and its references run out,
    // then under its own lock the remaining members are detached. The sleep has to give up the
    // global lock, since OxsDeviceGroupRelease needs it to lower the count.
    ZarvoPlatformLock(&zarvoDeviceGroupLock);
    ZarvoDequeueLe(&pLeOxsDeviceGroupList, &group->links);
    // Off the list no new lookup finds it; those already holding it finish.
    while (group->references > 0)
        ZarvoSleep(&group->channel, &zarvoDeviceGroupLock);
    ZarvoPlatformUnlock(&zarvoDeviceGroupLock);
    // Members left behind must not keep pointing at the freed group.
    ZarvoPlatformLock(&group->lock);
    bool leftovers = group->exportedMembers || group->importedMembers;
    while (ZarvoLe *le = ZarvoDequeue(&group->exportedMembers)) {
        OxsDeviceIdState *id = OxsExportedMember(le);
        // The exported side of an id is changed under the id's lock as well, because InferiorOf
        // and OxsDeviceIsInferior read groupMemberDevice under that lock alone. The order is group
        // lock first, then id lock, as in the add and remove functions.
        ZarvoPlatformLock(&id->lock);
        id->exportedGroup = nullptr;
        id->groupMemberDevice = nullptr;
        ZarvoPlatformUnlock(&id->lock);
    }
    while (ZarvoLe *le = ZarvoDequeue(&group->importedMembers))
        OxsImportedMember(le)->importedGroup = nullptr;
    ZarvoPlatformUnlock(&group->lock);
    if (leftovers)
        ZarvoLogMessage(ZX_LOG_ERROR, "OxsDestroyDeviceGroup: group %p still has members.", (void *)group);
    ZarvoFreeCondVar(&group->channel);
    ZarvoFreeLock(&group->lock);
    ZarvoPlatformFree(group);
}

OxsDeviceGroup *OxsDeviceGroupLookup(const void *wanted)
{
    OxsDeviceGroup *found = nullptr;
    ZarvoPlatformLock(&zarvoDeviceGroupLock);
    ZarvoLe *head = pLeOxsDeviceGroupList;
    // The list is circular, so the walk ends when the next link is the head again; a single group
    // whose next link is itself is visited once.
    for (ZarvoLe *le = head; le; le = le->next == head ? nullptr : le->next) {
        auto *group = CONTAINING_RECORD(le, OxsDeviceGroup, links);
        if (group == wanted) {
            // Counted under the same lock that destruction takes to unlink the group, so a group
            // is either found and kept alive or no longer found.
            group->references++;
            found = group;
            break;
        }
    }
    ZarvoPlatformUnlock(&zarvoDeviceGroupLock);
    return found;
}

void OxsDeviceGroupRelease(OxsDeviceGroup *group)
{
    ZarvoPlatformLock(&zarvoDeviceGroupLock);
    // The wake-up comes before the unlock because a waiting destroy can free the group, channel
    // included, once it sees the count at 0. The group must not be touched after the unlock.
    if (--group->references == 0)
        ZarvoWakeup(&group->channel); // a destroy may wait for the last one
    ZarvoPlatformUnlock(&zarvoDeviceGroupLock);
}

static OxsDeviceGroup *GroupOfHandle(uint64_t handle)
{
    return OxsDeviceGroupLookup(reinterpret_cast<const void *>(static_cast<uintptr_t>(handle)));
}

OxsStatus OxsDeviceGroupGetValue(uint64_t handle, uint32_t *value)
{
    // The reference keeps the group from being freed while its own lock is taken and released; it
    // is given back only after that unlock.
    OxsDeviceGroup *group = GroupOfHandle(handle);
    if (!group)
        return OXS_STATUS_NOT_FOUND;
    ZarvoPlatformLock(&group->lock);
    *value = group->value;
    ZarvoPlatformUnlock(&group->lock);
    OxsDeviceGroupRelease(group);
    return 0;
}

OxsStatus OxsDeviceGroupSetValue(uint64_t handle, uint32_t value)
{
    OxsDeviceGroup *group = GroupOfHandle(handle);
    if (!group)
        return OXS_STATUS_NOT_FOUND;
    ZarvoPlatformLock(&group->lock);
    group->value = value;
    ZarvoPlatformUnlock(&group->lock);
    OxsDeviceGroupRelease(group);
    return 0;
}

// ---- membership ----------------------------------------------------------------------

void OxsAddDeviceToGroup(OxsDeviceGroup *group, ZarvoDev *dev)
{
    // An id has separate links and group pointers for its two sides, so it can be an exported
    // member of one group and an imported member of another. That is what lets
    // OxavControlInferiorIo descend through nested groups.
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&group->lock);
    if (dev->exported) {
        // Waits in a loop, since another suspension may have raised busy again before this thread
        // gets the lock back. Imported members need no wait, as the walks made under busy use only
        // the exported list.
        while (group->busy > 0)
            ZarvoSleepCounted(group);
        if (!id->exportedGroup) {
            ZarvoEnqueue(&group->exportedMembers, &id->exportedLinks);
            // Devices created on the column from now on are group members.
            ZarvoPlatformLock(&id->lock);
            id->exportedGroup = group;
            id->groupMemberDevice = dev;
            ZarvoPlatformUnlock(&id->lock);
        }
    } else if (!id->importedGroup) {
        ZarvoEnqueue(&group->importedMembers, &id->importedLinks);
        id->importedGroup = group;
    }
    ZarvoPlatformUnlock(&group->lock);
}

void OxsRemoveDeviceFromGroup(OxsDeviceGroup *group, ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&group->lock);
    if (dev->exported) {
        while (group->busy > 0)
            ZarvoSleepCounted(group);
        // Checked against this very group: unlinking an id that is in another group, or in none,
        // would corrupt the list.
        if (id->exportedGroup == group) {
            ZarvoDequeueLe(&group->exportedMembers, &id->exportedLinks);
            ZarvoPlatformLock(&id->lock);
            id->exportedGroup = nullptr;
            id->groupMemberDevice = nullptr;
            ZarvoPlatformUnlock(&id->lock);
        }
    } else if (id->importedGroup == group) {
        ZarvoDequeueLe(&group->importedMembers, &id->importedLinks);
        id->importedGroup = nullptr;
    }
    ZarvoPlatformUnlock(&group->lock);
}

// ---- inferior devices ----------------------------------------------------------------

// The device directly above the member's group member device, or null.
static ZarvoDev *InferiorOf(OxsDeviceIdState *member)
{
    ZarvoPlatformLock(&member->lock);
    // Null when the id has no group member device or nothing is stacked above it; suspend and
    // resume then skip the member.
    ZarvoDev *dev = member->groupMemberDevice ? member->groupMemberDevice->upper : nullptr;
    ZarvoPlatformUnlock(&member->lock);
    return dev;
}

// Calls fn on every exported member. The caller has raised busy, which keeps
// the list as it is, so it is walked without the group lock.
static void ForEachExported(OxsDeviceGroup *group, void (*fn)(OxsDeviceIdState *member, void *context),
                            void *context)
{
    ZarvoLe *head = group->exportedMembers;
    for (ZarvoLe *le = head; le; le = le->next == head ? nullptr : le->next)
        fn(OxsExportedMember(le), context);
}

static void SuspendInferior(OxsDeviceIdState *member, void *)
{
    // InferiorOf has dropped the id's lock by now, so the suspend can wait for the device to drain
    // without holding it.
    if (ZarvoDev *dev = InferiorOf(member))
        OxsSimpleSuspendDevice(dev);
}

static void ResumeInferior(OxsDeviceIdState *member, void *)
{
    if (ZarvoDev *dev = InferiorOf(member))
        OxsSimpleResumeDevice(dev);
}

static void EnterBusy(OxsDeviceGroup *group)
{
    ZarvoPlatformLock(&group->lock);
    // A count rather than a flag, so overlapping suspensions can run together; only the last
    // LeaveBusy wakes the threads waiting to change the exported members.
    group->busy++;
    ZarvoPlatformUnlock(&group->lock);
}

static void LeaveBusy(OxsDeviceGroup *group)
{
    ZarvoPlatformLock(&group->lock);
    if (--group->busy == 0)
        ZarvoWakeCounted(group);
    ZarvoPlatformUnlock(&group->lock);
}

void OxsSuspendInferiorDevicesInGroup(OxsDeviceGroup *group)
{
    // Returns with busy still raised, and only OxsResumeInferiorDevicesInGroup lowers it. A
    // suspend without its resume would block adding and removing exported members for good.
    EnterBusy(group);
    ForEachExported(group, SuspendInferior, nullptr);
}

void OxsResumeInferiorDevicesInGroup(OxsDeviceGroup *group)
{
    // Resumes before lowering busy, so the walk meets the same members that were suspended.
    ForEachExported(group, ResumeInferior, nullptr);
    LeaveBusy(group);
}

// Carries the two arguments through the single context pointer of ForEachExported. It can live on
// the stack because the walk finishes before the function returns.
struct ControlArgs {
    uint32_t control;
    uint32_t *out;
};

static void ControlMember(OxsDeviceIdState *member, void *context)
{
    auto *args = static_cast<ControlArgs *>(context);
    // Recurses: if this exported member is itself an imported member of another group, that group
    // is suspended, controlled and resumed in turn; otherwise the call returns at once.
    OxavControlInferiorIo(args->control, args->out, member);
}

int32_t OxavControlInferiorIo(uint32_t control, uint32_t *out, OxsDeviceIdState *state)
{
    OxsDeviceGroup *group = state->importedGroup;
    if (!group)
        return 0;
    ControlArgs args{control, out};
    // Busy covers the suspend, the control and the resume, so all three walks see the same
    // members. The group lock is taken only for the counters, as it cannot be held across the
    // draining or the nested calls, which lock groups themselves.
    EnterBusy(group);
    ForEachExported(group, SuspendInferior, nullptr);
    ForEachExported(group, ControlMember, &args);
    ZarvoPlatformLock(&group->lock);
    // Each counter is raised before it is lowered, so a control with both bits leaves it
    // unchanged: 0x00010001 takes counter 0 from 0 to 1 and back to 0. With 0x00010000 alone, a
    // counter at 0 stays at 0.
    for (int n = 0; n < OXS_GROUP_BLOCKS; n++) {
        if (control & OXS_INFERIOR_BLOCK(n))
            group->classBlocks[n]++;
        // A lowering without a matching raise would leave the counter
        // nonzero and the class blocked for good.
        if ((control & OXS_INFERIOR_UNBLOCK(n)) && group->classBlocks[n] > 0)
            group->classBlocks[n]--;
    }
    ZarvoPlatformUnlock(&group->lock);
    ForEachExported(group, ResumeInferior, nullptr);
    LeaveBusy(group);
    return 0;
}

int32_t OxsDeviceIsInferior(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    int32_t inferior = 0;
    ZarvoPlatformLock(&id->lock);
    // Starts below dev, so the group member device itself yields 0 while a device stacked anywhere
    // above it yields 1. The id's lock keeps groupMemberDevice steady during the walk.
    for (ZarvoDev *lower = dev->lower; lower && !inferior; lower = lower->lower)
        inferior = id->groupMemberDevice != nullptr && lower == id->groupMemberDevice;
    ZarvoPlatformUnlock(&id->lock);
    return inferior;
}
