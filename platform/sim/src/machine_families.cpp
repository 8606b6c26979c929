// The product's, MPIO's and the DSM's entries for the fabric's other array
// families.
#include "machine_families.h"

#include <algorithm>
#include <map>

namespace simctl
{
namespace
{

namespace reg = qv::reg;

const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

// The DSM module of a family, or null for the default families.
const char *module_of(const std::string &family)
{
    // A module name can differ from its family's: "ibm" gives "ess" and "brastovine" gives "bv".
    // Callers take null to mean that the array needs no entry here.
    static const std::map<std::string, const char *> modules = {
        {"malvine", "malvine"}, {"dorva", "dorva"},   {"fenquil", "fenquil"},
        {"brastovine", "bv"},   {"netapp", "netapp"}, {"ibm", "ess"},
        {"hitachi", "hitachi"}, {"hpxp", "hpxp"},     {"hphsv", "hphsx"},
    };
    auto it = modules.find(family);
    return it != modules.end() ? it->second : nullptr;
}

std::string padded(std::string text, size_t width)
{
    // resize also cuts, so the result is exactly width characters: "IBM" becomes "IBM" and five
    // spaces, while a ninth character of a vendor would be lost.
    text.resize(width, ' ');
    return text;
}

void add_once(std::vector<std::string> &list, const std::string &entry)
{
    // A linear search instead of a set keeps entries in the order they were first added.
    if (std::find(list.begin(), list.end(), entry) == list.end())
        list.push_back(entry);
}

} // namespace

std::vector<std::string> family_mpio_devices(const qv::san::Topology &topology)
{
    std::vector<std::string> devices;
    for (const qv::san::ArrayConfig &a : topology.arrays)
        if (module_of(a.family) != nullptr)
            add_once(devices, padded(a.vendor, 8) + a.model);
    return devices;
}

bool install_family_modules(reg::Registry &r, const qv::san::Topology &topology, std::string &error)
{
    // Keeps only the first failure's message and returns whether this step succeeded, so calls can
    // be chained with &&.
    auto check = [&](reg::Status st, const std::string &what) {
        if (st != reg::Status::ok && error.empty())
            error = "registry: " + what + ": " + reg::status_name(st);
        return st == reg::Status::ok;
    };
    const std::string control = kSystem + "\\Control\\OxaQuorvanel";
    const std::string dsm = kSystem + "\\Services\\oxavdsm\\Parameters";
    std::vector<std::string> supported;
    // The list is written back whole further down, so the entries already there are read first and
    // added to; an unreadable list counts as empty.
    if (r.get_multi_string(control, "SupportedDeviceList", supported) != reg::Status::ok)
        supported.clear();
    std::map<std::string, std::vector<std::string>> modules;
    for (const qv::san::ArrayConfig &a : topology.arrays) {
        const char *module = module_of(a.family);
        if (module == nullptr)
            continue;
        // The escapes yield vendor, backslash, product, two backslashes and 5. The vendor is not
        // padded here, unlike in the module's own list.
        add_once(supported, a.vendor + "\\" + a.model + "\\\\5");
        add_once(modules[module], padded(a.vendor, 8) + a.model);
    }
    bool ok = check(r.create_key_path(control), "OxaQuorvanel") &&
              check(r.set_multi_string(control, "SupportedDeviceList", supported), "SupportedDeviceList");
    // Modules are visited in name order, one subkey each however many arrays share it. Once ok is
    // false the && chain stops all further writes and the flush.
    for (const auto &[name, devices] : modules) {
        const std::string key = dsm + "\\" + name;
        ok = ok && check(r.create_key_path(key), name) &&
             check(r.set_multi_string(key, "SupportedDeviceList", devices), name + " SupportedDeviceList") &&
             check(r.set_dword(key, "EnableLam", 1), name + " EnableLam");
    }
    return ok && check(r.flush(), "flush");
}

} // namespace simctl
