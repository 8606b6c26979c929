// The length and field checks of DM's command blocks. A block is checked
// whole before any device is looked at, so a malformed command changes
// nothing.
#include <cstring>

#include "dm.h"
#include "oxav_mpapi/scsi_cdb.h"

namespace
{

// Decides whether a command's block is well formed, from the block alone and without changing any
// state. DmCheckBlock finds the command's row in kRules, compares the length, refuses a null block
// and only then copies the block into a local structure to test its fields. That order matters,
// because the copy reads the full structure and relies on the length having been checked. A
// command without a row is accepted unchecked, so a new command needs a row here and, if its
// values are restricted, a case in the switch.
struct BlockRule {
    uint32_t command;
    uint32_t length;
    // Used by DM_IOCMD_RW alone, which also comes with a 32-bit form of its block.
    uint32_t altLength; // a second accepted length (0: none)
    // Set for DM_IOCMD_WIN_SHUTDOWN_STATE alone; a longer block passes there.
    int32_t atLeast;    // the length is a minimum
};

// A status command takes the same structure as the command it reports on. DM_IOCMD_CONFIG_GHOSTS
// has length 0, so it passes only with no block at all.
const BlockRule kRules[] = {
    {DM_IOCMD_REDIRECT_IO, sizeof(DmRedirectIoBlock), 0, 0},
    {DM_IOCMD_REDIRECT_IO_STATUS, sizeof(DmRedirectIoBlock), 0, 0},
    {DM_IOCMD_LIMIT_ACCESS, sizeof(DmLimitAccessBlock), 0, 0},
    {DM_IOCMD_LIMIT_ACCESS_STATUS, sizeof(DmLimitAccessBlock), 0, 0},
    {DM_IOCMD_CLONE_WRITES, sizeof(DmCloneWritesBlock), 0, 0},
    {DM_IOCMD_CLONE_WRITES_STATUS, sizeof(DmCloneWritesBlock), 0, 0},
    {DM_IOCMD_CONTROL_IO_TO_CLONES, sizeof(DmControlIoToClonesBlock), 0, 0},
    {DM_IOCMD_FUNNEL_IO, sizeof(DmFunnelIoBlock), 0, 0},
    {DM_IOCMD_FUNNEL_IO_STATUS, sizeof(DmFunnelIoBlock), 0, 0},
    {DM_IOCMD_SUSPEND_IO, sizeof(DmSuspendIoBlock), 0, 0},
    {DM_IOCMD_SUSPEND_IO_STATUS, sizeof(DmSuspendIoBlock), 0, 0},
    {DM_IOCMD_RW, sizeof(DmRwBlock), sizeof(DmRwBlock32), 0},
    {DM_IOCMD_COPY_EXTENT, sizeof(DmCopyExtentBlock), 0, 0},
    {DM_IOCMD_COPY_STATUS, sizeof(DmCopyExtentBlock), 0, 0},
    {DM_IOCMD_SET_HOST_THROTTLE, sizeof(DmHostThrottleBlock), 0, 0},
    {DM_IOCMD_GET_HOST_THROTTLE, sizeof(DmHostThrottleBlock), 0, 0},
    {DM_IOCMD_SAN_COPY, sizeof(DmSanCopyBlock), 0, 0},
    {DM_IOCMD_CONFIG_GHOSTS, 0, 0, 0},
    {DM_IOCMD_SCSI_CMD, sizeof(DmScsiCmdBlock), 0, 0},
    {DM_IOCMD_ENABLE_SPLIT_PIRP, sizeof(DmEnableSplitPirpBlock), 0, 0},
    {DM_IOCMD_WIN_SHUTDOWN_STATE, sizeof(DmShutdownStateBlock), 0, 1},
    {DM_IOCMD_WIN_GET_DISK_SIZE, sizeof(DmDiskSizeBlock), 0, 0},
    {DM_IOCMD_WIN_16388, sizeof(DmPseudoBlock), 0, 0},
    {DM_IOCMD_WIN_16389, DM_WIN_16389_BYTES, 0, 0},
    {DM_IOCMD_WIN_SET_EVENT, sizeof(DmSetEventBlock), 0, 0},
};

// Null for a command that is not in the table, which the caller takes as nothing to check.
const BlockRule *RuleOf(uint32_t command)
{
    for (const BlockRule &rule : kRules)
        if (rule.command == command)
            return &rule;
    return nullptr;
}

// Copies because the block may be unaligned. The caller must know that sizeof(T) bytes are there.
template <typename T> T Read(const void *block)
{
    T value;
    memcpy(&value, block, sizeof value);
    return value;
}

// Flags must be exactly 0 or 1: 2 is refused, and so is 0xFFFFFFFF, since the value is unsigned.
bool Flag(uint32_t value)
{
    return value <= 1;
}

// The rules are the same for switching on and off, so an off command also needs a nonzero key and
// two different ids. Two empty ids are equal and therefore refused.
OxsStatus CheckRedirect(const DmRedirectIoBlock &b)
{
    if (!Flag(b.on) || b.reserved != 0 || b.key == 0 || !Flag(b.ignoreSizeUpdateErr) || b.reserved2 != 0 ||
        DmIdEqual(&b.source, &b.target))
        return OXS_STATUS_INVALID_ARGUMENT;
    return 0;
}

// The upper bounds match the states a device area can hold: 0 to 3 for the fault-device behaviour
// and 0 to 2 for the first write error.
OxsStatus CheckClone(const DmCloneWritesBlock &b)
{
    if (!Flag(b.on) || !Flag(b.hostManagedCopy) || b.key == 0 || b.faultDevBehavior > 3 ||
        !Flag(b.doNotFailIoOnXErr) || !Flag(b.failIoOnYErr) || b.firstWriteError > 2 ||
        DmIdEqual(&b.source, &b.target))
        return OXS_STATUS_INVALID_ARGUMENT;
    return 0;
}

} // namespace

