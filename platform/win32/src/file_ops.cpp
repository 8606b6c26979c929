// Attributes and renames of files on drive paths.
#include "disk_file.h"
#include "drive_path.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

using namespace qvwin;

extern "C" BOOL SetFileAttributesA(LPCSTR fileName, DWORD attributes)
{
    DWORD error = ERROR_SUCCESS;
    std::string path = fileName ? host_path(fileName, false, error) : std::string();
    if (path.empty()) {
        SetLastError(fileName ? error : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD kept = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE);
    if (!disk_file_set_attributes(path, kept)) {
        SetLastError(disk_file_error_of_errno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL MoveFileExA(LPCSTR existingName, LPCSTR newName, DWORD flags)
{
    if (!existingName || !newName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    std::string from = host_path(existingName, false, error);
    if (from.empty()) {
        SetLastError(error);
        return FALSE;
    }
    std::string to = host_path(newName, true, error);
    if (to.empty()) {
        SetLastError(error);
        return FALSE;
    }
    struct stat st;
    if (::stat(to.c_str(), &st) == 0 && to != from) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (S_ISDIR(st.st_mode) || disk_file_read_only(to)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // The host's rename replaces the target in one step.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        SetLastError(disk_file_error_of_errno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
