// The system's texts of the Win32 errors this layer's functions set.
#include "qvwin/format_message.h"
#include "qvwin/winbase.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <string.h>

namespace
{

// Turns error numbers into message text through a fixed table, for narrow and wide callers alike.
// Both entry points first let find_text check the flags and look the number up, then hand the text
// and its length to copy_text, which writes it in the caller's character type. Lengths passed
// between the two include the line end but not the terminating null. A length of 0 means failure,
// with nothing for copy_text to do.
struct SystemText {
    DWORD error;
    const char *text;
};

// Errors this layer sets, with the texts a program prints for them.
const SystemText kSystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an "
                              "application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_NO_SUCH_DEVICE, "A device which does not exist was specified."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DEVICE_REMOVED, "The device has been removed."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_DEVICE_IN_USE, "The device is in use by an active process and cannot be disconnected."},
    // The cluster's codes (platform/cluster answers them).
    {5007, "The cluster resource could not be found."},
    {5010, "The object already exists."},
    {5013, "The cluster group could not be found."},
    {5019, "The operation could not be completed because the cluster resource is online."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},
    {5024, "The properties were stored but not all changes will take effect until the next time the resource "
           "is brought online."},
    {5042, "The cluster node was not found."},
    {5078, "The specified resource type was not found."},
};

// Scans the table from the top, so the first entry would win if a number were listed twice. Null
// means the number has no entry, which find_text turns into an error.
const char *system_text(DWORD error)
{
    for (const SystemText &entry : kSystemTexts)
        if (entry.error == error)
            return entry.text;
    return nullptr;
}

// Checks the flags both forms accept and finds the text: its length with
// the line end, or 0 with the last error set.
DWORD find_text(DWORD flags, DWORD messageId, const void *buffer, const char **text)
{
    // The system table is the single source of text, so flags that name a string or a module are
    // refused. Inserts must be ignored because neither form reads its argument list. The buffer is
    // needed in both modes: it is either the destination or the place where the new block's
    // address goes.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) ||
        !(flags & FORMAT_MESSAGE_IGNORE_INSERTS) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A Win32 error in its HRESULT form (facility 7) has the error's text.
    *text = system_text((messageId & 0xFFFF0000u) == 0x80070000u ? (messageId & 0xFFFFu) : messageId);
    // The lookup has already stripped the HRESULT wrapping: 0x80070005 has the upper half
    // 0x80070000, so it was searched as 5 and gives the text for access denied. Another upper half
    // leaves the number whole, and it is then found just if the table lists it that way.
    if (!*text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The 2 stands for the carriage return and line feed that copy_text appends. "Access is
    // denied." has 17 characters, so the result is 19. Because of these two, a found text can
    // never give the 0 that signals failure.
    return static_cast<DWORD>(strlen(*text)) + 2;
}

// Copies the text with its line end into the caller's buffer or a new
// local-memory block (whose address goes to `buffer`); each character of an
// ASCII text is its own UTF-16 unit.
template <typename Char>
DWORD copy_text(DWORD flags, const char *text, DWORD length, Char *buffer, DWORD size)
{
    Char *out = buffer;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // When allocating, size is a minimum and not a limit: a length of 19 with size 0 gives 20
        // characters, with size 64 it gives 64. The extra one holds the terminating null.
        DWORD chars = length + 1 > size ? length + 1 : size;
        out = static_cast<Char *>(LocalAlloc(LMEM_ZEROINIT, chars * sizeof(Char)));
        // Nothing has been stored through buffer yet, so on failure the caller's pointer keeps its
        // old value. On success the caller owns the block.
        if (!out)
            return 0;
        *reinterpret_cast<Char **>(buffer) = out;
    } else if (size < length + 1) {
        // The text is not truncated to fit: a length of 19 needs a size of at least 20, and with
        // less the buffer stays untouched.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Stops two short of length, where the line end goes. For length 19 it copies indexes 0 to 16,
    // then 17 and 18 take the line end and 19 the null. The step through unsigned char keeps a
    // byte above 0x7F from being sign-extended into a wide character.
    for (DWORD i = 0; i + 2 < length; ++i)
        out[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
    out[length - 2] = '\r';
    out[length - 1] = '\n';
    out[length] = 0;
    return length;
}

} // namespace

// Returns the number of UTF-16 units written without the null, or 0 on failure. The source,
// language and argument parameters are ignored. With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is
// really the address of an LPWSTR.
extern "C" DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                                va_list *)
{
    const char *text = nullptr;
    DWORD length = find_text(flags, messageId, buffer, &text);
    return length == 0 ? 0 : copy_text(flags, text, length, buffer, size);
}

extern "C" DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size,
                                va_list *)
{
    const char *text = nullptr;
    DWORD length = find_text(flags, messageId, buffer, &text);
    return length == 0 ? 0 : copy_text(flags, text, length, buffer, size);
}
