// Decoding of the named-module and packet command blocks.
#include "iocmd_block.h"

#include "command_buffer.h"
#include "request_complete.h"
#include "requester.h"
#include "zarvo_sync.h"

// ---- the command's frame ------------------------------------------------------------------------

// The request stays with the command's thread, which completes it: the
// cancel routine only tells the waits of the command that their caller has
// gone.
static VOID CancelCommand(DEVICE_OBJECT *, IRP *request)
{
    IoReleaseCancelSpinLock(request->CancelIrql);
    OxsRequestCancelled(request);
}

// The mark a control device's cleanup leaves in the handle's file object
// (whose FsContext2 the device owns): a command that enters while the
// cleanup runs, or after it, finds its caller gone. The mark is written
// before the cleanup looks for frames, and read after the frame is listed,
// so one of the two sees the other.
static PVOID const kCleanedUp = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x436C6E64));

static bool CleanedUp(FILE_OBJECT *file)
{
    return file != nullptr &&
           InterlockedCompareExchangePointer(&file->FsContext2, kCleanedUp, kCleanedUp) == kCleanedUp;
}

void ZarvoWinCommandsCleanup(FILE_OBJECT *file)
{
    if (file == nullptr)
        return;
    InterlockedExchangePointer(&file->FsContext2, kCleanedUp);
    OxsRequesterGone(file);
}

// The command of `request` runs in the calling thread for the request's
// handle: its waits end when the request is cancelled or the handle cleaned
// up.
static void EnterCommand(OxsRequesterFrame *frame, IRP *request)
{
    FILE_OBJECT *file = IoGetCurrentIrpStackLocation(request)->FileObject;
    OxsRequesterEnterFor(frame, file, request);
    if (CleanedUp(file))
        OxsRequesterGone(file);
    IoSetCancelRoutine(request, CancelCommand);
    // Cancelled before the routine was set: no cancel will call it.
    if (request->Cancel && IoSetCancelRoutine(request, nullptr) != nullptr)
        OxsRequestCancelled(request);
}

// Whether the command was cut short because its caller went; the request may
// be completed afterwards.
static bool LeaveCommand(OxsRequesterFrame *frame, IRP *request)
{
    // A cancel that took the routine is still running it.
    if (IoSetCancelRoutine(request, nullptr) == nullptr)
        OxsRequesterAwaitCancel(frame);
    bool ended = OxsRequesterEnded(frame) != 0;
    OxsRequesterLeave(frame);
    return ended;
}

// ---- named-module command -------------------------------------------------------------------

// The data of a block in a kernel buffer; the status a failure completes
// the request with.
static NTSTATUS CopyDataIn(IRP *request, const IocmdRequest *block, void **kernel)
{
    *kernel = nullptr;
    if ((block->data == 0) != (block->length == 0) || block->length < 0)
        return STATUS_INVALID_PARAMETER;
    if (block->length == 0)
        return STATUS_SUCCESS;
    auto *user = reinterpret_cast<const void *>(static_cast<uintptr_t>(block->data));
    if (request->RequestorMode == UserMode) {
        // Kernel buffers for a user program's data are bounded.
        if ((uint32_t)block->length > ZARVO_WIN_IOCMD_MAX_USER_DATA)
            return STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(ProbeForRead(user, (SIZE_T)block->length, 4)))
            return STATUS_INVALID_PARAMETER;
    }
    void *buffer = ZarvoAllocateCommandBuffer((size_t)block->length, 0);
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(MmCopyFromRequestor(request->RequestorMode, buffer, user, (SIZE_T)block->length))) {
        ZarvoPlatformFree(buffer);
        return STATUS_INVALID_PARAMETER;
    }
    *kernel = buffer;
    return STATUS_SUCCESS;
}

