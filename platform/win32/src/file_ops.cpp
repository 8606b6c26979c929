// Attributes and renames of files on drive paths.
#include "disk_file.h"
#include "drive_path.h"
#include "restart_pending.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qvwin;

namespace
{

// Flushes a file or directory to stable storage; false with errno set.
bool sync_path(const std::string &path, int flags)
{
    // The caller's flags let one function serve files and, with O_DIRECTORY, folders. A descriptor
    // opened for reading is enough for fsync on the host.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    // close may overwrite errno, which the callers turn into the last error.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// Gives the folder whose entry a rename changed: "/a/b" gives "/a", "/a" gives "/", and a bare "a"
// gives ".".
std::string directory_of(const std::string &path)
{
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : path.substr(0, cut);
}

} // namespace

extern "C" BOOL SetFileAttributesA(LPCSTR fileName, DWORD attributes)
{
    DWORD error = ERROR_SUCCESS;
    std::string path = fileName ? host_path(fileName, false, error) : std::string();
    if (path.empty()) {
        // `error` is filled only when a name was there to resolve, so a null name gets its own
        // code.
        SetLastError(fileName ? error : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Other bits are dropped without an error. FILE_ATTRIBUTE_READONLY with FILE_ATTRIBUTE_NORMAL
    // keeps only the first, and FILE_ATTRIBUTE_NORMAL alone passes on 0.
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
    // Comes before the check for null names because a delayed move may have a null newName, which
    // on Windows asks for the file to be deleted at restart.
    if (existingName && (flags & MOVEFILE_DELAY_UNTIL_REBOOT))
        return queue_move_at_restart(existingName, newName, flags);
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
    // A file renamed to its own path replaces nothing, so it needs no MOVEFILE_REPLACE_EXISTING.
    if (::stat(to.c_str(), &st) == 0 && to != from) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // All of this must be settled before the rename, which would replace a read-only target
        // without complaint.
        if (S_ISDIR(st.st_mode) || disk_file_read_only(to) || is_loaded_image(to)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // The source is checked as well, whether or not a target exists: a loaded image may be neither
    // replaced nor moved away.
    if (is_loaded_image(from)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Written through: the file's data before the rename, the directory's
    // entry after it, so that the new name never names unwritten data.
    if ((flags & MOVEFILE_WRITE_THROUGH) && !sync_path(from, O_RDONLY)) {
        SetLastError(disk_file_error_of_errno(errno));
        return FALSE;
    }
    // The host's rename replaces the target in one step.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        SetLastError(disk_file_error_of_errno(errno));
        return FALSE;
    }
    // The file already has its new name here. FALSE from this step means that the folder's entry
    // may not be on stable storage, not that the move was undone.
    if ((flags & MOVEFILE_WRITE_THROUGH) && !sync_path(directory_of(to), O_RDONLY | O_DIRECTORY)) {
        SetLastError(disk_file_error_of_errno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information)
{
    int fd = disk_file_descriptor(file);
    struct stat st;
    if (!information || fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Asks the open descriptor and not a path, so the answer stays with the same file even after a
    // rename.
    if (::fstat(fd, &st) != 0) {
        SetLastError(disk_file_error_of_errno(errno));
        return FALSE;
    }
    *information = BY_HANDLE_FILE_INFORMATION{};
    information->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // The host's device and inode name the file as Windows' volume serial
    // and file index do: equal pairs are the same file.
    information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    // Widened to 64 bits before the shift, because shifting a 32-bit value by 32 is undefined.
    information->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    information->nFileSizeLow = static_cast<DWORD>(st.st_size);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    // Callers must compare both index halves together with the volume number, as inode numbers
    // repeat across devices.
    information->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    information->nFileIndexLow = static_cast<DWORD>(st.st_ino);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
