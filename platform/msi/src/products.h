// The installed-products records: where the installer keeps what it
// installed (per machine, as the system account S-1-5-18) and the packed
// form of a product, component or upgrade code those keys are named by.
#pragma once

#include <string>

namespace qvmsi
{

const std::string kInstallerClasses = "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\Installer";
const std::string kUserData =
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18";
const std::string kUninstall = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// "{12345678-9ABC-DEF0-1234-56789ABCDEF0}" packed: the first three groups
// reversed, each later byte's two hex digits swapped
// ("87654321CBA90FED2143658709BADCFE"); empty for a text that is no GUID.
std::string packed_guid(const std::string &guid);

// The cached package of an installed product (a drive path), or empty.
std::string local_package(const std::string &productCode);

} // namespace qvmsi
