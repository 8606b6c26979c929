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
// auto-reset (a satisfied wait resets it). Events live inside the process.
// A name is of the process's namespace: creating it again gives another
// handle on the same object with ERROR_ALREADY_EXISTS (the flags of the
// second call are ignored); a name that a timer holds gives null with
// ERROR_INVALID_HANDLE. SetEvent of a manual-reset event frees every thread
// waiting for it at that moment, even one that resets it at once.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits until the object is signalled or `milliseconds` pass (INFINITE: no
// limit). WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Mutexes. A named one is shared by every process of the machine; the
// security descriptor of its creator (qvwin/sddl.h) decides who else may
// open it: one that lets in the system and administrators only refuses
// everyone else with ERROR_ACCESS_DENIED. CreateMutexA of an existing name
// opens it (ERROR_ALREADY_EXISTS, not taken). A wait takes a mutex and may
// take it again on the owning thread; WAIT_ABANDONED when its last owner
// ended without ReleaseMutex. ReleaseMutex: FALSE with ERROR_NOT_OWNER on
// another thread.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);
#ifndef MUTEX_ALL_ACCESS
#define MUTEX_ALL_ACCESS 0x001F0001
#endif
// Waits for any (WAIT_OBJECT_0 + index of the first signalled) or all of up to
// MAXIMUM_WAIT_OBJECTS objects; a wait for all takes them all at once.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);

#ifdef __cplusplus
}
#endif

typedef void (*PTIMERAPCROUTINE)(LPVOID arg, DWORD low, DWORD high);

// A critical section: a lock one thread may take again while it holds it.
// Initialize before use and Delete once no thread holds or waits for it.
typedef struct _RTL_CRITICAL_SECTION {
    void *DebugInfo; // the lock behind it
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

#ifdef __cplusplus
extern "C" {
#endif

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Waitable timers, named in the same namespace as events. A manual-reset
// timer stays signalled until it is set again; an auto-reset one is taken by
// the wait it satisfies. The due time is relative in 100 ns units when
// negative, else an absolute system time (100 ns since 1601); a period in
// milliseconds makes it fire again and again. A completion routine is not
// supported (ERROR_NOT_SUPPORTED).
HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, LPCSTR name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER *dueTime, LONG period, PTIMERAPCROUTINE completion,
                      LPVOID completionArg, BOOL resume);
// Stops a timer without changing whether it is signalled.
BOOL CancelWaitableTimer(HANDLE timer);

// Suspends the calling thread for at least `milliseconds` (0 yields).
void Sleep(DWORD milliseconds);

// Semaphores: a count between 0 and a maximum; a satisfied wait takes one.
// Without a name one lives in the process; a named one is the machine's, the
// same object for every process that creates or opens the name while any
// holds it (ERROR_ALREADY_EXISTS to a later creator, whose counts are
// ignored), and gone with the last handle on it, even one of a process that
// died. Null with ERROR_INVALID_PARAMETER for counts out of order.
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS 0x1F0003
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, LPCSTR name);
// Null with ERROR_FILE_NOT_FOUND when no process holds the name.
HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
// FALSE with ERROR_TOO_MANY_POSTS when the count would pass the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG *previousCount);

#ifdef __cplusplus
}
#endif
