// The calling thread's executive state: its IRQL and its thread object, read
// on every spin-lock, fast-mutex and pool call. Both are thread-locals of
// trivial types (no construction guard, no destructor to register) and the
// library is built with the initial-exec TLS model, so reading one is a load
// at a fixed offset from the thread pointer rather than a call. That model
// needs the library loaded with the program, which it always is: the driver
// loader lives in it and the drivers it opens link against it.
#pragma once

#include "nt/bugcheck.h"
#include "nt/ke.h"

namespace qvk
{

extern thread_local constinit KIRQL current_irql_level;
// NULL until the thread's first use of it; see current_thread().
extern thread_local constinit KTHREAD *current_thread_object;

inline KIRQL current_irql()
{
    return current_irql_level;
}

// KeRaiseIrql: never below the current level nor above HIGH_LEVEL.
inline void raise_irql(KIRQL NewIrql, PKIRQL OldIrql)
{
    KIRQL old = current_irql_level;
    if (NewIrql < old || NewIrql > HIGH_LEVEL)
        QvkBugCheck(IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql to a level below the current one", old, NewIrql,
                    0, 0);
    current_irql_level = NewIrql;
    *OldIrql = old;
}

// KeLowerIrql: never above the current level.
inline void lower_irql(KIRQL NewIrql)
{
    KIRQL old = current_irql_level;
    if (NewIrql > old)
        QvkBugCheck(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to a level above the current one", old, NewIrql, 0,
                    0);
    current_irql_level = NewIrql;
}

// Gives a thread the executive did not start (a test's main thread, a host
// thread) its thread object, dropped when the thread ends.
KTHREAD *adopt_current_thread();

// The calling thread's object.
inline KTHREAD *current_thread()
{
    KTHREAD *thread = current_thread_object;
    return thread != nullptr ? thread : adopt_current_thread();
}

} // namespace qvk
