// A user process as simhost knows it: the peer of a kernel socket
// connection, whose memory the kernel reads and writes in place.
#pragma once

#include "nt/qvk_user.h"

#include <string>
#include <sys/types.h>

namespace simhost
{

// Identity and memory access of one client process. Lives from the attach of
// its main connection until after its exit has been processed.
struct UserProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    pid_t parent = 0;
    std::u16string imageName; // NT path of the image, NUL-terminated when used
    PEPROCESS process = nullptr;
};

// Fills pid, uid, parent and image name for a peer (from /proc).
void describe_process(pid_t pid, uid_t uid, UserProcess &out);

// The memory callbacks of a process: process_vm_readv / process_vm_writev on
// its pid; Context is the UserProcess. A range that is not wholly readable /
// writable is STATUS_ACCESS_VIOLATION.
QVK_USER_MEMORY user_memory(UserProcess &process);

} // namespace simhost
