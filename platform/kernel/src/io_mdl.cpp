// Memory descriptor lists. There are no page tables here: an MDL names a
// virtual range and, once locked or built for non-paged pool, the kernel
// address where its bytes can be used. A range of a user process is locked by
// copying it into kernel memory (through the process's memory callbacks) and
// unlocked by copying it back when the device may have written it.
#include <new>

#include "iomgr_private.h"

namespace qv::io
{

namespace
{

// Page size used to split an address: 0x12345 becomes StartVa 0x12000 and ByteOffset 0x345.
constexpr ULONG_PTR kPageSize = 4096;
constexpr ULONG kMdlMagic = 0x4C444D51; // "QMDL"

// Follows the MDL in its allocation.
struct MdlPrivate {
    // Set by IoAllocateMdl and cleared by IoFreeMdl; mdl_private checks it before it hands out the
    // trailer.
    ULONG Magic;
    // Kept from lock to unlock, because MmUnlockPages copies the shadow back for anything but
    // IoReadAccess.
    LOCK_OPERATION Operation;
    PVOID Shadow;    // kernel copy of a locked user range
    PEPROCESS Owner; // referenced while the shadow exists
    // A plain pointer without a reference, so the source MDL must stay allocated until the partial
    // one has been mapped.
    PMDL Source;     // the MDL a partial MDL was built from
};

// Finds the trailer directly behind the MDL, which works only for the combined allocation made by
// IoAllocateMdl. An MDL built any other way stops the system here.
MdlPrivate *mdl_private(PMDL mdl)
{
    auto *p = reinterpret_cast<MdlPrivate *>(mdl + 1);
    if (p->Magic != kMdlMagic)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "MDL not allocated with IoAllocateMdl",
                    (ULONG_PTR)mdl, 0, 0, 0);
    return p;
}

} // namespace

// Locks an MDL whose bytes are already in kernel memory at the given address. Shadow and Owner
// stay null, so MmUnlockPages only clears the mapping: it writes nothing back and does not free
// the carried buffer.
void lock_onto_carried(PMDL mdl, PVOID carried, LOCK_OPERATION operation)
{
    MdlPrivate *p = mdl_private(mdl);
    p->Operation = operation;
    // The call that carries the bytes holds the process for the MDL's life.
    mdl->Process = current_requestor().Process;
    mdl->MappedSystemVa = carried;
    mdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
    if (operation != IoReadAccess)
        mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

} // namespace qv::io

using namespace qv::io;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    if (Length == 0 || Length > 0x7FFFFFFF)
        return NULL;
    void *memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL) + sizeof(MdlPrivate), kMdlTag);
    if (memory == NULL)
        return NULL;
    auto *mdl = static_cast<PMDL>(memory);
    RtlZeroMemory(mdl, sizeof(MDL));
    // Value-initialised, so Shadow, Owner and Source start as null; unlocking and partial mapping
    // both test for that.
    auto *p = ::new (mdl + 1) MdlPrivate{};
    p->Magic = kMdlMagic;
    ULONG_PTR va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    mdl->Size = static_cast<CSHORT>(sizeof(MDL));
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~(kPageSize - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (kPageSize - 1));
    mdl->ByteCount = Length;
    if (Irp != NULL) {
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            // Walks the links rather than the MDLs, so an empty chain needs no special case: the
            // first link is Irp->MdlAddress itself, and the new MDL always lands at the tail.
            PMDL *link = &Irp->MdlAddress;
            while (*link != NULL)
                link = &(*link)->Next;
            *link = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    MdlPrivate *p = mdl_private(Mdl);
    // A locked MDL may still own a shadow buffer and a process reference, and both would be lost
    // with the trailer.
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        QvkBugCheck(DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS, "MDL freed with its pages still locked",
                    (ULONG_PTR)Mdl, 0, 0, 0);
    p->Magic = 0;
    ExFreePoolWithTag(Mdl, kMdlTag);
}

// The virtual address is already usable by the kernel, so it serves as the mapping as it stands.
// MDL_PAGES_LOCKED is not set, so the MDL can be freed without MmUnlockPages.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    mdl_private(MemoryDescriptorList);
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->Process = NULL;
}

