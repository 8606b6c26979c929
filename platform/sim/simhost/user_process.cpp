/*
 * Describes the process behind a kernel socket connection from /proc and gives the kernel
 * callbacks into its memory. describe_process sets the pid that read_user and write_user later
 * hand to the system calls, so it has to run before either callback is used. The callbacks keep no
 * state beyond the UserProcess they are given.
 */
#include "user_process.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/uio.h>
#include <unistd.h>

namespace simhost
{
namespace
{

NTSTATUS read_user(PVOID context, ULONG_PTR address, PVOID buffer, SIZE_T length)
{
    // Succeeds before the address is looked at, so an empty transfer is fine with any address.
    if (length == 0)
        return STATUS_SUCCESS;
    auto *p = static_cast<UserProcess *>(context);
    iovec local{buffer, length};
    iovec remote{reinterpret_cast<void *>(address), length};
    ssize_t n = process_vm_readv(p->pid, &local, 1, &remote, 1, 0);
    // A short count and the -1 of a failed call both differ from length, so only a complete copy
    // succeeds.
    return n == static_cast<ssize_t>(length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS write_user(PVOID context, ULONG_PTR address, const VOID *buffer, SIZE_T length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    auto *p = static_cast<UserProcess *>(context);
    iovec local{const_cast<VOID *>(buffer), length};
    iovec remote{reinterpret_cast<void *>(address), length};
    ssize_t n = process_vm_writev(p->pid, &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

// "/work/bin/zarvomt" -> "\Device\HarddiskVolume1\work\bin\zarvomt.exe": the
// form a Windows image name has, keeping the program's own name as its base.
std::u16string nt_image_name(const std::string &path)
{
    std::u16string out = u"\\Device\\HarddiskVolume1";
    // Works byte by byte: a two-byte UTF-8 letter becomes two underscores.
    for (unsigned char c : path)
        out += c == '/' ? u'\\' : static_cast<char16_t>(c < 0x80 ? c : u'_');
    if (out.size() < 4 || out.compare(out.size() - 4, 4, u".exe") != 0)
        out += u".exe";
    return out;
}

} // namespace

void describe_process(pid_t pid, uid_t uid, UserProcess &out)
{
    out.pid = pid;
    out.uid = uid;
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        // The program name in parentheses may itself hold blanks or ')', so the last one ends it:
        // "7 (a) b) S 42" gives parent 42.
        size_t close = line.rfind(')');
        // ") S ppid ...": the state, then the parent's pid.
        if (close != std::string::npos && close + 4 < line.size())
            out.parent = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
    }
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
    out.imageName = nt_image_name(ec ? std::string("/unknown") : exe);
}

// The result points at `process`, which must outlive it.
QVK_USER_MEMORY user_memory(UserProcess &process)
{
    QVK_USER_MEMORY m;
    m.Read = read_user;
    m.Write = write_user;
    m.Context = &process;
    return m;
}

} // namespace simhost
