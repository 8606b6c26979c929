// Start and end of the multipath platform layer under the base core: the
// hooks of the core and of its logging, the core's primitives, the "mpio"
// log module and the pirp lookaside list.
#pragma once

#include <cstdint>

// Installs the hooks and initialises the primitives; 0, or what
// ZarvoPrimInit answered. PASSIVE_LEVEL.
int32_t DsmWinInitPlatform(void);
// Undoes it after the last pirp was freed.
void DsmWinFiniPlatform(void);
