// The class driver stub: it owns one unnamed device object from its entry to
// its unload and claims the devices it is installed for without attaching to
// them, so that Plug and Play starts their stacks as they are.
#include "nt/kernel.h"
#include "nt/qvk.h"

namespace
{

DEVICE_OBJECT *classDevice;

NTSTATUS AddDevice(DRIVER_OBJECT *, DEVICE_OBJECT *)
{
    return STATUS_SUCCESS;
}

VOID Unload(DRIVER_OBJECT *)
{
    if (classDevice != nullptr)
        IoDeleteDevice(classDevice);
    classDevice = nullptr;
}

} // namespace

extern "C" QV_DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *)
{
    NTSTATUS status =
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &classDevice);
    if (!NT_SUCCESS(status)) {
        DbgPrint("OxavClass: Unable to create device error %x\n", (unsigned)status);
        classDevice = nullptr;
        return status;
    }
    classDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
