/*
 * Writes the registry entries in one pass through a caller-supplied registry object: first the
 * service key and its Parameters, then the adapter's device node, then the supported-device list.
 * Each write runs through one local helper, and the first failure stops the pass with its text in
 * the error string. Nothing written before that point is rolled back.
 */
#include "qv/mpio/install.h"

namespace qv::mpio
{

bool install_driver(qv::reg::Registry &r, const std::vector<std::string> &supported, std::string &error)
{
    namespace reg = qv::reg;
    const std::string system = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
    error.clear();
    // Keeps only the first failure's text, which is why the error string is cleared beforehand.
    // The boolean it returns lets the calls be chained.
    auto check = [&](reg::Status status, const std::string &what) {
        if (status != reg::Status::ok && error.empty())
            error = "registry: " + what + ": " + reg::status_name(status);
        return status == reg::Status::ok;
    };
    std::string key = system + "\\Services\\mpio";
    std::string parameters = key + "\\Parameters";
    // The && chain evaluates left to right and stops at the first failure, so a key exists before
    // values are set in it.
    bool ok = check(r.create_key_path(key), key) && check(r.set_dword(key, "Type", 1), key + " Type") &&
              check(r.set_dword(key, "Start", 0), key + " Start") &&
              check(r.set_dword(key, "ErrorControl", 1), key + " ErrorControl") &&
              check(r.set_string(key, "Group", "System Bus Extender"), key + " Group") &&
              check(r.set_string(key, "ImagePath", "System32\\drivers\\mpio.sys"), key + " ImagePath") &&
              check(r.set_string(key, "DisplayName", "Multi-Path Bus Driver"), key + " DisplayName") &&
              check(r.create_key_path(parameters), parameters) &&
              check(r.set_dword(parameters, "PDORemovePeriod", 20), parameters + " PDORemovePeriod");
    // The MPIO adapter: root-enumerated, of the SCSI adapter class, so that
    // the class's filters see it like any adapter.
    std::string adapter = system + "\\Enum\\Root\\MPIO\\0000";
    // Starting with ok skips the whole adapter node once a service write has failed.
    ok = ok && check(r.create_key_path(adapter), adapter) &&
         check(r.set_multi_string(adapter, "HardwareID", {"Detected\\MPIO"}), adapter + " HardwareID") &&
         check(r.set_string(adapter, "Service", "mpio"), adapter + " Service") &&
         check(r.set_string(adapter, "ClassGUID", "{4D36E97B-E325-11CE-BFC1-08002BE10318}"),
               adapter + " ClassGUID") &&
         check(r.set_string(adapter, "DeviceDesc", "Multi-Path Support"), adapter + " DeviceDesc");
    if (!ok)
        return false;
    std::string mpdev = system + "\\Control\\MPDEV";
    if (!check(r.create_key_path(mpdev), mpdev))
        return false;
    // The key is created even for an empty list; only the value is left as it was.
    if (!supported.empty())
        return check(r.set_multi_string(mpdev, "MPIOSupportedDeviceList", supported),
                     mpdev + " MPIOSupportedDeviceList");
    return true;
}

} // namespace qv::mpio
