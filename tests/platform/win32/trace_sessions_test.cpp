// Trace-session calls that are malformed are refused before the machine is
// asked.
#include "qvwin/evntrace.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <vector>

namespace trace_sessions_test
{
namespace
{

// Starts from one properties block and breaks one thing per call, expecting
// ERROR_INVALID_PARAMETER each time. The block is changed along the way, so the later calls depend
// on the edits above them.
TEST(TraceSessions, MalformedCallsAreRefused)
{
    std::vector<unsigned char> block(2170);
    auto *p = reinterpret_cast<EVENT_TRACE_PROPERTIES *>(block.data());
    p->Wnode.BufferSize = 2170;
    p->LoggerNameOffset = 120;
    // Each name has 1025 bytes: 120 + 1025 = 1145, and 1145 + 1025 = 2170, the block's end.
    p->LogFileNameOffset = 1145;
    TRACEHANDLE h = 0;
    GUID provider{};
    const ULONG invalid = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(StartTraceA(&h, "Oxav", p), invalid); // no file name
    EXPECT_EQ(StartTraceA(nullptr, "Oxav", p), invalid);
    EXPECT_EQ(EnableTrace(1, 1, 5, nullptr, 1), invalid);
    EXPECT_EQ(EnableTrace(1, 1, 5, &provider, 0), invalid);
    EXPECT_EQ(ControlTraceA(0, nullptr, p, EVENT_TRACE_CONTROL_QUERY), invalid);
    EXPECT_EQ(ControlTraceA(0, "Oxav", p, 9), invalid);
    p->LogFileNameOffset = 4000; // outside the block
    EXPECT_EQ(ControlTraceA(0, "Oxav", p, EVENT_TRACE_CONTROL_QUERY), invalid);
    // 16 bytes cannot even hold the properties structure.
    p->Wnode.BufferSize = 16;
    EXPECT_EQ(StartTraceA(&h, "Oxav", p), invalid);
}

} // namespace
} // namespace trace_sessions_test
