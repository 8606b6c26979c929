// The round-robin test DSM as a driver simhost loads (service "rrdsm"): it
// registers with MPIO at its entry and gives its registration back at unload.
#include "rr_dsm.h"

namespace
{

ULONGLONG rrContext;

VOID RrUnload(PDRIVER_OBJECT)
{
    MpioDeregisterDsm(reinterpret_cast<PVOID>(rrContext));
}

} // namespace

extern "C" QV_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    NTSTATUS status = RrDsmRegister(DriverObject, sizeof(DSM_INIT_DATA), &rrContext);
    if (!NT_SUCCESS(status)) {
        DbgPrint("rrdsm: MPIO refused the registration (0x%08x)\n", static_cast<unsigned>(status));
        return status;
    }
    DriverObject->DriverUnload = RrUnload;
    DbgPrint("rrdsm: registered with MPIO\n");
    return STATUS_SUCCESS;
}
