// The main of every test program: runs the tests, and exits with
// qvtest::kSkippedExit when none failed but one was skipped for want of what
// it needs, so that CTest reports the program as skipped, not passed.
#include "qvtest/require.h"

#include <atomic>

namespace qvtest
{
namespace
{
std::atomic<bool> g_unmet{false};
} // namespace

void note_unmet_requirement()
{
    g_unmet = true;
}

bool requirement_unmet()
{
    return g_unmet;
}

} // namespace qvtest

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    if (status == 0 && qvtest::requirement_unmet())
        return qvtest::kSkippedExit;
    return status;
}
