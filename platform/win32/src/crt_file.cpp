// The C run-time's file calls on drive paths.
#include "disk_file.h"
#include "drive_path.h"

#include "qvwin/crtio.h"
#include "qvwin/fileapi.h"
#include "qvwin/winerror.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// This file is the run-time: its own calls reach the host's.
#undef fopen
#undef remove
#undef rename

using namespace qvwin;

namespace
{

// Resolves each path first, sending drive paths through host_path and leaving others unchanged,
// and then makes the host's call on the result. Opening for writing, removing and changing the
// mode also consult the read-only attribute kept by the disk_file functions. Failures in resolving
// or in these checks come back through errno, and host calls that fail leave their own value
// there.
int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    default:
        return EINVAL;
    }
}

// The host path of a drive path into `out`; other paths are copied. False
// with errno set when a drive path does not resolve.
bool resolve(const char *path, bool lastMayBeMissing, std::string &out)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    if (!is_drive_path(path)) {
        out = path;
        return true;
    }
    DWORD error = ERROR_SUCCESS;
    out = host_path(path, lastMayBeMissing, error);
    if (out.empty()) {
        errno = errno_of(error);
        return false;
    }
    return true;
}

// False when stat fails for whatever reason, not only when the file is missing.
bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" FILE *QvCrtFopen(const char *path, const char *mode)
{
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::string hostMode;
    bool writes = false;
    // The text flag 't' is dropped from the host's mode: "rt+" becomes "r+" and counts as writing
    // because of the '+'.
    for (const char *m = mode; *m; ++m) {
        if (*m == 't')
            continue;
        writes |= *m == 'w' || *m == 'a' || *m == '+';
        hostMode += *m;
    }
    std::string host;
    // A mode that writes may create the file, so its last component need not exist yet.
    if (!resolve(path, writes, host))
        return nullptr;
    // Existence is tested first, so the attribute is asked only of a file that is there.
    if (writes && exists(host) && disk_file_read_only(host)) {
        errno = EACCES;
        return nullptr;
    }
    return ::fopen(host.c_str(), hostMode.c_str());
}

extern "C" int QvCrtRemove(const char *path)
{
    std::string host;
    if (!resolve(path, false, host))
        return -1;
    if (exists(host) && disk_file_read_only(host)) {
        errno = EACCES;
        return -1;
    }
    return ::unlink(host.c_str());
}

extern "C" int QvCrtRename(const char *oldPath, const char *newPath)
{
    std::string from, to;
    // The first failure stops the evaluation, so errno belongs to the path that did not resolve.
    if (!resolve(oldPath, false, from) || !resolve(newPath, true, to))
        return -1;
    // The host's rename would silently replace an existing target; here that is refused.
    if (exists(to)) {
        errno = EACCES;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

extern "C" int _chmod(const char *path, int mode)
{
    std::string host;
    if (!resolve(path, false, host))
        return -1;
    if (!exists(host)) {
        errno = ENOENT;
        return -1;
    }
    DWORD attributes = disk_file_attributes(host);
    // Only the write bit of `mode` matters: without _S_IWRITE the read-only attribute is set, with
    // it cleared. The other attributes are kept.
    attributes = (mode & _S_IWRITE) ? attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)
                                    : attributes | FILE_ATTRIBUTE_READONLY;
    if (!disk_file_set_attributes(host, attributes))
        return -1;
    return 0;
}

extern "C" int _stat(const char *path, struct _stat *buffer)
{
    if (!buffer) {
        errno = EINVAL;
        return -1;
    }
    std::string host;
    if (!resolve(path, false, host))
        return -1;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0)
        return -1;
    bool directory = S_ISDIR(st.st_mode);
    unsigned mode = (directory ? _S_IFDIR : _S_IFREG) | _S_IREAD;
    // On a drive path the attribute decides whether the file is writable; elsewhere the owner's
    // write bit does.
    if (!is_drive_path(path) ? (st.st_mode & S_IWUSR) != 0 : !disk_file_read_only(host))
        mode |= _S_IWRITE;
    buffer->st_mode = static_cast<unsigned short>(mode);
    buffer->st_size = static_cast<long long>(st.st_size);
    return 0;
}
