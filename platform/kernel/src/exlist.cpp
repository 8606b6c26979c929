// List operations made atomic by a spin lock of the caller's, callable at any
// IRQL up to DISPATCH_LEVEL.
#include "current.h"
#include "nt/ex.h"
#include "nt/rtl.h"

namespace
{

// Holds Lock at DISPATCH_LEVEL (or the caller's higher level) for one scope.
class ListLock
{
public:
    // The constructor and destructor pair the raise with the lower, so every return path of the
    // functions below releases the lock and restores the IRQL.
    explicit ListLock(PKSPIN_LOCK lock) : lock_(lock)
    {
        old_ = qvk::current_irql();
        // Taking the lock at DPC level does not raise the IRQL itself, so a lower caller is raised
        // first. A caller already at DISPATCH_LEVEL or above keeps its level.
        if (old_ < DISPATCH_LEVEL) {
            KIRQL ignored;
            qvk::raise_irql(DISPATCH_LEVEL, &ignored);
        }
        KeAcquireSpinLockAtDpcLevel(lock_);
    }
    ~ListLock()
    {
        // The lock goes before the IRQL drops; the other order would hold a spin lock below
        // DISPATCH_LEVEL.
        KeReleaseSpinLockFromDpcLevel(lock_);
        if (old_ < DISPATCH_LEVEL)
            qvk::lower_irql(old_);
    }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_;
};

} // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    ListLock guard(Lock);
    // Read before the insert, which changes Flink. An empty head points at itself, so that case is
    // reported as NULL.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? NULL : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    ListLock guard(Lock);
    // Returns the former first entry, not the former tail; NULL tells the caller that the list was
    // empty.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? NULL : ListHead->Flink;
    InsertTailList(ListHead, ListEntry);
    return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    ListLock guard(Lock);
    if (IsListEmpty(ListHead))
        return NULL;
    return RemoveHeadList(ListHead);
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock)
{
    ListLock guard(Lock);
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    PushEntryList(ListHead, ListEntry);
    return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    ListLock guard(Lock);
    return PopEntryList(ListHead);
}
