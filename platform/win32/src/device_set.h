// Device information sets: what SetupDiGetClassDevs and
// SetupDiCreateDeviceInfoList return, shared by the functions that list
// devices and those that install, change and remove them.
#pragma once

#include "qvwin/setupapi.h"

#include <string>
#include <vector>

namespace qvwin
{

struct Driver {
    std::string description, manufacturer, provider;
    std::string inf;        // the INF's drive path (empty for a registry-listed package)
    std::string section;    // its install section for the device
    std::string matchingId; // the device id the models line names
};

struct Device {
    std::string instance; // "Root\SCSIADAPTER\0000"
    GUID classGuid{};
    std::vector<Driver> drivers;
    bool built = false;
    bool registered = true; // false for one created and not yet DIF_REGISTERDEVICE'd
    // Properties given before registration (SPDRP_ code -> type and data).
    std::vector<std::pair<DWORD, std::pair<DWORD, std::vector<uint8_t>>>> pending;
    SP_DEVINSTALL_PARAMS_A installParams{}; // cbSize set when read
    SP_PROPCHANGE_PARAMS propChange{};
    bool hasPropChange = false;
    SP_REMOVEDEVICE_PARAMS removeParams{};
};

struct DeviceSet {
    uint32_t marker = 0x53444956; // "VIDS"
    GUID classGuid{};
    std::vector<Device> devices;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and back.
std::string guid_text(const GUID &g);
bool parse_guid(const std::string &text, GUID &g);

DeviceSet *set_of(HDEVINFO handle);
// The set's device the record names; null with ERROR_INVALID_PARAMETER.
Device *device_of(HDEVINFO handle, PSP_DEVINFO_DATA data);

// The name of the instance's physical device object: ERROR_SUCCESS, or
// ERROR_NO_SUCH_DEVINST when the tree has no such node, ERROR_INVALID_DATA
// when it has no name.
DWORD pdo_name(const std::string &instance, std::string &name);

} // namespace qvwin
