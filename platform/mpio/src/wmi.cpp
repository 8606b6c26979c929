// The DSM's WMI provider on each MPIO disk: the GUIDs of the registration
// block's WMI part are registered for the disk device, and their queries,
// sets and methods are answered by the DSM's callbacks with the disk's
// identifier list.
#include "mpio_private.h"

namespace
{

// WMILIB hands its callbacks a device object and no context of their own, so the disk, and through
// it the DSM, is reached by way of the device extension.
MpioDisk *DiskOf(PDEVICE_OBJECT device)
{
    return static_cast<MpioDeviceExtension *>(device->DeviceExtension)->Disk;
}

// Builds the identifier list for one DSM call under the disk's spin lock, so that it is not put
// together while another holder of the lock changes the disk. The lock is dropped before the list
// is returned, and the DSM's callback therefore does not run at the raised IRQL of a held spin
// lock. The caller owns the list and frees it with MPIO_TAG; null has to be handled, and the
// callers below turn it into STATUS_INSUFFICIENT_RESOURCES.
PDSM_IDS Ids(MpioDisk *disk)
{
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    PDSM_IDS ids = MpioBuildIds(disk);
    KeReleaseSpinLock(&disk->Lock, irql);
    return ids;
}

// Instance names come from the disk's device, so that each disk's instance is
// its own: a management program names the disk it sets a policy on.
NTSTATUS QueryRegInfo(PDEVICE_OBJECT device, PULONG flags, PUNICODE_STRING, PUNICODE_STRING *registryPath,
                      PUNICODE_STRING mofResourceName, PDEVICE_OBJECT *pdo)
{
    MpioDisk *disk = DiskOf(device);
    PDSM_WMILIB_CONTEXT wmi = &disk->Dsm->Init.DsmWmiInfo;
    *flags = WMIREG_FLAG_INSTANCE_PDO;
    *registryPath = &wmi->RegistryPath;
    *pdo = disk->Device;
    if (mofResourceName != nullptr)
        *mofResourceName = wmi->MofResourceName;
    return STATUS_SUCCESS;
}

NTSTATUS QueryDataBlock(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                        ULONG instanceCount, PULONG lengths, ULONG bufferAvail, PUCHAR buffer)
{
    MpioDisk *disk = DiskOf(device);
    MpioDsm *dsm = disk->Dsm;
    PDSM_IDS ids = Ids(disk);
    if (ids == nullptr)
        return WmiCompleteRequest(device, irp, STATUS_INSUFFICIENT_RESOURCES, 0, IO_NO_INCREMENT);
    ULONG used = 0;
    // The byte count in used is passed on whatever the status is: with STATUS_BUFFER_TOO_SMALL,
    // WMILIB takes it as the size the requester has to provide.
    NTSTATUS status =
        dsm->Init.DsmWmiInfo.QueryWmiDataBlock(dsm->Init.DsmContext, ids, irp, guidIndex, instanceIndex,
                                               instanceCount, lengths, bufferAvail, buffer, &used);
    ExFreePoolWithTag(ids, MPIO_TAG);
    return WmiCompleteRequest(device, irp, status, used, IO_NO_INCREMENT);
}

NTSTATUS SetDataBlock(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG size,
                      PUCHAR buffer)
{
    MpioDisk *disk = DiskOf(device);
    MpioDsm *dsm = disk->Dsm;
    // This status stands when the DSM gave no set callback. That callback is optional, as
    // registration insists on the query callback alone.
    NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;
    PDSM_IDS ids = Ids(disk);
    if (ids == nullptr)
        status = STATUS_INSUFFICIENT_RESOURCES;
    else if (dsm->Init.DsmWmiInfo.SetWmiDataBlock != nullptr)
        status = dsm->Init.DsmWmiInfo.SetWmiDataBlock(dsm->Init.DsmContext, ids, irp, guidIndex,
                                                      instanceIndex, size, buffer);
    if (ids != nullptr)
        ExFreePoolWithTag(ids, MPIO_TAG);
    return WmiCompleteRequest(device, irp, status, 0, IO_NO_INCREMENT);
}

NTSTATUS ExecuteMethod(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG methodId,
                       ULONG inSize, ULONG outSize, PUCHAR buffer)
{
    MpioDisk *disk = DiskOf(device);
    MpioDsm *dsm = disk->Dsm;
    NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;
    // Goes in as the size of the output buffer and comes back as the number of bytes the method
    // produced.
    ULONG used = outSize;
    PDSM_IDS ids = Ids(disk);
    if (ids == nullptr)
        status = STATUS_INSUFFICIENT_RESOURCES;
    else if (dsm->Init.DsmWmiInfo.ExecuteWmiMethod != nullptr)
        status = dsm->Init.DsmWmiInfo.ExecuteWmiMethod(dsm->Init.DsmContext, ids, irp, guidIndex,
                                                       instanceIndex, methodId, inSize, &used, buffer);
    if (ids != nullptr)
        ExFreePoolWithTag(ids, MPIO_TAG);
    return WmiCompleteRequest(device, irp, status, NT_SUCCESS(status) ? used : 0, IO_NO_INCREMENT);
}

} // namespace

