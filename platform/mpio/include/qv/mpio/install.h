// The registry entries a machine needs for the multipath framework, as the
// installer would write them: the mpio service (boot start) with its
// Parameters, the root-enumerated MPIO adapter (Enum\Root\MPIO\0000, hardware
// id "Detected\MPIO", class SCSIAdapter) and MPIO's supported-device list.
#pragma once

#include <string>
#include <vector>

#include "qv/registry.h"

namespace qv::mpio
{

// Each element of `supported` is an 8-character vendor field (blank padded)
// followed by up to 16 product characters; an existing list is kept when
// `supported` is empty. False with `error` set when a registry write fails.
bool install_driver(qv::reg::Registry &r, const std::vector<std::string> &supported, std::string &error);

// MPIO's supported-device list for the arrays of the default fabric (the
// Kalderion and the QRT RAID 5), as a DSM's installer adds them.
inline const std::vector<std::string> kDefaultFabricDevices = {"OXA     KALDERION", "QRT     RAID 5"};

} // namespace qv::mpio
