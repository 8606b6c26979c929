// Device information sets over the registry's record of the device tree.
#include "qvwin/setupapi.h"

#include "cfgmgr_nodes.h"
#include "device_install.h"
#include "device_set.h"

#include "qv/ksock.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

using namespace qvwin;

namespace
{

// Builds a device information set by walking the three levels below the registry's Enum key, then
// lets callers step through its devices and through the drivers that match each one. A set handle
// is a heap DeviceSet, owned by the caller until SetupDiDestroyDeviceInfoList. A device is named
// by its position plus one in DevInst, which later calls turn back into a Device. Driver lists
// must be built before they can be enumerated, and they live inside the Device until destroyed or
// rebuilt.
const std::string kControlSet = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet";

// Folds a failed open into a null pointer, so callers must test the result before using it.
std::shared_ptr<qv::reg::Registry> registry()
{
    std::shared_ptr<qv::reg::Registry> reg;
    return qv::reg::Registry::local(reg) == qv::reg::Status::ok ? reg : nullptr;
}

} // namespace

extern "C" HDEVINFO SetupDiGetClassDevsA(const GUID *classGuid, PCSTR, HWND, DWORD flags)
{
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_DEVINFO_HANDLE_VALUE;
    }
    auto reg = registry();
    if (!reg) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_DEVINFO_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceSet>();
    const std::string enumPath = kControlSet + "\\Enum";
    for (const std::string &enumerator : registry_subkeys(*reg, enumPath))
        for (const std::string &device : registry_subkeys(*reg, enumPath + "\\" + enumerator))
            for (const std::string &instance :
                 registry_subkeys(*reg, enumPath + "\\" + enumerator + "\\" + device)) {
                // The instance path is also the key path below Enum, for example "ROOT\FOO\0000",
                // so it serves both the registry reads and the node lookup.
                std::string id = enumerator + "\\" + device + "\\" + instance;
                std::string text;
                GUID g{};
                // An instance without a readable class GUID is left out, even with
                // DIGCF_ALLCLASSES, because its Device could not be given a class.
                if (reg->get_string(enumPath + "\\" + id, "ClassGUID", text) != qv::reg::Status::ok ||
                    !parse_guid(text, g))
                    continue;
                // Compares text without regard to case, since the registry may hold lower-case hex
                // digits while guid_text writes upper-case ones.
                if (!(flags & DIGCF_ALLCLASSES) &&
                    strcasecmp(text.c_str(), guid_text(*classGuid).c_str()) != 0)
                    continue;
                // Present: a node of the running machine; else phantoms too.
                if ((flags & DIGCF_PRESENT) && cm_pnp_call(qv::ksock::kPnpLocate, 0, id, nullptr) != 0)
                    continue;
                {
                    Device d;
                    d.instance = id;
                    d.classGuid = g;
                    set->devices.push_back(std::move(d));
                }
            }
    // Ownership passes to the caller here; an empty set is still a success.
    return set.release();
}

extern "C" BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data)
{
    DeviceSet *set = set_of(handle);
    if (!set || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // Callers count up from 0 until this error tells them the set is exhausted.
    if (index >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = set->devices[index].classGuid;
    // One-based, so that 0 can mean no device: index 0 gives DevInst 1, which device_of maps back
    // to devices[0].
    data->DevInst = index + 1;
    return TRUE;
}

extern "C" BOOL SetupDiBuildDriverInfoList(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD driverType)
{
    Device *device = device_of(handle, data);
    if (!device)
        return FALSE;
    if (driverType != SPDIT_COMPATDRIVER && driverType != SPDIT_CLASSDRIVER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto reg = registry();
    // A second build replaces the earlier list instead of adding to it.
    device->drivers.clear();
    if (reg) {
        std::vector<std::string> ids, compatible;
        const std::string path = kControlSet + "\\Enum\\" + device->instance;
        reg->get_multi_string(path, "HardwareID", ids);
        reg->get_multi_string(path, "CompatibleIDs", compatible);
        // Hardware IDs stay ahead of compatible IDs, so closer matches are looked up first.
        ids.insert(ids.end(), compatible.begin(), compatible.end());
        // Packages of the store's INFs first, then those the registry lists.
        for (const Driver &d : store_drivers(ids))
            device->drivers.push_back(d);
        for (std::string id : ids) {
            // A backslash would split the ID into several key levels, so "PCI\X" is looked up as
            // "PCI#X". The loop works on a copy, leaving ids unchanged.
            std::replace(id.begin(), id.end(), '\\', '#');
            const std::string packages = kControlSet + "\\Control\\DriverPackages\\" + id;
            for (const std::string &package : registry_subkeys(*reg, packages)) {
                Driver driver;
                driver.matchingId = id;
                reg->get_string(packages + "\\" + package, "DriverDesc", driver.description);
                reg->get_string(packages + "\\" + package, "MfgName", driver.manufacturer);
                reg->get_string(packages + "\\" + package, "ProviderName", driver.provider);
                device->drivers.push_back(driver);
            }
        }
    }
    // Set even when nothing matched: an empty list counts as built.
    device->built = true;
    return TRUE;
}

extern "C" BOOL SetupDiEnumDriverInfoA(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD, DWORD index,
                                       PSP_DRVINFO_DATA_A driver)
{
    Device *device = device_of(handle, data);
    if (!device)
        return FALSE;
    if (!driver || driver->cbSize != sizeof(SP_DRVINFO_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // A list that was never built ends at once, just like one that has run out.
    if (!device->built || index >= device->drivers.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const Driver &d = device->drivers[index];
    driver->DriverType = SPDIT_COMPATDRIVER;
    // Longer text is cut to LINE_LEN - 1 characters and still terminated.
    snprintf(driver->Description, LINE_LEN, "%s", d.description.c_str());
    snprintf(driver->MfgName, LINE_LEN, "%s", d.manufacturer.c_str());
    snprintf(driver->ProviderName, LINE_LEN, "%s", d.provider.c_str());
    return TRUE;
}

extern "C" BOOL SetupDiDestroyDriverInfoList(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD)
{
    Device *device = device_of(handle, data);
    if (!device)
        return FALSE;
    device->drivers.clear();
    // Enumeration reports no more items until the list is built again.
    device->built = false;
    return TRUE;
}

extern "C" BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    DeviceSet *set = set_of(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    set->marker = 0;
    delete set;
    return TRUE;
}