VOID MpioDiskRegisterWmi(MpioDisk *disk)
{
    PDSM_WMILIB_CONTEXT wmi = &disk->Dsm->Init.DsmWmiInfo;
    if (wmi->GuidCount == 0 || wmi->GuidList == nullptr || wmi->QueryWmiDataBlock == nullptr)
        return;
    disk->Wmi.GuidCount = wmi->GuidCount;
    // The GUID list is the DSM's own, not a copy, so it has to stay valid for as long as this disk
    // answers WMI requests.
    disk->Wmi.GuidList = wmi->GuidList;
    disk->Wmi.QueryWmiRegInfo = QueryRegInfo;
    disk->Wmi.QueryWmiDataBlock = QueryDataBlock;
    disk->Wmi.SetWmiDataBlock = SetDataBlock;
    disk->Wmi.ExecuteWmiMethod = ExecuteMethod;
    // A failed registration is not reported to the caller. GuidCount goes back to 0, which makes
    // MpioDiskSystemControl refuse WMI requests for this disk.
    disk->WmiRegistered = NT_SUCCESS(IoWMIRegistrationControl(disk->Device, WMIREG_ACTION_REGISTER));
    if (!disk->WmiRegistered)
        disk->Wmi.GuidCount = 0;
}

VOID MpioDiskDeregisterWmi(MpioDisk *disk)
{
    // WmiRegistered guards against deregistering a disk whose registration failed or was already
    // taken back. GuidCount is cleared after the call, so a request that arrives during
    // deregistration still finds the provider.
    if (disk->WmiRegistered)
        IoWMIRegistrationControl(disk->Device, WMIREG_ACTION_DEREGISTER);
    disk->WmiRegistered = FALSE;
    disk->Wmi.GuidCount = 0;
}

NTSTATUS MpioDiskSystemControl(MpioDisk *disk, PIRP irp)
{
    // The provider answers from the moment its context is filled: the
    // registration itself asks it for its registration information.
    SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (disk->Wmi.GuidCount != 0)
        status = WmiSystemControl(&disk->Wmi, disk->Device, irp, &disposition);
    // IrpProcessed means the completion is done or owed by a callback through WmiCompleteRequest.
    // The IRP may already be gone, so it must not be touched here.
    if (disposition == IrpProcessed)
        return status;
    // With IrpNotCompleted, WMILIB has stored the result in the IRP and left the completion to
    // this function. The remaining dispositions are refused and completed here as well; nothing is
    // passed to a lower driver.
    if (disposition == IrpNotCompleted) {
        status = irp->IoStatus.Status;
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
