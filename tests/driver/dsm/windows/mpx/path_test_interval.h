// Dead paths retested sooner on a test's machine: an administrator's program
// sets the dead-path test interval of the default fabric's array modules
// through the multipath driver's extension-mode commands, so a path that
// comes back is found alive within seconds instead of at its bus's next
// automatic test. Everything else a test watches happens as with the driver's
// own intervals, only sooner.
#pragma once

#include "../../../base/windows/machine_fixture.h"

#include "oxav_mpapi/mpx_records.h"

namespace machinefix
{

// The array modules of the default fabric's volumes.
inline constexpr const char *kFabricModules[] = {"kald", "vortagen"};

// Sets the modules' dead-path test interval to `seconds`; false when the
// control device or a command refused (a caller who is not an
// administrator), the driver's intervals then staying in force.
inline bool SetPathTestInterval(uint32_t seconds)
{
    HANDLE control =
        CreateFileA("\\\\.\\OxavDsm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE)
        return false;
    bool set = true;
    for (const char *module : kFabricModules) {
        MpxExtModeInfo mode{};
        std::strncpy(mode.moduleName, module, sizeof mode.moduleName - 1);
        set = set && Iocmd(control, "Mpx", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode) == 0;
        mode.pathTestInterval = seconds;
        set = set && Iocmd(control, "Mpx", MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode) == 0;
    }
    CloseHandle(control);
    return set;
}

} // namespace machinefix
