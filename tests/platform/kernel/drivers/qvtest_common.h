// Helpers the test drivers share: minor-function names for their trace lines
// and synchronous forwarding down a stack.
#pragma once

#include "nt/kernel.h"
#include "nt/iomgr.h"

// The table is indexed by the minor code itself, so entry order must follow the IRP_MN_ values.
// The "0x0E" entry fills an unassigned code and keeps READ_CONFIG at 0x0F. The last index is 0x17,
// so 0x18 and above give "OTHER".
inline const char *qvtest_pnp_name(UCHAR minor)
{
    static const char *const names[] = {"START_DEVICE",
                                        "QUERY_REMOVE_DEVICE",
                                        "REMOVE_DEVICE",
                                        "CANCEL_REMOVE_DEVICE",
                                        "STOP_DEVICE",
                                        "QUERY_STOP_DEVICE",
                                        "CANCEL_STOP_DEVICE",
                                        "QUERY_DEVICE_RELATIONS",
                                        "QUERY_INTERFACE",
                                        "QUERY_CAPABILITIES",
                                        "QUERY_RESOURCES",
                                        "QUERY_RESOURCE_REQUIREMENTS",
                                        "QUERY_DEVICE_TEXT",
                                        "FILTER_RESOURCE_REQUIREMENTS",
                                        "0x0E",
                                        "READ_CONFIG",
                                        "WRITE_CONFIG",
                                        "EJECT",
                                        "SET_LOCK",
                                        "QUERY_ID",
                                        "QUERY_PNP_DEVICE_STATE",
                                        "QUERY_BUS_INFORMATION",
                                        "DEVICE_USAGE_NOTIFICATION",
                                        "SURPRISE_REMOVAL"};
    return minor < sizeof names / sizeof names[0] ? names[minor] : "OTHER";
}

// The device's bus address (its child index), or -1.
inline LONG qvtest_address(PDEVICE_OBJECT pdo)
{
    ULONG address, length;
    // This property comes from the Address a bus driver reports for IRP_MN_QUERY_CAPABILITIES; the
    // test bus puts the child index there.
    if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof address, &address, &length)))
        return -1;
    return (LONG)address;
}

// Completion routine for qvtest_forward_and_wait. Returning STATUS_MORE_PROCESSING_REQUIRED stops
// completion at this driver, which is what leaves the IRP with the caller.
inline NTSTATUS qvtest_signal(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for it; the caller still owns (and completes) it.
inline NTSTATUS qvtest_forward_and_wait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Copied rather than skipped, because the completion routine needs a stack location of its own
    // below the current one.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE flags run the routine on success, error and cancellation alike; without one
    // of them a pended IRP could end that way and never set the event.
    IoSetCompletionRoutine(irp, qvtest_signal, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    // Any other status means the IRP has already come back and the routine has run, so the event
    // on this stack is no longer in use. After a pend, the final status has to be read from the
    // IRP.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
    }
    return status;
}

inline NTSTATUS qvtest_complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter rather than reading the IRP, which may be gone once IoCompleteRequest
    // has been called.
    return status;
}
