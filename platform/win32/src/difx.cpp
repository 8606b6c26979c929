// Driver packages as DIFx installs them, and the installation of an INF on
// devices by hardware id.
#include "cfgmgr_nodes.h"
#include "device_install.h"
#include "driver_store.h"
#include "drive_path.h"
#include "restart_pending.h"

#include "qv/registry.h"
#include "qvwin/difxapi.h"

#include "qv/regstring.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <unistd.h>

namespace qvwin
{
namespace
{

namespace reg = qv::reg;

// Installs, uninstalls and locates driver packages named by an INF path, telling a registered
// callback how it went. An install reads the INF, puts the package into the driver store and only
// then sets up the matching devices, because the driver record each device gets names the
// published INF. Uninstalling works the other way round: devices, files, services and
// critical-device entries go first and the store's copy last. The DriverPackage calls return their
// error code, while the plug-and-play and section calls leave it as the last error. The log
// callback and its context are the only state this code itself keeps between calls.
const std::string kCcs = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

// The lock guards callback and context as a pair, so that a reader never gets a new callback with
// an old context.
struct LogTarget {
    std::mutex lock;
    DIFXAPILOGCALLBACK_A callback = nullptr;
    PVOID context = nullptr;
};

// The target is allocated once and never freed, so logging still works while static objects are
// being destroyed at exit.
LogTarget &log_target()
{
    static LogTarget *t = new LogTarget;
    return *t;
}

// The pair is copied under the lock and the callback runs after its release: a callback that calls
// SetDifxLogCallbackA would otherwise wait for itself. A callback just replaced by another thread
// may therefore still be running, so its context has to outlive the change.
void log(DIFXAPI_LOG event, DWORD error, const std::string &text)
{
    LogTarget &t = log_target();
    DIFXAPILOGCALLBACK_A callback;
    PVOID context;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        callback = t.callback;
        context = t.context;
    }
    if (callback)
        callback(event, error, text.c_str(), context);
}

// Hands back the error it was given, so that a caller can log and return in one statement.
DWORD fail(DWORD error, const std::string &text)
{
    log(DIFXAPI_ERROR, error, text);
    return error;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const std::string &host)
{
    std::ifstream in(host, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The INF of a package and the name the store holds it by ("" when none).
DWORD open_package(PCSTR infPath, InfFile &inf, std::string &published)
{
    // Refused without a log entry, since the messages further on build a string from this pointer.
    if (!infPath)
        return ERROR_INVALID_PARAMETER;
    DWORD error = ERROR_SUCCESS;
    UINT line = 0;
    if (!load_inf(infPath, inf, error, line))
        return fail(error, std::string("cannot read the INF ") + infPath);
    // The store is asked by the INF's contents, not by its path or file name.
    published = published_name(read_bytes(inf.hostPath));
    return ERROR_SUCCESS;
}

// An administrator's call on a package: its INF read and its store name.
DWORD begin(PCSTR infPath, const char *what, InfFile &inf, std::string &published)
{
    // Effective user id 0 counts as the administrator. The check comes before the INF is read, and
    // `what` is the verb of the message, as in "only an administrator installs driver packages".
    if (::geteuid() != 0)
        return fail(ERROR_ACCESS_DENIED, std::string("only an administrator ") + what + " driver packages");
    return open_package(infPath, inf, published);
}

DWORD preinstall(const InfFile &inf, std::string &published)
{
    // Whether the package was there before changes only the wording of the log entry; both cases
    // are a success.
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    if (!store_package(inf, published, existed, error))
        return fail(error, "cannot put " + inf.path + " into the driver store");
    log(DIFXAPI_SUCCESS, 0,
        inf.path + (existed ? " is in the driver store as " : " put into the driver store as ") + published);
    return ERROR_SUCCESS;
}

// Installs the package on the devices it matches.
DWORD install_on(const InfFile &inf, const std::string &published,
                 const std::vector<std::pair<std::string, Driver>> &devices, bool &reboot)
{
    // One set serves the whole batch, so both ways out of this function have to destroy it.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    for (const auto &[instance, found] : devices) {
        Driver driver = found;
        // The matched driver is copied so that its INF can be pointed at the published copy:
        // "oem3.inf" becomes C:\Windows\INF\oem3.inf.
        driver.inf = "C:\\Windows\\INF\\" + published;
        SP_DEVINFO_DATA data{sizeof data, {}, 0, 0};
        bool needReboot = false;
        DWORD error = ERROR_SUCCESS;
        // The device is in the set, so that its co-installers can reach its
        // parameters and call the class installer on it.
        std::u16string wide = qv::reg::to_utf16(instance);
        if (!SetupDiOpenDeviceInfoW(set, reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr, 0, &data) ||
            !install_device(set, &data, instance, driver, 0, needReboot, error)) {
            // The error is still ERROR_SUCCESS when opening the device failed, as that call
            // reports through the last error. It is fetched before the set is destroyed, which
            // could overwrite it.
            if (error == ERROR_SUCCESS)
                error = GetLastError();
            SetupDiDestroyDeviceInfoList(set);
            // The first failure ends the batch; devices done before it stay installed, and
            // `reboot` keeps what they asked for.
            return fail(error, "cannot install " + inf.path + " on " + instance);
        }
        reboot = reboot || needReboot;
        log(DIFXAPI_SUCCESS, 0,
            "installed " + inf.path + " on " + instance + (needReboot ? " (restart needed)" : ""));
    }
    SetupDiDestroyDeviceInfoList(set);
    return ERROR_SUCCESS;
}

// The devices whose driver key names the published INF.
std::vector<std::string> devices_using(const std::string &published)
{
    std::vector<std::string> out;
    std::shared_ptr<reg::Registry> r;
    if (reg::Registry::local(r) != reg::Status::ok)
        return out;
    // Two lookups per device: its Enum key gives the driver key below Control\Class, and that key
    // gives the INF name, compared without regard to case. A device that lacks either value is
    // passed over.
    for (const std::string &id : registered_instances()) {
        std::string driver, infPath;
        if (r->get_string(kCcs + "\\Enum\\" + id, "Driver", driver) == reg::Status::ok &&
            r->get_string(kCcs + "\\Control\\Class\\" + driver, "InfPath", infPath) == reg::Status::ok &&
            strcasecmp(infPath.c_str(), published.c_str()) == 0)
            out.push_back(id);
    }
    return out;
}

} // namespace
} // namespace qvwin

