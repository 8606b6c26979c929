// The I/O priority hint of an IRP.
#include <gtest/gtest.h>

#include "nt/io.h"

namespace io_priority_hint_test
{

namespace
{

// Checks that the priority hint has its own bits in irp.Flags: an IRP with none set reads as
// normal, each stored hint reads back beside the two other flags, and MaxIoPriorityTypes, one past
// the range, is refused.
TEST(IoPriorityHintTest, AnUnmarkedIrpIsNormalAndASetHintLeavesTheOtherFlags)
{
    IRP irp{};
    irp.Flags = IRP_NOCACHE | IRP_READ_OPERATION;
    EXPECT_EQ(IoGetIoPriorityHint(&irp), IoPriorityNormal);
    for (IO_PRIORITY_HINT hint : {IoPriorityVeryLow, IoPriorityLow, IoPriorityHigh, IoPriorityCritical}) {
        EXPECT_EQ(IoSetIoPriorityHint(&irp, hint), STATUS_SUCCESS);
        EXPECT_EQ(IoGetIoPriorityHint(&irp), hint);
        EXPECT_EQ(irp.Flags & ~IRP_PRIORITY_HINT_MASK, (ULONG)(IRP_NOCACHE | IRP_READ_OPERATION));
    }
    EXPECT_EQ(IoSetIoPriorityHint(&irp, MaxIoPriorityTypes), STATUS_INVALID_PARAMETER);
    // The refused call must leave the loop's last hint.
    EXPECT_EQ(IoGetIoPriorityHint(&irp), IoPriorityCritical);
}

} // namespace
} // namespace io_priority_hint_test