int32_t DmIdIsEmpty(const OxsDevIdUnion *id)
{
    static const OxsDevIdUnion empty = {};
    return memcmp(id, &empty, sizeof empty) == 0;
}

// Compares all the bytes of the union, including those the id's kind does not use, so ids must be
// filled the same way there to match.
int32_t DmIdEqual(const OxsDevIdUnion *a, const OxsDevIdUnion *b)
{
    return memcmp(a, b, sizeof *a) == 0;
}

OxsStatus DmCheckBlock(uint32_t command, const void *block, uint32_t length)
{
    const BlockRule *rule = RuleOf(command);
    if (rule == nullptr)
        return 0;
    // For DM_IOCMD_RW either of the two sizes fits; a row with altLength 0 has just the one.
    bool fits = rule->atLeast
                    ? length >= rule->length
                    : (length == rule->length || (rule->altLength != 0 && length == rule->altLength));
    if (!fits)
        return OXS_STATUS_BAD_SIZE;
    // Comes after the length test, so a null block of the wrong length answers
    // OXS_STATUS_BAD_SIZE. With length 0 a null block is fine.
    if (length != 0 && block == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;

    // Only commands with restricted values have a case. For the others, such as the status and
    // copy commands, the length is all that is checked here.
    switch (command) {
    case DM_IOCMD_REDIRECT_IO:
        return CheckRedirect(Read<DmRedirectIoBlock>(block));
    case DM_IOCMD_LIMIT_ACCESS: {
        auto b = Read<DmLimitAccessBlock>(block);
        // Masks 0 to 3 pass, so a mask of 0, which names no limit, is valid too.
        return b.mask > 3 || b.reserved != 0 || b.key == 0 ? OXS_STATUS_INVALID_ARGUMENT : 0;
    }
    case DM_IOCMD_CLONE_WRITES:
        return CheckClone(Read<DmCloneWritesBlock>(block));
    case DM_IOCMD_CONTROL_IO_TO_CLONES: {
        auto b = Read<DmControlIoToClonesBlock>(block);
        return !Flag(b.enableReads) || !Flag(b.enableWrites) ? OXS_STATUS_INVALID_ARGUMENT : 0;
    }
    case DM_IOCMD_FUNNEL_IO: {
        auto b = Read<DmFunnelIoBlock>(block);
        return !Flag(b.on) || b.reserved != 0 || b.key == 0 ? OXS_STATUS_INVALID_ARGUMENT : 0;
    }
    case DM_IOCMD_SUSPEND_IO: {
        auto b = Read<DmSuspendIoBlock>(block);
        return !Flag(b.suspend) || b.reserved != 0 || b.key == 0 ? OXS_STATUS_INVALID_ARGUMENT : 0;
    }
    case DM_IOCMD_SET_HOST_THROTTLE: {
        auto b = Read<DmHostThrottleBlock>(block);
        // Both numbers are signed; 0 passes and negative values do not.
        return b.rate < 0 || b.count < 0 || b.reserved != 0 ? OXS_STATUS_INVALID_ARGUMENT : 0;
    }
    case DM_IOCMD_SCSI_CMD: {
        auto b = Read<DmScsiCmdBlock>(block);
        // This length is that of the record the block points to, not of the block. A length of 0
        // is an invalid argument, any other wrong length a bad size.
        if (b.record == 0 || b.length == 0 || b.reserved != 0)
            return OXS_STATUS_INVALID_ARGUMENT;
        // The record the address names must be whole: anything else would
        // read or write past the caller's record.
        return b.length != sizeof(DmScsiCmdRecord) ? OXS_STATUS_BAD_SIZE : 0;
    }
    case DM_IOCMD_WIN_16388: {
        auto b = Read<DmPseudoBlock>(block);
        // The second field is restricted only when disabling: disable 1 with other 5 is refused,
        // disable 0 with other 5 passes.
        return !Flag(b.disable) || (b.disable == 1 && b.other != 0) ? OXS_STATUS_INVALID_ARGUMENT : 0;
    }
    default:
        return 0;
    }
}