using namespace qvwin;

// A null callback turns logging off.
extern "C" void SetDifxLogCallbackA(DIFXAPILOGCALLBACK_A callback, PVOID context)
{
    LogTarget &t = log_target();
    std::lock_guard<std::mutex> hold(t.lock);
    t.callback = callback;
    t.context = context;
}

extern "C" DWORD DriverPackagePreinstallA(PCSTR infPath, DWORD flags)
{
    InfFile inf;
    std::string published;
    // ERROR_SUCCESS is zero, so the branch is taken only on failure; `begin` has then already
    // logged what is worth logging.
    if (DWORD e = begin(infPath, "installs", inf, published))
        return e;
    // The test comes before the store is written, so a refused call leaves nothing behind.
    if ((flags & DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT) && matching_devices(inf, published).empty())
        return fail(ERROR_NO_MORE_ITEMS, std::string("no device of ") + infPath + " is present");
    return preinstall(inf, published);
}

extern "C" DWORD DriverPackageInstallA(PCSTR infPath, DWORD flags, PVOID, PBOOL reboot)
{
    (void)flags;
    // Cleared before anything can fail, so that the early returns leave a defined value.
    if (reboot)
        *reboot = FALSE;
    InfFile inf;
    std::string published;
    if (DWORD e = begin(infPath, "installs", inf, published))
        return e;
    if (DWORD e = preinstall(inf, published))
        return e;
    auto devices = matching_devices(inf, published);
    // The package stays in the store although the call returns an error code; the log gets it as
    // information, not as an error.
    if (devices.empty()) {
        log(DIFXAPI_INFO, ERROR_NO_MORE_ITEMS, std::string("no device of ") + infPath + " is present");
        return ERROR_NO_MORE_ITEMS;
    }
    bool needReboot = false;
    DWORD e = install_on(inf, published, devices, needReboot);
    // Written even when the installation failed, because devices handled before the failure may
    // need the restart.
    if (reboot)
        *reboot = needReboot;
    return e;
}

extern "C" DWORD DriverPackageUninstallA(PCSTR infPath, DWORD flags, PVOID, PBOOL reboot)
{
    if (reboot)
        *reboot = FALSE;
    InfFile inf;
    std::string published;
    if (DWORD e = begin(infPath, "uninstalls", inf, published))
        return e;
    if (published.empty())
        return fail(ERROR_DRIVER_PACKAGE_NOT_IN_STORE, std::string(infPath) + " is not in the driver store");
    bool needReboot = false;
    std::vector<std::string> users = devices_using(published);
    // Without the force flag a single device using the package stops the call before anything is
    // changed. The message names just the first of them.
    if (!users.empty() && !(flags & DRIVER_PACKAGE_FORCE))
        return fail(ERROR_INF_IN_USE_BY_DEVICES, published + " is in use by " + users.front());
    for (const std::string &id : users) {
        DWORD error = ERROR_SUCCESS;
        remove_device(id, needReboot, error);
    }
    std::shared_ptr<reg::Registry> r;
    if (reg::Registry::local(r) != reg::Status::ok)
        return fail(ERROR_PATH_NOT_FOUND, "no registry");
    // What it brought: its files, its services, the entries of its ids.
    for (const std::string &file : inf_copied_files(inf)) {
        DWORD error = ERROR_SUCCESS;
        std::string host = host_path(file, false, error);
        std::error_code ec;
        if (host.empty())
            continue;
        // A loaded image is not deleted now: it is queued with no destination for the next
        // restart, which the caller is then told to expect.
        if (is_loaded_image(host)) {
            queue_move_at_restart(file.c_str(), nullptr, 0);
            needReboot = true;
        } else {
            // The error_code form does not throw, so a file that is already gone does not stop the
            // uninstall.
            std::filesystem::remove(host, ec);
        }
    }
    for (const std::string &service : inf_services(inf))
        delete_tree(*r, kCcs + "\\Services\\" + service);
    // Each manufacturer line leads to a models section, and each model line there lists its ids
    // from field 1 on. The database's keys are named by id with '#' for the backslash, which would
    // otherwise split the key path: PCI\VEN_1234 becomes PCI#VEN_1234.
    if (const InfSection *makers = inf.section("Manufacturer"))
        for (const InfLine &maker : makers->lines)
            if (const InfSection *models = inf.section(actual_models_section(inf, maker)))
                for (const InfLine &model : models->lines)
                    for (size_t f = 1; f < model.fields.size(); ++f) {
                        std::string cdd = model.fields[f];
                        std::replace(cdd.begin(), cdd.end(), '\\', '#');
                        // An empty id would aim the deletion at the database key itself.
                        if (!cdd.empty())
                            delete_tree(*r, kCcs + "\\Control\\CriticalDeviceDatabase\\" + cdd);
                    }
    r->flush();
    DWORD error = ERROR_SUCCESS;
    if (!unstore_package(published, true, error))
        return fail(error, "cannot take " + published + " out of the driver store");
    log(DIFXAPI_SUCCESS, 0, published + " taken out of the driver store");
    if (reboot)
        *reboot = needReboot;
    return ERROR_SUCCESS;
}

