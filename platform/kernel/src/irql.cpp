// The interrupt request level, kept per thread. Nothing here masks real
// interrupts; the level records what the thread may do (wait, touch paged
// pool) so that the executive can stop on a violation as the real kernel would.
#include "current.h"

namespace qvk
{

thread_local constinit KIRQL current_irql_level = PASSIVE_LEVEL;

} // namespace qvk

KIRQL KeGetCurrentIrql(VOID)
{
    return qvk::current_irql();
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    qvk::raise_irql(NewIrql, OldIrql);
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    qvk::lower_irql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    KIRQL old;
    qvk::raise_irql(DISPATCH_LEVEL, &old);
    return old;
}
