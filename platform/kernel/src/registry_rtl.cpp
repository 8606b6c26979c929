// The run-time library's one-call registry routines.
#include "registry_internal.h"

using namespace qvk::reg;

// Each routine resolves RelativeTo and Path through open_relative(), passing true where a missing
// key may be created (write and create) and false where it is only looked up (check).
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength)
{
    check_irql("RtlWriteRegistryValue");
    return guarded([&]() -> NTSTATUS {
        if (!ValueData && ValueLength)
            return STATUS_INVALID_PARAMETER;
        qv::reg::Key key;
        NTSTATUS status = open_relative(RelativeTo, Path, true, key);
        if (!NT_SUCCESS(status))
            return status;
        std::string name;
        status = name_from(ValueName, name);
        if (!NT_SUCCESS(status))
            return status;
        // A null ValueData gets this far only with a zero length, so the span is empty and the
        // value is written without data.
        std::span<const uint8_t> data(static_cast<const uint8_t *>(ValueData), ValueData ? ValueLength : 0);
        return to_ntstatus(key.registry()->set_value(key, name, ValueType, data));
    });
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    check_irql("RtlCheckRegistryKey");
    return guarded([&]() -> NTSTATUS {
        qv::reg::Key key;
        // The status of the open is the whole answer; the key itself is dropped on return.
        return open_relative(RelativeTo, Path, false, key);
    });
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    check_irql("RtlCreateRegistryKey");
    return guarded([&]() -> NTSTATUS {
        qv::reg::Key key;
        return open_relative(RelativeTo, Path, true, key);
    });
}
