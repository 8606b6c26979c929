// The length and field checks of DM's command blocks.
#include "dm.h"
#include "dm_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace dm_block_test
{

namespace
{

// Runs DmCheckBlock over a table of commands and raw blocks and compares the status with the one
// each row expects. Most field rows start from a well-formed block, spoil one field and turn the
// result into bytes; the length rows use zero-filled buffers instead. No device is opened or
// attached here, so the answers come from the block alone.
OxsDevIdUnion Id(uint8_t tag)
{
    return dmids::Identity(tag);
}

// Fields not named here stay 0, among them the reserved word, which must be 0. The ids come from
// different tags and the key is nonzero, since equal ids or key 0 would be refused.
DmRedirectIoBlock Redirect()
{
    DmRedirectIoBlock b = {};
    b.source = Id(1);
    b.target = Id(2);
    b.on = 1;
    b.key = 5;
    return b;
}

// faultDevBehavior and firstWriteError stay 0, which is in range; the rows below push them to 4
// and 3.
DmCloneWritesBlock Clone()
{
    DmCloneWritesBlock b = {};
    b.source = Id(1);
    b.target = Id(2);
    b.on = 1;
    b.key = 5;
    return b;
}

struct Case {
    const char *name;
    uint32_t command;
    std::vector<uint8_t> block;
    OxsStatus expected;
};

// Takes the value by copy, so a change in one row does not reach the block that other rows start
// from. Rows that pass a lambda or a braced list must name T, because it cannot be deduced from
// either. The bytes are copied with memcpy, so T has to be trivially copyable.
template <typename T> std::vector<uint8_t> Bytes(T value, const std::function<void(T &)> &change = {})
{
    if (change)
        change(value);
    std::vector<uint8_t> bytes(sizeof value);
    memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// For rows that turn on length: a zero-filled block is also accepted by commands that have no
// field to object to, such as the 96-byte read/write.
std::vector<uint8_t> Sized(size_t length)
{
    return std::vector<uint8_t>(length, 0);
}

} // namespace

TEST(DmCheckBlock, AnswersEachMalformedBlockBeforeAnyDeviceIsLookedAt)
{
    using R = DmRedirectIoBlock;
    using C = DmCloneWritesBlock;
    DmLimitAccessBlock limit = {Id(1), 2, 0, 5};
    DmSuspendIoBlock suspend = {Id(1), 1, 0, 5, 0};
    // Nothing is mapped at 0x1000; the well-formed row only needs a nonzero address and a length
    // that covers a whole record.
    DmScsiCmdBlock scsi = {Id(1), 0x1000, sizeof(DmScsiCmdRecord), 0};
    // Some rows come in pairs that pin a rule from both sides. Read/write takes 96 bytes but not
    // 100, shutdown state takes 12 but not 4, and the same nonzero word in a pseudo block is
    // refused when the field before it is 1 and accepted when that field is 0.
    const Case cases[] = {
        {"redirect well formed", DM_IOCMD_REDIRECT_IO, Bytes(Redirect()), 0},
        {"redirect equal ids", DM_IOCMD_REDIRECT_IO, Bytes<R>(Redirect(), [](R &b) { b.target = b.source; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"redirect key 0", DM_IOCMD_REDIRECT_IO, Bytes<R>(Redirect(), [](R &b) { b.key = 0; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"redirect word 132 set", DM_IOCMD_REDIRECT_IO, Bytes<R>(Redirect(), [](R &b) { b.reserved = 1; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"redirect on 2", DM_IOCMD_REDIRECT_IO, Bytes<R>(Redirect(), [](R &b) { b.on = 2; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"redirect short", DM_IOCMD_REDIRECT_IO, Sized(151), OXS_STATUS_BAD_SIZE},
        // The length is checked first, even of a block that is all wrong.
        {"status long", DM_IOCMD_REDIRECT_IO_STATUS, Sized(153), OXS_STATUS_BAD_SIZE},
        {"clone fault 4", DM_IOCMD_CLONE_WRITES, Bytes<C>(Clone(), [](C &b) { b.faultDevBehavior = 4; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"clone first error 3", DM_IOCMD_CLONE_WRITES, Bytes<C>(Clone(), [](C &b) { b.firstWriteError = 3; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"clone well formed", DM_IOCMD_CLONE_WRITES, Bytes(Clone()), 0},
        {"limit mask 4", DM_IOCMD_LIMIT_ACCESS,
         Bytes<DmLimitAccessBlock>(limit, [](DmLimitAccessBlock &b) { b.mask = 4; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"limit well formed", DM_IOCMD_LIMIT_ACCESS, Bytes(limit), 0},
        {"suspend 2", DM_IOCMD_SUSPEND_IO,
         Bytes<DmSuspendIoBlock>(suspend, [](DmSuspendIoBlock &b) { b.suspend = 2; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"suspend key 0", DM_IOCMD_SUSPEND_IO,
         Bytes<DmSuspendIoBlock>(suspend, [](DmSuspendIoBlock &b) { b.key = 0; }),
         OXS_STATUS_INVALID_ARGUMENT},
        {"read/write 100 bytes", DM_IOCMD_RW, Sized(100), OXS_STATUS_BAD_SIZE},
        {"read/write 32-bit form", DM_IOCMD_RW, Sized(96), 0},
        {"throttle rate -1", DM_IOCMD_SET_HOST_THROTTLE, Bytes<DmHostThrottleBlock>({-1, 0, 0}),
         OXS_STATUS_INVALID_ARGUMENT},
        {"throttle count -1", DM_IOCMD_SET_HOST_THROTTLE, Bytes<DmHostThrottleBlock>({0, -1, 0}),
         OXS_STATUS_INVALID_ARGUMENT},
        {"control reads 2", DM_IOCMD_CONTROL_IO_TO_CLONES, Bytes<DmControlIoToClonesBlock>({2, 0}),
         OXS_STATUS_INVALID_ARGUMENT},
        {"shutdown state longer", DM_IOCMD_WIN_SHUTDOWN_STATE, Sized(12), 0},
        {"shutdown state short", DM_IOCMD_WIN_SHUTDOWN_STATE, Sized(4), OXS_STATUS_BAD_SIZE},
        {"scsi record whole", DM_IOCMD_SCSI_CMD, Bytes(scsi), 0},
        {"scsi record short", DM_IOCMD_SCSI_CMD,
         Bytes<DmScsiCmdBlock>(scsi, [](DmScsiCmdBlock &b) { b.length = 48; }), OXS_STATUS_BAD_SIZE},
        {"scsi no address", DM_IOCMD_SCSI_CMD,
         Bytes<DmScsiCmdBlock>(scsi, [](DmScsiCmdBlock &b) { b.record = 0; }), OXS_STATUS_INVALID_ARGUMENT},
        {"pseudo disable with word 68", DM_IOCMD_WIN_16388, Bytes<DmPseudoBlock>({Id(1), 1, 1, 0, 0}),
         OXS_STATUS_INVALID_ARGUMENT},
        {"pseudo enable with word 68", DM_IOCMD_WIN_16388, Bytes<DmPseudoBlock>({Id(1), 0, 1, 0, 0}), 0},
        {"16389 short", DM_IOCMD_WIN_16389, Sized(519), OXS_STATUS_BAD_SIZE},
        {"config ghosts with a block", DM_IOCMD_CONFIG_GHOSTS, Sized(4), OXS_STATUS_BAD_SIZE},
        {"config ghosts", DM_IOCMD_CONFIG_GHOSTS, {}, 0},
    };
    // Expectations let the remaining rows run after a mismatch, and the row's name tells which one
    // failed. The last row passes length 0, for which data() may be null.
    for (const Case &c : cases)
        EXPECT_EQ(DmCheckBlock(c.command, c.block.data(), (uint32_t)c.block.size()), c.expected) << c.name;
}

} // namespace dm_block_test
