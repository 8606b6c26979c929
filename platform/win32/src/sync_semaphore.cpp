// Semaphores. A named one is the machine's: the file
// run/semaphores/<name> (machine_names.h) holds its count and maximum, every handle on it
// holds a shared lock on the file, and whoever finds no other holder (an
// exclusive lock succeeds) owns a fresh object. Creating, opening and the
// last close are serialised by an exclusive lock on run/semaphores/.lock, so
// a creator never takes a semaphore that is being given up.
#include "handle_table.h"
#include "machine_names.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace qvwin
{

namespace
{

struct Counts {
    int32_t count;
    int32_t maximum;
};

class Semaphore : public Waitable
{
public:
    Semaphore(LONG count, LONG maximum) : counts_{count, maximum} {}
    ~Semaphore() override
    {
        if (fd_ >= 0)
            give_up();
    }

    // Binds to the machine's object of `path` (creating it with this
    // object's counts when no process holds it); false when the file cannot
    // be used.
    bool bind(const std::string &directory, const std::string &path, bool create, bool &existed)
    {
        int guard = lock_directory(directory);
        if (guard < 0)
            return false;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        bool ok = fd >= 0;
        if (ok && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            existed = false;
            ok = create && ftruncate(fd, 0) == 0 && pwrite(fd, &counts_, sizeof counts_, 0) == sizeof counts_;
        } else {
            existed = ok;
        }
        ok = ok && flock(fd, LOCK_SH) == 0;
        if (!ok && fd >= 0) {
            if (!existed)
                unlink(path.c_str());
            close(fd);
        }
        if (ok) {
            fd_ = fd;
            path_ = path;
            directory_ = directory;
        }
        close(guard);
        return ok;
    }

    bool signaled() const override { return read().count > 0; }
    void satisfy() override
    {
        Counts c = read();
        if (c.count > 0) {
            --c.count;
            write(c);
        }
    }
    bool polled() const override { return fd_ >= 0; }

    // Called with the dispatcher lock held.
    bool release(LONG n, LONG *previous)
    {
        Counts c = read();
        if (n <= 0 || static_cast<int64_t>(c.count) + n > c.maximum)
            return false;
        if (previous)
            *previous = c.count;
        c.count += n;
        write(c);
        return true;
    }

private:
    static int lock_directory(const std::string &directory)
    {
        int guard = open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (guard >= 0 && flock(guard, LOCK_EX) != 0) {
            close(guard);
            return -1;
        }
        return guard;
    }

    // The last holder removes the file, so that the name is free again.
    void give_up()
    {
        int guard = lock_directory(directory_);
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
            unlink(path_.c_str());
        close(fd_);
        fd_ = -1;
        if (guard >= 0)
            close(guard);
    }

    // The count of a named semaphore is changed under an OFD lock of its
    // bytes, which the holders' flock does not touch.
    bool lock_counts(short type) const
    {
        struct flock range {
        };
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_len = sizeof(Counts);
        return fcntl(fd_, F_OFD_SETLKW, &range) == 0;
    }

    Counts read() const
    {
        if (fd_ < 0)
            return counts_;
        Counts c{0, 0};
        if (lock_counts(F_RDLCK)) {
            if (pread(fd_, &c, sizeof c, 0) != sizeof c)
                c = Counts{0, 0};
            lock_counts(F_UNLCK);
        }
        return c;
    }

    void write(const Counts &c)
    {
        if (fd_ < 0) {
            counts_ = c;
            return;
        }
        if (lock_counts(F_WRLCK)) {
            (void)!pwrite(fd_, &c, sizeof c, 0);
            lock_counts(F_UNLCK);
        }
    }

    Counts counts_; // of an unnamed semaphore; guarded by the dispatcher lock
    int fd_ = -1;
    std::string path_, directory_;
};

HANDLE named(const char *name, LONG initial, LONG maximum, bool create)
{
    std::string path = machine_object_path("semaphores", name);
    if (path.empty()) {
        SetLastError(ERROR_CANTOPEN);
        return nullptr;
    }
    std::string directory = path.substr(0, path.rfind('/'));
    auto semaphore = std::make_shared<Semaphore>(initial, maximum);
    bool existed = false;
    if (!semaphore->bind(directory, path, create, existed)) {
        SetLastError(create ? ERROR_CANTOPEN : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!create && !existed) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    HANDLE handle = handle_insert(semaphore);
    SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

} // namespace

} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (name && *name)
        return named(name, initialCount, maximumCount, true);
    SetLastError(ERROR_SUCCESS);
    return handle_insert(std::make_shared<Semaphore>(initialCount, maximumCount));
}

extern "C" HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return named(name, 0, 1, false);
}

extern "C" BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG *previousCount)
{
    auto semaphore = handle_lookup_as<Semaphore>(handle);
    if (!semaphore) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        if (!semaphore->release(releaseCount, previousCount)) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
    }
    dispatcher_changed().notify_all();
    return TRUE;
}
