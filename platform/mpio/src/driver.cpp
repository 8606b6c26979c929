// The MPIO driver's entry: parameters from its service key, then the
// framework's control device.
#include "mpio_private.h"

namespace
{

ULONG ReadParameter(PUNICODE_STRING registryPath, PCWSTR name, ULONG fallback)
{
    ULONG value = fallback, defaultValue = fallback;
    // The second, zeroed entry ends the table for RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &defaultValue;
    table[0].DefaultLength = sizeof(ULONG);
    WCHAR path[512];
    size_t n = registryPath->Length / sizeof(WCHAR);
    // 12 is the 11 characters of the suffix plus its terminator. With 512 characters of room, a
    // path of 499 passes (499 + 12 = 511) and one of 500 gets the fallback.
    if (n + 12 >= sizeof path / sizeof path[0])
        return fallback;
    for (size_t i = 0; i < n; i++)
        path[i] = registryPath->Buffer[i];
    const WCHAR suffix[] = u"\\Parameters";
    // sizeof counts the terminator, so this loop also ends the path.
    for (size_t i = 0; i < sizeof suffix / sizeof(WCHAR); i++)
        path[n + i] = suffix[i];
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table,
                                           nullptr, nullptr)))
        return fallback;
    return value;
}

VOID MpioUnload(PDRIVER_OBJECT)
{
    MpioShutdown();
}

} // namespace

QV_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // All parameters are set before MpioInitialize makes the control device reachable. The
    // registry holds seconds and the setters take milliseconds: the default 20 becomes 20000.
    MpioSetPdoRemovePeriod(ReadParameter(RegistryPath, MPIO_PARAM_PDO_REMOVE_PERIOD, 20) * 1000);
    MpioSetVersion(ReadParameter(RegistryPath, MPIO_PARAM_MAJOR_VERSION, 1),
                   ReadParameter(RegistryPath, MPIO_PARAM_MINOR_VERSION, 18));
    MpioSetPathRecoveryInterval(ReadParameter(RegistryPath, MPIO_PARAM_PATH_RECOVERY_INTERVAL, 1) * 1000);
    DriverObject->DriverUnload = MpioUnload;
    NTSTATUS status = MpioInitialize(DriverObject);
    // Set only on success, so no adapter is added without a control device.
    if (NT_SUCCESS(status))
        DriverObject->DriverExtension->AddDevice = MpioAddDevice;
    return status;
}
