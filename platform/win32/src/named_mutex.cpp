// Mutexes, named across the machine's processes. A named mutex is a file of
// the machine's run directory: its owner holds a lock on the file's first
// byte (the system drops it when the owner's process ends) and keeps the
// byte at 1 while it owns the mutex, so the next owner finds a 1 left by an
// owner that ended without releasing: the mutex was abandoned. Within a
// process every handle of a name shares one object, so that its owning
// thread may take it again.
#include "handle_table.h"
#include "machine_names.h"
#include "security_descriptor.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qvwin
{
namespace
{

constexpr DWORD kInvalidSecurityDescriptor = 1338; // ERROR_INVALID_SECURITY_DESCR

class Mutex : public Waitable
{
public:
    explicit Mutex(int fd) : fd_(fd), process_(::getpid()) {}
    // A process made by fork() has its parent's table but is not the
    // parent: the lock of a shared descriptor would be the parent's too.
    bool ours() const { return process_ == ::getpid(); }
    ~Mutex() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool signaled() const override
    {
        if (count_ > 0)
            return owner_ == std::this_thread::get_id();
        if (locked_)
            return true;
        if (fd_ < 0)
            return true; // an unnamed mutex is free whenever nobody owns it
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        // Taken here, kept for the satisfy() that follows (or the next wait).
        if (::fcntl(fd_, F_OFD_SETLK, &lock) != 0)
            return false;
        locked_ = true;
        return true;
    }
    void satisfy() override
    {
        abandoned_ = false;
        if (count_ == 0) {
            owner_ = std::this_thread::get_id();
            if (fd_ >= 0) {
                char mark = 0;
                abandoned_ = ::pread(fd_, &mark, 1, 0) == 1 && mark == 1;
                mark = 1;
                (void)::pwrite(fd_, &mark, 1, 0);
            }
        }
        ++count_;
    }
    bool polled() const override { return fd_ >= 0; }
    bool abandoned() const override { return abandoned_; }
    // Called with the dispatcher lock held.
    bool release()
    {
        if (count_ == 0 || owner_ != std::this_thread::get_id())
            return false;
        if (--count_ > 0)
            return true;
        owner_ = std::thread::id();
        if (fd_ >= 0) {
            char mark = 0;
            (void)::pwrite(fd_, &mark, 1, 0);
            struct flock lock = {};
            lock.l_type = F_UNLCK;
            lock.l_whence = SEEK_SET;
            lock.l_len = 1;
            ::fcntl(fd_, F_OFD_SETLK, &lock);
        }
        locked_ = false;
        return true;
    }

private:
    int fd_;
    pid_t process_;
    mutable bool locked_ = false;
    std::thread::id owner_;
    unsigned count_ = 0;
    bool abandoned_ = false;
};

std::mutex mutexNamesLock;
std::map<std::string, std::weak_ptr<Mutex>> &mutex_names()
{
    static auto *table = new std::map<std::string, std::weak_ptr<Mutex>>;
    return *table;
}

std::string mutex_path(const std::string &name)
{
    return machine_object_path("mutexes", name);
}

// The object of a name: this process's, or a new one on the machine's file
// (made when `create`). A descriptor that admits administrators only makes
// a file that only they can open.
HANDLE open_named(const char *name, bool create, const SecurityDescriptor *descriptor, bool initialOwner)
{
    std::lock_guard<std::mutex> hold(mutexNamesLock);
    auto &table = mutex_names();
    auto found = table.find(name);
    std::shared_ptr<Mutex> object = found == table.end() ? nullptr : found->second.lock();
    if (object && !object->ours())
        object = nullptr;
    bool existed = object != nullptr;
    if (!object) {
        std::string path = mutex_path(name);
        if (path.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return nullptr;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        existed = fd >= 0;
        if (fd < 0 && errno == ENOENT && create) {
            mode_t mode = admits_everyone(descriptor) ? 0666 : 0600;
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
            if (fd >= 0)
                ::fchmod(fd, mode);
        }
        if (fd < 0) {
            SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        object = std::make_shared<Mutex>(fd);
        table[name] = object;
    }
    HANDLE h = handle_insert(object);
    if (create && initialOwner && !existed) {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        if (object->signaled())
            object->satisfy();
    }
    SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

} // namespace
} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name)
{
    const SecurityDescriptor *descriptor =
        security ? security_descriptor_of(security->lpSecurityDescriptor) : nullptr;
    if (security && security->lpSecurityDescriptor && !descriptor) {
        SetLastError(kInvalidSecurityDescriptor);
        return nullptr;
    }
    if (name && *name)
        return open_named(name, true, descriptor, initialOwner);
    auto object = std::make_shared<Mutex>(-1);
    if (initialOwner) {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        object->satisfy();
    }
    SetLastError(ERROR_SUCCESS);
    return handle_insert(object);
}

extern "C" HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return open_named(name, false, nullptr, false);
}

extern "C" BOOL ReleaseMutex(HANDLE mutex)
{
    auto object = handle_lookup_as<Mutex>(mutex);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        if (!object->release()) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
    }
    dispatcher_changed().notify_all();
    return TRUE;
}
