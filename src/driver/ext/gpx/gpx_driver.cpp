// The driver image's entry for the loader.
#include "gpx_internal.h"

#include "nt/kernel.h"

static VOID GpxDriverUnload(DRIVER_OBJECT *driver)
{
    (void)driver;
    GpxUnload();
}

QV_DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registryPath)
{
    (void)registryPath;
    driver->DriverUnload = GpxDriverUnload;
    GpxInstall();
    return STATUS_SUCCESS;
}
