// Events and waits.
#pragma once

#include "qvwin/minwinbase.h"
#include "qvwin/wintypes.h"

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define MAXIMUM_WAIT_OBJECTS 64

#ifdef __cplusplus
extern "C" {
#endif

// Creates an event: manual-reset (stays signalled until ResetEvent) or
// auto-reset (a satisfied wait resets it). Events live inside the process;
// a named event fails with ERROR_NOT_SUPPORTED.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits until the object is signalled or `milliseconds` pass (INFINITE: no
// limit). WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for any (WAIT_OBJECT_0 + index of the first signalled) or all of up to
// MAXIMUM_WAIT_OBJECTS objects; a wait for all takes them all at once.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Suspends the calling thread for at least `milliseconds` (0 yields).
void Sleep(DWORD milliseconds);

#ifdef __cplusplus
}
#endif
