// Power IRPs. There is one system power state change here, the shutdown;
// device power IRPs travel a stack like any other request.
#include "iomgr_private.h"

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    "PoCallDriver with a request that is not a power IRP", (ULONG_PTR)Irp, 0, 0, 0);
    return IofCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp)
{
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    "PoStartNextPowerIrp with a request that is not a power IRP", (ULONG_PTR)Irp, 0, 0, 0);
}
