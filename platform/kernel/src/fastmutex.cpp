// Fast mutexes: a count that is 1 when free, and a synchronization event that
// hands the mutex to one waiter at a time.
#include "dispatcher.h"
#include "nt/bugcheck.h"
#include "nt/ex.h"
#include "nt/rtl.h"

namespace
{

// Returns the IRQL from before the raise. The caller must either store it in OldIrql once it owns
// the mutex or lower back to it.
KIRQL enter_apc_level(PFAST_MUTEX mutex, PCSTR above_apc_reason)
{
    KIRQL irql = qvk::current_irql();
    if (irql > APC_LEVEL)
        QvkBugCheck(IRQL_NOT_LESS_OR_EQUAL, above_apc_reason, (ULONG_PTR)mutex, irql, 0, 0);
    // A relaxed load is enough: Owner can equal this thread only if this thread stored it.
    if (__atomic_load_n(&mutex->Owner, __ATOMIC_RELAXED) == qvk::current_thread())
        QvkBugCheck(MUTEX_ALREADY_OWNED, "fast mutex acquired again by its owner", (ULONG_PTR)mutex,
                    (ULONG_PTR)mutex->Owner, 0, 0);
    KIRQL old;
    qvk::raise_irql(APC_LEVEL, &old);
    return old;
}

} // namespace

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = NULL;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = PASSIVE_LEVEL;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    KIRQL old = enter_apc_level(FastMutex, "ExAcquireFastMutex above APC_LEVEL");
    // Taking a free mutex moves Count from 1 to 0. A second thread moves it to -1 and has to wait.
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        InterlockedIncrement((LONG volatile *)&FastMutex->Contention);
        // No retry follows the wait: the release that sets the event passes ownership to the one
        // thread it wakes.
        KeWaitForSingleObject(&FastMutex->Event, WrExecutive, KernelMode, FALSE, NULL);
    }
    __atomic_store_n(&FastMutex->Owner, qvk::current_thread(), __ATOMIC_RELAXED);
    // Stored only once the mutex is owned, because until then the field holds the previous owner's
    // IRQL.
    FastMutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    KIRQL old = enter_apc_level(FastMutex, "ExTryToAcquireFastMutex above APC_LEVEL");
    // The exchange changes Count only if it is 1. A plain decrement would register this thread as
    // a waiter.
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
        qvk::lower_irql(old);
        return FALSE;
    }
    __atomic_store_n(&FastMutex->Owner, qvk::current_thread(), __ATOMIC_RELAXED);
    FastMutex->OldIrql = old;
    return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    KTHREAD *me = qvk::current_thread();
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) != me)
        QvkBugCheck(THREAD_NOT_MUTEX_OWNER, "ExReleaseFastMutex by a thread that does not own it",
                    (ULONG_PTR)FastMutex, (ULONG_PTR)FastMutex->Owner, (ULONG_PTR)me, 0);
    KIRQL irql = qvk::current_irql();
    if (irql != APC_LEVEL)
        QvkBugCheck(IRQL_UNEXPECTED_VALUE, "ExReleaseFastMutex at an IRQL other than APC_LEVEL",
                    (ULONG_PTR)FastMutex, irql, APC_LEVEL, 0);
    // Read before Count is incremented, since the next owner may overwrite it right after.
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    __atomic_store_n(&FastMutex->Owner, (PKTHREAD)NULL, __ATOMIC_RELAXED);
    // With one waiter Count goes from -1 to 0, so the event is set. It does not pass through 1, so
    // a try-acquire cannot slip in during the handover.
    if (InterlockedIncrement(&FastMutex->Count) != 1)
        KeSetEvent(&FastMutex->Event, 0, FALSE);
    qvk::lower_irql(old);
}
