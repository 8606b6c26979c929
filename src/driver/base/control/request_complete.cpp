#include "request_complete.h"

NTSTATUS ZarvoWinCompleteRequest(IRP *request, NTSTATUS status, ULONG_PTR information)
{
    request->IoStatus.Status = status;
    request->IoStatus.Information = information;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS SignalCompletion(DEVICE_OBJECT *, IRP *, PVOID context)
{
    KeSetEvent(static_cast<KEVENT *>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZarvoWinForwardIrpSync(DEVICE_OBJECT *device, IRP *irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}
