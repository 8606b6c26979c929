// Device control of a disk: geometry, device number and property updates are
// answered here; everything else (SCSI pass-through, address, storage
// properties, capabilities, resets) goes down to the LUN, which answers with
// its own address.
#include "disk_private.h"

namespace qvstor::disk
{
namespace
{

// The geometry a disk of that many sectors reports: 255 heads and 63 sectors
// per track, as fixed disks are described.
constexpr ULONG kTracksPerCylinder = 255;
constexpr ULONG kSectorsPerTrack = 63;

NTSTATUS finish(DiskExtension *disk, PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    disk_complete(irp, status, information);
    IoReleaseRemoveLock(&disk->RemoveLock, irp);
    return status;
}

// The capacity, read again from the LUN first when the caller can wait.
bool capacity(DiskExtension *disk, ULONG &bytesPerSector, ULONGLONG &sectors)
{
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        disk_read_capacity(disk);
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    bytesPerSector = disk->BytesPerSector;
    sectors = disk->SectorCount;
    KeReleaseSpinLock(&disk->Lock, irql);
    return sectors != 0;
}

void fill_geometry(DISK_GEOMETRY &geometry, ULONG bytesPerSector, ULONGLONG sectors)
{
    geometry.Cylinders.QuadPart = static_cast<LONGLONG>(sectors / (kTracksPerCylinder * kSectorsPerTrack));
    geometry.MediaType = FixedMedia;
    geometry.TracksPerCylinder = kTracksPerCylinder;
    geometry.SectorsPerTrack = kSectorsPerTrack;
    geometry.BytesPerSector = bytesPerSector;
}

} // namespace

NTSTATUS disk_device_control(DiskExtension *disk, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        if (outLength < sizeof(DISK_GEOMETRY) || buffer == nullptr)
            return finish(disk, irp, STATUS_BUFFER_TOO_SMALL, 0);
        ULONG bps;
        ULONGLONG sectors;
        if (!capacity(disk, bps, sectors))
            return finish(disk, irp, STATUS_DEVICE_NOT_READY, 0);
        auto *geometry = static_cast<PDISK_GEOMETRY>(buffer);
        fill_geometry(*geometry, bps, sectors);
        return finish(disk, irp, STATUS_SUCCESS, sizeof(DISK_GEOMETRY));
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        constexpr ULONG kSize = offsetof(DISK_GEOMETRY_EX, Data);
        if (outLength < kSize || buffer == nullptr)
            return finish(disk, irp, STATUS_BUFFER_TOO_SMALL, 0);
        ULONG bps;
        ULONGLONG sectors;
        if (!capacity(disk, bps, sectors))
            return finish(disk, irp, STATUS_DEVICE_NOT_READY, 0);
        auto *geometry = static_cast<PDISK_GEOMETRY_EX>(buffer);
        fill_geometry(geometry->Geometry, bps, sectors);
        geometry->DiskSize.QuadPart = static_cast<LONGLONG>(sectors * bps);
        return finish(disk, irp, STATUS_SUCCESS, kSize);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        if (outLength < sizeof(STORAGE_DEVICE_NUMBER) || buffer == nullptr)
            return finish(disk, irp, STATUS_BUFFER_TOO_SMALL, 0);
        auto *number = static_cast<PSTORAGE_DEVICE_NUMBER>(buffer);
        number->DeviceType = FILE_DEVICE_DISK;
        number->DeviceNumber = static_cast<ULONG>(disk->DiskNumber);
        number->PartitionNumber = 0;
        return finish(disk, irp, STATUS_SUCCESS, sizeof(STORAGE_DEVICE_NUMBER));
    }
    case IOCTL_DISK_UPDATE_PROPERTIES:
        if (KeGetCurrentIrql() == PASSIVE_LEVEL)
            disk_read_capacity(disk);
        return finish(disk, irp, STATUS_SUCCESS, 0);
    default:
        return disk_forward(disk, irp);
    }
}

} // namespace qvstor::disk
