// Files on drive paths and their byte-range locks.
//
// Locks are open-file-description locks of the host: they belong to the
// descriptor, so two handles conflict even inside one process, and the
// kernel drops them when the descriptor closes or the process dies. Each
// handle also keeps the list of ranges it holds, because the system
// requires an unlock to name a range exactly as it was locked.
#include "disk_file.h"
#include "drive_path.h"
#include "restart_pending.h"
#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/winerror.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace qvwin
{
namespace
{

// Where a file keeps the attributes the host has no place for.
constexpr const char *kAttributesName = "user.qvwin.attributes";

// Opens files on drive paths as handles over host descriptors and serves their reads, writes,
// attributes, deletion and byte-range locks. A drive path becomes a host path, the host call is
// made, and its errno is translated into the last error. Opened or adopted descriptors go into the
// handle table as DiskFile objects, which later calls find again through `lookup`. Attributes are
// kept in an extended attribute of the host file, and read-only is enforced here, before opening
// and deleting. A lock is checked against the handle's own ranges, then taken from the host, then
// recorded for the unlock to find.
struct Range {
    uint64_t offset;
    uint64_t length;
};

// Owns its descriptor and closes it when the last reference goes. `lookup` returns a shared
// reference, so a call in progress keeps the descriptor open even if another thread closes the
// handle meanwhile.
class DiskFile : public HandleObject
{
public:
    explicit DiskFile(int fd, bool pipe = false) : fd_(fd), pipe_(pipe) {}
    ~DiskFile() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    // An anonymous pipe's end: its end of data is ERROR_BROKEN_PIPE.
    bool pipe() const { return pipe_; }
    std::mutex lock;           // guards ranges
    std::vector<Range> ranges; // held by this handle

private:
    // Set at construction and never changed, so it is read without the lock.
    int fd_;
    bool pipe_;
};

// The general translation. Callers for whom a code means something else test errno first, as
// reading and writing do for EBADF and CreateDirectoryA for EEXIST.
DWORD error_of_errno(int e)
{
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EAGAIN:
        return ERROR_LOCK_VIOLATION;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Null when the handle does not stand for a DiskFile.
std::shared_ptr<DiskFile> lookup(HANDLE handle)
{
    return handle_lookup_as<DiskFile>(handle);
}

uint64_t offset_of(const OVERLAPPED *ov)
{
    // The high half is widened before the shift, which a 32-bit value could not take: high 1 and
    // low 0x10 give 0x100000010. Without an OVERLAPPED the offset is 0.
    return ov ? (uint64_t(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset : 0;
}

// A range of length 0 reaches to the end of every possible file: a lock of
// length 0 at offset 0 is a lock of the whole file (the host's locks read a
// length of 0 so too).
uint64_t end_of(uint64_t offset, uint64_t length)
{
    // A range whose end would pass the largest 64-bit value is cut off there; comparing by
    // subtraction keeps the test itself from wrapping.
    return length == 0 || length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

bool overlaps(const Range &a, uint64_t offset, uint64_t length)
{
    // The end is not part of a range: 0 to 10 and 10 to 15 touch but do not overlap, since 10 < 10
    // is false.
    return offset < end_of(a.offset, a.length) && a.offset < end_of(offset, length);
}

} // namespace

DWORD disk_file_attributes(const std::string &hostPath)
{
    DWORD attributes = 0;
    // Anything but a value of exactly this size, a missing one included, counts as no attributes.
    if (::getxattr(hostPath.c_str(), kAttributesName, &attributes, sizeof attributes) != sizeof attributes)
        attributes = 0;
    return attributes;
}

bool disk_file_set_attributes(const std::string &hostPath, DWORD attributes)
{
    // No attributes is stored as no entry at all, so finding none to remove is a success too.
    if (attributes == 0)
        return ::removexattr(hostPath.c_str(), kAttributesName) == 0 || errno == ENODATA;
    return ::setxattr(hostPath.c_str(), kAttributesName, &attributes, sizeof attributes, 0) == 0;
}

bool disk_file_read_only(const std::string &hostPath)
{
    return (disk_file_attributes(hostPath) & FILE_ATTRIBUTE_READONLY) != 0;
}

DWORD disk_file_error_of_errno(int e)
{
    return error_of_errno(e);
}

// Of `flags` only the four attribute bits are used, and only for a file this call creates.
HANDLE disk_file_open(std::string_view drivePath, DWORD access, DWORD disposition, DWORD flags)
{
    DWORD error = ERROR_SUCCESS;
    // A plain name is a file of the process's current directory.
    std::string path =
        is_plain_file_name(drivePath) ? std::string(drivePath) : host_path(drivePath, true, error);
    if (path.empty()) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    int mode = 0;
    const bool read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    const bool write = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    // Access that asks for neither reading nor writing, such as a query of attributes, opens the
    // file for reading.
    mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    struct stat st;
    // Taken before the open, because afterwards a new file could not be told from an old one. It
    // decides the refusal just below, whether attributes are stored, and the ERROR_ALREADY_EXISTS
    // at the end. CREATE_ALWAYS and TRUNCATE_EXISTING are refused on a read-only file even without
    // write access, as they would empty it.
    const bool existed = ::stat(path.c_str(), &st) == 0;
    // A read-only file refuses writing whoever asks: the attribute, not
    // the host's permission bits (which root passes), decides.
    if (existed && (S_ISDIR(st.st_mode) ||
                    ((write || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) &&
                     disk_file_read_only(path)))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    switch (disposition) {
    case CREATE_NEW:
        // With O_EXCL the host itself refuses an existing file, in one step with the creation, and
        // EEXIST becomes ERROR_FILE_EXISTS.
        mode |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        mode |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        mode |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        // Emptying a file is a write, so the access has to include it.
        if (!write) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        mode |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Close-on-exec keeps the descriptor out of programs this process starts.
    int fd = ::open(path.c_str(), mode | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(error_of_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // An existing file keeps the attributes it has. A new file marked read-only can still be
    // written through this handle, since the check was made before the file existed.
    if (!existed) {
        DWORD attributes = flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE);
        if (attributes)
            ::fsetxattr(fd, kAttributesName, &attributes, sizeof attributes, 0);
    }
    // As on Windows, opening an existing file with OPEN_ALWAYS or
    // CREATE_ALWAYS succeeds with ERROR_ALREADY_EXISTS.
    SetLastError(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return handle_insert(std::make_shared<DiskFile>(fd));
}

BOOL disk_file_read_write(HANDLE handle, bool write, void *buffer, DWORD length, LPDWORD transferred,
                          LPOVERLAPPED ov, bool *handled)
{
    // `*handled` false means that the handle is of another kind; no last error is set then, so the
    // caller has to look at it before the result.
    auto file = lookup(handle);
    *handled = file != nullptr;
    if (!file)
        return FALSE;
    // Cleared early, so that a failure reports no bytes.
    if (transferred)
        *transferred = 0;
    if (length && !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ssize_t n;
    // With an OVERLAPPED the offset comes from it and the descriptor's own position stays where it
    // was; without one the transfer starts at that position and moves it. Either way the transfer
    // is over when the call returns.
    if (ov)
        n = write ? ::pwrite(file->fd(), buffer, length, static_cast<off_t>(offset_of(ov)))
                  : ::pread(file->fd(), buffer, length, static_cast<off_t>(offset_of(ov)));
    else
        n = write ? ::write(file->fd(), buffer, length) : ::read(file->fd(), buffer, length);
    if (n < 0) {
        // The descriptor is known to be open here, so EBADF means it was not opened for this
        // direction: access denied, not a bad handle.
        SetLastError(errno == EBADF   ? ERROR_ACCESS_DENIED
                     : errno == EPIPE ? ERROR_NO_DATA
                                      : error_of_errno(errno));
        return FALSE;
    }
    // Reading nothing from a pipe means its writers are gone, which is an error, while at the end
    // of a file it is a success with 0 bytes. A read of length 0 always yields 0 and says nothing
    // about the end.
    if (n == 0 && length > 0 && !write && file->pipe()) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (transferred)
        *transferred = static_cast<DWORD>(n);
    if (ov) {
        // Filled in as for a completed request: status 0 and the number of bytes, which may be
        // less than `length`.
        ov->Internal = 0;
        ov->InternalHigh = static_cast<ULONG_PTR>(n);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The handle takes over the descriptor, so the caller must not close it after this.
HANDLE disk_file_adopt(int fd, bool pipe)
{
    return handle_insert(std::make_shared<DiskFile>(fd, pipe));
}

// The descriptor is only lent: the handle still owns it, and it is good only while the handle
// stays open.
int disk_file_descriptor(HANDLE handle)
{
    auto file = lookup(handle);
    return file ? file->fd() : -1;
}

} // namespace qvwin

using namespace qvwin;

extern "C" DWORD GetFileAttributesA(LPCSTR fileName)
{
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD error = ERROR_SUCCESS;
    std::string path = host_path(fileName, false, error);
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        // A path that cannot be translated reports the translation's error; a failed stat,
        // whatever its cause, reports file not found.
        SetLastError(path.empty() ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = disk_file_attributes(path);
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // FILE_ATTRIBUTE_NORMAL stands only for the absence of the others: a hidden directory gives
    // 0x2 | 0x10 = 0x12, a plain file NORMAL alone.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

extern "C" BOOL DeleteFileA(LPCSTR fileName)
{
    DWORD error = ERROR_SUCCESS;
    std::string path = fileName ? host_path(fileName, false, error) : std::string();
    if (path.empty()) {
        SetLastError(fileName ? error : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The host's unlink goes by the directory's permissions and would remove a read-only file or a
    // loaded image, so both are refused here.
    if (disk_file_read_only(path) || is_loaded_image(path)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(path.c_str()) != 0) {
        SetLastError(error_of_errno(errno));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES)
{
    DWORD error = ERROR_SUCCESS;
    std::string path = pathName ? host_path(pathName, true, error) : std::string();
    if (path.empty()) {
        SetLastError(pathName ? error : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        // An existing name is ERROR_ALREADY_EXISTS for a directory, where the general translation
        // gives the file's code, ERROR_FILE_EXISTS.
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : error_of_errno(errno));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD bytesLow, DWORD bytesHigh,
                           LPOVERLAPPED overlapped)
{
    auto f = lookup(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The start of the range is passed only in the OVERLAPPED, so there is no lock without one.
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t offset = offset_of(overlapped), length = (uint64_t(bytesHigh) << 32) | bytesLow;
    {
        std::lock_guard<std::mutex> hold(f->lock);
        // The host would not refuse an overlap within one handle: a new lock on the same open file
        // description replaces the old one where they meet. So it is refused here, shared locks
        // included.
        for (const Range &r : f->ranges)
            if (overlaps(r, offset, length)) {
                SetLastError(ERROR_LOCK_VIOLATION);
                return FALSE;
            }
    }
    // The empty braces zero the whole record; open-file-description locks demand an l_pid of 0.
    struct flock fl {
    };
    fl.l_type = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    int r;
    // The wait is made without holding the handle's mutex, so that another thread can unlock a
    // range of this handle meanwhile. A signal that interrupts it only starts it again.
    do
        r = ::fcntl(f->fd(), (flags & LOCKFILE_FAIL_IMMEDIATELY) ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        SetLastError(errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION : error_of_errno(errno));
        return FALSE;
    }
    // Recorded only once the host has granted the lock, so a failed attempt leaves no range
    // behind.
    std::lock_guard<std::mutex> hold(f->lock);
    f->ranges.push_back({offset, length});
    overlapped->Internal = 0;
    return TRUE;
}

extern "C" BOOL UnlockFileEx(HANDLE file, DWORD, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped)
{
    auto f = lookup(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t offset = offset_of(overlapped), length = (uint64_t(bytesHigh) << 32) | bytesLow;
    std::lock_guard<std::mutex> hold(f->lock);
    // Offset and length must both match: after locking 100 bytes at 0, unlocking 50 bytes at 0
    // finds nothing and ends in ERROR_NOT_LOCKED.
    for (size_t i = 0; i < f->ranges.size(); ++i) {
        if (f->ranges[i].offset != offset || f->ranges[i].length != length)
            continue;
        struct flock fl {
        };
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(offset);
        fl.l_len = static_cast<off_t>(length);
        // The range leaves the list only after the host has released it; on failure it stays
        // listed and the unlock can be tried again.
        if (::fcntl(f->fd(), F_OFD_SETLK, &fl) != 0) {
            SetLastError(error_of_errno(errno));
            return FALSE;
        }
        f->ranges.erase(f->ranges.begin() + static_cast<ptrdiff_t>(i));
        return TRUE;
    }
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
}
