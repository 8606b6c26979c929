// Split pirps and the offset conversion of read and write requests.
#include "split_pirp.h"

#include <cstring>

#include "nt/kernel.h"
#include "nt/srb.h"

#include "daemon.h"
#include "device_kinds.h"
#include "request_complete.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_scsi_build.h"

namespace
{

// The partial MDL is sized for the parent's whole buffer and a page more,
// so that it can describe any range of it.
constexpr ULONG kMdlSlack = 4096;

bool IsReadOpcode(UCHAR code)
{
    return code == SCSIOP_READ6 || code == SCSIOP_READ || code == SCSIOP_READ16 || code == SCSIOP_READ12;
}

bool IsSplittableOpcode(UCHAR code)
{
    return IsReadOpcode(code) || code == SCSIOP_WRITE6 || code == SCSIOP_WRITE || code == SCSIOP_WRITE16 ||
           code == SCSIOP_WRITE12 || code == SCSIOP_OPERATION32;
}

bool IsRw(UCHAR major)
{
    return major == IRP_MJ_READ || major == IRP_MJ_WRITE;
}

// What a split needs of its parent's request.
struct Parent {
    IO_STACK_LOCATION *location;
    SCSI_REQUEST_BLOCK *srb; // SCSI requests only
    ULONG transferLength;
    MDL *mdl;
    UCHAR *data; // start of the parent's data
};

bool InspectParent(IRP *request, Parent *parent)
{
    if (request == nullptr || request->CurrentLocation < 1 || request->CurrentLocation > request->StackCount)
        return false;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    parent->location = location;
    parent->srb = nullptr;
    parent->mdl = request->MdlAddress;
    if (IsRw(location->MajorFunction)) {
        parent->transferLength = location->Parameters.Read.Length;
    } else if (location->MajorFunction == IRP_MJ_SCSI) {
        SCSI_REQUEST_BLOCK *srb = location->Parameters.Scsi.Srb;
        if (srb == nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->CdbLength < 1 ||
            !IsSplittableOpcode(srb->Cdb[0]))
            return false;
        parent->srb = srb;
        parent->transferLength = srb->DataTransferLength;
    } else {
        return false;
    }
    if (parent->mdl == nullptr)
        return false;
    auto *mdlStart = static_cast<UCHAR *>(MmGetMdlVirtualAddress(parent->mdl));
    parent->data =
        parent->srb && parent->srb->DataBuffer ? static_cast<UCHAR *>(parent->srb->DataBuffer) : mdlStart;
    return true;
}

void PutBe(UCHAR *out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) {
        out[i] = static_cast<UCHAR>(value);
        value >>= 8;
    }
}

} // namespace

// The variable-length form (0x7F) does not fit a request block's 16 CDB
// bytes and is never rewritten.
bool ZarvoWinRewriteRwCdb(UCHAR *cdb, UCHAR cdbLength, uint64_t block, uint64_t count)
{
    switch (cdb[0]) {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
        // 21-bit address, count 1 to 256 with 256 written as 0; the top bits of
        // byte 1 are kept.
        if (cdbLength != 6 || block > 0x1FFFFF || count < 1 || count > 256)
            return false;
        cdb[1] = static_cast<UCHAR>((cdb[1] & 0xE0) | (block >> 16));
        PutBe(cdb + 2, block & 0xFFFF, 2);
        cdb[4] = static_cast<UCHAR>(count & 0xFF);
        return true;
    case SCSIOP_READ:
    case SCSIOP_WRITE:
        if (cdbLength != 10 || block > 0xFFFFFFFFull || count > 0xFFFF)
            return false;
        PutBe(cdb + 2, block, 4);
        PutBe(cdb + 7, count, 2);
        return true;
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
        if (cdbLength != 12 || block > 0xFFFFFFFFull || count > 0xFFFFFFFFull)
            return false;
        PutBe(cdb + 2, block, 4);
        PutBe(cdb + 6, count, 4);
        return true;
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
        if (cdbLength != 16 || count > 0xFFFFFFFFull)
            return false;
        PutBe(cdb + 2, block, 8);
        PutBe(cdb + 10, count, 4);
        return true;
    default:
        return false;
    }
}

