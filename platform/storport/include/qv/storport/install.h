// The registry entries a machine needs for its SCSI port and disk class
// drivers, as an installer would write them (simctl machine create calls
// this). User-side code; writes through platform/registry.
#pragma once

#include <string>

#include "qv/registry.h"

namespace qv::storport
{

// Service names and images of the two drivers.
inline constexpr const char *kPortService = "QvStorPort";
inline constexpr const char *kPortImage = "System32\\drivers\\qvstorport.sys";
inline constexpr const char *kDiskService = "Disk";
inline constexpr const char *kDiskImage = "System32\\drivers\\disk.sys";

// Writes, creating what is missing and replacing what is there:
//   Services\QvStorPort   Type 1, Start 0 (boot), ErrorControl 1, Group "SCSI miniport",
//                         ImagePath, Parameters\FabricDirectory = fabricDir (omitted when empty)
//   Services\Disk         Type 1, Start 0, ErrorControl 1, Group "SCSI Class", ImagePath
//   Control\CriticalDeviceDatabase\GenDisk          Service "Disk", ClassGUID of DiskDrive
//   Control\Class\{4D36E97B-...}  Class "SCSIAdapter"
//   Control\Class\{4D36E967-...}  Class "DiskDrive"
// The port driver makes the adapter instances (Enum\Root\SCSIADAPTER\NNNN)
// itself when it first finds the host's HBAs in the fabric. False with
// `error` set when the registry refuses a write.
bool install_drivers(qv::reg::Registry &registry, const std::string &fabricDir, std::string &error);

} // namespace qv::storport
