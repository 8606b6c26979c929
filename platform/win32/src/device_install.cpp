// Device installation from INF files.
#include "device_install.h"

#include "cfgmgr_nodes.h"
#include "driver_store.h"
#include "drive_path.h"
#include "restart_pending.h"

#include "qv/ksock.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <system_error>

namespace qvwin
{
namespace
{

namespace fs = std::filesystem;
namespace reg = qv::reg;

// Registry paths here are in native form, rooted at \REGISTRY\MACHINE. The service, Enum, class
// and CriticalDeviceDatabase keys are all built by appending to this string.
const std::string kCcs = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kHklm = "\\REGISTRY\\MACHINE";

// Returns null when the local registry cannot be opened, so a caller has to test the pointer
// before using it.
std::shared_ptr<reg::Registry> registry()
{
    std::shared_ptr<reg::Registry> r;
    return reg::Registry::local(r) == reg::Status::ok ? r : nullptr;
}

// Drops the empty fields and keeps the order, so "a,,b" gives two items. Use it only where a
// field's position carries no meaning.
std::vector<std::string> field_list(const InfLine &line)
{
    std::vector<std::string> out;
    for (const std::string &f : line.fields)
        if (!f.empty())
            out.push_back(f);
    return out;
}

// The install section of a models line, decorated for AMD64 when the INF
// has that decoration.
std::string install_section(const InfFile &inf, const std::string &section)
{
    // The more specific decoration is tried first: with both [X.NTamd64] and [X.NT] present, "X"
    // gives "X.NTamd64". With neither, the plain name comes back without a check that it exists;
    // run_section reports a missing section.
    for (const char *decoration : {".NTamd64", ".NT"})
        if (inf.section(section + decoration))
            return section + decoration;
    return section;
}

// The folder a dirid names ("10" C:\Windows, "11" System32, "12" drivers).
std::string dirid_path(const std::string &dirid)
{
    if (dirid == "10")
        return "C:\\Windows";
    if (dirid == "11")
        return "C:\\Windows\\System32";
    if (dirid == "12")
        return "C:\\Windows\\System32\\drivers";
    if (dirid == "17")
        return "C:\\Windows\\INF";
    return {};
}

// "%12%\x.sys" and "12,sub" to drive paths.
std::string expand_dirids(const std::string &text)
{
    std::string out = text;
    for (const char *id : {"10", "11", "12", "17"}) {
        std::string token = std::string("%") + id + "%";
        // Searches again after each replacement, so repeated tokens are all expanded. It ends
        // because the inserted folder holds no percent sign. "%12%\x.sys" becomes
        // "C:\Windows\System32\drivers\x.sys".
        for (size_t at; (at = out.find(token)) != std::string::npos;)
            out.replace(at, token.size(), dirid_path(id));
    }
    return out;
}

// The destination folder of a file section ([DestinationDirs]).
std::string destination_of(const InfFile &inf, const std::string &section)
{
    // An entry for the section itself wins wherever it stands; DefaultDestDir is only remembered
    // meanwhile, since the specific entry may come later. "Sec = 12,sub" puts the files of [Sec]
    // in C:\Windows\System32\drivers\sub.
    const InfSection *dirs = inf.section("DestinationDirs");
    std::string fallback;
    if (dirs)
        for (const InfLine &l : dirs->lines) {
            if (!l.hasKey || l.fields.empty())
                continue;
            std::string folder = dirid_path(l.fields[0]);
            if (l.fields.size() > 1 && !l.fields[1].empty())
                folder += "\\" + l.fields[1];
            if (equal_nocase(l.key, section))
                return folder;
            if (equal_nocase(l.key, "DefaultDestDir"))
                fallback = folder;
        }
    // Without a usable entry or default the files go to System32.
    return fallback.empty() ? dirid_path("11") : fallback;
}

// Reduces the outcome to one string: empty means the path could not be resolved, and the error
// code is dropped. Callers set their own code.
std::string host_of(const std::string &drivePath, bool lastMayBeMissing)
{
    DWORD error = ERROR_SUCCESS;
    return host_path(drivePath, lastMayBeMissing, error);
}

bool same_bytes(const std::string &a, const std::string &b)
{
    std::error_code ec;
    // Comparing sizes first spares reading files that must differ. If one size query fails, its
    // result is the largest integer value and the sizes differ; if both fail, ec is set. Either
    // way the files count as different.
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec)
        return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    // The form of std::equal with both end iterators also compares lengths, so neither stream is
    // read past its end.
    return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

// The files of a CopyFiles or DelFiles value: "@file" or file sections.
std::vector<std::pair<std::string, std::string>> files_of(const InfFile &inf, const std::string &value)
{
    // The destination comes first in each pair and the source name second, the reverse of
    // copy_file's parameter order.
    std::vector<std::pair<std::string, std::string>> out; // (destination drive path, source name)
    for (const std::string &item : std::vector<std::string>{value}) {
        if (!item.empty() && item[0] == '@') {
            // An "@file" has no file section to look up, so its folder is the INF's default, and
            // it keeps its name.
            out.emplace_back(destination_of(inf, "") + "\\" + item.substr(1), item.substr(1));
            continue;
        }
        // An item naming a section the INF lacks adds no files and is not reported as an error.
        const InfSection *s = inf.section(item);
        if (!s)
            continue;
        std::string folder = destination_of(inf, item);
        for (const InfLine &l : s->lines) {
            std::vector<std::string> f = l.fields;
            std::string dest = f.empty() ? std::string() : f[0];
            // The second field is the name in the package when it differs from the installed one:
            // "new.sys,old.sys" copies old.sys as new.sys, while "x.sys" alone uses one name for
            // both.
            std::string source = f.size() > 1 && !f[1].empty() ? f[1] : dest;
            if (!dest.empty())
                out.emplace_back(folder + "\\" + dest, source);
        }
    }
    return out;
}

// The key an AddReg or DelReg root names.
std::string root_key(const std::string &root, const std::string &hkr)
{
    // HKR is relative to what is being installed: the device's driver key when called for an
    // install section, the service's key when called from add_service.
    if (equal_nocase(root, "HKR"))
        return hkr;
    if (equal_nocase(root, "HKLM"))
        return kHklm;
    if (equal_nocase(root, "HKCR"))
        return kHklm + "\\SOFTWARE\\Classes";
    // An unsupported root gives an empty key, which add_reg_line and del_reg_line turn into a
    // failure instead of touching some other place.
    return {};
}

// The key of an AddReg or DelReg line ("root, subkey, ..."), or empty.
std::string line_key(const std::vector<std::string> &f, const std::string &hkr)
{
    std::string key = f.empty() ? std::string() : root_key(f[0], hkr);
    // The subkey is added only to a known root, so an empty result keeps its meaning of "no key".
    // "HKR,Parameters" with a service key gives that key's Parameters subkey.
    if (!key.empty() && f.size() > 1 && !f[1].empty())
        key += "\\" + f[1];
    return key;
}

// The fields are root, subkey, value name, flags and then data. The key is created before anything
// else is looked at, so even a line that sets no value leaves its key behind.
bool add_reg_line(reg::Registry &r, const InfLine &l, const std::string &hkr)
{
    std::vector<std::string> f = l.fields;
    std::string key = line_key(f, hkr);
    if (key.empty() || r.create_key_path(key) != reg::Status::ok)
        return false;
    if (f.size() < 3)
        return true;
    std::string name = f.size() > 2 ? f[2] : "";
    // Base 0 accepts "0x10001" and "65537" alike. Missing or empty flags mean 0, a plain string.
    uint32_t flags =
        f.size() > 3 && !f[3].empty() ? static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 0)) : 0;
    if (flags & 0x10) // FLG_ADDREG_KEYONLY
        return true;
    // The clamp keeps the start iterator in range for a line without flags: three fields give an
    // empty list, not an iterator past the end.
    std::vector<std::string> values(f.begin() + std::min<size_t>(4, f.size()), f.end());
    reg::Value existing;
    // With this flag a value that already exists stays, whatever its type or data, and the line
    // still counts as done.
    if ((flags & 0x2) && r.get_value(key, name, existing) == reg::Status::ok) // NOCLOBBER
        return true;
    // The type is held in bit 0 and the upper 16 bits; the mask removes behaviour bits such as 0x2
    // and 0x8. Flags 0x00010008 give 0x00010000, a multi-string, with append tested separately.
    uint32_t type = flags & 0xFFFF0001;
    reg::Status s;
    if (type == 0x00010001) {
        s = r.set_dword(key, name,
                        values.empty() ? 0
                                       : static_cast<uint32_t>(std::strtoul(values[0].c_str(), nullptr, 0)));
    } else if (type == 0x00010000) {
        std::vector<std::string> list;
        // Without the append flag the list starts empty, so the line's strings replace the stored
        // ones.
        if (flags & 0x8) // APPEND
            r.get_multi_string(key, name, list);
        // A string already in the list is not added again, so installing the same INF twice does
        // not grow an appended list. The comparison is case-sensitive.
        for (const std::string &v : values)
            if (std::find(list.begin(), list.end(), v) == list.end())
                list.push_back(v);
        s = r.set_multi_string(key, name, list);
    } else if (type == 0x00020000) {
        s = r.set_string(key, name, values.empty() ? "" : values[0], REG_EXPAND_SZ);
    } else if (type == 0x00000001) {
        std::vector<uint8_t> bytes;
        // Each data field is one byte in hexadecimal, with or without a 0x prefix: "1f" is stored
        // as 31.
        for (const std::string &v : values)
            bytes.push_back(static_cast<uint8_t>(std::strtoul(v.c_str(), nullptr, 16)));
        s = r.set_binary(key, name, bytes);
    } else {
        s = r.set_string(key, name, values.empty() ? "" : values[0]);
    }
    return s == reg::Status::ok;
}

