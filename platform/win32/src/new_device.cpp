// A device that arrives without a driver gets the best one of the driver
// store's packages.
#include "device_install.h"

#include "qv/registry.h"
#include "qv/regstring.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/qvsim.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"

#include <strings.h>
#include <unistd.h>

using namespace qvwin;

extern "C" BOOL QvInstallNewDevice(LPCSTR instanceId)
{
    if (!instanceId || !*instanceId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::shared_ptr<qv::reg::Registry> r;
    if (qv::reg::Registry::local(r) != qv::reg::Status::ok) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const std::string key =
        "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + std::string(instanceId);
    std::vector<std::string> ids, compatible;
    r->get_multi_string(key, "HardwareID", ids);
    r->get_multi_string(key, "CompatibleIDs", compatible);
    ids.insert(ids.end(), compatible.begin(), compatible.end());
    // Only published packages: the system's own INFs serve the devices the
    // machine was made with, through their services, and are not offered
    // again to a device that has none.
    const Driver *chosen = nullptr;
    std::vector<Driver> drivers = store_drivers(ids);
    for (const Driver &d : drivers) {
        size_t slash = d.inf.find_last_of('\\');
        std::string name = slash == std::string::npos ? d.inf : d.inf.substr(slash + 1);
        if (strncasecmp(name.c_str(), "oem", 3) == 0) {
            chosen = &d;
            break;
        }
    }
    if (!chosen) {
        SetLastError(ERROR_NO_COMPAT_DRIVERS);
        return FALSE;
    }
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA data{sizeof data, {}, 0, 0};
    std::u16string wide = qv::reg::to_utf16(instanceId);
    if (!SetupDiOpenDeviceInfoW(set, reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr, 0, &data)) {
        DWORD e = GetLastError();
        SetupDiDestroyDeviceInfoList(set);
        SetLastError(e);
        return FALSE;
    }
    bool reboot = false;
    DWORD error = ERROR_SUCCESS;
    bool ok = install_device(set, &data, instanceId, *chosen, 0, reboot, error);
    SetupDiDestroyDeviceInfoList(set);
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}
