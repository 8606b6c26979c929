// Version information of files: the first 4-byte aligned VS_FIXEDFILEINFO of
// the image, recognised by its signature and structure version.
#include "drive_path.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winver.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

// The image's record, or false with the last error set.
bool find_record(LPCSTR fileName, VS_FIXEDFILEINFO &record)
{
    DWORD error = ERROR_SUCCESS;
    std::string host = fileName ? qvwin::host_path(fileName, false, error) : std::string();
    if (host.empty()) {
        SetLastError(fileName ? error : ERROR_INVALID_PARAMETER);
        return false;
    }
    std::ifstream in(host, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bound keeps a whole record inside the bytes read, so a file shorter than one record
    // never enters the loop and ends as not found.
    for (size_t at = 0; at + sizeof record <= bytes.size(); at += 4) {
        // The two leading words are copied out instead of read through a cast pointer, because a
        // char buffer promises no DWORD alignment.
        DWORD head[2];
        std::memcpy(head, bytes.data() + at, sizeof head);
        if (head[0] == VS_FFI_SIGNATURE && head[1] == VS_FFI_STRUCVERSION) {
            std::memcpy(&record, bytes.data() + at, sizeof record);
            return true;
        }
    }
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
}

} // namespace

extern "C" DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle)
{
    if (handle)
        *handle = 0;
    VS_FIXEDFILEINFO record;
    if (!find_record(fileName, record))
        return 0;
    SetLastError(ERROR_SUCCESS);
    return sizeof record;
}

extern "C" BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD length, LPVOID data)
{
    VS_FIXEDFILEINFO record;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!find_record(fileName, record))
        return FALSE;
    // A short buffer still receives the leading bytes of the record, but the call then returns
    // FALSE with ERROR_INSUFFICIENT_BUFFER. A longer one keeps its bytes past the record
    // unchanged.
    std::memcpy(data, &record, length < sizeof record ? length : sizeof record);
    SetLastError(length < sizeof record ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return length >= sizeof record;
}

extern "C" BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID *buffer, PUINT length)
{
    // The root query "\" is the one form answered. The block must be large enough to hold the
    // signature field, which is read here. On success the result points into the caller's own
    // block, so it is valid as long as that block is and must not be freed separately.
    if (!block || !subBlock || !buffer || std::strcmp(subBlock, "\\") != 0 ||
        static_cast<const VS_FIXEDFILEINFO *>(block)->dwSignature != VS_FFI_SIGNATURE) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    *buffer = const_cast<LPVOID>(block);
    if (length)
        *length = sizeof(VS_FIXEDFILEINFO);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