bool del_reg_line(reg::Registry &r, const InfLine &l, const std::string &hkr)
{
    std::vector<std::string> f = l.fields;
    std::string key = line_key(f, hkr);
    if (key.empty())
        return false;
    // A third field limits the deletion to that value. The result is ignored, so a value that is
    // already absent does not fail the section.
    if (f.size() > 2) {
        r.delete_value(key, f[2]);
        return true;
    }
    // A key goes with everything below it.
    return delete_tree(r, key);
}

// A service of an AddService line and its install section.
bool add_service(reg::Registry &r, const InfFile &inf, const InfLine &l, bool &needReboot, DWORD &error)
{
    // An AddService line needs a name, flags and an install section. This return leaves error as
    // it was; install_device supplies a code if it is still ERROR_SUCCESS.
    if (l.fields.size() < 3)
        return false;
    const std::string name = l.fields[0];
    const InfSection *s = inf.section(l.fields[2]);
    if (!s)
        return false;
    const std::string key = kCcs + "\\Services\\" + name;
    bool ok = r.create_key_path(key) == reg::Status::ok;
    for (const InfLine &v : s->lines) {
        // Once a write has failed the remaining lines are skipped, so a later success cannot
        // overwrite the failure held in ok.
        if (!v.hasKey || v.fields.empty() || !ok)
            continue;
        const std::string &value = v.fields[0];
        // Parsed for every line but used only by the three numeric directives; for the others the
        // result is ignored.
        uint32_t n = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        if (equal_nocase(v.key, "ServiceType"))
            ok = r.set_dword(key, "Type", n) == reg::Status::ok;
        else if (equal_nocase(v.key, "StartType"))
            ok = r.set_dword(key, "Start", n) == reg::Status::ok;
        else if (equal_nocase(v.key, "ErrorControl"))
            ok = r.set_dword(key, "ErrorControl", n) == reg::Status::ok;
        else if (equal_nocase(v.key, "LoadOrderGroup"))
            ok = r.set_string(key, "Group", value) == reg::Status::ok;
        else if (equal_nocase(v.key, "DisplayName"))
            ok = r.set_string(key, "DisplayName", value) == reg::Status::ok;
        else if (equal_nocase(v.key, "ServiceBinary")) {
            // Below C:\Windows the image path is relative to it, as Windows writes it.
            std::string image = expand_dirids(value);
            // The prefix is 11 characters long and matched without regard to case. "%12%\x.sys"
            // expands to C:\Windows\System32\drivers\x.sys and is stored as
            // System32\drivers\x.sys.
            if (strncasecmp(image.c_str(), "C:\\Windows\\", 11) == 0)
                image = image.substr(11);
            ok = r.set_string(key, "ImagePath", image, REG_EXPAND_SZ) == reg::Status::ok;
        } else if (equal_nocase(v.key, "AddReg")) {
            // The service key is passed as HKR, so relative lines in these sections land below the
            // service and not below the driver key.
            for (const std::string &section : field_list(v))
                if (const InfSection *regs = inf.section(section))
                    for (const InfLine &line : regs->lines)
                        ok = ok && add_reg_line(r, line, key);
        }
    }
    (void)needReboot;
    if (!ok)
        error = ERROR_WRITE_FAULT;
    return ok;
}

