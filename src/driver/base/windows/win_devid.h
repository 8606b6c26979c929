// The Windows side of device-id states (platform hooks 3 to 6 and 8 to 11):
// creating and removing the platform's bottom device of an "oxav" identity,
// exporting a column's top to Windows (the pseudo disk of a Windows record,
// or the native disk itself) and withdrawing it, and setting and clearing an
// identity on the Windows record of a user device when a state is mapped to
// it or unmapped from it.
#pragma once

#include <cstdint>

#include "oxs_status.h"

struct ZarvoDev;
struct ZarvoDevState;
struct OxsDeviceIdState;

// 3: creates the bottom device of the state's column, offers it to the
// extensions and returns the column's top (null when a group member cannot
// be exported yet).
ZarvoDev *ZarvoWinCreatePlatformDevice(OxsDeviceIdState *state);
// 4: removes that device: 0 removed, nonzero refused (the state is mapped at
// bottom to a LUN filter that still has its device object, or the device
// cannot be withdrawn).
int32_t ZarvoWinRemovePlatformDevice(OxsDeviceIdState *state);
// 5: exports an unclaimed top device to Windows; nonzero when taken.
int32_t ZarvoWinExportDevice(ZarvoDev *dev);
// 6: withdraws it; null when withdrawn.
ZarvoDev *ZarvoWinUnexportDevice(ZarvoDev *dev);
// 8 to 11: the identity of the state set on (map) or cleared from (unmap) the
// user device's Windows record with use bit 2 (top) or 1 (bottom), and one
// hold of the record's device state taken or dropped. 0 or the failure.
OxsStatus ZarvoWinMapAtTop(OxsDeviceIdState *state, ZarvoDevState *devState);
OxsStatus ZarvoWinUnmapAtTop(OxsDeviceIdState *state, ZarvoDevState *devState);
OxsStatus ZarvoWinMapAtBottom(OxsDeviceIdState *state, ZarvoDevState *devState);
OxsStatus ZarvoWinUnmapAtBottom(OxsDeviceIdState *state, ZarvoDevState *devState);