// Kernel ranges are mapped in place. A user range is read into a non-paged shadow buffer, which
// becomes the system address until MmUnlockPages.
NTSTATUS MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    PMDL mdl = MemoryDescriptorList;
    MdlPrivate *p = mdl_private(mdl);
    // Locking a second time would overwrite Shadow and Owner, losing the buffer and the process
    // reference they hold.
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                    "MmProbeAndLockPages on an MDL that is locked, partial or "
                    "built for non-paged pool",
                    (ULONG_PTR)mdl, mdl->MdlFlags, 0, 0);
    PVOID va = MmGetMdlVirtualAddress(mdl);
    p->Operation = Operation;
    if (AccessMode == KernelMode) {
        mdl->MappedSystemVa = va;
        mdl->Process = NULL;
        mdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
        if (Operation != IoReadAccess)
            mdl->MdlFlags |= MDL_WRITE_OPERATION;
        return STATUS_SUCCESS;
    }
    PEPROCESS process = current_requestor().Process;
    if (process == NULL)
        return STATUS_ACCESS_VIOLATION;
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(va);
    // Refuses a range that wraps round the address space: with 64-bit addresses,
    // 0xFFFFFFFFFFFFF000 plus 0x2000 bytes gives 0x1000, which is below the start.
    if (address + mdl->ByteCount < address)
        return STATUS_ACCESS_VIOLATION;
    PVOID shadow = ExAllocatePoolWithTag(NonPagedPoolNx, mdl->ByteCount, kMdlTag);
    if (shadow == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Reads even when the device will only write, because unlocking copies the whole shadow back
    // and bytes the device left alone must keep their values.
    NTSTATUS status = read_user(process, address, shadow, mdl->ByteCount);
    if (NT_SUCCESS(status) && Operation != IoReadAccess) {
        // The device may write the range: make sure every page can be written
        // now rather than lose the data at unlock. Writing back what was just
        // read checks every page in one call and changes nothing.
        status = write_user(process, address, shadow, mdl->ByteCount);
    }
    // The flags have not been touched yet, so after a failure the MDL is still unlocked and can be
    // freed or locked again.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(shadow, kMdlTag);
        return STATUS_ACCESS_VIOLATION;
    }
    // MmUnlockPages writes to this process rather than to the current requester, so the object has
    // to live until then.
    ObReferenceObject(process);
    p->Shadow = shadow;
    p->Owner = process;
    mdl->Process = process;
    mdl->MappedSystemVa = shadow;
    mdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
    if (Operation != IoReadAccess)
        mdl->MdlFlags |= MDL_WRITE_OPERATION;
    return STATUS_SUCCESS;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    MdlPrivate *p = mdl_private(mdl);
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MmUnlockPages on an MDL that is not locked",
                    (ULONG_PTR)mdl, 0, 0, 0);
    if (p->Shadow != NULL) {
        if (p->Operation != IoReadAccess) {
            // Must come before the shadow is freed and the owner released. The function returns
            // nothing, so a failed copy is only logged and the cleanup goes on.
            NTSTATUS status = write_user(p->Owner, reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl)),
                                         p->Shadow, mdl->ByteCount);
            if (!NT_SUCCESS(status))
                DbgPrint("MmUnlockPages: data of MDL %p could not be written back to process %u (0x%08x)\n",
                         mdl, (ULONG)(ULONG_PTR)PsGetProcessId(p->Owner), (ULONG)status);
        }
        ExFreePoolWithTag(p->Shadow, kMdlTag);
        ObDereferenceObject(p->Owner);
        p->Shadow = NULL;
        p->Owner = NULL;
    }
    mdl->Process = NULL;
    mdl->MappedSystemVa = NULL;
    // With the lock flag gone, IoFreeMdl accepts the MDL and MmProbeAndLockPages can lock it
    // again.
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    UNREFERENCED_PARAMETER(Priority);
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return Mdl->MappedSystemVa;
    // A partial MDL gets its address on first use, from its source. The call recurses, so a
    // partial MDL built from another partial one resolves down the chain; if the source has no
    // mapping, nothing is cached and a later call tries again.
    if (Mdl->MdlFlags & MDL_PARTIAL) {
        MdlPrivate *p = mdl_private(Mdl);
        PMDL source = p->Source;
        PVOID base = source == NULL ? NULL : MmGetSystemAddressForMdlSafe(source, Priority);
        if (base == NULL)
            return NULL;
        // A source starting at 0x5100 and a partial MDL starting at 0x6000 give an offset of 0xF00
        // into the source's mapping.
        ULONG_PTR offset = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(Mdl)) -
                           reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(source));
        Mdl->MappedSystemVa = static_cast<char *>(base) + offset;
        Mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED | MDL_MAPPED_TO_SYSTEM_VA;
        return Mdl->MappedSystemVa;
    }
    return NULL;
}

VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
    mdl_private(SourceMdl);
    MdlPrivate *target = mdl_private(TargetMdl);
    ULONG_PTR start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(SourceMdl));
    ULONG_PTR va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    // An address exactly at the end of the source passes this test; only a zero Length then passes
    // the next one, and the target describes no bytes.
    if (va < start || va - start > SourceMdl->ByteCount)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoBuildPartialMdl outside the source MDL",
                    (ULONG_PTR)SourceMdl, va, Length, 0);
    ULONG offset = static_cast<ULONG>(va - start);
    // Zero means the rest of the source: 0x1000 bytes into a source of 0x3000, the target gets
    // 0x2000.
    if (Length == 0)
        Length = SourceMdl->ByteCount - offset;
    // Compares with what remains instead of adding offset and Length, since that sum could
    // overflow a ULONG.
    if (Length > SourceMdl->ByteCount - offset)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoBuildPartialMdl outside the source MDL",
                    (ULONG_PTR)SourceMdl, va, Length, 0);
    TargetMdl->StartVa = reinterpret_cast<PVOID>(va & ~(kPageSize - 1));
    TargetMdl->ByteOffset = static_cast<ULONG>(va & (kPageSize - 1));
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    TargetMdl->MappedSystemVa = NULL;
    // Dropping the old mapping flags lets a target be reused: the next
    // MmGetSystemAddressForMdlSafe computes a new address instead of returning the previous one.
    TargetMdl->MdlFlags = static_cast<CSHORT>((TargetMdl->MdlFlags & MDL_ALLOCATED_FIXED_SIZE) | MDL_PARTIAL);
    target->Source = SourceMdl;
}