// Only reads, so it goes through open_package and asks for no administrator.
extern "C" DWORD DriverPackageGetPathA(PCSTR infPath, PSTR path, PDWORD count)
{
    if (!count)
        return ERROR_INVALID_PARAMETER;
    InfFile inf;
    std::string published;
    if (DWORD e = open_package(infPath, inf, published))
        return e;
    if (published.empty())
        return ERROR_DRIVER_PACKAGE_NOT_IN_STORE;
    // The file keeps the INF's own name inside the store folder; the published name serves only to
    // find that folder.
    std::string stored =
        store_folder_of(published) + "\\" + std::filesystem::path(inf.hostPath).filename().string();
    DWORD need = static_cast<DWORD>(stored.size() + 1);
    // The caller's size is saved first because *count receives the needed size even on failure. A
    // caller can thus pass a null path, allocate and call again: a path of 60 characters needs 61
    // with its terminator, and a buffer of 60 is refused.
    DWORD given = *count;
    *count = need;
    if (!path || given < need)
        return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(path, stored.c_str(), need);
    return ERROR_SUCCESS;
}

extern "C" BOOL UpdateDriverForPlugAndPlayDevicesA(void *, PCSTR hardwareId, PCSTR fullInfPath, DWORD,
                                                   PBOOL rebootRequired)
{
    if (rebootRequired)
        *rebootRequired = FALSE;
    if (!hardwareId || !fullInfPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    InfFile inf;
    std::string published;
    if (DWORD e = open_package(fullInfPath, inf, published)) {
        SetLastError(e);
        return FALSE;
    }
    std::vector<std::pair<std::string, Driver>> devices;
    // Of the devices the INF matches, only those matched through the caller's hardware id are
    // kept. This happens before the store is written, so an id without a device changes nothing.
    for (auto &d : matching_devices(inf, published))
        if (equal_nocase(d.second.matchingId, hardwareId))
            devices.push_back(d);
    if (devices.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    if (DWORD e = preinstall(inf, published)) {
        SetLastError(e);
        return FALSE;
    }
    bool reboot = false;
    if (DWORD e = install_on(inf, published, devices, reboot)) {
        SetLastError(e);
        return FALSE;
    }
    if (rebootRequired)
        *rebootRequired = reboot;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" void InstallHinfSectionA(void *, void *, PCSTR commandLine, INT)
{
    // "<section> <mode> <INF path>": the path is the rest of the line.
    std::istringstream in(commandLine ? commandLine : "");
    // "DefaultInstall 132 C:\my drv\a.inf" gives the section, the mode and " C:\my drv\a.inf".
    // Reading the rest as a line keeps the blanks inside the path, and the erase drops those
    // before it. The mode is read only to step over it.
    std::string section, mode, path;
    in >> section >> mode;
    std::getline(in, path);
    path.erase(0, path.find_first_not_of(' '));
    InfFile inf;
    DWORD error = ERROR_SUCCESS;
    UINT line = 0;
    bool reboot = false;
    // The section's source files are looked for in the INF's own folder: C:\drv\a.inf gives
    // C:\drv.
    const std::string source = path.substr(0, path.find_last_of('\\'));
    // Each step runs only if the one before it succeeded, so services are set up after the main
    // section, and only when the INF has such a section.
    if (section.empty() || !load_inf(path, inf, error, line) ||
        !run_section(inf, section, source, "", reboot, error) ||
        (inf.section(section + ".Services") &&
         !run_section(inf, section + ".Services", source, "", reboot, error))) {
        // The error is still zero when the section name was empty, and a failure must not be
        // reported as success.
        SetLastError(error ? error : ERROR_INVALID_PARAMETER);
        return;
    }
    SetLastError(ERROR_SUCCESS);
}
