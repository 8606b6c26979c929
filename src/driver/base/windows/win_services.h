// Platform services of the base driver that depend on the Windows layer's
// own state: the Parameters path, the configuration-database test of
// Kalderion devices (with the driver option that turns it off) and the match
// of hardware ids against a supported-device list.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

// The Parameters key path: STATUS_INVALID_PARAMETER for a null out,
// STATUS_DEVICE_NOT_READY (and null) while it is not set.
NTSTATUS OxavPlatformGetParametersPath(const WCHAR **out);

// 1 when the inquiry data are those of a Kalderion configuration database
// device that the driver leaves alone; always 0 with oxavConfigVcmDb set.
int32_t OxsIsVcmDbDevice(const unsigned char *inquiry);

// 1 when the first 24 characters (vendor and product) of an entry of the
// supported list, blanks read as "_", occur in one of the hardware ids; both
// are multi-strings held in counted strings; either empty gives 0. Any IRQL
// up to DISPATCH_LEVEL.
int32_t ZarvoWinHardwareIdMatch(const UNICODE_STRING *hardwareIds, const UNICODE_STRING *supported);
