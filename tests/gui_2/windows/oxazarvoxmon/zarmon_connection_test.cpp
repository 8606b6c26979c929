// The state of the service's counts.
#include "zarmon.h"

#include <gtest/gtest.h>

namespace zarmon_connection_test
{
namespace
{

// Checks StateFromCounts by itself: without failures the state is optimal, even at 0 and 0;
// failures beside working paths mean degraded, and failures with none working mean all failed.
TEST(MonitorState, FromTheCounts)
{
    struct Case {
        LONG working, failed, state;
    };
    const Case cases[] = {
        {10, 0, kStateOptimal}, {0, 0, kStateOptimal},   {6, 4, kStateDegraded},
        {1, 1, kStateDegraded}, {0, 4, kStateAllFailed}, {0, 1, kStateAllFailed},
    };
    for (const Case &c : cases)
        EXPECT_EQ(StateFromCounts(c.working, c.failed), c.state) << c.working << " " << c.failed;
}

} // namespace
} // namespace zarmon_connection_test
