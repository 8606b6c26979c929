// Device information sets of instances opened by id (SetupDiOpenDeviceInfoW),
// beside the sets of a class's instances: both are destroyed by
// SetupDiDestroyDeviceInfoList, which tells them by their first word.
#pragma once

#include "qvwin/setupapi.h"

#include <cstdint>

namespace qvwin
{

inline constexpr uint32_t kDevnodeSetMarker = 0x4E444F44; // "DODN"

// Frees a set of instances opened by id: false when it is not one.
bool destroy_devnode_set(HDEVINFO handle);

} // namespace qvwin
