// Dead paths retested sooner on a test's machine: an administrator's program
// sets the dead-path test interval of every array module the driver has
// through the multipath driver's extension-mode commands, so a path that
// comes back is found alive within seconds instead of at its bus's next
// automatic test. Everything else a test watches happens as with the driver's
// own intervals, only sooner.
#pragma once

#include "../../../base/windows/machine_fixture.h"

#include "oxav_mpapi/mpx_records.h"

namespace machinefix
{

// Sets every module's dead-path test interval to `seconds`; false when the
// control device or a command refused (a caller who is not an
// administrator), the driver's intervals then staying in force.
inline bool SetPathTestInterval(uint32_t seconds)
{
    HANDLE control =
        CreateFileA("\\\\.\\OxavDsm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE)
        return false;
    // The modules of each extension class, in the driver's order.
    std::vector<std::string> modules;
    for (uint32_t extensionClass = 0; extensionClass < 4; extensionClass++) {
        MpxLamInfoBlock info{};
        info.extensionClass = extensionClass;
        for (; Iocmd(control, "Mpx", MP_IOCMD_GET_LAM_INFO, &info, sizeof info) == 0; info.index++)
            modules.emplace_back(info.lamName, strnlen(info.lamName, sizeof info.lamName));
    }
    bool set = !modules.empty();
    for (const std::string &module : modules) {
        MpxExtModeInfo mode{};
        std::strncpy(mode.moduleName, module.c_str(), sizeof mode.moduleName - 1);
        set = set && Iocmd(control, "Mpx", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode) == 0;
        mode.pathTestInterval = seconds;
        set = set && Iocmd(control, "Mpx", MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode) == 0;
    }
    CloseHandle(control);
    return set;
}

} // namespace machinefix
