// Who a command runs for. The platform's command entry names the requester
// (on Windows the file object of the control-device handle the command came
// through) for the time the command runs in the calling thread; state that a
// command leaves behind it (a suspension by command 160) records its
// requester, so that it can be ended when the requester goes away.
#pragma once

#include <cstdint>

// One requester frame, on the stack of the platform's command entry.
struct OxsRequesterFrame {
    OxsRequesterFrame *next;
    int64_t thread;
    void *requester;
};

// Makes `requester` the calling thread's requester until the matching
// OxsRequesterLeave; frames nest. Any level up to DISPATCH_LEVEL.
void OxsRequesterEnter(OxsRequesterFrame *frame, void *requester);
void OxsRequesterLeave(OxsRequesterFrame *frame);
// The calling thread's innermost requester, or null for a command that came
// from no handle (an extension driver's own call).
void *OxsCurrentRequester(void);
