// Presence of named objects across the machine's processes, by shared locks
// on a file per name; a guard file's exclusive lock makes a check and the
// taking of the hold one step, so two processes starting together do not
// both see themselves alone.
#include "named_presence.h"

#include "machine_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvwin
{

std::shared_ptr<void> hold_presence(const char *folder, const std::string &name, bool &others)
{
    others = false;
    std::string path = machine_object_path(folder, name);
    if (path.empty())
        return nullptr;
    int guard = ::open((path + ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (guard < 0)
        return nullptr;
    ::fchmod(guard, 0666);
    ::flock(guard, LOCK_EX);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::fchmod(fd, 0666);
        // Alone when nobody else holds it shared.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            others = true;
        ::flock(fd, LOCK_SH);
    }
    ::flock(guard, LOCK_UN);
    ::close(guard);
    if (fd < 0)
        return nullptr;
    return std::shared_ptr<void>(nullptr, [fd](void *) { ::close(fd); });
}

} // namespace qvwin
