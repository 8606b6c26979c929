// File sizes, mapping objects and views over the files of the machine's
// drives.
#include "disk_file.h"
#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/memoryapi.h"
#include "qvwin/winerror.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvwin
{
namespace
{

// A mapping object keeps its own descriptor of the file, so that closing the
// file handle first leaves it usable.
class FileMappingObject : public HandleObject
{
public:
    // Takes ownership of `fd`. The size is fixed here and bounds the views made from this object.
    FileMappingObject(int fd, uint64_t size, DWORD protect) : fd_(fd), size_(size), protect_(protect) {}
    // Views already mapped stay valid, since mmap holds its own reference to the file.
    ~FileMappingObject() override { ::close(fd_); }
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    DWORD protect() const { return protect_; }

private:
    int fd_;
    uint64_t size_;
    DWORD protect_;
};

// Views by base address, with their lengths for munmap.
struct Views {
    std::mutex lock;
    // UnmapViewOfFile is given only the base address, while munmap also needs the length.
    std::map<const void *, size_t> byBase;
};

Views &views()
{
    // Never deleted, so views can still be unmapped while static objects are being destroyed at
    // exit.
    static Views *v = new Views;
    return *v;
}

} // namespace
} // namespace qvwin

using namespace qvwin;

extern "C" DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    int fd = disk_file_descriptor(file);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (sizeHigh)
        *sizeHigh = static_cast<DWORD>(size >> 32);
    // A size whose low half is 0xFFFFFFFF returns the same value as INVALID_FILE_SIZE. The cleared
    // last error is how a caller tells the two apart.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

extern "C" HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                                     DWORD maximumSizeLow, LPCSTR name)
{
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE && protect != PAGE_WRITECOPY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = disk_file_descriptor(file);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    // A shared writable mapping needs a descriptor opened for reading and writing; refusing here
    // spares MapViewOfFile a late failure.
    if (protect == PAGE_READWRITE && mode == O_RDONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A size of 0 stands for the file's current size, and a smaller one than the file limits the
    // views. High 1 with low 0 asks for 4 GiB.
    uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (size == 0) {
        size = static_cast<uint64_t>(st.st_size);
        // An empty file has nothing to map, and mmap rejects a length of 0.
        if (size == 0) {
            SetLastError(ERROR_FILE_INVALID);
            return nullptr;
        }
    } else if (size > static_cast<uint64_t>(st.st_size)) {
        // A larger mapping grows the file, which only a writable one may.
        if (protect != PAGE_READWRITE || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    // Duplicated last, so the error returns above have no descriptor to close. The duplicate has
    // the same access mode, so the check made on `fd` holds for it as well.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    return handle_insert(std::make_shared<FileMappingObject>(own, size, protect));
}

extern "C" LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                                SIZE_T bytes)
{
    auto m = handle_lookup_as<FileMappingObject>(mapping);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    long page = ::sysconf(_SC_PAGESIZE);
    // mmap wants an offset on a page boundary. Offsets at or past the end are refused before the
    // subtraction, which therefore cannot wrap: with 4096-byte pages, size 10000 and offset 4096,
    // up to 5904 bytes may be asked for.
    if (offset % static_cast<uint64_t>(page) != 0 || offset >= m->size() ||
        (bytes && bytes > m->size() - offset)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Zero bytes means everything from the offset to the end of the mapping.
    size_t length = bytes ? bytes : static_cast<size_t>(m->size() - offset);
    int prot = PROT_READ, flags = MAP_SHARED;
    if (desiredAccess & FILE_MAP_COPY) {
        prot |= PROT_WRITE;
        // Writes to a private mapping stay in this process and never reach the file, so this works
        // on a read-only descriptor too.
        flags = MAP_PRIVATE;
    } else if (desiredAccess & FILE_MAP_WRITE) {
        // PAGE_READWRITE was granted only for a writable descriptor, so this one test also covers
        // the file's access mode.
        if (m->protect() != PAGE_READWRITE) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        prot |= PROT_WRITE;
    } else if (!(desiredAccess & FILE_MAP_READ)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *base = ::mmap(nullptr, length, prot, flags, m->fd(), static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Views &v = views();
    std::lock_guard<std::mutex> hold(v.lock);
    v.byBase[base] = length;
    return base;
}

extern "C" BOOL UnmapViewOfFile(LPCVOID base)
{
    Views &v = views();
    // Held across both munmap and erase. Once unmapped, the address may be given to a new view at
    // once, and MapViewOfFile must record that view after the old entry is gone, not before.
    std::lock_guard<std::mutex> hold(v.lock);
    // Only the exact base returned by MapViewOfFile is found; an address inside a view is refused.
    auto it = v.byBase.find(base);
    if (it == v.byBase.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    ::munmap(const_cast<void *>(it->first), it->second);
    v.byBase.erase(it);
    return TRUE;
}