namespace
{

// The request block of a SCSI child: a zeroed lookaside entry filled from the
// parent's block, or null (nothing allocated) when the CDB cannot be
// rewritten or no entry can be had.
SCSI_REQUEST_BLOCK *BuildChildSrb(const SCSI_REQUEST_BLOCK *parentSrb, IRP *irp, uint32_t blockSize,
                                  uint64_t byteOffset, ULONG length, int32_t wait)
{
    UCHAR cdb[sizeof parentSrb->Cdb];
    std::memcpy(cdb, parentSrb->Cdb, sizeof cdb);
    if (blockSize == 0 || byteOffset % blockSize != 0 || length % blockSize != 0 ||
        parentSrb->CdbLength > sizeof cdb ||
        !ZarvoWinRewriteRwCdb(cdb, parentSrb->CdbLength, byteOffset / blockSize, length / blockSize))
        return nullptr;
    SCSI_REQUEST_BLOCK *srb = ZarvoWinAllocateSrb(wait);
    if (srb == nullptr)
        return nullptr;
    srb->QueueAction = SRB_SIMPLE_TAG_REQUEST;
    srb->CdbLength = parentSrb->CdbLength;
    srb->SrbFlags = SRB_FLAGS_QUEUE_ACTION_ENABLE | SRB_FLAGS_NO_QUEUE_FREEZE |
                    (parentSrb->SrbFlags & SRB_FLAGS_ADAPTER_CACHE_ENABLE);
    if (length != 0)
        srb->SrbFlags |= IsReadOpcode(cdb[0]) ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    srb->DataTransferLength = length;
    srb->TimeOutValue = parentSrb->TimeOutValue;
    srb->DataBuffer = irp->MdlAddress ? MmGetMdlVirtualAddress(irp->MdlAddress) : nullptr;
    srb->OriginalRequest = irp;
    std::memcpy(srb->Cdb, cdb, sizeof cdb);
    return srb;
}

void FreeMdl(IRP *irp)
{
    if (irp->MdlAddress) {
        IoFreeMdl(irp->MdlAddress); // partial: its pages belong to the parent's MDL
        irp->MdlAddress = nullptr;
    }
}

void FreeChildIrp(IRP *irp)
{
    FreeMdl(irp);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_SCSI) {
        // The lookaside keeps it while below its depth, else frees it.
        if (location->Parameters.Scsi.Srb)
            ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside, location->Parameters.Scsi.Srb);
        IoFreeIrp(irp);
    } else if (IsRw(location->MajorFunction)) {
        IoFreeIrp(irp);
    }
}

