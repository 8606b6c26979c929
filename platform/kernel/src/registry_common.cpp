/*
 * Carries the work common to the registry routines: turning caller names into UTF-8, finding the
 * key they refer to, and handing keys and records back as NTSTATUS results. A path goes through
 * name_from, then open_relative or open_path, which ask the registry library and translate its
 * status with to_ntstatus. Handles wrap a KeyObject that open_handle creates, reference reads and
 * close_key destroys. The string work can throw std::bad_alloc, so callers need guarded around it.
 */
#include "registry_internal.h"

#include "nt/bugcheck.h"
#include "nt/debug.h"
#include "nt/ke.h"
#include "nt/qvk.h"
#include "qv/regstring.h"

#include <cstring>
#include <memory>
#include <new>

namespace qvk::reg
{
namespace
{

// The object behind a QVK_HANDLE_REGISTRY_KEY handle.
struct KeyObject {
    // Copied in by open_handle and copied out by reference, so callers work on their own Key
    // rather than on the handle's.
    qv::reg::Key key;
};

// Handed to QvkHandleCreate as the close callback. The unique_ptr takes ownership just to delete
// the object on return.
VOID close_key(PVOID object)
{
    std::unique_ptr<KeyObject> owned(static_cast<KeyObject *>(object));
}

// Roots of the RelativeTo forms, in RTL_REGISTRY_* order.
constexpr const char *relative_roots[RTL_REGISTRY_MAXIMUM] = {
    "",
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control",
    "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
    "\\Registry\\Machine\\Hardware\\DeviceMap",
    "\\Registry\\User\\.Default",
};

} // namespace

void check_irql(const char *routine)
{
    // The name is printed first because the bug check itself carries only the routine string's
    // address.
    KIRQL irql = KeGetCurrentIrql();
    if (irql >= DISPATCH_LEVEL) {
        DbgPrint("%s called at IRQL %u: the registry is only reachable below DISPATCH_LEVEL\n", routine,
                 static_cast<unsigned>(irql));
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, irql, 0, reinterpret_cast<ULONG_PTR>(routine));
    }
}

NTSTATUS to_ntstatus(qv::reg::Status status)
{
    using qv::reg::Status;
    switch (status) {
    case Status::ok:
        return STATUS_SUCCESS;
    case Status::not_found:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case Status::path_not_found:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case Status::no_more_items:
        return STATUS_NO_MORE_ENTRIES;
    case Status::invalid_name:
        return STATUS_OBJECT_NAME_INVALID;
    case Status::invalid_parameter:
        return STATUS_INVALID_PARAMETER;
    case Status::has_subkeys:
        return STATUS_CANNOT_DELETE;
    case Status::key_deleted:
        return STATUS_KEY_DELETED;
    case Status::access_denied:
        return STATUS_ACCESS_DENIED;
    case Status::child_must_be_volatile:
        return STATUS_CHILD_MUST_BE_VOLATILE;
    case Status::no_memory:
        return STATUS_INSUFFICIENT_RESOURCES;
    case Status::no_machine:
    case Status::io_error:
        return STATUS_REGISTRY_IO_FAILED;
    }
    // Reached only by a value that matches no case. With no default label, compilers can warn when
    // a new Status is left out of the switch.
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS name_from(PCUNICODE_STRING name, std::string &out)
{
    // Tested before Buffer, so a zero-length name with a NULL Buffer is a valid empty name.
    if (!name || name->Length == 0) {
        out.clear();
        return STATUS_SUCCESS;
    }
    if (!name->Buffer)
        return STATUS_INVALID_PARAMETER;
    // Length counts bytes: 6 is three UTF-16 units, while 5 would cut one in half.
    if (name->Length % sizeof(WCHAR))
        return STATUS_OBJECT_NAME_INVALID;
    if (!qv::reg::to_utf8_strict(std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR)), out))
        return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

