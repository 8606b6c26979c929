// The driver-object extension of the DSM driver (oxavdsm): what it tells
// the multipath driver about the DSM when it registers. Both drivers build
// against this one layout; the DSM driver allocates and fills it with its
// own driver object as the client identification, the multipath driver
// reads it at registration (registry path, version, minimum MPIO version,
// display name).
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#define DSM_EXTENSION_NAME "OxavDsm"
#define DSM_EXTENSION_DISPLAY_NAME "Harlo OXA Quorvanel DSM"
#define DSM_VERSION_MAJOR 6u
#define DSM_VERSION_MINOR 4u
#define DSM_VERSION_REVISION 0u
#define DSM_VERSION_BUILD 186u
#define DSM_MIN_MPIO_MAJOR 1u
#define DSM_MIN_MPIO_MINOR 18u

struct DsmDriverExtension {
    UNICODE_STRING registryPath; // the service key; the buffer belongs to the extension
    char name[8];                // "OxavDsm", NUL-terminated
    uint32_t version[4];         // major, minor, revision, build
    uint8_t reserved[8];
    uint32_t minMpioMajor;
    uint32_t minMpioMinor;
    char displayName[64]; // NUL-terminated
};
static_assert(sizeof(DsmDriverExtension) == 120, "DSM driver extension");
