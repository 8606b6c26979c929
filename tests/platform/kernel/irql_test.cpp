/*
 * Checks that raising the IRQL returns the previous level, that a new thread starts at
 * PASSIVE_LEVEL whatever its creator runs at, and that a raise or lower in the wrong direction
 * stops the system.
 */
#include <thread>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"

namespace irql_test
{

namespace
{

TEST(Irql, RaiseAndLowerArePerThread)
{
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL before_dpc = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(before_dpc, APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    // Starts at a value the thread should not report, so PASSIVE_LEVEL can only come from the
    // thread's own reading.
    KIRQL other = HIGH_LEVEL;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);

    KeLowerIrql(before_dpc);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(IrqlDeathTest, LoweringAboveTheCurrentLevelBugChecks)
{
    EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\).*KeLowerIrql");
}

TEST(IrqlDeathTest, RaisingBelowTheCurrentLevelBugChecks)
{
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeRaiseIrql(APC_LEVEL, &old);
        },
        "STOP 0x00000009 \\(IRQL_NOT_GREATER_OR_EQUAL\\).*KeRaiseIrql");
}

} // namespace
} // namespace irql_test
