// Shutdown of the base library, run by the core's finalisation at unload.
#pragma once

#include <cstdint>

// 0 when the base is shut down (device ids unconfigured and unmapped,
// extensions unregistered), -1 when it refuses: a device id whose platform
// device carries paging, dump or hibernation files (unless it is a native
// disk or LUN mapped at top of its own record; nothing changes then),
// devices still held by extensions, or an extension that cannot be
// unregistered. After the in-use check passed, the base stays shutting
// down. PASSIVE_LEVEL, in the unloading thread.
int32_t ZxShutdown(void);
