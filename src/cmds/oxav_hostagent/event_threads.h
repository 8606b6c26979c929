// The two event threads. The wait thread blocks in the product service's
// event wait and queues each text it returns; the dispatch thread takes the
// texts in the order they came, turns each into an event record and hands
// it to the agent. "Event_timeout" lets the monitors look at what is
// queued; "Event_error" stops the service.
#pragma once

#include "qvwin/wintypes.h"

#include <stddef.h>
#include <stdint.h>

// Where the wait thread's texts come from: the product service's
// WaitForEvent through a binding (the shell's), or a test's peer.
struct AgentEventSource {
    // One wait: 1 with a text and code, 0 when the procedure said false
    // (the thread ends), -1 when the call itself failed (the service went).
    int (*wait)(void *context, char text[256], int32_t *code);
    void *context;
};

// Stop flags of the two threads.
extern volatile int32_t AgentEventWaitStop;
extern volatile int32_t AgentEventDispatchStop;

// The wait thread; `source` is an AgentEventSource that outlives it. A
// failed call writes the direct entry "Server endpoint could not be found"
// and is passed on as "Event_error"; the thread then ends.
DWORD EventWaitThread(LPVOID source);
// The dispatch thread.
DWORD EventDispatchThread(LPVOID unused);
// Sets both stop flags and wakes the dispatcher, which ends even when the
// wait thread has ended before it. The caller then releases the service's
// waiters so that a blocked wait returns.
void AgentStopEventThreads(void);
// Texts the wait thread queued that the dispatcher has not taken yet.
size_t AgentPendingEventTexts(void);
// Clears both stop flags and any text left from an earlier run.
void AgentResetEventThreads(void);
