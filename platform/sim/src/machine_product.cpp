// The base driver's registry entries of a new machine.
#include "machine_product.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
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
// Where simhost finds the machine's start-up and shutdown commands.
const std::string kMachineCommandsKey = kSystem + "\\Control\\Simulator";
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

} // namespace

// The group list keeps what is there and names each of the groups once, in
// their order.
reg::Status install_service_groups(reg::Registry &r)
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

namespace
{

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
              check(install_service_groups(r), "ServiceGroupOrder") &&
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
        !link_into(QV_TRACECTL_IMAGE, installPath / "tracectl.exe", error) ||
        !link_into(QV_ZARVOKMD_IMAGE, installPath / "zarvokmd.exe", error) ||
        !link_into(QV_OXAVHOSTID_IMAGE, installPath / "oxavhostid.exe", error) ||
        !link_into(QV_ZARVOMIG_IMAGE, installPath / "zarvomig.exe", error))
        return false;
    // The migration cluster resource library davo.dll, which the cluster
    // configuration tool copies to the nodes.
    if (!link_into(QV_DAVO_IMAGE, installPath / "davo.so", error))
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
    // The common directory the library keeps its module state files in (with
    // the tools' log folder), and the folder the serviceability library
    // writes its output files to, as the installer leaves them.
    std::error_code ec;
    for (const char *folder : {"ZarvoCommon/logs", "Quorvanel"}) {
        std::filesystem::create_directories(installPath / folder, ec);
        if (ec) {
            error = std::string(folder) + ": " + ec.message();
            return false;
        }
    }
    // The cluster configuration tool's log folder.
    std::filesystem::create_directories(installPath / "Quorvanel" / "Logs", ec);
    if (ec) {
        error = "Quorvanel\\Logs: " + ec.message();
        return false;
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
           check(r.set_string(key, "oxav_serv_rtl.dll", installDir + "oxav_serv_rtl.dll"),
                 "oxav_serv_rtl.dll") &&
           // The migrations' device-fault transitions, run by the machine at
           // each boot and shutdown.
           check(r.create_key_path(kMachineCommandsKey), "Simulator") &&
           check(r.set_multi_string(kMachineCommandsKey, "StartupCommands",
                                    {"\"" + installDir + "zarvomig.exe\" transition -startup -noprompt"}),
                 "StartupCommands") &&
           check(r.set_multi_string(kMachineCommandsKey, "ShutdownCommands",
                                    {"\"" + installDir + "zarvomig.exe\" transition -noprompt"}),
                 "ShutdownCommands") &&
           check(r.flush(), "flush");
}

namespace
{

// A random pass phrase of 9 letters and digits.
bool random_pass_phrase(std::string &phrase)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[9];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    phrase.clear();
    for (unsigned char b : bytes)
        phrase.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return true;
}

// The listener's files as the installer leaves them: a self-signed
// certificate with its key under the pass phrase in
// server.pem, the phrase alone in server.pass; both readable by their owner
// only.
bool write_agent_certificate(const std::filesystem::path &common, const std::string &host, std::string &error)
{
    std::string phrase;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    bool ok = key && cert && random_pass_phrase(phrase) && X509_set_version(cert.get(), 2) &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) &&
              X509_set_pubkey(cert.get(), key.get());
    if (ok) {
        X509_NAME *name = X509_get_subject_name(cert.get());
        ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(host.c_str()), -1, -1, 0) &&
             X509_set_issuer_name(cert.get(), name) && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    }
    const std::filesystem::path pem = common / "server.pem", pass = common / "server.pass";
    if (ok) {
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(pem.c_str(), "w"), BIO_free);
        ok = out && PEM_write_bio_X509(out.get(), cert.get()) &&
             PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(),
                                      reinterpret_cast<const unsigned char *>(phrase.data()),
                                      static_cast<int>(phrase.size()), nullptr, nullptr);
    }
    if (ok) {
        std::ofstream(pass) << phrase << "\n";
        std::error_code ec;
        for (const auto &file : {pem, pass})
            std::filesystem::permissions(
                file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
        ok = !ec && std::filesystem::file_size(pass, ec) == phrase.size() + 1;
    }
    if (!ok)
        error = "cannot write the agent's certificate in " + common.string();
    return ok;
}

// The counter manifest the agent registers at its start.
const char kCounterManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<instrumentationManifest>\n"
    "  <instrumentation>\n"
    "    <counters>\n"
    "      <provider providerName=\"OxavPerfmonPmiPrvdr\" applicationIdentity=\"OxavPerfmonPmiPrvdr.dll\">\n"
    "        <counterSet name=\"Quorvanel Volumes\" instances=\"multiple\"/>\n"
    "        <counterSet name=\"Quorvanel Paths\" instances=\"multiple\"/>\n"
    "      </provider>\n"
    "    </counters>\n"
    "  </instrumentation>\n"
    "</instrumentationManifest>\n";

