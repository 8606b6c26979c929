// Finding files by pattern, full path names, temporary file names and file
// copies on the machine's drives.
#include "disk_file.h"
#include "drive_path.h"
#include "handle_table.h"
#include "restart_pending.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/processenv.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include "qv/machine.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qvwin;

namespace
{

// Whether `name` matches `pattern` (* any run, ? one character), without
// regard to letter case; "*.*" matches every name, as on Windows.
bool wildcard(const char *pattern, const char *name)
{
    // Taken literally the pattern would demand a dot, and a name such as README would not match.
    if (std::strcmp(pattern, "*.*") == 0)
        return true;
    // `star` is the latest * seen and `resume` the place in the name where its run currently ends.
    // Going back to the latest star is enough, because an earlier one gains nothing by taking
    // more.
    const char *star = nullptr, *resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            // The star first stands for an empty run; the mismatch branch below lengthens it when
            // needed.
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || std::tolower(static_cast<unsigned char>(*pattern)) ==
                                          std::tolower(static_cast<unsigned char>(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            // The star takes one more character and matching restarts behind it. For "a*bc"
            // against "abbc", the first b matches, c then fails on the second b, resume moves to
            // that second b, and "bc" matches from there.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which can stand for nothing, may remain: "ab*" matches
    // "ab" but "ab?" does not.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// The entries of one folder that a search still has to give.
class FindSearch : public HandleObject
{
public:
    std::string folder; // host path
    // Collected once by FindFirstFileA. Files created later do not show up in the search, and
    // files deleted later are passed over when fill cannot stat them.
    std::vector<std::string> names;
    size_t next = 0;
};

// Reads the entry's details at the moment it is given out. On false `data` is untouched and the
// callers go on to the next name. stat follows symbolic links, so a link to a folder shows as a
// folder and a dangling link is skipped.
bool fill(const std::string &folder, const std::string &name, LPWIN32_FIND_DATAA data)
{
    struct stat st {
    };
    if (::stat((folder + "/" + name).c_str(), &st) != 0)
        return false;
    *data = WIN32_FIND_DATAA{};
    data->dwFileAttributes =
        S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : disk_file_attributes(folder + "/" + name);
    // Replaces both an empty attribute set and a failed query with a usable value, so the caller
    // sees at least one attribute bit.
    if (data->dwFileAttributes == 0 || data->dwFileAttributes == INVALID_FILE_ATTRIBUTES)
        data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    // The 64-bit size is split in two: 5368709120 bytes (5 GiB) gives high 1 and low 1073741824.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    // 100 ns since 1601.
    uint64_t t = (static_cast<uint64_t>(st.st_mtime) + 11644473600ull) * 10000000ull;
    // FILETIME takes the low half first. Only whole seconds are used, so an st_mtime of 0 becomes
    // 116444736000000000.
    data->ftLastWriteTime = FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime;
    // snprintf cuts a name that is too long for the field and still terminates it.
    std::snprintf(data->cFileName, sizeof data->cFileName, "%s", name.c_str());
    return true;
}

// The drive path of a name relative to the process's current directory, when
// that lies on a drive of the machine.
bool drive_of_relative(const std::string name, std::string &out)
{
    std::string root = qv::machine_dir();
    char cwd[4096];
    if (root.empty() || !::getcwd(cwd, sizeof cwd))
        return false;
    std::string here = cwd, fs = root + "/fs/";
    // At least one character must follow "fs/", because that character is the drive letter. A
    // current directory of the fs folder itself is on no drive.
    if (here.compare(0, fs.size(), fs) != 0 || here.size() < fs.size() + 1)
        return false;
    std::string rest = here.substr(fs.size() + 1);
    // `out` is overwritten here while `name` is still needed. Callers pass one string for both,
    // which works because `name` is taken by value.
    out = std::string(1, here[fs.size()]) + ":\\";
    for (char c : rest)
        out += c == '/' ? '\\' : c;
    // On a drive's root `rest` is empty and `out` already ends in a backslash.
    if (!rest.empty() && out.back() != '\\')
        out += '\\';
    out += name;
    return true;
}

} // namespace

// Lists the matching names once, fills `data` from the first that can still be read, and leaves
// the others in the handle for FindNextFileA. The caller ends the search with FindClose.
extern "C" HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA data)
{
    if (!fileName || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string full = fileName;
    if (!is_drive_path(full) && !drive_of_relative(full, full)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    size_t cut = full.find_last_of("\\/");
    // The folder part keeps its last separator, so a drive's root stays "C:\": "C:\a\*.txt" splits
    // into "C:\a\" and "*.txt".
    std::string pattern = full.substr(cut + 1), dirPath = full.substr(0, cut + 1);
    DWORD error = ERROR_SUCCESS;
    std::string folder = host_path(dirPath, false, error);
    // A path ending in a separator leaves no pattern and counts as a file not found, even where
    // the folder exists.
    if (folder.empty() || pattern.empty()) {
        SetLastError(folder.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<FindSearch>();
    search->folder = folder;
    if (dirPath.size() > 3) // a drive's root has no . and ..
        for (const char *dot : {".", ".."})
            if (wildcard(pattern.c_str(), dot))
                search->names.push_back(dot);
    // The host also lists . and .., which are skipped here because the step above has already
    // added them where they belong.
    if (DIR *d = ::opendir(folder.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") &&
                wildcard(pattern.c_str(), e->d_name))
                search->names.push_back(e->d_name);
        ::closedir(d);
    }
    // A name may vanish between the listing and the stat, so the first one that fill accepts is
    // used.
    while (search->next < search->names.size() && !fill(folder, search->names[search->next], data))
        ++search->next;
    if (search->next >= search->names.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Moves past the entry just given, or FindNextFileA would return it a second time.
    ++search->next;
    SetLastError(ERROR_SUCCESS);
    return handle_insert(search);
}

extern "C" BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data)
{
    auto search = handle_lookup_as<FindSearch>(find);
    if (!search || !data) {
        SetLastError(search ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The index advances even when fill fails, so a vanished file is tried once only. At the end
    // it stays put, and further calls report ERROR_NO_MORE_FILES again.
    while (search->next < search->names.size())
        if (fill(search->folder, search->names[search->next++], data)) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

extern "C" BOOL FindClose(HANDLE find)
{
    // The typed lookup keeps this call from closing a handle that is not a search.
    if (!handle_lookup_as<FindSearch>(find) || !handle_remove(find)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Works on the text alone, so the file need not exist. It returns the length without the
// terminator when the path was copied, or the size needed with the terminator when it was not.
extern "C" DWORD GetFullPathNameA(LPCSTR fileName, DWORD size, LPSTR buffer, LPSTR *filePart)
{
    std::string full = fileName ? fileName : "";
    if (full.empty() || (!is_drive_path(full) && !drive_of_relative(full, full))) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::vector<std::string> parts;
    std::string part;
    // The first three characters are the drive prefix. The added backslash closes the last part,
    // so the loop needs no extra step after it: "c:\a\.\b\..\d" leaves the parts a and d and
    // becomes "C:\a\d".
    for (char c : full.substr(3) + "\\") {
        if (c != '\\' && c != '/') {
            part += c;
            continue;
        }
        // At the root there is nothing to remove, so ".." cannot climb above the drive. Empty
        // parts from doubled separators fall through both tests and disappear.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    std::string out =
        std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])))) + ":\\";
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? "\\" : "") + parts[i];
    // A trailing separator in the input is kept. The bare root is left out because it already ends
    // in one.
    char last = full.back();
    if ((last == '\\' || last == '/') && !parts.empty())
        out += '\\';
    // "C:\a" has 4 characters: a size of 4 copies nothing and returns 5, a size of 5 copies the
    // path and returns 4.
    if (out.size() + 1 > size || !buffer) {
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(out.size() + 1);
    }
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    // The result points into the caller's own buffer. It is null when the path ends in a
    // separator, since no file name follows.
    if (filePart) {
        size_t cut = out.find_last_of('\\');
        *filePart = cut + 1 < out.size() ? buffer + cut + 1 : nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(out.size());
}

extern "C" DWORD GetTempPathA(DWORD size, LPSTR buffer)
{
    char value[MAX_PATH + 1] = {};
    std::string out;
    // TMP wins over TEMP. The n < sizeof test drops a value that did not fit, for which the call
    // returns the size needed, and a value that is not a drive path is passed over too.
    for (const char *name : {"TMP", "TEMP"}) {
        DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
        if (n > 0 && n < sizeof value && is_drive_path(value)) {
            out = value;
            break;
        }
    }
    if (out.empty())
        out = "C:\\Windows\\Temp";
    // The result ends in a backslash so that callers can append a file name directly.
    if (out.back() != '\\')
        out += '\\';
    if (!buffer || out.size() + 1 > size) {
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(out.size() + 1);
    }
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(out.size());
}

// A nonzero `unique` only forms a name, without creating or checking any file. Zero searches for
// an unused number and creates the file to claim it.
extern "C" UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName)
{
    if (!pathName || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string folder = pathName;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/')
        folder += '\\';
    // At most three characters of the prefix are used: "report" with the number 0x1A2B gives
    // "rep1A2B.tmp".
    std::string start = folder + std::string(prefix ? prefix : "").substr(0, 3);
    DWORD error = ERROR_SUCCESS;
    std::string hostFolder = host_path(folder, false, error);
    if (hostFolder.empty()) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    auto name_of = [&](UINT n) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X.tmp", n & 0xFFFFu);
        return start + hex;
    };
    if (unique != 0) {
        std::string name = name_of(unique);
        // The caller passes no buffer size, so the name and its terminator are held to MAX_PATH
        // characters.
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        std::memcpy(tempFileName, name.c_str(), name.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return unique & 0xFFFFu;
    }
    // Starting from the process id makes it likely that separate processes begin at different
    // numbers; the atomic keeps threads from drawing the same count.
    static std::atomic<UINT> counter{static_cast<UINT>(::getpid())};
    for (int tries = 0; tries < 0x10000; ++tries) {
        UINT n = counter++ & 0xFFFFu;
        // 0 is the failure result, so it cannot be handed out as a number.
        if (n == 0)
            continue;
        std::string name = name_of(n);
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        std::string host = host_path(name, true, error);
        // O_EXCL makes creating the file the test for a free name. When two callers try the same
        // one, the loser gets EEXIST and draws the next number.
        int fd = host.empty() ? -1 : ::open(host.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            SetLastError(host.empty() ? error : disk_file_error_of_errno(errno));
            return 0;
        }
        ::close(fd);
        // The empty file stays on disk to hold the name; removing it is up to the caller.
        std::memcpy(tempFileName, name.c_str(), name.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return n;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

extern "C" BOOL CopyFileExA(LPCSTR existingName, LPCSTR newName, LPPROGRESS_ROUTINE, LPVOID, LPBOOL cancel,
                            DWORD flags)
{
    if (!existingName || !newName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    std::string from = host_path(existingName, false, error);
    // The target is resolved only after the source, so `error` still tells of the source when that
    // one failed.
    std::string to = from.empty() ? std::string() : host_path(newName, true, error);
    if (from.empty() || to.empty()) {
        SetLastError(error);
        return FALSE;
    }
    // The flag is read once, before anything is written, so a call cancelled here leaves the
    // target untouched.
    if (cancel && *cancel) {
        SetLastError(ERROR_REQUEST_ABORTED);
        return FALSE;
    }
    struct stat st {
    };
    if (::stat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        // The second stat tells a source that cannot be read, with its errno, from one that is a
        // directory.
        SetLastError(::stat(from.c_str(), &st) != 0 ? disk_file_error_of_errno(errno) : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::access(to.c_str(), F_OK) == 0) {
        if (flags & COPY_FILE_FAIL_IF_EXISTS) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        // The host's rename goes by the folder's permissions and would replace a read-only file,
        // so the attribute has to be checked here.
        if (disk_file_read_only(to) || is_loaded_image(to)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // Written beside the target and renamed over it, so that a reader sees the
    // old file or the new one whole.
    std::string part = to + ".qvcopy";
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // The part file is opened only once the source is open, which keeps errno at the first
    // failure.
    int out = in < 0 ? -1 : ::open(part.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    char chunk[65536];
    for (ssize_t n; ok && (n = ::read(in, chunk, sizeof chunk)) != 0;)
        ok = n > 0 && ::write(out, chunk, static_cast<size_t>(n)) == n;
    // Saved before the closes and the unlink, which may change errno.
    int saved = errno;
    if (in >= 0)
        ::close(in);
    // Some file systems report a write error only at close, so this must come before the rename
    // puts the copy in place.
    if (out >= 0 && ::close(out) != 0)
        ok = false;
    if (ok && ::rename(part.c_str(), to.c_str()) != 0)
        ok = false, saved = errno;
    if (!ok) {
        ::unlink(part.c_str());
        SetLastError(disk_file_error_of_errno(saved));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
