// The kernel handle table. A handle encodes its slot and the slot's generation,
// so a closed handle stays invalid after its slot is reused. Values carry the
// kernel-handle high bits and are multiples of 4.
#include <mutex>
#include <vector>

#include "immortal.h"
#include "iomgr_private.h"
#include "nt/bugcheck.h"
#include "nt/ob.h"
#include "nt/qvk.h"

namespace
{

// Bits 31 and up are set in every handle. Below them, bits 20 to 29 hold the generation and bits 2
// to 19 the 1-based slot index.
constexpr ULONG_PTR kKernelBits = 0xFFFFFFFF80000000ULL;
// Serves both as the slot limit and as the mask for the 18 index bits, so the highest 1-based
// index still fits.
constexpr ULONG kMaxSlots = (1u << 18) - 1;
constexpr ULONG kGenerationMask = 0x3FF; // bits 20..29

struct Slot {
    ULONG Kind = QVK_HANDLE_ANY; // QVK_HANDLE_ANY: free
    ULONG Generation = 1;
    PVOID Object = nullptr;
    PQVK_HANDLE_CLOSE_ROUTINE Close = nullptr;
    ULONG NextFree = 0; // 1-based index of the next free slot, 0 = none
};

struct HandleTable {
    std::mutex lock; // guards everything below
    std::vector<Slot> slots;
    ULONG free_head = 0;
    ULONG open = 0;
};

HandleTable &table()
{
    return qvk::immortal<HandleTable>();
}

HANDLE encode(ULONG index, ULONG generation)
{
    // The first slot in generation 1 gives 0xFFFFFFFF80100004. Adding 1 to the index keeps 0 free
    // to mean "no slot".
    return (HANDLE)(kKernelBits | ((ULONG_PTR)(generation & kGenerationMask) << 20) |
                    ((ULONG_PTR)(index + 1) << 2));
}

// The slot of an open handle, or nullptr. Called with the lock held.
Slot *find(HandleTable &t, HANDLE handle)
{
    ULONG_PTR value = (ULONG_PTR)handle;
    if ((value & kKernelBits) != kKernelBits || (value & 3) != 0)
        return nullptr;
    ULONG index = (ULONG)((value >> 2) & kMaxSlots);
    ULONG generation = (ULONG)((value >> 20) & kGenerationMask);
    // Index 0 is never issued, and an index beyond the vector names a slot not yet created.
    if (index == 0 || index > t.slots.size())
        return nullptr;
    Slot &slot = t.slots[index - 1];
    // ZwClose changes the generation, so an old handle to a reused slot fails here.
    if (slot.Kind == QVK_HANDLE_ANY || (slot.Generation & kGenerationMask) != generation)
        return nullptr;
    // Points into the vector, which may move when QvkHandleCreate grows it, so the pointer must
    // not be used after the lock is released.
    return &slot;
}

// Drops the reference that QvkObjectCreateHandle took for the handle.
VOID close_object_handle(PVOID Object)
{
    ObDereferenceObject(Object);
}

} // namespace

NTSTATUS QvkHandleCreate(ULONG Kind, PVOID Object, PQVK_HANDLE_CLOSE_ROUTINE CloseRoutine, PHANDLE Handle)
{
    // QVK_HANDLE_ANY marks a free slot; storing it as a kind would make the new handle look
    // closed.
    if (Kind == QVK_HANDLE_ANY || Handle == NULL)
        return STATUS_INVALID_PARAMETER;
    HandleTable &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    ULONG index;
    // Freed slots are reused before the table grows, most recently closed first. The slot keeps
    // the generation that ZwClose gave it.
    if (t.free_head != 0) {
        index = t.free_head - 1;
        t.free_head = t.slots[index].NextFree;
    } else {
        if (t.slots.size() >= kMaxSlots)
            return STATUS_INSUFFICIENT_RESOURCES;
        t.slots.emplace_back();
        index = (ULONG)t.slots.size() - 1;
    }
    Slot &slot = t.slots[index];
    slot.Kind = Kind;
    slot.Object = Object;
    slot.Close = CloseRoutine;
    slot.NextFree = 0;
    t.open += 1;
    *Handle = encode(index, slot.Generation);
    return STATUS_SUCCESS;
}

