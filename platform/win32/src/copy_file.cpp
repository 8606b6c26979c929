// CopyFileW over the machine's drives and the administrative shares of the
// machines its hosts table names.
#include "qvwin/errhandlingapi.h"
#include "qvwin/qvsim.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include "drive_path.h"
#include "qv/machine.h"
#include "qv/regstring.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Turns both names into host paths and then copies the bytes between two descriptors. Every name
// goes through hostPathOf, which resolves a drive path directly and an administrative share
// through the machine lookup; an empty path means failure, with the reason in `error`. The copy
// itself starts only once both paths are known, and a copy that fails midway removes its target.
bool endsWithDll(const std::string &name)
{
    // Without this check, size() - 4 would wrap around for a short name and substr would throw.
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char &c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".dll";
}

// The host path of a drive path or of "\\NODE\ADMIN$\rest"; empty with
// `error` set.
std::string hostPathOf(std::string name, bool lastMayBeMissing, DWORD &error)
{
    if (name.rfind("\\\\", 0) != 0)
        return qvwin::host_path(name, lastMayBeMissing, error);
    // The search starts past the two leading backslashes. For "\\NODE\admin$\a\b.sys" the node is
    // "NODE", rest is "admin$\a\b.sys" and shareEnd is 6.
    size_t slash = name.find('\\', 2);
    std::string node = name.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    std::string rest = slash == std::string::npos ? "" : name.substr(slash + 1);
    size_t shareEnd = rest.find('\\');
    std::string share = rest.substr(0, shareEnd);
    for (char &c : share)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (share != "ADMIN$") {
        error = ERROR_BAD_NETPATH;
        return {};
    }
    if (::geteuid() != 0) {
        error = ERROR_ACCESS_DENIED;
        return {};
    }
    char dir[4096] = {};
    if (QvFindMachine(node.c_str(), dir, sizeof dir) != ERROR_SUCCESS) {
        error = ERROR_BAD_NETPATH;
        return {};
    }
    // The share stands for C:\Windows, and the tail keeps its leading backslash: "ADMIN$\a\b.sys"
    // becomes "C:\Windows\a\b.sys". An empty `dir` after a successful lookup selects this
    // machine's own directory.
    std::string drivePath = "C:\\Windows" + (shareEnd == std::string::npos ? "" : rest.substr(shareEnd));
    return qvwin::host_path_on(dir[0] ? std::string(dir) : qv::machine_dir(), drivePath, lastMayBeMissing,
                               error);
}

} // namespace

extern "C" BOOL CopyFileW(LPCWSTR existingName, LPCWSTR newName, BOOL failIfExists)
{
    if (!existingName || !newName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string source = qv::reg::to_utf8(existingName), target = qv::reg::to_utf8(newName);
    DWORD error = ERROR_SUCCESS;
    std::string from = hostPathOf(source, false, error);
    // A missing "x.dll" is tried again as "x.so"; other errors are reported as they are. The
    // target's name is not changed.
    if (from.empty() && error == ERROR_FILE_NOT_FOUND && endsWithDll(source))
        from = hostPathOf(source.substr(0, source.size() - 4) + ".so", false, error);
    if (from.empty()) {
        SetLastError(error);
        return FALSE;
    }
    std::string to = hostPathOf(target, true, error);
    if (to.empty()) {
        SetLastError(error);
        return FALSE;
    }
    struct stat st;
    if (::stat(to.c_str(), &st) == 0 && failIfExists) {
        SetLastError(ERROR_FILE_EXISTS);
        return FALSE;
    }
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The mode applies only when the file is created, less the umask; an existing target keeps its
    // own and is emptied here.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) {
        ::close(in);
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    char buffer[65536];
    bool ok = true;
    for (ssize_t n; ok && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            // An interrupted read is repeated; another read error ends the loop and is reported
            // below as a write fault.
            ok = errno == EINTR;
            continue;
        }
        // write may take fewer bytes than asked, so the rest is sent from where it stopped.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(out) != 0)
        ok = false;
    if (!ok) {
        ::unlink(to.c_str());
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}
