// The native calls of the built-in "ntdll.dll".
#include "handle_table.h"
#include "nt_open.h"

#include "qv/regstring.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winternl.h"

#include <string>

namespace
{

// Offers a few native calls on top of the process's handle table and the device opener. Results
// come back as NTSTATUS values, so Win32 errors from the layers below are translated on the way
// out. An open reports its outcome in the caller's status block as well as in the return value.
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS kStatusDeviceGone = static_cast<NTSTATUS>(0xC00000C0);

} // namespace

// The string is borrowed, not copied, so the source must outlive the structure. Lengths are in
// bytes: two characters give Length 4 and MaximumLength 6, which counts the terminator. A null
// source gives a null buffer and zeros.
extern "C" VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    if (!destination)
        return;
    size_t n = 0;
    if (source)
        while (source[n])
            ++n;
    destination->Buffer = const_cast<PWSTR>(source);
    destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(source ? (n + 1) * sizeof(WCHAR) : 0);
}

extern "C" NTSTATUS NtOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                               POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatusBlock,
                               ULONG shareAccess, ULONG openOptions)
{
    // Names relative to a root directory handle are not taken; the name must be complete.
    if (!fileHandle || !objectAttributes || !objectAttributes->ObjectName || !ioStatusBlock ||
        objectAttributes->RootDirectory)
        return kStatusInvalidParameter;
    const UNICODE_STRING *name = objectAttributes->ObjectName;
    // Length counts bytes and the buffer need not end in a zero, so the view is built from the
    // length alone.
    std::string ntName = qv::reg::to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t *>(name->Buffer), name->Length / sizeof(WCHAR)));
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS status = 0;
    DWORD error = ERROR_SUCCESS;
    // FILE_OPEN; without a synchronous option the handle is an overlapped one.
    const bool overlapped = !(openOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT));
    if (!qvwin::nt_open_device(ntName, desiredAccess, shareAccess, 1, openOptions, overlapped, handle, status,
                               error)) {
        // A nonzero `error` means the kernel was not reached and `status` holds no answer from it;
        // otherwise the kernel's own status passes through.
        if (error)
            status = error == ERROR_FILE_NOT_FOUND ? static_cast<NTSTATUS>(0xC0000034) : kStatusDeviceGone;
        ioStatusBlock->u.Status = status;
        ioStatusBlock->Information = 0;
        return status;
    }
    *fileHandle = handle;
    ioStatusBlock->u.Status = 0;
    ioStatusBlock->Information = FILE_OPENED;
    return 0;
}

// Refuses every control request, but checks the handle first, so a bad handle gets its own status
// and leaves the status block untouched.
extern "C" NTSTATUS NtFsControlFile(HANDLE fileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                                    PIO_STATUS_BLOCK ioStatusBlock, ULONG, PVOID, ULONG, PVOID, ULONG)
{
    if (!qvwin::handle_lookup(fileHandle))
        return kStatusInvalidHandle;
    if (ioStatusBlock) {
        ioStatusBlock->u.Status = kStatusInvalidDeviceRequest;
        ioStatusBlock->Information = 0;
    }
    return kStatusInvalidDeviceRequest;
}

extern "C" NTSTATUS NtClose(HANDLE handle)
{
    // Any failure of CloseHandle is reported as an invalid handle.
    return CloseHandle(handle) ? 0 : kStatusInvalidHandle;
}
