// Kernel objects: a counted header in front of each object body. The last
// dereference runs the type's delete procedure and frees the memory.
#include <atomic>
#include <cstdlib>

#include "nt/bugcheck.h"
#include "nt/ex.h"
#include "nt/ke.h"
#include "nt/ob.h"
#include "nt/qvk.h"

namespace
{

constexpr ULONGLONG kLiveMagic = 0x4A424F4B56514ULL;  // live object
constexpr ULONGLONG kDeadMagic = 0x44414544564B51ULL; // deleted object

// 32 bytes, so the body keeps the 16-byte alignment of the allocation.
struct alignas(16) ObjectHeader {
    ULONGLONG Magic;
    std::atomic<LONG_PTR> RefCount;
    POBJECT_TYPE Type;
    ObjectHeader *NextDeferred; // on the deferred-deletion list
};
static_assert(sizeof(ObjectHeader) == 32);

ObjectHeader *header_of(PVOID Object, PCSTR operation)
{
    ObjectHeader *header =
        reinterpret_cast<ObjectHeader *>(static_cast<char *>(Object) - sizeof(ObjectHeader));
    if (Object == NULL || header->Magic != kLiveMagic)
        QvkBugCheck(BAD_OBJECT_HEADER, operation, (ULONG_PTR)Object, 0, 0, 0);
    return header;
}

void delete_now(ObjectHeader *header)
{
    if (header->Type->DeleteProcedure != NULL)
        header->Type->DeleteProcedure(header + 1);
    header->Magic = kDeadMagic;
    header->~ObjectHeader();
    std::free(header);
}

// Objects whose last reference went above PASSIVE_LEVEL, linked through
// NextDeferred, and the one work item that deletes them. Guarded by
// deferredLock; deferredQueued is true from the queueing of the item until
// its routine has found the list empty.
KSPIN_LOCK deferredLock = 0;
ObjectHeader *deferredHead = nullptr;
bool deferredQueued = false;
WORK_QUEUE_ITEM deferredItem;

VOID delete_deferred(PVOID)
{
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&deferredLock, &irql);
        ObjectHeader *list = deferredHead;
        deferredHead = nullptr;
        if (list == nullptr)
            deferredQueued = false;
        KeReleaseSpinLock(&deferredLock, irql);
        if (list == nullptr)
            return;
        while (list != nullptr) {
            ObjectHeader *next = list->NextDeferred;
            delete_now(list);
            list = next;
        }
    }
}

void defer_delete(ObjectHeader *header)
{
    KIRQL irql;
    KeAcquireSpinLock(&deferredLock, &irql);
    header->NextDeferred = deferredHead;
    deferredHead = header;
    if (!deferredQueued) {
        deferredQueued = true;
        ExInitializeWorkItem(&deferredItem, delete_deferred, NULL);
        ExQueueWorkItem(&deferredItem, DelayedWorkQueue);
    }
    KeReleaseSpinLock(&deferredLock, irql);
}

} // namespace

NTSTATUS QvkObjectCreate(POBJECT_TYPE Type, SIZE_T BodySize, PVOID *Object)
{
    if (Type == NULL || Object == NULL)
        return STATUS_INVALID_PARAMETER;
    void *memory = std::calloc(1, sizeof(ObjectHeader) + BodySize);
    if (memory == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ObjectHeader *header = ::new (memory) ObjectHeader;
    header->Magic = kLiveMagic;
    header->RefCount.store(1);
    header->Type = Type;
    *Object = header + 1;
    return STATUS_SUCCESS;
}

POBJECT_TYPE QvkObjectType(PVOID Object)
{
    return header_of(Object, "object type of a non-object")->Type;
}

LONG_PTR QvkObjectReferenceCount(PVOID Object)
{
    return header_of(Object, "reference count of a non-object")->RefCount.load();
}

LONG_PTR ObfReferenceObject(PVOID Object)
{
    ObjectHeader *header = header_of(Object, "ObReferenceObject on a pointer that is not a live object");
    LONG_PTR count = header->RefCount.fetch_add(1) + 1;
    if (count <= 1)
        QvkBugCheck(BAD_OBJECT_HEADER, "ObReferenceObject on an object whose last reference is gone",
                    (ULONG_PTR)Object, (ULONG_PTR)count, 0, 0);
    return count;
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    ObjectHeader *header = header_of(Object, "ObDereferenceObject on a pointer that is not a live object");
    LONG_PTR count = header->RefCount.fetch_sub(1) - 1;
    if (count < 0)
        QvkBugCheck(BAD_OBJECT_HEADER, "ObDereferenceObject below zero references", (ULONG_PTR)Object, 0, 0,
                    0);
    if (count == 0) {
        // A delete procedure may wait (a file object sends its CLOSE request),
        // so an object whose last reference goes above PASSIVE_LEVEL is
        // deleted on a system worker thread, as the real object manager does.
        if (KeGetCurrentIrql() > PASSIVE_LEVEL)
            defer_delete(header);
        else
            delete_now(header);
    }
    return count;
}
