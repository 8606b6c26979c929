// The kernel proper: interrupt request levels, spin locks, dispatcher objects
// (events, mutexes, semaphores, timers, threads) and waits on them, deferred
// procedure calls, and the clocks.
//
// Every dispatcher object is a plain record embedded in its owner and set up in
// place by its Ke*Initialize* routine; nothing is allocated for it. An object
// must stay alive while anyone waits on it, and a timer must be cancelled (or
// have expired) before its memory is reused.
#pragma once

#include "nt/debug.h"
#include "nt/ntdef.h"
#include "nt/ntstatus.h"

// ---- interrupt request levels ------------------------------------------------

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define PROFILE_LEVEL 27
#define CLOCK_LEVEL 28
#define IPI_LEVEL 29
#define POWER_LEVEL 30
#define HIGH_LEVEL 31

// The IRQL is per thread. Raising to a level below the current one and lowering
// to a level above it are bug checks.
KIRQL KeGetCurrentIrql(VOID);
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(VOID);

// ---- spin locks ----------------------------------------------------------------

// Zero when free. While held by KeAcquireSpinLock and its relatives it records
// the owning thread; while held as an in-stack queued lock it points at the
// tail of the queue. A lock is used in one of the two ways only.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK *PKSPIN_LOCK;

typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE *volatile Next;
    PKSPIN_LOCK volatile Lock; // low bits: waiting / owner flags
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Lives on the acquirer's stack for as long as it holds the lock; waiters are
// served in arrival order.
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL (bug check above it), spins until the lock is free,
// and stores the previous IRQL.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
// Must be called at DISPATCH_LEVEL by the holder; lowers to NewIrql.
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// The caller is already at DISPATCH_LEVEL or above; the IRQL is not changed.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// ---- dispatcher objects ----------------------------------------------------------

// Values of DISPATCHER_HEADER.Type.
#define EventNotificationObject 0
#define EventSynchronizationObject 1
#define MutantObject 2
#define ProcessObject 3
#define QueueObject 4
#define SemaphoreObject 5
#define ThreadObject 6
#define TimerNotificationObject 8
#define TimerSynchronizationObject 9

// The common head of every waitable object. SignalState > 0 means signalled
// (for a mutex: free); WaitListHead holds the KWAIT_BLOCKs of the waiting
// threads. Guarded by the dispatcher lock of the executive.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

struct _KTHREAD;
struct _ETHREAD;
typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD ETHREAD, *PETHREAD;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// A kernel mutex: recursive for its owner; SignalState is 1 when free and
// drops by one per acquisition.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// ---- deferred procedure calls -----------------------------------------------------

struct _KDPC;
typedef VOID KDEFERRED_ROUTINE(struct _KDPC *Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance = 0, MediumImportance = 1, HighImportance = 2 } KDPC_IMPORTANCE;

// A DPC is queued at most once at a time; it runs on a DPC thread at
// DISPATCH_LEVEL and must return at DISPATCH_LEVEL.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID volatile DpcData; // non-NULL while queued
    ULONGLONG Sequence;     // queue order, for KeFlushQueuedDpcs
} KDPC, *PKDPC, *PRKDPC;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// FALSE when the DPC is already queued (the arguments then stay as they were).
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when the DPC was queued and is now removed before it ran.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Returns once every DPC queued before the call has finished running. PASSIVE_LEVEL.
VOID KeFlushQueuedDpcs(VOID);

// ---- timers --------------------------------------------------------------------------

typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

// Signalled at expiry; a notification timer stays signalled until set again, a
// synchronization timer releases one waiter and resets.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; // interrupt time of the next expiry while inserted
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period; // milliseconds, 0 for a one-shot timer
    BOOLEAN Inserted;
} KTIMER, *PKTIMER, *PRKTIMER;

VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime: negative = relative, positive = absolute system time, both in 100 ns
// units. Returns TRUE when the timer was already queued (it is re-armed).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was still queued.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---- events, mutexes, semaphores ------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Each returns the previous signal state. Wait is accepted for compatibility;
// the caller's next wait is not fused with the signal.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Bug check when the caller does not own the mutex. Returns the previous state.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Adds Adjustment to the count and returns the previous count. Going beyond the
// limit bug-checks; the count never exceeds the limit.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// ---- waits -------------------------------------------------------------------------------

#define MAXIMUM_WAIT_OBJECTS 64
#define THREAD_WAIT_OBJECTS 3

typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage = 1,
    PageIn = 2,
    PoolAllocation = 3,
    DelayExecution = 4,
    Suspended = 5,
    UserRequest = 6,
    WrExecutive = 7,
    WrFreePage = 8,
    WrPageIn = 9,
    WrPoolAllocation = 10,
    WrDelayExecution = 11,
    WrSuspended = 12,
    WrUserRequest = 13,
    WrQueue = 15,
} KWAIT_REASON;

// One per object a thread waits on, linked on the object's wait list.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    USHORT WaitKey; // index of the object in the wait
    UCHAR WaitType;
    UCHAR Linked;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

// Timeout: NULL = forever; negative = relative, positive = absolute system time
// (100 ns units); zero = test and return. Returns STATUS_WAIT_0 + index,
// STATUS_TIMEOUT or STATUS_ALERTED. Waiting at DISPATCH_LEVEL with anything but
// a zero timeout bug-checks.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// Up to MAXIMUM_WAIT_OBJECTS objects; more than THREAD_WAIT_OBJECTS need a
// caller-supplied WaitBlockArray of Count entries.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject

// Interval as for wait timeouts. Returns STATUS_SUCCESS, or STATUS_ALERTED for
// an alertable delay cut short by KeAlertThread.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// ---- threads (kernel side) ---------------------------------------------------------------

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

PKTHREAD KeGetCurrentThread(VOID);
// Returns the previous priority. Priorities are 0..31.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
// Ends an alertable wait of the thread with STATUS_ALERTED (a KernelMode alert
// ends any alertable wait, a UserMode alert only a UserMode one); when the
// thread is not in such a wait the alert stays pending for its next alertable
// wait. Returns whether an alert of that mode was already pending.
BOOLEAN KeAlertThread(PKTHREAD Thread, KPROCESSOR_MODE AlertMode);

// ---- clocks -----------------------------------------------------------------------------

// 100 ns units since 1601-01-01 UTC.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
// 100 ns units since the clock started; never goes backwards.
ULONGLONG KeQueryInterruptTime(VOID);
// A 10 MHz counter; the frequency is returned through the optional out.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Clock ticks since the clock started, one tick = KeQueryTimeIncrement() units.
VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount);
ULONG KeQueryTimeIncrement(VOID);
