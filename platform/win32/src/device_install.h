// Installing INF driver packages on devices and taking them away: the work
// behind DIF_INSTALLDEVICE, DIF_REMOVE, the driver package functions and
// InstallHinfSection.
#pragma once

#include "device_set.h"
#include "inf_file.h"

#include "qv/registry.h"

#include <string>
#include <vector>

namespace qvwin
{

// Deletes a key with everything below it; true when it is gone (or never was).
bool delete_tree(qv::reg::Registry &r, const std::string &path);

// The drivers of the store's INFs (C:\Windows\INF\*.inf) whose models lines
// name one of `ids`, best first (an earlier id before a later one).
std::vector<Driver> store_drivers(const std::vector<std::string> &ids);

// Installs `driver` on the device: its files (dirids 10, 11, 12), AddReg,
// AddService, co-installers called before and after, the device's Service,
// ClassGUID, DeviceDesc, Mfg and driver key, a critical device database
// entry; then the stack restarts unless DI_DONOTCALLCONFIGMG. A veto of the
// restart or a file in use (staged for the restart) sets `needReboot`.
bool install_device(HDEVINFO set, PSP_DEVINFO_DATA data, const std::string &instance, const Driver &driver,
                    DWORD diFlags, bool &needReboot, DWORD &error);

// Takes the device, its children, their Enum and driver keys away; a veto
// leaves the node (its keys still go) and sets `needReboot`.
bool remove_device(const std::string &instance, bool &needReboot, DWORD &error);

// Runs a section's DelFiles, DelReg, DelService, CopyFiles and AddReg (HKR
// the key `hkr`), files coming from `source`.
bool run_section(const InfFile &inf, const std::string &section, const std::string &source,
                 const std::string &hkr, bool &needReboot, DWORD &error);

// The present devices one of whose hardware or compatible ids a models line
// of the INF names, each with that line's driver.
std::vector<std::pair<std::string, Driver>> matching_devices(const InfFile &inf,
                                                             const std::string &published);

// The services an INF adds and the files it copies, as their drive paths.
std::vector<std::string> inf_services(const InfFile &inf);
std::vector<std::string> inf_copied_files(const InfFile &inf);

} // namespace qvwin
