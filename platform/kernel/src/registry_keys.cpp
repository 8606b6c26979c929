// Key routines: open, create, delete, flush, query and enumerate subkeys.
#include "registry_internal.h"

#include "qv/regstring.h"

#include <cstddef>
#include <cstring>
#include <vector>

using namespace qvk::reg;

namespace
{

// Each Zw routine turns the caller's handle or object attributes into a qv::reg::Key, calls the
// registry that key belongs to and maps the result to an NTSTATUS. Open and create share
// open_or_create(), which differs between them only in its arguments. Query and enumerate first
// build the whole reply in a Record, whatever the size of the caller's buffer, and then pass it to
// deliver() with Length and ResultLength. The work runs in a lambda under guarded(), after
// check_irql(), and nothing is kept here between calls.
constexpr ULONG no_class = 0xFFFFFFFF;

// A reply under construction. fixed is the size of the header before the variable part, and prefix
// is the length up to the end of the name, or of the header alone when there is no name. start()
// has to come first, because it replaces bytes, while append() only adds to them.
struct Record {
    std::vector<uint8_t> bytes;
    size_t fixed = 0;
    size_t prefix = 0;

    // Copies fixed_size bytes rather than sizeof(T), because these structures end in a one-element
    // array followed by padding. In KEY_BASIC_INFORMATION the name starts at offset 16 although
    // the structure is larger, and the text has to begin exactly there.
    template <typename T> void start(const T &head, size_t fixed_size)
    {
        fixed = fixed_size;
        bytes.assign(reinterpret_cast<const uint8_t *>(&head),
                     reinterpret_cast<const uint8_t *>(&head) + fixed);
    }
    // Adds no terminator; a reader has to rely on the byte length stored in the header.
    void append(const std::u16string &text)
    {
        auto *p = reinterpret_cast<const uint8_t *>(text.data());
        bytes.insert(bytes.end(), p, p + text.size() * sizeof(WCHAR));
    }
};

LARGE_INTEGER time_of(qv::reg::Filetime t)
{
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(t);
    return li;
}

Record basic(qv::reg::Filetime last_write, const std::string &name)
{
    std::u16string n = wide(name);
    KEY_BASIC_INFORMATION head{};
    head.LastWriteTime = time_of(last_write);
    // Lengths in these records are bytes, not characters: "abc" gives 6.
    head.NameLength = static_cast<ULONG>(n.size() * sizeof(WCHAR));
    Record r;
    r.start(head, offsetof(KEY_BASIC_INFORMATION, Name));
    r.append(n);
    r.prefix = r.bytes.size();
    return r;
}

Record node(qv::reg::Filetime last_write, const std::string &name, const std::string &class_name)
{
    std::u16string n = wide(name), c = wide(class_name);
    constexpr size_t fixed = offsetof(KEY_NODE_INFORMATION, Name);
    KEY_NODE_INFORMATION head{};
    head.LastWriteTime = time_of(last_write);
    head.NameLength = static_cast<ULONG>(n.size() * sizeof(WCHAR));
    head.ClassLength = static_cast<ULONG>(c.size() * sizeof(WCHAR));
    // The class follows the name without padding. With the name at offset 24 and "abc" as the
    // name, the class starts at 24 + 6 = 30. Without a class the offset is the no_class marker and
    // the length is 0.
    head.ClassOffset = c.empty() ? no_class : static_cast<ULONG>(fixed + head.NameLength);
    Record r;
    r.start(head, fixed);
    r.append(n);
    // Taken between the two appends, so that the class lies beyond the prefix.
    r.prefix = r.bytes.size();
    r.append(c);
    return r;
}

Record full(const qv::reg::KeyInfo &info)
{
    std::u16string c = wide(info.class_name);
    constexpr size_t fixed = offsetof(KEY_FULL_INFORMATION, Class);
    KEY_FULL_INFORMATION head{};
    head.LastWriteTime = time_of(info.last_write);
    head.ClassLength = static_cast<ULONG>(c.size() * sizeof(WCHAR));
    head.ClassOffset = c.empty() ? no_class : static_cast<ULONG>(fixed);
    head.SubKeys = info.subkeys;
    // KeyInfo counts names and classes in UTF-16 units while the structure wants bytes, so a
    // longest name of 10 units is reported as 20. The data maximum below is copied without
    // scaling.
    head.MaxNameLen = info.max_subkey_name_u16 * sizeof(WCHAR);
    head.MaxClassLen = info.max_subkey_class_u16 * sizeof(WCHAR);
    head.Values = info.values;
    head.MaxValueNameLen = info.max_value_name_u16 * sizeof(WCHAR);
    head.MaxValueDataLen = info.max_value_data;
    Record r;
    r.start(head, fixed);
    // This form carries no key name, so the prefix ends with the header and the class comes after
    // it.
    r.prefix = fixed;
    r.append(c);
    return r;
}

Record name_record(const std::string &path)
{
    std::u16string n = wide(path);
    KEY_NAME_INFORMATION head{};
    head.NameLength = static_cast<ULONG>(n.size() * sizeof(WCHAR));
    Record r;
    r.start(head, offsetof(KEY_NAME_INFORMATION, Name));
    r.append(n);
    r.prefix = r.bytes.size();
    return r;
}

// Resolves the name, opens or creates the key, and only then makes a handle. Disposition may be
// null and is written only after the handle was made, so on failure the caller's variable keeps
// its old value.
NTSTATUS open_or_create(PHANDLE KeyHandle, POBJECT_ATTRIBUTES ObjectAttributes, bool create,
                        const qv::reg::CreateOptions &options, PULONG Disposition)
{
    if (!KeyHandle || !ObjectAttributes)
        return STATUS_INVALID_PARAMETER;
    std::string path;
    NTSTATUS status = name_from(ObjectAttributes->ObjectName, path);
    if (!NT_SUCCESS(status))
        return status;
    qv::reg::Key key;
    bool created = false;
    status = open_path(ObjectAttributes->RootDirectory, path, create, options, key, &created);
    if (!NT_SUCCESS(status))
        return status;
    status = open_handle(key, KeyHandle);
    if (NT_SUCCESS(status) && Disposition)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return status;
}

} // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    check_irql("ZwOpenKey");
    // Kernel-mode handles are not checked against their access mask, so the
    // mask only has to be one the system would accept.
    (void)DesiredAccess;
    return guarded([&] { return open_or_create(KeyHandle, ObjectAttributes, false, {}, nullptr); });
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    check_irql("ZwCreateKey");
    (void)DesiredAccess;
    (void)TitleIndex;
    return guarded([&]() -> NTSTATUS {
        constexpr ULONG known =
            REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK;
        // A single bit outside the four known options refuses the call: 0x10 fails even when it is
        // combined with valid options. The backup and open-link bits are accepted but change
        // nothing in the options built below.
        if (CreateOptions & ~known)
            return STATUS_INVALID_PARAMETER;
        // Symbolic-link keys are not kept by this registry.
        if (CreateOptions & REG_OPTION_CREATE_LINK)
            return STATUS_NOT_SUPPORTED;
        std::string class_name;
        NTSTATUS status = name_from(Class, class_name);
        if (!NT_SUCCESS(status))
            return status;
        qv::reg::CreateOptions options;
        options.volatile_key = (CreateOptions & REG_OPTION_VOLATILE) != 0;
        options.class_name = class_name;
        return open_or_create(KeyHandle, ObjectAttributes, true, options, Disposition);
    });
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    check_irql("ZwDeleteKey");
    return guarded([&]() -> NTSTATUS {
        qv::reg::Key key;
        NTSTATUS status = reference(KeyHandle, key);
        if (!NT_SUCCESS(status))
            return status;
        // The handle is not closed here; it stays with the caller whether or not the deletion
        // succeeds.
        return to_ntstatus(key.registry()->delete_key(key));
    });
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    check_irql("ZwFlushKey");
    return guarded([&]() -> NTSTATUS {
        qv::reg::Key key;
        NTSTATUS status = reference(KeyHandle, key);
        if (!NT_SUCCESS(status))
            return status;
        qv::reg::KeyInfo info;
        qv::reg::Status st = key.registry()->query_key(key, info); // a deleted key reports so
        if (st != qv::reg::Status::ok)
            return to_ntstatus(st);
        // flush() takes no key, so the query above is the only step that looks at the state of the
        // key itself.
        return to_ntstatus(key.registry()->flush());
    });
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength)
{
    check_irql("ZwQueryKey");
    return guarded([&]() -> NTSTATUS {
        qv::reg::Key key;
        NTSTATUS status = reference(KeyHandle, key);
        if (!NT_SUCCESS(status))
            return status;
        qv::reg::KeyInfo info;
        qv::reg::Status st = key.registry()->query_key(key, info);
        if (st != qv::reg::Status::ok)
            return to_ntstatus(st);
        Record r;
        // The class is examined only after the handle and the key were found good, so a bad handle
        // is reported ahead of an unsupported class. ZwEnumerateKey checks in the opposite order.
        switch (KeyInformationClass) {
        case KeyBasicInformation:
            r = basic(info.last_write, info.name);
            break;
        case KeyNodeInformation:
            r = node(info.last_write, info.name, info.class_name);
            break;
        case KeyFullInformation:
            r = full(info);
            break;
        case KeyNameInformation:
            r = name_record(info.path);
            break;
        default:
            return STATUS_INVALID_PARAMETER;
        }
        return deliver(r.bytes, r.fixed, r.prefix, KeyInformation, Length, ResultLength);
    });
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    check_irql("ZwEnumerateKey");
    return guarded([&]() -> NTSTATUS {
        // KeyNameInformation is refused here although ZwQueryKey answers it. This test also lets
        // the last branch below assume KeyFullInformation.
        if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
            KeyInformationClass != KeyFullInformation)
            return STATUS_INVALID_PARAMETER;
        qv::reg::Key key;
        NTSTATUS status = reference(KeyHandle, key);
        if (!NT_SUCCESS(status))
            return status;
        qv::reg::Registry &reg = *key.registry();
        qv::reg::SubkeyEntry entry;
        qv::reg::Status st = reg.enum_key(key, Index, entry);
        if (st != qv::reg::Status::ok)
            return to_ntstatus(st);
        Record r;
        if (KeyInformationClass == KeyBasicInformation) {
            r = basic(entry.last_write, entry.name);
        } else if (KeyInformationClass == KeyNodeInformation) {
            r = node(entry.last_write, entry.name, entry.class_name);
        } else {
            // The enumeration entry is not used for the counts and maxima of the full form, so the
            // subkey is opened by name and queried. If either step fails, for instance because the
            // subkey has gone since it was enumerated, that status is returned and no record is
            // delivered.
            qv::reg::Key sub;
            qv::reg::KeyInfo info;
            st = reg.open_key(key, entry.name, sub);
            if (st == qv::reg::Status::ok)
                st = reg.query_key(sub, info);
            if (st != qv::reg::Status::ok)
                return to_ntstatus(st);
            r = full(info);
        }
        return deliver(r.bytes, r.fixed, r.prefix, KeyInformation, Length, ResultLength);
    });
}
