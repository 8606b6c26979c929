// Test filter driver, built as two services (qvtestupper and qvtestlower):
// attaches to whatever stack it is added to, traces each PnP request it sees
// ("qvtest: <name> <request> addr=<child>") and passes everything down.
#include "qvtest.h"
#include "qvtest_common.h"

#ifndef QVTEST_FILTER_NAME
#error QVTEST_FILTER_NAME names the service this image is built for
#endif

namespace
{

// No kind tag is needed here, unlike in the function driver, because every device this driver
// creates is a filter.
struct FilterExtension {
    PDEVICE_OBJECT Lower;
    LONG Address;
};

// Hands the request on with the same stack location, so no completion routine can be set and the
// filter does not see the result. The request must not be touched afterwards.
NTSTATUS pass_down(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(((FilterExtension *)device->DeviceExtension)->Lower, irp);
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = (FilterExtension *)device->DeviceExtension;
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    DbgPrint("qvtest: %s %s addr=%d\n", QVTEST_FILTER_NAME, qvtest_pnp_name(minor), ext->Address);
    if (minor != IRP_MN_REMOVE_DEVICE)
        return pass_down(device, irp);
    // On removal the lower drivers get the request first; only then does the filter detach and
    // delete its own device. Lower is kept in a local for the detach that follows the call.
    PDEVICE_OBJECT lower = ext->Lower;
    NTSTATUS status = pass_down(device, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

NTSTATUS dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(((FilterExtension *)device->DeviceExtension)->Lower, irp);
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FilterExtension), NULL, pdo->DeviceType,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = (FilterExtension *)device->DeviceExtension;
    ext->Address = qvtest_address(pdo);
    ext->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->Lower == NULL) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Copies the buffering and power flags from below, since the I/O manager reads them from the
    // top device and the filter may be just that.
    device->Flags |= ext->Lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("qvtest: %s AddDevice addr=%d\n", QVTEST_FILTER_NAME, ext->Address);
    return STATUS_SUCCESS;
}

// Does nothing, but has to exist: a driver without an unload routine cannot be unloaded.
VOID unload(PDRIVER_OBJECT) {}

} // namespace

QV_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // The table has IRP_MJ_MAXIMUM_FUNCTION + 1 slots, hence the inclusive bound. Filling all of
    // them keeps the filter transparent, as an empty slot would fail requests that the drivers
    // below support; PnP and power are replaced afterwards.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        driver->MajorFunction[i] = pass_down;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}