// The paths are drive paths and are resolved to host paths here. needReboot is only ever set to
// true, never cleared, so one flag can gather the outcome of many copies.
bool copy_file(const std::string &source, const std::string &from, const std::string &to, bool &needReboot,
               DWORD &error)
{
    std::string fromHost = host_of(source + "\\" + from, false);
    std::string toHost = host_of(to, true);
    std::error_code ec;
    if (fromHost.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (toHost.empty()) {
        // The destination's folders are made as named.
        std::string folder = to.substr(0, to.rfind('\\'));
        std::string root = host_of("C:\\", false);
        // Turns the drive path into one relative to the host folder of C:\. For a folder
        // C:\Windows\Temp, dropping three characters and changing the separators leaves
        // Windows/Temp.
        std::string rest = folder.substr(3);
        for (char &c : rest)
            if (c == '\\')
                c = '/';
        fs::create_directories(root + "/" + rest, ec);
        // The second lookup decides whether creating the folders worked; ec from
        // create_directories is not consulted.
        toHost = host_of(to, true);
    }
    if (toHost.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // A file already as the package has it stays (a loaded image too).
    if (fs::exists(toHost, ec) && same_bytes(fromHost, toHost))
        return true;
    if (is_loaded_image(toHost)) {
        // In use: the new file waits beside it for the restart.
        fs::copy_file(fromHost, toHost + ".new", fs::copy_options::overwrite_existing, ec);
        std::string staged = to + ".new";
        // The move is queued only if the staged copy was written, because the test of ec comes
        // first. Otherwise the restart could replace the old file with an incomplete one.
        if (ec || !queue_move_at_restart(staged.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            error = ERROR_WRITE_FAULT;
            return false;
        }
        needReboot = true;
        return true;
    }
    // A new file takes the name in one step: a process that has the old one
    // mapped (a co-installer loaded) keeps it whole.
    const std::string temporary = toHost + ".copying";
    // The temporary file lies in the target's own folder, so the rename does not cross file
    // systems, and a copy that breaks off leaves the old file untouched.
    fs::copy_file(fromHost, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::rename(temporary, toHost, ec);
    if (ec) {
        // This overwrites ec, which no longer matters: the reported code is fixed below.
        fs::remove(temporary, ec);
        error = ERROR_WRITE_FAULT;
        return false;
    }
    return true;
}

// Finds the first free four-digit subkey of the class: with 0000 and 0001 present it returns
// "0002". Only not_found counts as free. The number is not reserved until the caller creates the
// key, and the result is empty when all 10000 are taken.
std::string number_key(reg::Registry &r, const std::string &classKey)
{
    r.create_key_path(classKey);
    for (int i = 0; i < 10000; i++) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", i);
        reg::Key k;
        if (r.open_key(classKey + "\\" + number, k) == reg::Status::not_found)
            return number;
    }
    return {};
}

// Drivers of one INF for `ids`, with the rank of the id each names.
void inf_drivers(const InfFile &inf, const std::string &published, const std::vector<std::string> &ids,
                 std::vector<std::pair<size_t, Driver>> &out)
{
    const InfSection *makers = inf.section("Manufacturer");
    if (!makers)
        return;
    for (const InfLine &maker : makers->lines) {
        // A maker whose models section does not exist is passed over, and the other makers are
        // still searched.
        const InfSection *models = inf.section(actual_models_section(inf, maker));
        if (!models)
            continue;
        for (const InfLine &model : models->lines)
            for (size_t f = 1; f < model.fields.size(); ++f)
                for (size_t rank = 0; rank < ids.size(); ++rank)
                    if (equal_nocase(model.fields[f], ids[rank])) {
                        // Field 0 of a models line is the install section, so ids are compared
                        // from field 1 on. The rank is the id's index in ids, with lower being
                        // better. A line matching two ids gives two entries, which callers sort
                        // out by rank.
                        Driver d;
                        d.description = model.key;
                        d.manufacturer = maker.hasKey ? maker.key : "";
                        d.provider = inf.value("Version", "Provider");
                        // install_device loads the INF again through this path, so a Driver
                        // carries no parsed INF with it.
                        d.inf = inf.path;
                        d.section = model.fields[0];
                        d.matchingId = ids[rank];
                        (void)published;
                        out.emplace_back(rank, d);
                    }
    }
}

// Loads each co-installer the driver key lists ("co.dll,Entry").
struct CoInstaller {
    DWORD (*entry)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);
    // Both calls to the co-installer get this same object, so whatever it leaves in the context
    // before the installation is there again afterwards.
    COINSTALLER_CONTEXT_DATA context;
    // Set when the first call returns ERROR_DI_POSTPROCESSING_REQUIRED; only then is the
    // co-installer called a second time.
    bool post;
};

// Reads the list from the driver key, so the INF's .CoInstallers section must have been run first
// for its entries to be seen.
std::vector<CoInstaller> co_installers(reg::Registry &r, const std::string &driverKey)
{
    std::vector<CoInstaller> out;
    std::vector<std::string> listed;
    r.get_multi_string(driverKey, "CoInstallers32", listed);
    for (const std::string &item : listed) {
        // "co.dll,Entry" splits at the comma. Without one, find returns npos, substr takes the
        // whole item as the file, and the entry point defaults to CoInstallerEntry.
        size_t comma = item.find(',');
        std::string file = item.substr(0, comma),
                    entry = comma == std::string::npos ? "CoInstallerEntry" : item.substr(comma + 1);
        HMODULE module = LoadLibraryA(("C:\\Windows\\System32\\" + file).c_str());
        auto fn = module ? reinterpret_cast<DWORD (*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA,
                                                      PCOINSTALLER_CONTEXT_DATA)>(
                               GetProcAddress(module, entry.c_str()))
                         : nullptr;
        // A DLL that does not load or lacks the entry point is left out, and the installation goes
        // on without it. The pointer is valid only while its module stays loaded, which has to
        // last until the post-processing calls.
        if (fn)
            out.push_back({fn, {}, false});
    }
    return out;
}

} // namespace

bool delete_tree(reg::Registry &r, const std::string &path)
{
    reg::Key key;
    // A key that cannot be opened counts as gone, so deleting an absent tree succeeds.
    if (r.open_key(path, key) != reg::Status::ok)
        return true;
    // Subkeys go before their parent because the registry does not delete a key that still has
    // some. The first failure stops the walk, with the subkeys already deleted staying deleted.
    for (const std::string &sub : registry_subkeys(r, path))
        if (!delete_tree(r, path + "\\" + sub))
            return false;
    return r.delete_key(key) == reg::Status::ok;
}

// The order of ids is the order of preference, so the first driver returned is the best match. An
// INF folder that cannot be resolved or read gives no drivers, not an error.
std::vector<Driver> store_drivers(const std::vector<std::string> &ids)
{
    std::vector<std::pair<size_t, Driver>> found;
    std::string infs = host_of("C:\\Windows\\INF", false);
    std::error_code ec;
    if (!infs.empty())
        for (auto it = fs::directory_iterator(infs, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            // Five characters is the shortest usable name, one before ".inf"; the check also keeps
            // the pointer arithmetic inside the string.
            if (name.size() < 5 || strcasecmp(name.c_str() + name.size() - 4, ".inf") != 0)
                continue;
            InfFile inf;
            DWORD error;
            UINT line;
            // An INF that fails to load is skipped, so one bad file does not hide the drivers of
            // the others.
            if (load_inf(name, inf, error, line))
                inf_drivers(inf, name, ids, found);
        }
    // A stable sort keeps drivers of equal rank in the order they were found.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Driver> out;
    for (auto &[rank, d] : found)
        out.push_back(d);
    return out;
}

// Carries out the directives in the order the INF lists them. It stops at the first failure and
// does not undo what earlier lines did. hkr is the key that relative registry lines refer to.
bool run_section(const InfFile &inf, const std::string &section, const std::string &source,
                 const std::string &hkr, bool &needReboot, DWORD &error)
{
    const InfSection *s = inf.section(section);
    auto r = registry();
    if (!s || !r) {
        error = s ? ERROR_PATH_NOT_FOUND : ERROR_SECTION_NOT_FOUND;
        return false;
    }
    for (const InfLine &l : s->lines) {
        if (!l.hasKey)
            continue;
        for (const std::string &item : field_list(l)) {
            if (equal_nocase(l.key, "CopyFiles")) {
                for (const auto &[to, from] : files_of(inf, item))
                    if (!copy_file(source, from, to, needReboot, error))
                        return false;
            } else if (equal_nocase(l.key, "DelFiles")) {
                for (const auto &[to, from] : files_of(inf, item)) {
                    // An absent file resolves to an empty path and there is nothing to delete,
                    // which is not a failure.
                    std::string host = host_of(to, false);
                    std::error_code ec;
                    if (!host.empty() && is_loaded_image(host)) {
                        // A null target asks for deletion at the restart, since the file is in use
                        // as a loaded image now.
                        queue_move_at_restart(to.c_str(), nullptr, 0);
                        needReboot = true;
                    } else if (!host.empty()) {
                        fs::remove(host, ec);
                    }
                }
            } else if (equal_nocase(l.key, "AddReg") || equal_nocase(l.key, "DelReg")) {
                // A registry section the INF does not have is skipped; a line that fails inside an
                // existing one ends the whole run.
                if (const InfSection *regs = inf.section(item))
                    for (const InfLine &line : regs->lines)
                        if (!(equal_nocase(l.key, "AddReg") ? add_reg_line(*r, line, hkr)
                                                            : del_reg_line(*r, line, hkr))) {
                            error = ERROR_GENERAL_SYNTAX;
                            return false;
                        }
            } else if (equal_nocase(l.key, "DelService")) {
                delete_tree(*r, kCcs + "\\Services\\" + item);
                // For "DelService = foo,0x200" the loop would otherwise go on and take "0x200" for
                // a service name.
                break; // one service a line; its flags follow
            }
        }
    }
    r->flush();
    return true;
}

// Stages the package, prepares the driver key, calls the co-installers, runs the install section
// and services, records the device in the registry and starts it. Failures up to the first
// co-installer calls return at once; later ones are kept in ok so that the post-processing calls
// still take place.
bool install_device(HDEVINFO set, PSP_DEVINFO_DATA data, const std::string &instance, const Driver &driver,
                    DWORD diFlags, bool &needReboot, DWORD &error)
{
    InfFile inf;
    UINT line = 0;
    auto r = registry();
    if (!r || !load_inf(driver.inf, inf, error, line))
        return false;
    // The package comes from its store folder.
    std::string published;
    bool existed = false;
    if (!store_package(inf, published, existed, error))
        return false;
    std::string source = store_folder_of(published);
    // The decorated name is also the base of the companion sections: if "Foo" resolves to
    // Foo.NTamd64, services are read from [Foo.NTamd64.Services].
    const std::string section = install_section(inf, driver.section);
    const std::string enumKey = kCcs + "\\Enum\\" + instance;
    std::string classGuid = inf.value("Version", "ClassGUID");
    std::string driverValue;
    r->get_string(enumKey, "Driver", driverValue);
    // The Driver value is the class GUID, a backslash and a number. A device staying in its class
    // keeps its driver key on reinstallation; one with no driver or another class gets a new
    // number.
    if (driverValue.empty() || strncasecmp(driverValue.c_str(), classGuid.c_str(), classGuid.size()) != 0) {
        std::string number = number_key(*r, kCcs + "\\Control\\Class\\" + classGuid);
        driverValue = classGuid + "\\" + number;
    }
    const std::string driverKey = kCcs + "\\Control\\Class\\" + driverValue;
    // Creating the key claims the number: the next number_key call finds it taken.
    r->create_key_path(driverKey);
    // The co-installers first, then each is called before the installation.
    if (inf.section(section + ".CoInstallers") &&
        !run_section(inf, section + ".CoInstallers", source, driverKey, needReboot, error))
        return false;
    std::vector<CoInstaller> coInstallers = co_installers(*r, driverKey);
    for (CoInstaller &c : coInstallers) {
        DWORD result = c.entry(DIF_INSTALLDEVICE, set, data, &c.context);
        c.post = result == static_cast<DWORD>(ERROR_DI_POSTPROCESSING_REQUIRED);
        if (result != NO_ERROR && !c.post) {
            error = result;
            return false;
        }
    }
    bool ok = run_section(inf, section, source, driverKey, needReboot, error);
    std::string service;
    if (ok)
        if (const InfSection *services = inf.section(section + ".Services"))
            for (const InfLine &l : services->lines)
                if (l.hasKey && equal_nocase(l.key, "AddService") && !l.fields.empty()) {
                    // After a failed service the rest are not added, though their flags are still
                    // read.
                    ok = ok && add_service(*r, inf, l, needReboot, error);
                    uint32_t flags =
                        l.fields.size() > 1
                            ? static_cast<uint32_t>(std::strtoul(l.fields[1].c_str(), nullptr, 0))
                            : 0;
                    // The associated service becomes the device's Service value below. If several
                    // lines carry the flag, the last one wins.
                    if (flags & 0x2) // SPSVCINST_ASSOCSERVICE
                        service = l.fields[0];
                }
    std::string cdd = driver.matchingId;
    // A backslash would split the id into nested keys, so PCI\VEN_1234 becomes the single key name
    // PCI#VEN_1234.
    std::replace(cdd.begin(), cdd.end(), '\\', '#');
    const std::string cddKey = kCcs + "\\Control\\CriticalDeviceDatabase\\" + cdd;
    // The chain stops at the first failed write, and nothing here is written if an earlier step
    // failed. The flush comes last so that it covers all of these values.
    ok = ok && r->set_string(enumKey, "ClassGUID", classGuid) == reg::Status::ok &&
         r->set_string(enumKey, "DeviceDesc", driver.description) == reg::Status::ok &&
         r->set_string(enumKey, "Mfg", driver.manufacturer) == reg::Status::ok &&
         r->set_string(enumKey, "Driver", driverValue) == reg::Status::ok &&
         (service.empty() || r->set_string(enumKey, "Service", service) == reg::Status::ok) &&
         r->set_string(driverKey, "DriverDesc", driver.description) == reg::Status::ok &&
         r->set_string(driverKey, "ProviderName", driver.provider) == reg::Status::ok &&
         r->set_string(driverKey, "MatchingDeviceId", driver.matchingId) == reg::Status::ok &&
         r->set_string(driverKey, "InfPath", published) == reg::Status::ok &&
         r->set_string(driverKey, "InfSection", section) == reg::Status::ok &&
         r->set_string(driverKey, "DriverVersion", inf.value("Version", "DriverVer")) == reg::Status::ok &&
         r->set_string(cddKey, "Service", service) == reg::Status::ok &&
         r->set_string(cddKey, "ClassGUID", classGuid) == reg::Status::ok && r->flush() == reg::Status::ok;
    // A device that is not present fails the locate call and is not started; its registry entries
    // are complete all the same.
    if (ok && !(diFlags & DI_DONOTCALLCONFIGMG) &&
        cm_pnp_call(qv::ksock::kPnpLocate, 0, instance, nullptr) == 0) {
        std::string text;
        if (cm_pnp_call(qv::ksock::kPnpStart, 0, instance, &text) != 0)
            needReboot = true; // held or vetoed: the new driver comes with the restart
    }
    for (CoInstaller &c : coInstallers)
        if (c.post) {
            // PostProcessing tells the co-installer that this is its second call, and
            // InstallResult how the installation went.
            c.context.PostProcessing = TRUE;
            c.context.InstallResult = ok ? NO_ERROR : error;
            c.entry(DIF_INSTALLDEVICE, set, data, &c.context);
        }
    // Failed registry writes and incomplete AddService lines set no code of their own, so this
    // gives the caller one.
    if (!ok && error == ERROR_SUCCESS)
        error = ERROR_WRITE_FAULT;
    return ok;
}

bool remove_device(const std::string &instance, bool &needReboot, DWORD &error)
{
    auto r = registry();
    if (!r) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // The nodes below go with it: their ids are taken before the removal.
    std::vector<std::string> gone{instance};
    // The list grows while it is walked, so it is indexed instead of iterated. A device with child
    // A, which has child B, gives device, A, B: parents always stand before their children.
    for (size_t i = 0; i < gone.size(); ++i) {
        NodeInfo info;
        if (node_info(gone[i], info))
            gone.insert(gone.end(), info.children.begin(), info.children.end());
    }
    if (cm_pnp_call(qv::ksock::kPnpLocate, 0, instance, nullptr) == 0) {
        std::string text;
        // A refused removal does not stop the work: the registry entries are still deleted and the
        // restart completes it.
        if (cm_pnp_call(qv::ksock::kPnpQueryRemove, 0, instance, &text) != 0)
            needReboot = true;
    }
    // Walking backwards handles children before their parents.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        const std::string enumKey = kCcs + "\\Enum\\" + *it;
        std::string driver;
        // The Driver value is read from the Enum key and names the class key, so this has to
        // happen before the Enum key is deleted.
        if (r->get_string(enumKey, "Driver", driver) == reg::Status::ok && !driver.empty())
            delete_tree(*r, kCcs + "\\Control\\Class\\" + driver);
        delete_tree(*r, enumKey);
        // Emptied device and enumerator keys go too, but for the root's.
        std::string parent = enumKey;
        // Two steps up from Enum\USB\VID_1\5 are Enum\USB\VID_1 and then Enum\USB. Enum itself is
        // never reached.
        for (int level = 0; level < 2; ++level) {
            parent = parent.substr(0, parent.rfind('\\'));
            reg::Key k;
            reg::KeyInfo info;
            if (equal_nocase(parent, kCcs + "\\Enum\\Root"))
                break;
            // A parent goes only when it has neither subkeys nor values, so other instances of the
            // same device, or other devices of the enumerator, keep it.
            if (r->open_key(parent, k) == reg::Status::ok && r->query_key(k, info) == reg::Status::ok &&
                info.subkeys == 0 && info.values == 0)
                r->delete_key(k);
        }
    }
    r->flush();
    // A root device's bus no longer reports it.
    if (strncasecmp(instance.c_str(), "Root\\", 5) == 0)
        cm_pnp_call(qv::ksock::kPnpReenumerate, qv::ksock::kPnpSynchronous, "", nullptr);
    (void)error;
    return true;
}

// Gives each present device that the INF supports once, paired with its best driver. Without a
// registry the list is empty.
std::vector<std::pair<std::string, Driver>> matching_devices(const InfFile &inf, const std::string &published)
{
    std::vector<std::pair<std::string, Driver>> out;
    auto r = registry();
    if (!r)
        return out;
    for (const std::string &id : registered_instances()) {
        // Registered devices that are not present now are left out.
        if (cm_pnp_call(qv::ksock::kPnpLocate, 0, id, nullptr) != 0)
            continue;
        std::vector<std::string> ids, compatible;
        r->get_multi_string(kCcs + "\\Enum\\" + id, "HardwareID", ids);
        r->get_multi_string(kCcs + "\\Enum\\" + id, "CompatibleIDs", compatible);
        // Hardware ids come first, so a match on one always outranks a compatible id: with two
        // hardware ids, the first compatible id has rank 2.
        ids.insert(ids.end(), compatible.begin(), compatible.end());
        std::vector<std::pair<size_t, Driver>> found;
        inf_drivers(inf, published, ids, found);
        std::stable_sort(found.begin(), found.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        // After the sort the front entry has the lowest rank, and only that one is kept.
        if (!found.empty())
            out.emplace_back(id, found.front().second);
    }
    return out;
}

// Looks through every section, not just those an installation would pick, so a service named in
// both a plain and a decorated section is listed twice.
std::vector<std::string> inf_services(const InfFile &inf)
{
    std::vector<std::string> out;
    for (const InfSection &s : inf.sections)
        for (const InfLine &l : s.lines)
            if (l.hasKey && equal_nocase(l.key, "AddService") && !l.fields.empty())
                out.push_back(l.fields[0]);
    return out;
}

// Returns destination drive paths, not source names, from every CopyFiles line of the INF. A file
// named by several sections appears several times.
std::vector<std::string> inf_copied_files(const InfFile &inf)
{
    std::vector<std::string> out;
    for (const InfSection &s : inf.sections)
        for (const InfLine &l : s.lines)
            if (l.hasKey && equal_nocase(l.key, "CopyFiles"))
                for (const std::string &item : field_list(l))
                    for (const auto &[to, from] : files_of(inf, item))
                        out.push_back(to);
    return out;
}

} // namespace qvwin
