/*
 * Turns a drive path such as C:\dir\file into the path of a host file below a machine's directory,
 * where a drive is the folder fs/<letter>. The components are first split and normalised as text,
 * then matched one by one against the directory entries on the host, ignoring case, so the result
 * has the spelling found on disk. Failure is an empty string with a Win32 code in `error`, and a
 * caller that wants to create a file passes `lastMayBeMissing`.
 */
#include "drive_path.h"

#include "qv/machine.h"
#include "qvwin/winerror.h"

#include <cctype>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace qvwin
{
namespace
{

// Uses lstat, so a dangling link still counts as existing, though not as a directory. *isDir is
// written only when the entry exists.
bool exists(const std::string &path, bool *isDir = nullptr)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (isDir) {
        // A link to a directory is a directory to its users.
        struct stat target;
        *isDir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    return true;
}

// The entry of `dir` whose name equals `name` ignoring case; the exact name
// wins when both exist.
bool find_entry(const std::string &dir, const std::string &name, std::string &found)
{
    if (exists(dir + "/" + name)) {
        found = name;
        return true;
    }
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool ok = false;
    while (dirent *e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) == 0) {
            found = e->d_name;
            ok = true;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

} // namespace

bool is_drive_path(std::string_view path)
{
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

bool is_plain_file_name(std::string_view path)
{
    return !path.empty() && path != "." && path != ".." &&
           path.find_first_of("\\/:") == std::string_view::npos;
}

std::string host_path(std::string_view drivePath, bool lastMayBeMissing, DWORD &error)
{
    return host_path_on(qv::machine_dir(), drivePath, lastMayBeMissing, error);
}

std::string host_path_on(const std::string &root, std::string_view drivePath, bool lastMayBeMissing,
                         DWORD &error)
{
    if (!is_drive_path(drivePath)) {
        error = ERROR_INVALID_NAME;
        return {};
    }
    if (root.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    std::vector<std::string> parts;
    std::string part;
    for (char c : drivePath.substr(3)) {
        if (c == '\\' || c == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    std::vector<std::string> clean;
    for (const std::string &p : parts) {
        if (p.empty() || p == ".")
            continue;
        // ".." is resolved by text before the disk is looked at, and at the drive's root it is
        // dropped: C:\a\..\..\b leaves just "b".
        if (p == "..") {
            if (!clean.empty())
                clean.pop_back();
            continue;
        }
        clean.push_back(p);
    }
    std::string path =
        root + "/fs/" + static_cast<char>(std::toupper(static_cast<unsigned char>(drivePath[0])));
    bool isDir = false;
    if (!exists(path, &isDir) || !isDir) {
        error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    for (size_t i = 0; i < clean.size(); ++i) {
        const bool last = i + 1 == clean.size();
        std::string found;
        if (find_entry(path, clean[i], found)) {
            path += "/" + found;
            // A file in the middle of the path is reported as a missing path, not as a missing
            // file.
            if (!last && (!exists(path, &isDir) || !isDir)) {
                error = ERROR_PATH_NOT_FOUND;
                return {};
            }
            continue;
        }
        if (!last) {
            error = ERROR_PATH_NOT_FOUND;
            return {};
        }
        if (!lastMayBeMissing) {
            error = ERROR_FILE_NOT_FOUND;
            return {};
        }
        // The new name keeps the caller's spelling, since no entry matches it in any case.
        path += "/" + clean[i];
    }
    error = ERROR_SUCCESS;
    return path;
}

} // namespace qvwin
