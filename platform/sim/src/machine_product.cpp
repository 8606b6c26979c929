// The base driver's registry entries of a new machine.
#include "machine_product.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace simctl
{
namespace
{

namespace reg = qv::reg;

const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kScsiAdapterClass = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
const std::string kDiskDriveClass = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
const std::string kSystemClass = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";

// The installer's entries for the simulated arrays: Kalderion volumes and
// gatekeepers, QRT volumes but not their LUNZ; identity by logical unit, LUN
// filter (flags 5).
const std::vector<std::string> kSupportedDevices = {
    "OXA\\KALDERION\\\\5",  "OXA\\KOTHLUNZ\\\\5",    "QRT\\RAID 0\\LUNZ\\5", "QRT\\RAID 1\\LUNZ\\5",
    "QRT\\RAID 3\\LUNZ\\5", "QRT\\RAID 10\\LUNZ\\5", "QRT\\RAID 5\\LUNZ\\5", "QRT\\DISK\\LUNZ\\5",
    "QRT\\VRAID\\LUNZ\\5",  "QRT\\ZEP\\LUNZ\\5",
};

// The DSM driver's array modules and the devices each claims, as the
// installer writes them under oxavdsm's Parameters key.
struct DsmModule {
    const char *name;
    std::vector<std::string> devices;
};
const std::vector<DsmModule> kDsmModules = {
    {"kald", {"OXA     KALDERION"}},
    {"vortagen", {"QRT     RAID 5"}},
};

// Load order groups, listed in this order: the disk class, the base driver,
// the generic extension and then its manager, the migration driver (boot
// start, each in a group of its own after the base's, so that the extension
// registers with the base before root enumeration brings the first device,
// and the manager attaches to it; at shutdown they go before the base),
// MPIO with the multipath driver (so that both go before the base driver at
// shutdown, the multipath driver releasing what it holds when MPIO unloads),
// and the DSM driver (system start, before the unlisted class driver stub).
const std::string kBaseGroup = "Filter";
const std::string kExtensionGroup = "Quorvanel Extension";
const std::string kManagerGroup = "Quorvanel Manager";
const std::string kMpioGroup = "System Bus Extender";
const std::string kDsmGroup = "PnP Filter";
const std::vector<std::string> kGroupOrder = {"SCSI Class",  kBaseGroup, kExtensionGroup,
                                              kManagerGroup, kMpioGroup, kDsmGroup};

// Adds the driver to a class's filter list once, keeping what is there.
reg::Status add_filter(reg::Registry &r, const std::string &classKey, const std::string &value)
{
    reg::Status s = r.create_key_path(classKey);
    if (s != reg::Status::ok)
        return s;
    std::vector<std::string> filters;
    if (r.get_multi_string(classKey, value, filters) != reg::Status::ok)
        filters.clear();
    if (std::find(filters.begin(), filters.end(), "OxavBase") == filters.end())
        filters.push_back("OxavBase");
    return r.set_multi_string(classKey, value, filters);
}

reg::Status set_service(reg::Registry &r, const std::string &name, uint32_t start, const std::string &group,
                        const std::string &display)
{
    const std::string key = kSystem + "\\Services\\" + name;
    reg::Status s = r.create_key_path(key + "\\Parameters");
    if (s == reg::Status::ok)
        s = r.set_dword(key, "Type", 1);
    if (s == reg::Status::ok)
        s = r.set_dword(key, "Start", start);
    if (s == reg::Status::ok)
        s = r.set_dword(key, "ErrorControl", 1);
    if (s == reg::Status::ok && !group.empty())
        s = r.set_string(key, "Group", group);
    if (s == reg::Status::ok)
        s = r.set_string(key, "ImagePath", "System32\\drivers\\" + name + ".sys");
    if (s == reg::Status::ok)
        s = r.set_string(key, "DisplayName", display);
    return s;
}

// The group list keeps what is there and names each of the product's
// groups once, in their order.
reg::Status add_groups(reg::Registry &r)
{
    const std::string key = kSystem + "\\Control\\ServiceGroupOrder";
    reg::Status s = r.create_key_path(key);
    if (s != reg::Status::ok)
        return s;
    std::vector<std::string> groups;
    if (r.get_multi_string(key, "List", groups) != reg::Status::ok)
        groups.clear();
    for (const std::string &group : kGroupOrder)
        if (std::find(groups.begin(), groups.end(), group) == groups.end())
            groups.push_back(group);
    return r.set_multi_string(key, "List", groups);
}

// The multipath driver's root device node, on which its control device
// "\\.\OxavDsm" is added.
bool install_multipath_root(reg::Registry &r, std::string &error)
{
    auto check = [&](reg::Status st, const char *what) {
        if (st != reg::Status::ok && error.empty())
            error = std::string("registry: ") + what + ": " + reg::status_name(st);
        return st == reg::Status::ok;
    };
    const std::string root = kSystem + "\\Enum\\Root\\OXAVMPX\\0000";
    return check(r.create_key_path(root), "Root\\OXAVMPX") &&
           check(r.set_multi_string(root, "HardwareID", {"Root\\OxavMpx"}), "OxavMpx HardwareID") &&
           check(r.set_string(root, "Service", "OxavMpx"), "OxavMpx root Service") &&
           check(r.set_string(root, "ClassGUID", kSystemClass), "OxavMpx root ClassGUID") &&
           check(r.set_string(root, "DeviceDesc", "Quorvanel multipath control device"),
                 "OxavMpx root DeviceDesc");
}

// The multipath driver (boot start, after MPIO), the DSM driver with its
// array modules' supported devices, the class driver stub and the stacks it
// drives.
bool install_multipath(reg::Registry &r, std::string &error)
{
    auto check = [&](reg::Status st, const std::string &what) {
        if (st != reg::Status::ok && error.empty())
            error = "registry: " + what + ": " + reg::status_name(st);
        return st == reg::Status::ok;
    };
    const std::string dsm = kSystem + "\\Services\\oxavdsm\\Parameters";
    const std::string cdd = kSystem + "\\Control\\CriticalDeviceDatabase\\QVDisk";
    bool ok = check(set_service(r, "OxavMpx", 0, kMpioGroup, "Quorvanel Multipath Driver"), "OxavMpx") &&
              check(set_service(r, "oxavdsm", 1, kDsmGroup, "Quorvanel DSM"), "oxavdsm") &&
              check(set_service(r, "OxavClass", 1, "", "Quorvanel Class Driver"), "OxavClass") &&
              check(add_groups(r), "ServiceGroupOrder") &&
              check(r.set_dword(dsm, "LamSupportPnP", 0), "oxavdsm LamSupportPnP");
    for (const DsmModule &m : kDsmModules)
        ok = ok && check(r.create_key_path(dsm + "\\" + m.name), m.name) &&
             check(r.set_multi_string(dsm + "\\" + m.name, "SupportedDeviceList", m.devices),
                   std::string(m.name) + " SupportedDeviceList") &&
             check(r.set_dword(dsm + "\\" + m.name, "EnableLam", 1), std::string(m.name) + " EnableLam");
    ok = ok && install_multipath_root(r, error);
    return ok && check(r.create_key_path(cdd), "QVDisk") &&
           check(r.set_string(cdd, "Service", "OxavClass"), "QVDisk");
}

} // namespace

bool install_product(reg::Registry &r, std::string &error)
{
    auto check = [&](reg::Status st, const char *what) {
        if (st != reg::Status::ok && error.empty())
            error = std::string("registry: ") + what + ": " + reg::status_name(st);
        return st == reg::Status::ok;
    };
    const std::string service = kSystem + "\\Services\\OxavBase";
    const std::string root = kSystem + "\\Enum\\Root\\QUORVANEL\\0000";
    const std::string control = kSystem + "\\Control\\OxaQuorvanel";
    return check(r.create_key_path(service + "\\Parameters"), "OxavBase") &&
           check(r.set_dword(service, "Type", 1), "OxavBase Type") &&
           check(r.set_dword(service, "Start", 0), "OxavBase Start") &&
           check(r.set_dword(service, "ErrorControl", 1), "OxavBase ErrorControl") &&
           check(r.set_string(service, "Group", kBaseGroup), "OxavBase Group") &&
           check(r.set_string(service, "ImagePath", "System32\\drivers\\OxavBase.sys"),
                 "OxavBase ImagePath") &&
           check(add_filter(r, kSystem + "\\Control\\Class\\" + kScsiAdapterClass, "UpperFilters"),
                 "SCSIAdapter UpperFilters") &&
           check(add_filter(r, kSystem + "\\Control\\Class\\" + kDiskDriveClass, "LowerFilters"),
                 "DiskDrive LowerFilters") &&
           check(r.create_key_path(root), "Root\\QUORVANEL") &&
           check(r.set_multi_string(root, "HardwareID", {"Root\\Quorvanel"}), "pseudo bus HardwareID") &&
           check(r.set_string(root, "Service", "OxavBase"), "pseudo bus Service") &&
           check(r.set_string(root, "ClassGUID", kSystemClass), "pseudo bus ClassGUID") &&
           check(r.set_string(root, "DeviceDesc", "Quorvanel pseudo disk bus"), "pseudo bus DeviceDesc") &&
           check(r.create_key_path(control), "OxaQuorvanel") &&
           check(r.set_multi_string(control, "SupportedDeviceList", kSupportedDevices),
                 "SupportedDeviceList") &&
           check(set_service(r, "OxavGpx", 0, kExtensionGroup, "Quorvanel Generic Extension"), "OxavGpx") &&
           check(set_service(r, "OxavDm", 0, kManagerGroup, "Quorvanel Data Migration Driver"), "OxavDm") &&
           install_multipath(r, error) && check(r.flush(), "flush");
}

namespace
{

// Links `target` at `link` inside the machine, replacing an older link.
bool link_into(const std::string &target, const std::filesystem::path &link, std::string &error)
{
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(target, link, ec);
    if (ec)
        error = "cannot link " + link.string() + ": " + ec.message();
    return !ec;
}

} // namespace

bool install_management_library(const std::string &machine, reg::Registry &r, std::string &error)
{
    const std::string key = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";
    const std::string installDir = "C:\\Program Files\\OXA\\Quorvanel\\";
    const std::filesystem::path installPath =
        std::filesystem::path(machine) / "fs/C/Program Files/OXA/Quorvanel";
    if (!link_into(QV_MPAPI_LIBRARY_IMAGE, installPath / "liboxav_mpapi_rtl.so", error) ||
        !link_into(QV_ZARVOMT_IMAGE, installPath / "zarvomt.exe", error) ||
        !link_into(QV_TRACECTL_IMAGE, installPath / "tracectl.exe", error))
        return false;
    // The auxiliary libraries, each by its Windows name ("OxaZarPN21.dll" is
    // the image OxaZarPN21.so, built as libOxaZarPN21.so).
    std::string images = QV_PRODUCT_LIBRARY_IMAGES;
    for (size_t from = 0; from < images.size();) {
        size_t bar = images.find('|', from);
        std::filesystem::path image =
            images.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        std::string name = image.filename().string();
        if (name.rfind("lib", 0) == 0)
            name = name.substr(3);
        if (!link_into(image.string(), installPath / name, error))
            return false;
        from = bar == std::string::npos ? images.size() : bar + 1;
    }
    // The common directory the library keeps its module state files in, and
    // the folder the serviceability library writes its output files to, as
    // the installer leaves them.
    std::error_code ec;
    for (const char *folder : {"ZarvoCommon", "Quorvanel"}) {
        std::filesystem::create_directories(installPath / folder, ec);
        if (ec) {
            error = std::string(folder) + ": " + ec.message();
            return false;
        }
    }
    // The migration database's directory, which the installation makes and
    // only the administrators may enter.
    std::filesystem::create_directories(installPath / "davo" / "db", ec);
    if (!ec)
        std::filesystem::permissions(installPath / "davo" / "db", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    if (ec) {
        error = "davo\\db: " + ec.message();
        return false;
    }
    auto check = [&](reg::Status st, const char *what) {
        if (st != reg::Status::ok && error.empty())
            error = std::string("registry: ") + what + ": " + reg::status_name(st);
        return st == reg::Status::ok;
    };
    // The operating system's multipath bus driver is a compatible driver of
    // every simulated adapter (hardware id QVSAN\HBA).
    const std::string package =
        "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\DriverPackages\\QVSAN#HBA\\0000";
    return check(r.create_key_path(package), "driver package") &&
           check(r.set_string(package, "DriverDesc", "Microsoft Multi-Path Bus Driver"), "DriverDesc") &&
           check(r.set_string(package, "MfgName", "Microsoft"), "MfgName") &&
           check(r.set_string(package, "ProviderName", "Microsoft"), "ProviderName") &&
           check(r.create_key_path(key), "product key") &&
           check(r.set_string(key, "InstallDir", installDir), "InstallDir") &&
           check(r.set_string(key, "FullVersion", "6.4.0.0.0.220"), "FullVersion") &&
           check(r.create_key_path(
                     "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\WMI\\GlobalLogger"),
                 "GlobalLogger") &&
           // The volume devices' key, which Windows always has (empty: the
           // machine carries no file-system volumes).
           check(r.create_key_path("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\STORAGE\\Volume"),
                 "STORAGE\\Volume") &&
           check(r.set_string(key, "liboxav_mpapi_rtl.dll", installDir + "liboxav_mpapi_rtl.dll"),
                 "liboxav_mpapi_rtl.dll") &&
           check(r.flush(), "flush");
}

bool install_product_service(const std::string &machine, reg::Registry &r, uint32_t startType,
                             std::string &error)
{
    const std::filesystem::path installPath =
        std::filesystem::path(machine) / "fs/C/Program Files/OXA/Quorvanel";
    if (!link_into(QV_OXAZARSRV_IMAGE, installPath / "OxaZarSrv.exe", error))
        return false;
    const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv";
    auto check = [&](reg::Status st, const char *what) {
        if (st != reg::Status::ok && error.empty())
            error = std::string("registry: ") + what + ": " + reg::status_name(st);
        return st == reg::Status::ok;
    };
    // Quoted: the path holds blanks, and an unquoted one would run a
    // C:\Program.exe first.
    return check(r.create_key_path(key), "OxaZarSrv key") && check(r.set_dword(key, "Type", 0x10), "Type") &&
           check(r.set_dword(key, "Start", startType), "Start") &&
           check(r.set_dword(key, "ErrorControl", 1), "ErrorControl") &&
           check(r.set_string(key, "ImagePath", "\"C:\\Program Files\\OXA\\Quorvanel\\OxaZarSrv.exe\"",
                              REG_EXPAND_SZ),
                 "ImagePath") &&
           check(r.set_string(key, "DisplayName", "OxaZarSrv"), "DisplayName") &&
           check(r.set_string(key, "ObjectName", "LocalSystem"), "ObjectName") && check(r.flush(), "flush");
}

bool install_admin_server(const std::string &machine, std::string &error)
{
    const std::filesystem::path image =
        std::filesystem::path(machine) / "fs/C/Program Files/OXA/Quorvanel/qvadminsvr.exe";
    if (!link_into(QV_QVADMINSVR_IMAGE, image, error))
        return false;
    if (geteuid() != 0)
        return true;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QV_MACHINE", machine.c_str(), 1);
        execl(image.c_str(), image.c_str(), "/RegServer", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "qvadminsvr /RegServer failed";
        return false;
    }
    return true;
}

bool install_system_tools(const std::string &machine, std::string &error)
{
    return link_into(QV_PING_IMAGE, std::filesystem::path(machine) / "fs/C/Windows/System32/PING.EXE", error);
}

} // namespace simctl
