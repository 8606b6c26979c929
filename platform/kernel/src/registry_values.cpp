// Value routines: query, set, delete and enumerate the values of a key.
#include "registry_internal.h"

#include <cstddef>
#include <cstring>
#include <vector>

using namespace qvk::reg;

namespace
{

// The Zw routines turn a handle into a key, call that key's registry with a value name or an
// index, and map the result to an NTSTATUS. The two that read let build() lay out the complete
// reply in a Record and then pass it to deliver() with the caller's buffer. In a Record, fixed is
// the size of the header and prefix the length up to the end of the name, or of the header alone
// in the partial form. Arguments are checked before the handle is looked up.
struct Record {
    std::vector<uint8_t> bytes;
    size_t fixed = 0;
    size_t prefix = 0;
};

// Has to run before put_text(), since assign() replaces the bytes. Only the part before the
// trailing array is copied, so that the name or data starts at its proper offset.
template <typename T> void put_head(Record &r, const T &head, size_t fixed)
{
    r.fixed = fixed;
    auto *p = reinterpret_cast<const uint8_t *>(&head);
    r.bytes.assign(p, p + fixed);
}

void put_text(Record &r, const std::u16string &text)
{
    auto *p = reinterpret_cast<const uint8_t *>(text.data());
    r.bytes.insert(r.bytes.end(), p, p + text.size() * sizeof(WCHAR));
}

NTSTATUS build(const qv::reg::Value &value, KEY_VALUE_INFORMATION_CLASS cls, Record &r)
{
    // Keeps the cast to ULONG exact and leaves almost 64 KB below the 32-bit limit for the header,
    // the name and the padding.
    if (value.data.size() > 0xFFFF0000u)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto data_length = static_cast<ULONG>(value.data.size());
    switch (cls) {
    case KeyValueBasicInformation: {
        std::u16string n = wide(value.name);
        KEY_VALUE_BASIC_INFORMATION head{};
        head.Type = value.type;
        head.NameLength = static_cast<ULONG>(n.size() * sizeof(WCHAR));
        put_head(r, head, offsetof(KEY_VALUE_BASIC_INFORMATION, Name));
        put_text(r, n);
        r.prefix = r.bytes.size();
        return STATUS_SUCCESS;
    }
    case KeyValueFullInformation: {
        std::u16string n = wide(value.name);
        constexpr size_t fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        size_t name_end = fixed + n.size() * sizeof(WCHAR);
        // Rounds the end of the name up to a multiple of 4 for the data. With the name at offset
        // 20 and "abc" as the name, it ends at 26 and the data starts at 28, after two zero bytes.
        size_t data_offset = (name_end + 3) & ~size_t(3);
        KEY_VALUE_FULL_INFORMATION head{};
        head.Type = value.type;
        head.NameLength = static_cast<ULONG>(n.size() * sizeof(WCHAR));
        head.DataLength = data_length;
        head.DataOffset = static_cast<ULONG>(data_offset);
        put_head(r, head, fixed);
        put_text(r, n);
        // Taken before padding and data are added, so the prefix ends exactly with the name.
        r.prefix = r.bytes.size();
        // Without data no padding is added either, and the record ends with the name. DataOffset
        // still holds the rounded offset, so a reader has to look at DataLength first.
        if (data_length) {
            r.bytes.resize(data_offset, 0);
            r.bytes.insert(r.bytes.end(), value.data.begin(), value.data.end());
        }
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation: {
        KEY_VALUE_PARTIAL_INFORMATION head{};
        head.Type = value.type;
        head.DataLength = data_length;
        constexpr size_t fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        put_head(r, head, fixed);
        // The partial form has no name, so the prefix is just the header and the data follows it
        // directly.
        r.prefix = fixed;
        r.bytes.insert(r.bytes.end(), value.data.begin(), value.data.end());
        return STATUS_SUCCESS;
    }
    }
    return STATUS_INVALID_PARAMETER;
}

// Has to list the same classes as the switch in build(). It lets both readers refuse an unknown
// class before they touch the handle, so a new class has to be added in both places.
bool known_class(KEY_VALUE_INFORMATION_CLASS cls)
{
    return cls == KeyValueBasicInformation || cls == KeyValueFullInformation ||
           cls == KeyValuePartialInformation;
}

} // namespace

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    check_irql("ZwQueryValueKey");
    return guarded([&]() -> NTSTATUS {
        // An unknown class or a null name pointer is reported ahead of a bad handle.
        if (!known_class(KeyValueInformationClass) || !ValueName)
            return STATUS_INVALID_PARAMETER;
        qv::reg::Key key;
        NTSTATUS status = reference(KeyHandle, key);
        if (!NT_SUCCESS(status))
            return status;
        std::string name;
        status = name_from(ValueName, name);
        if (!NT_SUCCESS(status))
            return status;
        qv::reg::Value value;
        qv::reg::Status st = key.registry()->query_value(key, name, value);
        if (st != qv::reg::Status::ok)
            return to_ntstatus(st);
        Record r;
        status = build(value, KeyValueInformationClass, r);
        if (!NT_SUCCESS(status))
            return status;
        return deliver(r.bytes, r.fixed, r.prefix, KeyValueInformation, Length, ResultLength);
    });
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength)
{
    check_irql("ZwEnumerateValueKey");
    return guarded([&]() -> NTSTATUS {
        if (!known_class(KeyValueInformationClass))
            return STATUS_INVALID_PARAMETER;
        qv::reg::Key key;
        NTSTATUS status = reference(KeyHandle, key);
        if (!NT_SUCCESS(status))
            return status;
        qv::reg::Value value;
        // Index is a position at the time of the call, not a lasting identity. When a value is
        // deleted the next one moves into its index, so a caller that deletes while enumerating
        // has to stay at the same index.
        qv::reg::Status st = key.registry()->enum_value(key, Index, value);
        if (st != qv::reg::Status::ok)
            return to_ntstatus(st);
        Record r;
        status = build(value, KeyValueInformationClass, r);
        if (!NT_SUCCESS(status))
            return status;
        return deliver(r.bytes, r.fixed, r.prefix, KeyValueInformation, Length, ResultLength);
    });
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    check_irql("ZwSetValueKey");
    (void)TitleIndex;
    return guarded([&]() -> NTSTATUS {
        // Null data is accepted only with a size of zero, which sets a value without content.
        if (!ValueName || (!Data && DataSize))
            return STATUS_INVALID_PARAMETER;
        qv::reg::Key key;
        NTSTATUS status = reference(KeyHandle, key);
        if (!NT_SUCCESS(status))
            return status;
        std::string name;
        status = name_from(ValueName, name);
        if (!NT_SUCCESS(status))
            return status;
        // The span refers to the caller's buffer without copying it, so Data has to stay valid
        // until set_value() returns.
        std::span<const uint8_t> data(static_cast<const uint8_t *>(Data), Data ? DataSize : 0);
        return to_ntstatus(key.registry()->set_value(key, name, Type, data));
    });
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    check_irql("ZwDeleteValueKey");
    return guarded([&]() -> NTSTATUS {
        if (!ValueName)
            return STATUS_INVALID_PARAMETER;
        qv::reg::Key key;
        NTSTATUS status = reference(KeyHandle, key);
        if (!NT_SUCCESS(status))
            return status;
        std::string name;
        status = name_from(ValueName, name);
        if (!NT_SUCCESS(status))
            return status;
        // The value is addressed by name alone and is not read first, so a missing one is reported
        // through the status of delete_value().
        return to_ntstatus(key.registry()->delete_value(key, name));
    });
}
