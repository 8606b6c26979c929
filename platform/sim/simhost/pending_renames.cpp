// Boot-time renames and deletions.
#include "pending_renames.h"

#include "nt/kernel.h"
#include "qv/machine.h"
#include "qv/regstring.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simhost
{
namespace
{

namespace reg = qv::reg;

// Both the reader and the final delete use this key and the value name below, so the list that was
// carried out is the one removed.
const char *const kSessionManager =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char *const kPending = "PendingFileRenameOperations";

// The host path of a drive path, each component found without regard to
// case; a missing last component is given as written. Empty when a folder on
// the way is missing or the path is not a drive path.
std::string host_path(const std::string &drivePath)
{
    // The third character is not looked at; parts are read from index 3 on.
    if (drivePath.size() < 3 || !std::isalpha(static_cast<unsigned char>(drivePath[0])) ||
        drivePath[1] != ':')
        return {};
    std::string path = qv::machine_dir() + "/fs/" +
                       static_cast<char>(std::toupper(static_cast<unsigned char>(drivePath[0])));
    std::vector<std::string> parts;
    // Both kinds of separator split, and empty parts are dropped: "C:\Temp\\a.txt" gives "Temp"
    // and "a.txt". Without a further separator, at goes past the size, which ends the loop.
    for (size_t at = 3; at <= drivePath.size();) {
        size_t end = drivePath.find_first_of("\\/", at);
        std::string part = drivePath.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!part.empty())
            parts.push_back(part);
        at = end == std::string::npos ? drivePath.size() + 1 : end + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string found;
        if (DIR *dir = ::opendir(path.c_str())) {
            while (dirent *e = ::readdir(dir))
                if (strcasecmp(e->d_name, parts[i].c_str()) == 0)
                    found = e->d_name;
            ::closedir(dir);
        }
        // A missing last part is let through because a rename's target usually does not exist yet.
        if (found.empty() && i + 1 < parts.size())
            return {};
        path += "/" + (found.empty() ? parts[i] : found);
    }
    return path;
}

std::string without_prefix(std::string path)
{
    return path.rfind("\\??\\", 0) == 0 ? path.substr(4) : path;
}

} // namespace

std::vector<PendingRename> pending_renames(reg::Registry &r)
{
    std::vector<PendingRename> out;
    reg::Key key;
    reg::Value v;
    if (r.open_key(kSessionManager, key) != reg::Status::ok ||
        r.query_value(key, kPending, v) != reg::Status::ok || v.type != REG_MULTI_SZ)
        return out;
    // Sources and targets alternate, each terminated; a target may be empty,
    // so the list ends only at an empty source.
    std::u16string text = reg::data_as_utf16(v.data);
    // For "A", "", "B", "!C", "" the pairs are (A, deleted) and (B, C with replace); the empty
    // text where a third source would stand ends the list.
    for (size_t at = 0;;) {
        size_t end = text.find(u'\0', at);
        if (end == std::u16string::npos || end == at)
            break;
        size_t targetEnd = text.find(u'\0', end + 1);
        // A source whose target has no terminator is dropped, not taken for a deletion.
        if (targetEnd == std::u16string::npos)
            break;
        PendingRename op;
        op.source = without_prefix(reg::to_utf8(text.substr(at, end - at)));
        std::string target = reg::to_utf8(text.substr(end + 1, targetEnd - end - 1));
        op.replace = !target.empty() && target[0] == '!';
        op.target = without_prefix(op.replace ? target.substr(1) : target);
        out.push_back(op);
        at = targetEnd + 1;
    }
    return out;
}

void apply_pending_renames(reg::Registry &r)
{
    std::vector<PendingRename> ops = pending_renames(r);
    for (const PendingRename &op : ops) {
        std::string from = host_path(op.source);
        struct stat st;
        // lstat looks at a link itself, so a link whose target is gone can still be moved or
        // deleted.
        if (from.empty() || ::lstat(from.c_str(), &st) != 0) {
            DbgPrint("simhost: pending rename: %s does not exist\n", op.source.c_str());
            continue;
        }
        if (op.target.empty()) {
            // rmdir removes an empty folder; a folder with contents stays, and the error is told.
            int done = S_ISDIR(st.st_mode) ? ::rmdir(from.c_str()) : ::unlink(from.c_str());
            DbgPrint("simhost: pending rename: deleted %s%s%s\n", op.source.c_str(), done ? ": " : "",
                     done ? std::strerror(errno) : "");
            continue;
        }
        std::string to = host_path(op.target);
        // The existing target is tested here because rename() would replace a file without asking.
        if (to.empty() || (!op.replace && ::lstat(to.c_str(), &st) == 0)) {
            DbgPrint("simhost: pending rename: %s not moved to %s: %s\n", op.source.c_str(),
                     op.target.c_str(), to.empty() ? "no such folder" : "the target exists");
            continue;
        }
        int done = ::rename(from.c_str(), to.c_str());
        DbgPrint("simhost: pending rename: moved %s to %s%s%s\n", op.source.c_str(), op.target.c_str(),
                 done ? ": " : "", done ? std::strerror(errno) : "");
    }
    // The list goes whatever became of its entries, so a failed operation is not tried again at
    // the next boot.
    reg::Key key;
    if (r.open_key(kSessionManager, key) == reg::Status::ok &&
        r.delete_value(key, kPending) == reg::Status::ok)
        r.flush();
}

} // namespace simhost
