// The text of MPIO's disks and paths for status views (IOCTL_MPIO_DISK_TEXT).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mpio_private.h"
#include "qv/mpio/status.h"

namespace
{

// A write position in a caller's buffer. Used counts the characters stored, without the
// terminating zero, and stays below Size, so the next piece starts on top of that zero.
struct Text {
    char *Buffer;
    ULONG Size;
    ULONG Used;
};

void Append(Text &t, const char *format, ...)
{
    if (t.Used + 1 >= t.Size)
        return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(t.Buffer + t.Used, t.Size - t.Used, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, not what it stored, so Used is clamped.
    // With Size 100, Used 90 and n 20, nine characters and the zero fit, Used becomes 99, and
    // later calls return at once.
    if (n > 0)
        t.Used = t.Used + static_cast<ULONG>(n) < t.Size ? t.Used + static_cast<ULONG>(n) : t.Size - 1;
}

// The disk number the class driver above the disk gives it, or -1.
LONG DiskNumber(PDEVICE_OBJECT disk)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(disk);
    LONG number = -1;
    // With nothing attached above, the call returns the disk itself, still referenced, and there
    // is no upper driver to ask.
    if (top != disk) {
        STORAGE_DEVICE_NUMBER n{};
        IO_STATUS_BLOCK io{};
        DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_GET_DEVICE_NUMBER, top, nullptr, &n, 0, sizeof n,
                                          FALSE, &io);
        // The length is checked too, because a short reply could leave the zeroed DeviceNumber in
        // place and pass for disk 0.
        if (NT_SUCCESS(io.Status) && io.Information >= sizeof n)
            number = static_cast<LONG>(n.DeviceNumber);
    }
    ObDereferenceObject(top);
    return number;
}

// One line per registered DSM: its driver, display name and version (the
// version a block of version word 4 carries; "-" for an older block).
void AppendDsms(Text &t)
{
    MpioLockConfig();
    for (ULONG slot = 0; slot < MPIO_MAX_DSMS; slot++) {
        MpioDsm *dsm = mpioDsms[slot];
        if (dsm == nullptr)
            continue;
        char driver[128] = "";
        PDRIVER_OBJECT object = dsm->Init.DriverObject;
        if (object != nullptr && object->DriverName.Buffer != nullptr) {
            // Length is in bytes and a counted string need not end in a zero, so the copy goes by
            // count. A 200-character name gives 127 characters and a zero at driver[127].
            size_t n = object->DriverName.Length / sizeof(WCHAR);
            for (size_t i = 0; i < n && i + 1 < sizeof driver; i++)
                driver[i] = static_cast<char>(object->DriverName.Buffer[i]);
            driver[n < sizeof driver ? n : sizeof driver - 1] = 0;
        }
        // The initializer zeroes the whole array and the loop stops before the last element, so
        // the text stays terminated.
        char display[64] = "";
        size_t chars = dsm->Init.DisplayName.Length / sizeof(WCHAR);
        for (size_t i = 0; i < chars && i + 1 < sizeof display; i++)
            display[i] = static_cast<char>(dsm->Init.DisplayName.Buffer[i]);
        char version[48] = "-";
        const MPIO_VERSION_INFO &v = dsm->Init.DsmVersion;
        if (dsm->Init.MpioVersionWord >= 4)
            std::snprintf(version, sizeof version, "%u.%u.%u.%u", v.MajorVersion, v.MinorVersion,
                          v.ProductBuild, v.QfeNumber);
        Append(t, "DSM %u: %s \"%s\" %s\n", slot, driver, display, version);
    }
    MpioUnlockConfig();
}

} // namespace

// Completes the request on both outcomes, so the caller must not touch the IRP afterwards. Text
// cut off by a small buffer still counts as success.
NTSTATUS MpioDiskText(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    if (out >= 2 && irp->AssociatedIrp.SystemBuffer != nullptr) {
        Text t{static_cast<char *>(irp->AssociatedIrp.SystemBuffer), out, 0};
        t.Buffer[0] = 0;
        AppendDsms(t);
        for (ULONG index = 0;; index++) {
            PDEVICE_OBJECT device = MpioReferenceDisk(index);
            if (device == nullptr)
                break;
            MpioDisk *disk = static_cast<MpioDeviceExtension *>(device->DeviceExtension)->Disk;
            // Asked before the configuration lock is taken, so the lock is not held while the
            // synchronous request waits.
            LONG number = DiskNumber(device);
            MpioLockConfig();
            char drive[32] = "no disk driver";
            if (number >= 0)
                std::snprintf(drive, sizeof drive, "PhysicalDrive%ld", static_cast<long>(number));
            KIRQL irql;
            KeAcquireSpinLock(&disk->Lock, &irql);
            ULONG paths = disk->PathCount;
            KeReleaseSpinLock(&disk->Lock, irql);
            Append(t, "MPIO disk %u: %s %s %s, %s, %u paths\n", disk->Index, disk->Vendor, disk->Product,
                   disk->Revision, drive, paths);
            for (ULONG p = 0; p < paths; p++) {
                KeAcquireSpinLock(&disk->Lock, &irql);
                // The spin lock was released since the count was read, so the index is checked
                // again. Everything printed is copied under the lock, and path is not used after
                // it.
                MpioPath *path = p < disk->PathCount ? disk->Paths[p] : nullptr;
                SCSI_ADDRESS a = path != nullptr ? path->Address : SCSI_ADDRESS{};
                LONG sent = path != nullptr ? path->Sent : 0;
                // The first match wins: a path both departing and failed shows as "departing".
                const char *state = path == nullptr   ? "gone"
                                    : path->Removing  ? "departing"
                                    : path->Failed    ? "failed"
                                    : !path->Verified ? "unverified"
                                    : !path->Active   ? "standby"
                                                      : "active";
                KeReleaseSpinLock(&disk->Lock, irql);
                Append(t, "  path port %u bus %u target %u lun %u: %s, %ld requests\n", a.PortNumber,
                       a.PathId, a.TargetId, a.Lun, state, static_cast<long>(sent));
            }
            MpioUnlockConfig();
            ObDereferenceObject(device);
        }
        // The count leaves out the terminating zero.
        irp->IoStatus.Information = t.Used;
        status = STATUS_SUCCESS;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
