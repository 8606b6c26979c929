// Lookaside lists: a per-list cache of freed fixed-size entries in front of
// the pool. Entries in the cache stay pool blocks of the list's tag, so the
// accounting shows them until the list is deleted.
#include "nt/bugcheck.h"
#include "current.h"
#include "nt/ex.h"
#include "nt/rtl.h"
#include "pool.h"

namespace
{

// Written by initialize and cleared by destroy; check compares it to catch use of a list outside
// that span.
constexpr ULONG kLookasideMagic = 0x4C6B6F4C;
// Used when the caller passes a depth of 0.
constexpr USHORT kDefaultDepth = 256;

void initialize(PGENERAL_LOOKASIDE L, POOL_TYPE type, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                SIZE_T size, ULONG tag, USHORT depth)
{
    // A cached entry holds the list link in its own first bytes, so it must be at least one
    // pointer large: on a 64-bit build a request for 4 bytes becomes 8.
    if (size < sizeof(SINGLE_LIST_ENTRY))
        size = sizeof(SINGLE_LIST_ENTRY);
    L->ListHead.Next = NULL;
    L->Depth = 0;
    L->MaximumDepth = depth != 0 ? depth : kDefaultDepth;
    L->TotalAllocates = L->AllocateMisses = L->TotalFrees = L->FreeMisses = 0;
    L->Type = type;
    L->Tag = tag;
    L->Size = (ULONG)size;
    L->Allocate = allocate;
    L->Free = free;
    L->Magic = kLookasideMagic;
}

void check(PGENERAL_LOOKASIDE L, PCSTR operation)
{
    if (L->Magic != kLookasideMagic)
        QvkBugCheck(BAD_POOL_CALLER, operation, BAD_POOL_CALLER_FREE_BAD_ADDRESS, (ULONG_PTR)L, 0, 0);
}

// The cache is pool-backed only when the list allocates from the pool itself;
// a driver's own allocate routine may hand out anything.
bool pool_backed(PGENERAL_LOOKASIDE L)
{
    return L->Allocate == NULL;
}

// Takes a cached entry if there is one, else calls the list's allocate routine or the pool. The
// result may be NULL, and a reused entry still holds old contents, its first bytes overwritten by
// the link.
PVOID allocate(PGENERAL_LOOKASIDE L, PKSPIN_LOCK lock)
{
    check(L, "allocation from a lookaside list that is not initialised");
    KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    L->TotalAllocates += 1;
    PSINGLE_LIST_ENTRY entry = NULL;
    if (L->ListHead.Next != NULL) {
        // A cached entry still counts as an allocation of the tag, so an
        // injected failure applies here as it would in the pool.
        if (qvk::pool_take_injected_failure(L->Tag)) {
            // The cached entry stays on the list, so a later allocation can still get it.
            KeReleaseSpinLock(lock, old);
            return NULL;
        }
        entry = PopEntryList(&L->ListHead);
        L->Depth -= 1;
    } else {
        L->AllocateMisses += 1;
    }
    // Released before the backing allocator is called, so that one runs at the caller's own IRQL
    // and not at DISPATCH_LEVEL.
    KeReleaseSpinLock(lock, old);
    if (entry != NULL) {
        if (pool_backed(L))
            qvk::pool_set_cached(entry, L->Tag, false);
        return entry;
    }
    if (L->Allocate != NULL)
        return L->Allocate(L->Type, L->Size, L->Tag);
    return ExAllocatePoolWithTag(L->Type, L->Size, L->Tag);
}

void release(PGENERAL_LOOKASIDE L, PKSPIN_LOCK lock, PVOID entry)
{
    check(L, "free to a lookaside list that is not initialised");
    // Marked before the entry is pushed. Once it is on the list another thread may pop it and
    // clear the mark, and marking it afterwards would flag a block already in use again.
    if (pool_backed(L))
        qvk::pool_set_cached(entry, L->Tag, true);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    L->TotalFrees += 1;
    // With MaximumDepth 2 and two entries cached, a third free goes to the else path below: it
    // counts as a miss and returns to the backing allocator.
    if (L->Depth < L->MaximumDepth) {
        PushEntryList(&L->ListHead, static_cast<PSINGLE_LIST_ENTRY>(entry));
        L->Depth += 1;
        KeReleaseSpinLock(lock, old);
        return;
    }
    L->FreeMisses += 1;
    KeReleaseSpinLock(lock, old);
    // Takes back the mark set above, since the entry was not cached after all and is about to be
    // freed as an ordinary block.
    if (pool_backed(L))
        qvk::pool_set_cached(entry, L->Tag, false);
    if (L->Free != NULL)
        L->Free(entry);
    else
        ExFreePoolWithTag(entry, L->Tag);
}

// Detaches the whole chain under the lock, then frees the entries without it. Entries still held
// by callers are not touched, and must be given back before this call.
void destroy(PGENERAL_LOOKASIDE L, PKSPIN_LOCK lock)
{
    check(L, "delete of a lookaside list that is not initialised");
    KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    PSINGLE_LIST_ENTRY entries = L->ListHead.Next;
    L->ListHead.Next = NULL;
    L->Depth = 0;
    // Any later allocate, free or delete on this list now stops in check until it is initialised
    // again.
    L->Magic = 0;
    KeReleaseSpinLock(lock, old);
    while (entries != NULL) {
        // The link lies inside the entry, so it is read before the entry is freed.
        PSINGLE_LIST_ENTRY next = entries->Next;
        if (pool_backed(L))
            qvk::pool_set_cached(entries, L->Tag, false);
        if (L->Free != NULL)
            L->Free(entries);
        else
            ExFreePoolWithTag(entries, L->Tag);
        entries = next;
    }
}

// Stops on paged lists at DISPATCH_LEVEL or above. It must run before allocate, release or
// destroy, which raise the IRQL themselves when taking the lock.
void require_below_dispatch(PCSTR reason, PVOID list)
{
    KIRQL irql = qvk::current_irql();
    if (irql >= DISPATCH_LEVEL)
        QvkBugCheck(BAD_POOL_CALLER, reason, BAD_POOL_CALLER_ALLOCATE_BAD_IRQL, (ULONG_PTR)list, irql, 0);
}

} // namespace

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    KeInitializeSpinLock(&Lookaside->Lock);
    // Of the flags, POOL_NX_ALLOCATION alone has an effect here, choosing the no-execute pool
    // type.
    initialize(&Lookaside->L, (Flags & POOL_NX_ALLOCATION) != 0 ? NonPagedPoolNx : NonPagedPool, Allocate,
               Free, Size, Tag, Depth);
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    return allocate(&Lookaside->L, &Lookaside->Lock);
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    release(&Lookaside->L, &Lookaside->Lock, Entry);
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    destroy(&Lookaside->L, &Lookaside->Lock);
}

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    (void)Flags;
    KeInitializeSpinLock(&Lookaside->Lock);
    initialize(&Lookaside->L, PagedPool, Allocate, Free, Size, Tag, Depth);
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    require_below_dispatch("paged lookaside list used at DISPATCH_LEVEL", Lookaside);
    return allocate(&Lookaside->L, &Lookaside->Lock);
}

VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    require_below_dispatch("paged lookaside list used at DISPATCH_LEVEL", Lookaside);
    release(&Lookaside->L, &Lookaside->Lock, Entry);
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    require_below_dispatch("paged lookaside list deleted at DISPATCH_LEVEL", Lookaside);
    destroy(&Lookaside->L, &Lookaside->Lock);
}
