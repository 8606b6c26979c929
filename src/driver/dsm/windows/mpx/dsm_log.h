// Logging of the multipath platform layer: the "mpio" log module, whose
// settings are the driver's MaximumLogLevel and PlatformLogMask, and the
// optional-message bits of that mask. The bits the base core's Windows half
// also has keep their values (zarvo_log.h); these are the multipath ones.
#pragma once

#include <cstdint>

#include "zarvo_log.h"

#define PLATFORM_LOG_DSM_REGISTER 0x2ull
#define PLATFORM_LOG_IRP_DETAILS 0x200ull
#define PLATFORM_LOG_PATH_EVENTS 0x1000ull
#define PLATFORM_LOG_DISPATCH 0x20000ull
#define PLATFORM_LOG_IODONE 0x40000ull
#define PLATFORM_LOG_PICK_PATH 0x80000ull
#define PLATFORM_LOG_SUSPEND_IO 0x200000ull

#define DSM_MPIO_LOG_MODULE "mpio"
#define DSM_MPIO_DEFAULT_LEVEL 3u
#define DSM_MPIO_DEFAULT_MASK 0x7ull

// Settings of the "mpio" module: level MaximumLogLevel, logMask
// PlatformLogMask (defaults 3 and 7 until the driver reads its Parameters).
extern LogSettings dsmMpioLogSettings;
// The module's settings callback.
LogSettings *ZxDsmGetMpioLogSettings(const char *module);
// Registers "mpio" with the logging (once; a second call adds nothing).
void DsmRegisterMpioLogModule(void);

// Whether an optional platform message of `bit` is wanted.
inline bool DsmLogWanted(uint64_t bit)
{
    return (dsmMpioLogSettings.logMask & bit) != 0;
}
