/*
 * Writes the registry entries the port and disk drivers need to load: a service key for each, the
 * port driver's fabric directory, the critical device entry for GenDisk and the two device class
 * keys. The writes form one chain through two lambdas, service for a driver's key and check for a
 * single result. The first failure ends the chain, its text goes into error, and what was written
 * before it stays in the registry.
 */
#include "qv/storport/install.h"

namespace qv::storport
{
namespace
{

const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kAdapterClass = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
const std::string kDiskClass = "{4D36E967-E325-11CE-BFC1-08002BE10318}";

} // namespace

// With an empty fabricDir the Parameters key is neither created nor changed, so a FabricDirectory
// value set by an earlier call stays in force.
bool install_drivers(qv::reg::Registry &r, const std::string &fabricDir, std::string &error)
{
    namespace reg = qv::reg;
    error.clear();
    // Keeps the first failure's text only, so a later one cannot hide the cause.
    auto check = [&](reg::Status status, const std::string &what) {
        if (status != reg::Status::ok && error.empty())
            error = "registry: " + what + ": " + reg::status_name(status);
        return status == reg::Status::ok;
    };
    auto service = [&](const std::string &name, const std::string &group, const std::string &image,
                       const std::string &display) {
        std::string key = kSystem + "\\Services\\" + name;
        // Start 0 makes the service a boot-start driver, loaded before the system volume is in
        // use.
        return check(r.create_key_path(key), key) && check(r.set_dword(key, "Type", 1), key + " Type") &&
               check(r.set_dword(key, "Start", 0), key + " Start") &&
               check(r.set_dword(key, "ErrorControl", 1), key + " ErrorControl") &&
               check(r.set_string(key, "Group", group), key + " Group") &&
               check(r.set_string(key, "ImagePath", image), key + " ImagePath") &&
               check(r.set_string(key, "DisplayName", display), key + " DisplayName");
    };
    bool ok = service(kPortService, "SCSI miniport", kPortImage, "Simulated storage network port driver") &&
              service(kDiskService, "SCSI Class", kDiskImage, "Disk Driver");
    if (ok && !fabricDir.empty()) {
        std::string key = kSystem + "\\Services\\" + kPortService + "\\Parameters";
        ok = check(r.create_key_path(key), key) &&
             check(r.set_string(key, "FabricDirectory", fabricDir), key + " FabricDirectory");
    }
    std::string cdd = kSystem + "\\Control\\CriticalDeviceDatabase\\GenDisk";
    std::string adapterClass = kSystem + "\\Control\\Class\\" + kAdapterClass;
    std::string diskClass = kSystem + "\\Control\\Class\\" + kDiskClass;
    // The leading ok skips this whole block after an earlier failure. The flush comes last, so it
    // runs only when all the values have been set.
    ok = ok && check(r.create_key_path(cdd), cdd) && check(r.set_string(cdd, "Service", kDiskService), cdd) &&
         check(r.set_string(cdd, "ClassGUID", kDiskClass), cdd) &&
         check(r.create_key_path(adapterClass), adapterClass) &&
         check(r.set_string(adapterClass, "Class", "SCSIAdapter"), adapterClass) &&
         check(r.create_key_path(diskClass), diskClass) &&
         check(r.set_string(diskClass, "Class", "DiskDrive"), diskClass) && check(r.flush(), "flush");
    return ok;
}

} // namespace qv::storport
