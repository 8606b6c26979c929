// The interrupt request level, kept per thread. Nothing here masks real
// interrupts; the level records what the thread may do (wait, touch paged
// pool) so that the executive can stop on a violation as the real kernel would.
#include "nt/bugcheck.h"
#include "nt/ke.h"

namespace
{

thread_local KIRQL current_irql = PASSIVE_LEVEL;

} // namespace

KIRQL KeGetCurrentIrql(VOID)
{
    return current_irql;
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    KIRQL old = current_irql;
    if (NewIrql < old || NewIrql > HIGH_LEVEL)
        QvkBugCheck(IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql to a level below the current one", old, NewIrql,
                    0, 0);
    current_irql = NewIrql;
    *OldIrql = old;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    KIRQL old = current_irql;
    if (NewIrql > old)
        QvkBugCheck(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to a level above the current one", old, NewIrql, 0,
                    0);
    current_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}