NTSTATUS QvkHandleLookup(HANDLE Handle, ULONG Kind, PVOID *Object)
{
    HandleTable &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Slot *slot = find(t, Handle);
    if (slot == nullptr)
        return STATUS_INVALID_HANDLE;
    if (Kind != QVK_HANDLE_ANY && slot->Kind != Kind)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Handed out without a reference, and the lock ends with this call, so the caller must make
    // sure the object outlives its use.
    if (Object != NULL)
        *Object = slot->Object;
    return STATUS_SUCCESS;
}

ULONG QvkHandleKind(HANDLE Handle)
{
    HandleTable &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Slot *slot = find(t, Handle);
    // QVK_HANDLE_ANY doubles as the answer for a handle that is not open.
    return slot == nullptr ? QVK_HANDLE_ANY : slot->Kind;
}

ULONG QvkHandleCount()
{
    HandleTable &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.open;
}

NTSTATUS QvkObjectCreateHandle(PVOID Object, PHANDLE Handle)
{
    if (Object == NULL || Handle == NULL)
        return STATUS_INVALID_PARAMETER;
    // The handle owns this reference. It is taken before the handle exists, because a close may
    // drop it as soon as the handle is in the table, and is given back if creation fails.
    ObReferenceObject(Object);
    NTSTATUS status = QvkHandleCreate(QVK_HANDLE_OBJECT, Object, close_object_handle, Handle);
    if (!NT_SUCCESS(status))
        ObDereferenceObject(Object);
    return status;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID *Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    if (Object == NULL)
        return STATUS_INVALID_PARAMETER;
    *Object = NULL;
    // A user-mode handle is one of the requesting process's own; the kernel
    // handles here are not for user mode.
    if (AccessMode != KernelMode) {
        NTSTATUS status = qv::io::reference_user_handle(Handle, ObjectType, Object);
        if (NT_SUCCESS(status) && HandleInformation != NULL) {
            HandleInformation->HandleAttributes = 0;
            HandleInformation->GrantedAccess = DesiredAccess;
        }
        return status;
    }
    HandleTable &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Slot *slot = find(t, Handle);
    if (slot == nullptr)
        return STATUS_INVALID_HANDLE;
    // Checked before the object type is asked for, since handles of other kinds may hold pointers
    // that are not objects. A NULL ObjectType accepts any object.
    if (slot->Kind != QVK_HANDLE_OBJECT)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (ObjectType != NULL && QvkObjectType(slot->Object) != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Referenced under the table lock, so a concurrent ZwClose cannot drop the
    // handle's reference first.
    ObReferenceObject(slot->Object);
    *Object = slot->Object;
    if (HandleInformation != NULL) {
        HandleInformation->HandleAttributes = OBJ_KERNEL_HANDLE;
        // Slots record no access mask, so the requested access is reported back as granted.
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle)
{
    // NULL merely returns an error, while any other value that is not open stops with a bug check.
    if (Handle == NULL)
        return STATUS_INVALID_HANDLE;
    PVOID object;
    PQVK_HANDLE_CLOSE_ROUTINE close;
    {
        HandleTable &t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        Slot *slot = find(t, Handle);
        if (slot == nullptr)
            QvkBugCheck(INVALID_KERNEL_HANDLE, "ZwClose of a kernel handle that is not open",
                        (ULONG_PTR)Handle, 0, 0, 0);
        // Copied out while locked, because the slot is cleared next and may be reused once the
        // lock is released.
        object = slot->Object;
        close = slot->Close;
        ULONG index = (ULONG)(slot - t.slots.data());
        slot->Kind = QVK_HANDLE_ANY;
        slot->Object = nullptr;
        slot->Close = nullptr;
        // Cycles through 1 to 1023 and skips 0: 1023 % 1023 + 1 is 1 again. A stale handle could
        // match only after 1023 closes of the same slot.
        slot->Generation = (slot->Generation % kGenerationMask) + 1;
        slot->NextFree = t.free_head;
        t.free_head = index + 1;
        t.open -= 1;
    }
    // Runs after the lock is released: the mutex is not recursive, so a close routine that itself
    // used the handle table would otherwise deadlock.
    if (close != NULL)
        close(object);
    return STATUS_SUCCESS;
}