NTSTATUS name_from(PCWSTR name, std::string &out)
{
    if (!name) {
        out.clear();
        return STATUS_SUCCESS;
    }
    size_t n = 0;
    // Nothing bounds this scan, so the caller's string must be NUL-terminated.
    while (name[n])
        ++n;
    if (!qv::reg::to_utf8_strict(std::u16string_view(name, n), out))
        return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

std::u16string wide(std::string_view utf8)
{
    return qv::reg::to_utf16(utf8);
}

// The lookup passes the expected handle type, and out is assigned only once it succeeds.
NTSTATUS reference(HANDLE handle, qv::reg::Key &out)
{
    PVOID object = nullptr;
    NTSTATUS status = QvkHandleLookup(handle, QVK_HANDLE_REGISTRY_KEY, &object);
    if (!NT_SUCCESS(status))
        return status;
    out = static_cast<KeyObject *>(object)->key;
    return STATUS_SUCCESS;
}

NTSTATUS open_handle(const qv::reg::Key &key, PHANDLE handle)
{
    // The unique_ptr keeps ownership until the handle exists, so a failed QvkHandleCreate frees
    // the object on return.
    std::unique_ptr<KeyObject> object(new (std::nothrow) KeyObject{key});
    if (!object)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = QvkHandleCreate(QVK_HANDLE_REGISTRY_KEY, object.get(), close_key, handle);
    if (NT_SUCCESS(status))
        object.release(); // the handle owns it now; close_key frees it
    return status;
}

// With a root, the path must not start with a backslash and is resolved in the registry the root
// key belongs to. Without one, it must start with a backslash and goes to the local registry. The
// early error returns leave created unwritten.
NTSTATUS open_path(HANDLE root, std::string_view path, bool create, const qv::reg::CreateOptions &options,
                   qv::reg::Key &out, bool *created)
{
    using qv::reg::Status;
    bool made = false;
    Status st;
    if (root) {
        if (!path.empty() && path.front() == '\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        qv::reg::Key base;
        NTSTATUS status = reference(root, base);
        if (!NT_SUCCESS(status))
            return status;
        st = create ? base.registry()->create_key(base, path, options, out, &made)
                    : base.registry()->open_key(base, path, out);
    } else {
        if (path.empty() || path.front() != '\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        std::shared_ptr<qv::reg::Registry> registry;
        st = qv::reg::Registry::local(registry);
        if (st == Status::ok)
            st = create ? registry->create_key(path, options, out, &made) : registry->open_key(path, out);
    }
    if (created)
        *created = made;
    return to_ntstatus(st);
}

NTSTATUS open_relative(ULONG relative_to, PCWSTR path, bool create, qv::reg::Key &out)
{
    relative_to &= ~RTL_REGISTRY_OPTIONAL; // what a missing optional key means is the caller's business
    if (relative_to & RTL_REGISTRY_HANDLE) {
        // In the handle form Path is itself the key handle, cast to a pointer, so it must not be
        // read as a string. Other bits alongside the flag are refused.
        if (relative_to != RTL_REGISTRY_HANDLE)
            return STATUS_INVALID_PARAMETER;
        return reference(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), out);
    }
    // Also keeps the index into relative_roots within the array.
    if (relative_to >= RTL_REGISTRY_MAXIMUM)
        return STATUS_INVALID_PARAMETER;
    std::string name;
    NTSTATUS status = name_from(path, name);
    if (!NT_SUCCESS(status))
        return status;
    std::string full;
    // A leading backslash overrides RelativeTo. Otherwise the name is appended to its root, and a
    // NULL or empty name gives the root key itself: "Foo" under the services root becomes
    // "\Registry\Machine\System\CurrentControlSet\Services\Foo".
    if (relative_to == RTL_REGISTRY_ABSOLUTE || (!name.empty() && name.front() == '\\')) {
        full = name;
    } else {
        full = relative_roots[relative_to];
        if (!name.empty())
            full += "\\" + name;
    }
    qv::reg::CreateOptions options;
    return open_path(nullptr, full, create, options, out, nullptr);
}

// Take a record of 40 bytes, fixed 16 and prefix 24. A length of 10 writes nothing, 20 writes 20
// bytes and 30 writes 24, both with STATUS_BUFFER_OVERFLOW, and 40 writes it all.
NTSTATUS deliver(std::span<const uint8_t> record, size_t fixed, size_t prefix, PVOID buffer, ULONG length,
                 PULONG result_length)
{
    if (record.size() > 0xFFFFFFFFu)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Set before the length checks, so a caller whose buffer is too small still learns the full
    // size.
    if (result_length)
        *result_length = static_cast<ULONG>(record.size());
    if (!buffer && length > 0)
        return STATUS_INVALID_PARAMETER;
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    if (length < record.size()) {
        // Taking the smaller of the two keeps the copy inside both the caller's buffer and the
        // record, as length is below the record's size here.
        std::memcpy(buffer, record.data(), length < prefix ? length : prefix);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, record.data(), record.size());
    return STATUS_SUCCESS;
}

} // namespace qvk::reg
