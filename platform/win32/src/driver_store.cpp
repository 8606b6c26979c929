// Putting driver packages into the store and taking them out.
#include "driver_store.h"

#include "drive_path.h"

#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <system_error>
#include <unistd.h>

namespace qvwin
{
namespace
{

namespace fs = std::filesystem;

const char *const kInfFolder = "C:\\Windows\\INF";
const char *const kRepository = "C:\\Windows\\System32\\DriverStore\\FileRepository";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// 64-bit FNV-1a of the INF's bytes: the store folder of one package is always
// the same.
std::string package_hash(const std::string &bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Sixteen hex digits and the terminating null. The zero padding keeps the text at one width,
    // so folder names built from it have a fixed tail.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The host folder for a drive path, or empty. Without `create` the last component may still be
// missing on disk, so callers must cope with a folder that is not there. With `create` the folder
// and its missing parents are made.
std::string host_folder(const char *drivePath, bool create)
{
    DWORD error = ERROR_SUCCESS;
    // host_path tolerates only a missing last component. On a machine without DriverStore,
    // kRepository lacks two levels, so this gives an empty string and the branch below builds the
    // path from the drive's root.
    std::string host = host_path(drivePath, true, error);
    if (host.empty() && create) {
        // The path's folders below C: are made as they are named.
        host = host_path("C:\\", false, error);
        std::string rest = std::string(drivePath).substr(3);
        for (char &c : rest)
            if (c == '\\')
                c = '/';
        host += "/" + rest;
    }
    if (create && !host.empty()) {
        std::error_code ec;
        fs::create_directories(host, ec);
    }
    return host;
}

// Whether `name` is "oem<digits>.inf"; its number in `n`.
bool oem_number(const std::string &name, unsigned &n)
{
    // Eight characters is the shortest valid name, "oem0.inf". The check also keeps the suffix
    // comparison inside the string.
    if (name.size() < 8 || strncasecmp(name.c_str(), "oem", 3) != 0 ||
        strcasecmp(name.c_str() + name.size() - 4, ".inf") != 0)
        return false;
    // Drops three characters in front and four behind: "oem12.inf" has nine, which leaves the two
    // digits "12".
    std::string digits = name.substr(3, name.size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    n = static_cast<unsigned>(std::stoul(digits));
    return true;
}

// The files a package brings: the lines of [SourceDisksFiles] and of its
// AMD64 decoration ("file = disk[, subfolder]").
std::vector<std::pair<std::string, std::string>> package_files(const InfFile &inf)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const char *name : {"SourceDisksFiles", "SourceDisksFiles.amd64"})
        if (const InfSection *s = inf.section(name))
            for (const InfLine &l : s->lines) {
                // With a key, the key is the file name, fields[0] the disk and fields[1] the
                // subfolder. A line without a key names the file in its first field and has no
                // subfolder. A file listed in both sections is returned twice, which the
                // overwriting copy in store_package accepts.
                std::string file = l.hasKey ? l.key : (l.fields.empty() ? "" : l.fields[0]);
                std::string sub = l.hasKey && l.fields.size() > 1 ? l.fields[1] : "";
                for (char &c : sub)
                    if (c == '\\')
                        c = '/';
                if (!file.empty())
                    files.emplace_back(file, sub);
            }
    return files;
}

// The entry of `dir` named `name` in any case.
fs::path entry_nocase(const fs::path &dir, const std::string &name)
{
    // An exact match is tried before the scan. When nothing matches, the plain joined path comes
    // back, so callers find out by testing or opening it.
    std::error_code ec;
    if (fs::exists(dir / name, ec))
        return dir / name;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (strcasecmp(it->path().filename().c_str(), name.c_str()) == 0)
            return it->path();
    return dir / name;
}

} // namespace

// Compares whole contents, not file names, so the same INF arriving under another name is
// recognised as the package already held. INFs not named oemN.inf are passed over.
std::string published_name(const std::string &infBytes)
{
    std::string infs = host_folder(kInfFolder, false);
    std::error_code ec;
    if (infs.empty())
        return {};
    // If the folder cannot be opened, `ec` is set and the loop does not run, which ends as "not
    // published".
    for (auto it = fs::directory_iterator(infs, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        unsigned n;
        std::string name = it->path().filename().string();
        if (oem_number(name, n) && read_bytes(it->path()) == infBytes)
            return name;
    }
    return {};
}

// The folder is not recorded anywhere: its name is rebuilt from the "inf=" line of the .pnf and
// the hash of the published INF's bytes. The formula must stay equal to the one in store_package,
// or removal no longer finds the folder. `published` must end in a four-character extension, as
// ".inf" is cut off by length.
std::string store_folder_of(const std::string &published)
{
    std::string infs = host_folder(kInfFolder, false);
    if (infs.empty())
        return {};
    std::string bytes = read_bytes(entry_nocase(infs, published));
    // The INF's name in its store folder is the one it came by (the .pnf says it).
    std::ifstream pnf(entry_nocase(infs, published.substr(0, published.size() - 4) + ".pnf"));
    std::string line, original;
    while (std::getline(pnf, line))
        if (line.rfind("inf=", 0) == 0)
            original = line.substr(4);
    if (original.empty())
        return {};
    // An INF that came as Foo.inf gives "foo.inf_amd64_" followed by the sixteen digits of its
    // hash.
    std::string folder = original + "_amd64_" + package_hash(bytes);
    for (char &c : folder)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string(kRepository) + "\\" + folder;
}

// Works in three stages: check that the source files exist, build the store folder, then publish
// the INF. Publishing comes last because published_name looks for the oemN.inf, so a package is
// not reported as held before its folder is in place.
bool store_package(const InfFile &inf, std::string &published, bool &existed, DWORD &error)
{
    std::string bytes = read_bytes(inf.hostPath);
    // A package already published ends the call here with success, and its files are neither
    // checked nor copied again.
    published = published_name(bytes);
    existed = !published.empty();
    if (existed)
        return true;
    const fs::path source = fs::path(inf.hostPath).parent_path();
    const std::string infName = fs::path(inf.hostPath).filename().string();
    // Every file first: a package with a file missing changes nothing.
    std::vector<std::pair<fs::path, std::string>> copies{{inf.hostPath, infName}};
    for (const auto &[file, sub] : package_files(inf)) {
        fs::path from = entry_nocase(sub.empty() ? source : entry_nocase(source, sub), file);
        std::error_code ec;
        if (!fs::is_regular_file(from, ec)) {
            error = ERROR_FILE_NOT_FOUND;
            return false;
        }
        // The subfolder matters only for finding the source. In the store the files lie side by
        // side under the name the INF gives them.
        copies.emplace_back(from, file);
    }
    std::string infs = host_folder(kInfFolder, true);
    std::string repository = host_folder(kRepository, true);
    if (infs.empty() || repository.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::string folderName = infName + "_amd64_" + package_hash(bytes);
    for (char &c : folderName)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const fs::path folder = fs::path(repository) / folderName;
    // The copy is built beside its final place, so that the rename stays within one directory and
    // a failed copy never leaves a half-filled folder under the final name.
    const fs::path staging = fs::path(repository) / (folderName + ".new");
    std::error_code ec;
    // Clears what an interrupted earlier run may have left, so that no stale file ends up in the
    // package.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    // After the first failure the remaining copies are skipped, which keeps its code in `ec` for
    // the test below.
    for (const auto &[from, name] : copies)
        if (!ec)
            fs::copy_file(from, staging / name, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        // A directory cannot be renamed onto one that has entries, so an older folder of the same
        // name has to go first.
        fs::remove_all(folder, ec);
        fs::rename(staging, folder, ec);
    }
    if (ec) {
        // This call overwrites `ec`, so the reported error is a fixed code and not taken from it.
        fs::remove_all(staging, ec);
        error = ERROR_WRITE_FAULT;
        return false;
    }
    // The lowest number no published INF has.
    unsigned n = 0;
    // Gaps are filled: with oem0.inf and oem2.inf present the new one is oem1.inf. The search
    // ignores case, so OEM1.INF also counts as taken.
    for (;; ++n) {
        std::string name = "oem" + std::to_string(n) + ".inf";
        if (!fs::exists(entry_nocase(infs, name), ec))
            break;
    }
    published = "oem" + std::to_string(n) + ".inf";
    fs::copy_file(inf.hostPath, fs::path(infs) / published, ec);
    if (!ec) {
        std::ofstream pnf(fs::path(infs) / ("oem" + std::to_string(n) + ".pnf"));
        // store_folder_of reads the "inf=" line back. Without it the original name, and with it
        // the store folder, could not be found again.
        pnf << "inf=" << infName << "\nsource=" << inf.path << "\n";
        if (!pnf)
            ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
        // Takes back the published INF and the store folder, so that a later call does not mistake
        // the failed package for an installed one.
        fs::remove(fs::path(infs) / published, ec);
        fs::remove_all(folder, ec);
        error = ERROR_WRITE_FAULT;
        return false;
    }
    return true;
}

// Walks two levels below the Class key, the classes and then their driver keys, and compares
// InfPath ignoring case. An enumeration ends at the first status other than ok. If the registry or
// the Class key cannot be opened, the answer is false.
bool published_in_use(const std::string &published)
{
    std::shared_ptr<qv::reg::Registry> r;
    if (qv::reg::Registry::local(r) != qv::reg::Status::ok)
        return false;
    const std::string classes = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class";
    qv::reg::Key root;
    if (r->open_key(classes, root) != qv::reg::Status::ok)
        return false;
    qv::reg::SubkeyEntry cls, drv;
    for (uint32_t i = 0; r->enum_key(root, i, cls) == qv::reg::Status::ok; ++i) {
        qv::reg::Key classKey;
        if (r->open_key(root, cls.name, classKey) != qv::reg::Status::ok)
            continue;
        for (uint32_t j = 0; r->enum_key(classKey, j, drv) == qv::reg::Status::ok; ++j) {
            std::string infPath;
            if (r->get_string(classes + "\\" + cls.name + "\\" + drv.name, "InfPath", infPath) ==
                    qv::reg::Status::ok &&
                strcasecmp(infPath.c_str(), published.c_str()) == 0)
                return true;
        }
    }
    return false;
}

bool unstore_package(const std::string &published, bool force, DWORD &error)
{
    unsigned n;
    std::string infs = host_folder(kInfFolder, false);
    std::error_code ec;
    // The name check comes first: it refuses INFs such as usb.inf that are not oemN.inf, and it
    // guarantees the four-character extension that the code below cuts off.
    if (!oem_number(published, n) || infs.empty() || !fs::exists(entry_nocase(infs, published), ec)) {
        error = ERROR_NOT_AN_INSTALLED_OEM_INF;
        return false;
    }
    if (!force && published_in_use(published)) {
        error = ERROR_INF_IN_USE_BY_DEVICES;
        return false;
    }
    // Must run before the removals below, since it reads both the .pnf and the published INF.
    std::string folder = store_folder_of(published);
    DWORD ignored = ERROR_SUCCESS;
    // The folder itself has to exist here. One that is already gone gives an empty path, and the
    // INF is still unpublished.
    std::string hostFolder = folder.empty() ? std::string() : host_path(folder, false, ignored);
    if (!hostFolder.empty())
        fs::remove_all(hostFolder, ec);
    fs::remove(entry_nocase(infs, published.substr(0, published.size() - 4) + ".pnf"), ec);
    fs::remove(entry_nocase(infs, published), ec);
    return true;
}

} // namespace qvwin

using namespace qvwin;

extern "C" BOOL SetupCopyOEMInfA(PCSTR sourceInf, PCSTR, DWORD mediaType, DWORD copyStyle, PSTR destination,
                                 DWORD size, PDWORD requiredSize, PSTR *component)
{
    // Other media types are refused before anything is read or stored.
    if (!sourceInf || (mediaType != SPOST_NONE && mediaType != SPOST_PATH)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    InfFile inf;
    DWORD error = ERROR_SUCCESS;
    UINT line = 0;
    if (!load_inf(sourceInf, inf, error, line)) {
        SetLastError(error);
        return FALSE;
    }
    std::string published;
    bool existed = false;
    if (!store_package(inf, published, existed, error)) {
        SetLastError(error);
        return FALSE;
    }
    std::string path = std::string(kInfFolder) + "\\" + published;
    // Counts the terminating null: C:\Windows\INF\oem0.inf has 23 characters, so 24 bytes are
    // needed.
    DWORD need = static_cast<DWORD>(path.size() + 1);
    if (requiredSize)
        *requiredSize = need;
    if (destination) {
        // The package is already stored at this point. A second call with a larger buffer finds it
        // by its bytes and gets the same name.
        if (size < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(destination, path.c_str(), need);
        // Points into the caller's own buffer, just behind the folder and its backslash (offset
        // 15), so it lives as long as `destination`.
        if (component)
            *component = destination + std::strlen(kInfFolder) + 1;
    }
    // Tested after the buffer is filled, so the caller learns the name of the existing INF even
    // though the call fails.
    if (existed && (copyStyle & SP_COPY_NOOVERWRITE)) {
        SetLastError(ERROR_FILE_EXISTS);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL SetupUninstallOEMInfA(PCSTR infFileName, DWORD flags, PVOID)
{
    // Only a bare file name is accepted, because the INF is looked for in the INF folder alone.
    if (!infFileName || std::strpbrk(infFileName, "\\/:")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    if (!unstore_package(infFileName, flags & SUOI_FORCEDELETE, error)) {
        SetLastError(error);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