// The child's IRP: a copy of the parent's current location for the range, or
// null with nothing allocated.
IRP *BuildChildIrp(IRP *parentIrp, const Parent &parent, OxsDeviceIdState *id, uint64_t byteOffset,
                   int32_t bufferOffset, ULONG length, int32_t wait)
{
    CCHAR stackSize = parentIrp->StackCount < 2 ? 2 : parentIrp->StackCount;
    IRP *irp = nullptr;
    for (;;) {
        irp = IoAllocateIrp(stackSize, FALSE);
        if (irp != nullptr || !wait)
            break;
        ZarvoDelayOneSecond();
    }
    if (irp == nullptr)
        return nullptr;
    if (length != 0) {
        UCHAR *start = parent.data + bufferOffset;
        MDL *mdl = nullptr;
        for (;;) {
            mdl = IoAllocateMdl(start, MmGetMdlByteCount(parent.mdl) + kMdlSlack, FALSE, FALSE, nullptr);
            if (mdl != nullptr || !wait)
                break;
            ZarvoDelayOneSecond();
        }
        if (mdl == nullptr) {
            IoFreeIrp(irp);
            return nullptr;
        }
        IoBuildPartialMdl(parent.mdl, mdl, start, length);
        irp->MdlAddress = mdl;
    }
    IoSetIoPriorityHint(irp, IoGetIoPriorityHint(parentIrp));

    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    std::memset(location, 0, sizeof *location);
    location->MajorFunction = parent.location->MajorFunction;
    location->MinorFunction = parent.location->MinorFunction;
    location->Flags = parent.location->Flags;
    if (parent.srb) {
        SCSI_REQUEST_BLOCK *srb = BuildChildSrb(parent.srb, irp, id->blockSize, byteOffset, length, wait);
        if (srb == nullptr) {
            FreeMdl(irp);
            IoFreeIrp(irp);
            return nullptr;
        }
        location->Parameters.Scsi.Srb = srb;
    } else {
        location->Parameters.Read.Length = length;
        location->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(byteOffset);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    return irp;
}

// A spinning waiter's pause.
inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

ZarvoSpinLock *PirpLock(Pirp *pirp)
{
    return &pirp->topIdState->lock;
}

// Takes one attachment off the pirp: a pending conversion when it carries
// one, else its link to its parent. The pirp or its parent; null for a pirp
// with neither.
Pirp *Detach(Pirp *pirp)
{
    ZarvoPlatformLock(PirpLock(pirp));
    if (pirp->pendingChildren > 0) {
        pirp->pendingChildren--;
        ZarvoPlatformUnlock(PirpLock(pirp));
        return pirp;
    }
    ZarvoPlatformUnlock(PirpLock(pirp));
    Pirp *parent = pirp->parent;
    if (parent == nullptr)
        return nullptr;
    ZarvoPlatformLock(PirpLock(parent));
    ZarvoDequeueLe(&parent->children, &pirp->siblings);
    pirp->parent = nullptr;
    bool fired = false;
    if (parent->children == nullptr && parent->childCancel != 0) {
        // The last child: the split's cancel routine comes off the request,
        // or, when it fired, the request waits until it is done with it.
        fired = parent->childCancel == 2 || IoSetCancelRoutine(parent->request, nullptr) == nullptr;
        parent->childCancel = 0;
    }
    ZarvoPlatformUnlock(PirpLock(parent));
    if (fired) {
        // The routine holds the lock only for a look at the children.
        while (__atomic_load_n(&parent->cancelSeen, __ATOMIC_ACQUIRE) == 0)
            Relax();
        ZarvoPlatformLock(PirpLock(parent));
        parent->childCancel = 0;
        ZarvoPlatformUnlock(PirpLock(parent));
    }
    return parent;
}

#define SPLIT_PARENT(irp) ((irp)->Tail.Overlay.DriverContext[2])

// Frees a child with its IRP, MDL and request block.
void FreeSplitChild(Pirp *child)
{
    IRP *irp = child->request;
    if (child->syncSema)
        ZarvoDestroySyncPirp(child);
    else
        ZarvoDestroyPirp(child);
    if (irp)
        FreeChildIrp(irp);
}

// The pass's hold of a child ends: freed when its owner destroyed it meanwhile.
void ReleaseAbortHold(Pirp *child)
{
    int32_t held = 1;
    if (!__atomic_compare_exchange_n(&child->abortHold, &held, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        FreeSplitChild(child);
}

// The abort pass (dispatch daemon, PASSIVE_LEVEL): each held child's IRP is
// cancelled and its request block aborted below the device it went below.
void AbortHeldChildren(void *data)
{
    for (Pirp *child = static_cast<Pirp *>(data), *next; child != nullptr; child = next) {
        next = child->abortNext;
        auto *device = static_cast<DEVICE_OBJECT *>(child->sentTo);
        IoCancelIrp(child->request);
        if (child->sentSrb != nullptr)
            ZarvoWinAbortSrb(ZarvoWinHeader(device)->target,
                             static_cast<SCSI_REQUEST_BLOCK *>(child->sentSrb));
        ZarvoWinReleaseRemoveLock(&ZarvoWinHeader(device)->removeLock);
        ReleaseAbortHold(child);
    }
}

// The parent's request was cancelled: its children that are out below the
// base are taken for the abort pass.
VOID CancelSplitChildren(DEVICE_OBJECT *, IRP *request)
{
    IoReleaseCancelSpinLock(request->CancelIrql);
    auto *parent = static_cast<Pirp *>(SPLIT_PARENT(request));
    Pirp *held = nullptr;
    ZarvoPlatformLock(PirpLock(parent));
    if (parent->childCancel == 1)
        parent->childCancel = 2;
    if (ZarvoLe *first = parent->children) {
        ZarvoLe *link = first;
        do {
            Pirp *child = CONTAINING_RECORD(link, Pirp, siblings);
            link = link->next;
            auto *device = static_cast<DEVICE_OBJECT *>(child->sentTo);
            // The child holds the device's remove lock while it is below.
            if (child->below && NT_SUCCESS(ZarvoWinAcquireRemoveLock(&ZarvoWinHeader(device)->removeLock))) {
                __atomic_store_n(&child->abortHold, 1, __ATOMIC_SEQ_CST);
                child->abortNext = held;
                held = child;
            }
        } while (link != first);
    }
    ZarvoPlatformUnlock(PirpLock(parent));
    if (held != nullptr &&
        (zarvoDispatchDaemon == nullptr ||
         ZarvoEnqueueForDaemonX(zarvoDispatchDaemon, held, AbortHeldChildren, nullptr, 0, 0) != 0)) {
        // No room for the pass: the children run to their end.
        for (Pirp *child = held, *next; child != nullptr; child = next) {
            next = child->abortNext;
            ZarvoWinReleaseRemoveLock(
                &ZarvoWinHeader(static_cast<DEVICE_OBJECT *>(child->sentTo))->removeLock);
            ReleaseAbortHold(child);
        }
    }
    __atomic_store_n(&parent->cancelSeen, 1, __ATOMIC_RELEASE);
}

// Sets the split's cancel routine on the parent's request (the caller holds
// the parent's lock). A request cancelled already gets none: its children
// run to their end.
void ArmChildCancel(Pirp *parent)
{
    IRP *request = parent->request;
    if (request->Cancel)
        return;
    SPLIT_PARENT(request) = parent;
    parent->cancelSeen = 0;
    parent->childCancel = 1;
    IoSetCancelRoutine(request, CancelSplitChildren);
    // Cancelled before the routine was in place: no cancel will call it.
    if (request->Cancel && IoSetCancelRoutine(request, nullptr) != nullptr)
        parent->childCancel = 0;
}

void ShiftOffset(Pirp *pirp, int64_t delta)
{
    IRP *irp = pirp->request;
    if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
        return;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (IsRw(location->MajorFunction))
        location->Parameters.Read.ByteOffset.QuadPart += delta;
}

} // namespace

Pirp *OxavCreateSplitPirp(Pirp *parent, ZarvoDev *dev, uint64_t byteOffset, int32_t bufferOffset,
                          uint64_t *length, int32_t wait)
{
    if (parent == nullptr || dev == nullptr || length == nullptr || bufferOffset < 0)
        return nullptr;
    Parent view;
    if (!InspectParent(parent->request, &view) || (ULONG)bufferOffset > view.transferLength)
        return nullptr;
    if (*length > view.transferLength - (ULONG)bufferOffset)
        *length = view.transferLength - (ULONG)bufferOffset;
    // The range must lie inside the parent's MDL.
    auto *mdlStart = static_cast<UCHAR *>(MmGetMdlVirtualAddress(view.mdl));
    UCHAR *mdlEnd = mdlStart + MmGetMdlByteCount(view.mdl);
    if (view.data < mdlStart || view.data > mdlEnd ||
        (uint64_t)bufferOffset + *length > (uint64_t)(mdlEnd - view.data))
        return nullptr;

    OxsDeviceIdState *id = dev->idState;
    Pirp *child = parent->syncSema ? ZarvoCreateSyncPirp(id) : ZarvoCreatePirp(id, wait);
    if (child == nullptr)
        return nullptr;
    IRP *irp = BuildChildIrp(parent->request, view, id, byteOffset, bufferOffset, (ULONG)*length, wait);
    if (irp == nullptr) {
        if (child->syncSema)
            ZarvoDestroySyncPirp(child);
        else
            ZarvoDestroyPirp(child);
        return nullptr;
    }
    child->request = irp;
    ZarvoPlatformSetRequestPirp(irp, child);
    ZarvoWinSavePirp(child);

    ZarvoPlatformLock(PirpLock(parent));
    child->parent = parent;
    child->master = parent->master;
    child->ownerThread = parent->ownerThread;
    // A part of a caller's request is that caller's too: its waits end with it.
    child->forCaller = child->syncSema ? parent->forCaller : 0;
    ZarvoEnqueue(&parent->children, &child->siblings);
    // An asynchronous part of a request the base holds pending: the
    // request's cancel is handed to it.
    if (child->syncSema == nullptr && parent->syncSema == nullptr && parent->request != nullptr &&
        parent->childCancel == 0)
        ArmChildCancel(parent);
    ZarvoPlatformUnlock(PirpLock(parent));
    return child;
}

Pirp *OxavDestroySplitPirp(Pirp *child)
{
    Pirp *parent = Detach(child);
    int32_t held = 1;
    // Held by an abort pass: the pass frees it once it is done with it.
    if (!__atomic_compare_exchange_n(&child->abortHold, &held, 2, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        FreeSplitChild(child);
    return parent;
}

void OxavSplitChildSent(Pirp *child, void *device, void *srb)
{
    Pirp *parent = child->parent;
    ZarvoPlatformLock(PirpLock(parent));
    child->sentTo = device;
    child->sentSrb = srb;
    child->below = 1;
    ZarvoPlatformUnlock(PirpLock(parent));
}

void OxavSplitChildBack(Pirp *child)
{
    Pirp *parent = child->parent;
    ZarvoPlatformLock(PirpLock(parent));
    child->below = 0;
    ZarvoPlatformUnlock(PirpLock(parent));
}

Pirp *OxsConvertPirpForDispatch(Pirp *pirp, void *reserved, int64_t delta)
{
    (void)reserved;
    ShiftOffset(pirp, delta);
    ZarvoPlatformLock(PirpLock(pirp));
    pirp->pendingChildren++;
    ZarvoPlatformUnlock(PirpLock(pirp));
    return pirp;
}

void OxsConvertPirpForIodone(Pirp *pirp, int64_t delta)
{
    if (Pirp *target = Detach(pirp))
        ShiftOffset(target, -delta);
}
