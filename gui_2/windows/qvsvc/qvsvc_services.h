// The start and stop of the service's event services: the shared state, the
// listener with its two registrations, "UpdateTimer", the volume health
// thread and the RPC server thread.
#pragma once

// True when the RPC server thread runs; on failure everything started is
// stopped again.
bool QvsvcStartEventServices(void);
// Releases every blocked caller, stops listening (the server thread ends
// once the calls in progress have), then ends the volume health thread,
// removes the registrations, detaches from the listener and frees the state.
// Only after a successful start.
void QvsvcStopEventServices(void);
