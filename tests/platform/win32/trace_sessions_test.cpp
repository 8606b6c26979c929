// Trace sessions: none runs, so queries and stops find none and starts are
// refused; malformed requests are refused as such.
#include "qvwin/evntrace.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <vector>

namespace trace_sessions_test
{
namespace
{

TEST(TraceSessions, NoSessionRunsAndNoneStarts)
{
    std::vector<unsigned char> block(2170);
    auto *p = reinterpret_cast<EVENT_TRACE_PROPERTIES *>(block.data());
    p->Wnode.BufferSize = 2170;
    p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p->LoggerNameOffset = 120;
    p->LogFileNameOffset = 1145;
    TRACEHANDLE h = 0;
    GUID provider{};
    EXPECT_EQ(ControlTraceA(0, "Oxav", p, EVENT_TRACE_CONTROL_QUERY),
              static_cast<ULONG>(ERROR_WMI_INSTANCE_NOT_FOUND));
    EXPECT_EQ(ControlTraceA(0, "GlobalLogger", p, EVENT_TRACE_CONTROL_STOP),
              static_cast<ULONG>(ERROR_WMI_INSTANCE_NOT_FOUND));
    EXPECT_EQ(StartTraceA(&h, "Oxav", p), static_cast<ULONG>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(EnableTrace(1, 1, 5, &provider, 1), static_cast<ULONG>(ERROR_NOT_SUPPORTED));
    p->Wnode.BufferSize = 16;
    EXPECT_EQ(StartTraceA(&h, "Oxav", p), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ControlTraceA(0, "Oxav", p, EVENT_TRACE_CONTROL_QUERY),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ControlTraceA(0, nullptr, p, 9), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

} // namespace
} // namespace trace_sessions_test
