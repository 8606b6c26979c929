// What the kernel registry routines share: key handles over the registry
// library, name conversion, status translation and the record sizing rule.
#pragma once

#include "nt/registry.h"
#include "qv/registry.h"

#include <new>
#include <span>
#include <string>
#include <string_view>

namespace qvk::reg
{

// Runs body with any allocation failure of the std containers turned into
// STATUS_INSUFFICIENT_RESOURCES: nothing may unwind into a driver.
template <typename F> NTSTATUS guarded(F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return STATUS_INSUFFICIENT_RESOURCES;
    } catch (...) {
        return STATUS_INTERNAL_ERROR;
    }
}

// Bug-checks when a registry routine is called at DISPATCH_LEVEL or above.
void check_irql(const char *routine);

NTSTATUS to_ntstatus(qv::reg::Status status);

// A counted UTF-16 name as UTF-8; STATUS_OBJECT_NAME_INVALID when it has an
// odd length or unpaired surrogates, STATUS_INVALID_PARAMETER for a NULL
// buffer with a non-zero length.
NTSTATUS name_from(PCUNICODE_STRING name, std::string &out);
NTSTATUS name_from(PCWSTR name, std::string &out);

// The key behind a kernel key handle.
NTSTATUS reference(HANDLE handle, qv::reg::Key &out);
// A new kernel handle for key.
NTSTATUS open_handle(const qv::reg::Key &key, PHANDLE handle);

// Opens (or, with create, opens or creates the last component of) an
// absolute path or one relative to root (a key handle, or NULL).
NTSTATUS open_path(HANDLE root, std::string_view path, bool create, const qv::reg::CreateOptions &options,
                   qv::reg::Key &out, bool *created);

// The key a RelativeTo/Path pair of the run-time routines names.
NTSTATUS open_relative(ULONG relative_to, PCWSTR path, bool create, qv::reg::Key &out);

// Copies an information record to the caller by the sizing rule of
// nt/registry.h: record is the whole record, fixed the size of its fixed part,
// prefix the part that is written when the rest does not fit (the fixed part
// and the name).
NTSTATUS deliver(std::span<const uint8_t> record, size_t fixed, size_t prefix, PVOID buffer, ULONG length,
                 PULONG result_length);

// UTF-16LE bytes of a UTF-8 name.
std::u16string wide(std::string_view utf8);

} // namespace qvk::reg