static NTSTATUS CopyDataOut(IRP *request, uint64_t address, int32_t length, const void *kernel)
{
    auto *user = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    if (request->RequestorMode == UserMode && !NT_SUCCESS(ProbeForWrite(user, (SIZE_T)length, 4)))
        return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(MmCopyToRequestor(request->RequestorMode, user, kernel, (SIZE_T)length)))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS ZarvoWinIoctlIocmd(IRP *request, ZarvoWinIocmdFn handler)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void *system = request->AssociatedIrp.SystemBuffer;
    const bool is32 = IoIs32bitProcess(request) != FALSE;
    // A 32-bit process may send the 56-byte form too; it is read as the
    // 48-byte one.
    if (!system || in != out || !(in == sizeof(IocmdRequest) || (is32 && in == sizeof(IocmdRequest32))))
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);

    IocmdRequest *block;
    auto *narrow = static_cast<IocmdRequest32 *>(system);
    if (is32) {
        block = static_cast<IocmdRequest *>(ZarvoAllocateCommandBuffer(sizeof(IocmdRequest), 0));
        if (!block)
            return ZarvoWinCompleteRequest(request, STATUS_INSUFFICIENT_RESOURCES, 0);
        RtlCopyMemory(block->module, narrow->module, IOCMD_MODULE_NAME_BYTES);
        block->command = narrow->command;
        block->status = narrow->status;
        block->data = narrow->data;
        block->length = narrow->length;
        block->flags = 0;
    } else {
        block = static_cast<IocmdRequest *>(system);
    }
    // The module is looked up by name: it must end inside its field.
    block->module[IOCMD_MODULE_NAME_BYTES - 1] = 0;

    // The buffer goes back where it came from and no further, whatever the
    // command does with the block.
    const uint64_t address = block->data;
    const int32_t length = block->length;
    void *data = nullptr;
    NTSTATUS status = CopyDataIn(request, block, &data);
    if (NT_SUCCESS(status)) {
        // A driver forwarding a user program's command says so: the command
        // is then the user program's, though the request is the kernel's.
        int32_t fromKernel =
            request->RequestorMode == KernelMode && (block->flags & IOCMD_FOR_USER_REQUESTER) == 0 ? 1 : 0;
        OxsRequesterFrame frame;
        EnterCommand(&frame, request);
        OxsStatus answer = handler(block, block->command, data, (uint32_t)length, fromKernel);
        block->status = answer;
        if (LeaveCommand(&frame, request))
            status = STATUS_CANCELLED;
        else if (answer == OXS_STATUS_SUCCESS && length != 0)
            status = CopyDataOut(request, address, length, data);
    }
    if (data)
        ZarvoPlatformFree(data);
    ULONG_PTR information = sizeof(IocmdRequest);
    if (is32) {
        narrow->status = block->status;
        ZarvoPlatformFree(block);
        information = sizeof(IocmdRequest32);
    }
    return ZarvoWinCompleteRequest(request, status, NT_SUCCESS(status) ? information : 0);
}

// ---- packet command -----------------------------------------------------------------------------

NTSTATUS ZarvoWinIoctlPacketIocmd(IRP *request, ZarvoWinPacketIocmdFn handler)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void *system = request->AssociatedIrp.SystemBuffer;
    const bool is32 = IoIs32bitProcess(request) != FALSE;
    const ULONG countEnd = offsetof(PacketIocmdRequest, count) + sizeof(uint32_t);
    if (!system || in < countEnd)
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);
    uint32_t count = static_cast<PacketIocmdRequest *>(system)->count; // at 40 in both forms
    if (count < 1 || count > IOCMD_PACKET_MAX)
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);
    // The whole block goes back: both lengths must hold it.
    ULONG size = is32 ? sizeof(PacketIocmdRequest32) : sizeof(PacketIocmdRequest);
    if (in < size || out < size)
        return ZarvoWinCompleteRequest(request, STATUS_INFO_LENGTH_MISMATCH, 0);

    PacketIocmdRequest *block;
    auto *narrow = static_cast<PacketIocmdRequest32 *>(system);
    if (is32) {
        block = static_cast<PacketIocmdRequest *>(
            ZarvoAllocateCommandBuffer(sizeof(PacketIocmdRequest), ZARVO_MALLOC_ZERO));
        if (!block)
            return ZarvoWinCompleteRequest(request, STATUS_NO_MEMORY, 0);
        RtlCopyMemory(block->module, narrow->module, IOCMD_MODULE_NAME_BYTES);
        block->command = narrow->command;
        block->status = narrow->status;
        block->count = count;
        for (uint32_t i = 0; i < count; i++) {
            block->packets[i].packetType = narrow->packets[i].packetType;
            block->packets[i].address = narrow->packets[i].address;
            block->packets[i].length = narrow->packets[i].length;
        }
    } else {
        block = static_cast<PacketIocmdRequest *>(system);
    }
    block->module[IOCMD_MODULE_NAME_BYTES - 1] = 0;

    int32_t fromKernel = request->RequestorMode == KernelMode ? 1 : 0;
    OxsRequesterFrame frame;
    EnterCommand(&frame, request);
    block->status = handler(block, block->command, count, block->packets, fromKernel);
    bool cancelled = LeaveCommand(&frame, request);
    if (is32) {
        narrow->status = block->status;
        ZarvoPlatformFree(block);
    }
    if (cancelled)
        return ZarvoWinCompleteRequest(request, STATUS_CANCELLED, 0);
    return ZarvoWinCompleteRequest(request, STATUS_SUCCESS, size);
}
