// Storage of the platform hook table; the platform half fills it.
#include "platform_hooks.h"

ZarvoPlatformHooks zarvoPlatformHooks = {};