// The host agent as the installer leaves it: the product's version and
// common directory, the agent's settings, the program in its own folder
// with a demand-start service OxavMgmtComp, the OpenSSL libraries in
// System32 (the system's libcrypto and libssl) and the listener's files.
bool install_host_agent(const std::string &machine, reg::Registry &r, std::string &error)
{
    const std::filesystem::path root = std::filesystem::path(machine) / "fs/C";
    const std::filesystem::path installPath = root / "Program Files/OXA/Quorvanel";
    if (!link_into(QV_HOSTAGENT_IMAGE, installPath / "OxavMgmtComp/OxavhostAgent.exe", error) ||
        !link_into(QV_AGENTCONFIG_IMAGE, installPath / "OxavMgmtComp/AgentConfigWizard.exe", error) ||
        !link_into(QV_LIBCRYPTO_IMAGE, root / "Windows/System32/libeay32.dll", error) ||
        !link_into(QV_LIBSSL_IMAGE, root / "Windows/System32/ssleay32.dll", error))
        return false;
    std::ofstream(installPath / "quorvanel.man") << kCounterManifest;
    if (!write_agent_certificate(installPath / "ZarvoCommon", "OxavMgmtComp", error))
        return false;
    auto check = [&](reg::Status st, const char *what) {
        if (st != reg::Status::ok && error.empty())
            error = std::string("registry: ") + what + ": " + reg::status_name(st);
        return st == reg::Status::ok;
    };
    const std::string product = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";
    const std::string settings = product + "\\ManagementComponent";
    const std::string service = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavMgmtComp";
    return check(r.set_string(product, "ZarvoCommonDir", "C:\\Program Files\\OXA\\Quorvanel\\ZarvoCommon\\"),
                 "ZarvoCommonDir") &&
           check(r.set_string(product, "Version", "6.4.0.00.00-b220"), "Version") &&
           check(r.create_key_path(settings), "ManagementComponent") &&
           check(r.set_dword(settings, "Enable", 1), "Enable") &&
           check(r.set_dword(settings, "Port_Number", 9083), "Port_Number") &&
           check(r.set_dword(settings, "Heartbeat_Interval", 10), "Heartbeat_Interval") &&
           check(r.set_dword(settings, "SinglePathGKOK", 1), "SinglePathGKOK") &&
           check(r.set_dword(settings, "EnablePerfmon", 1), "EnablePerfmon") &&
           check(r.create_key_path(service), "OxavMgmtComp key") &&
           check(r.set_dword(service, "Type", 0x10), "Type") &&
           check(r.set_dword(service, "Start", 3), "Start") &&
           check(r.set_dword(service, "ErrorControl", 1), "ErrorControl") &&
           check(r.set_string(service, "ImagePath",
                              "\"C:\\Program Files\\OXA\\Quorvanel\\OxavMgmtComp\\OxavhostAgent.exe\"",
                              REG_EXPAND_SZ),
                 "ImagePath") &&
           check(r.set_string(service, "DisplayName", "Oxa Quorvanel Remote Management component"),
                 "DisplayName") &&
           check(r.set_string(service, "ObjectName", "LocalSystem"), "ObjectName") &&
           check(r.flush(), "flush");
}

} // namespace

bool install_product_service(const std::string &machine, reg::Registry &r, uint32_t startType,
                             std::string &error)
{
    if (!install_host_agent(machine, r, error))
        return false;
    const std::filesystem::path installPath =
        std::filesystem::path(machine) / "fs/C/Program Files/OXA/Quorvanel";
    if (!link_into(QV_OXAZARSRV_IMAGE, installPath / "OxaZarSrv.exe", error))
        return false;
    // The tray monitor with its resource library beside it, in the common folder.
    const std::filesystem::path common =
        std::filesystem::path(machine) / "fs/C/Program Files/OXA/ZarvoCommon";
    if (!link_into(QV_OXAZARMON_IMAGE, common / "OxaZarMon.exe", error) ||
        !link_into(QV_OXAZARRES_IMAGE, common / "oxazarres.so", error))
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

bool install_migration_service(const std::string &machine, reg::Registry &r, std::string &error)
{
    const std::filesystem::path installPath =
        std::filesystem::path(machine) / "fs/C/Program Files/OXA/Quorvanel";
    if (!link_into(QV_OXAZARMIG_IMAGE, installPath / "OxaZarMig.exe", error))
        return false;
    const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxaZarMig";
    reg::Status st = reg::Status::ok;
    // An own-process service of the install directory that starts with the
    // machine, as the local system; the path quoted for its blanks.
    for (auto step : std::initializer_list<std::function<reg::Status()>>{
             [&] { return r.create_key_path(key); }, [&] { return r.set_dword(key, "Type", 0x10); },
             [&] { return r.set_dword(key, "Start", 2); },
             [&] { return r.set_dword(key, "ErrorControl", 1); },
             [&] {
                 return r.set_string(key, "ImagePath", "\"C:\\Program Files\\OXA\\Quorvanel\\OxaZarMig.exe\"",
                                     REG_EXPAND_SZ);
             },
             [&] { return r.set_string(key, "DisplayName", "Oxa Quorvanel Migration Service"); },
             [&] { return r.set_string(key, "ObjectName", "LocalSystem"); }, [&] { return r.flush(); }}) {
        if (st == reg::Status::ok)
            st = step();
    }
    if (st != reg::Status::ok)
        error = std::string("registry: OxaZarMig: ") + reg::status_name(st);
    return st == reg::Status::ok;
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
    const std::filesystem::path system32 = std::filesystem::path(machine) / "fs/C/Windows/System32";
    return link_into(QV_PING_IMAGE, system32 / "PING.EXE", error) &&
           link_into(QV_LODCTR_IMAGE, system32 / "lodctr.exe", error) &&
           link_into(QV_RUNDLL32_IMAGE, system32 / "rundll32.exe", error) &&
           link_into(QV_MSIEXEC_IMAGE, system32 / "msiexec.exe", error) &&
           link_into(QV_DRVINST_IMAGE, system32 / "drvinst.exe", error);
}

} // namespace simctl
