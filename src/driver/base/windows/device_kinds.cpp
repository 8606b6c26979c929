// Names of the device kinds and the PnP state of a device.
#include "device_kinds.h"

// Translates device kinds into trace names and keeps one step of PnP state history per device; the
// table's order must follow the ZARVO_WIN_KIND_* numbers.
static const char *const kindNames[ZARVO_WIN_KIND_COUNT] = {"UndefDO",  "NDFiDO",  "PsDPDO",   "PsDBFDO",
                                                            "IoctlPDO", "PsDBPDO", "PortFiDO", "LunFiDO"};

const char *ZarvoWinKindName(int32_t kind)
{
    if (kind < 0 || kind >= ZARVO_WIN_KIND_COUNT)
        return "Unknown";
    return kindNames[kind];
}

int32_t ZarvoWinSetPNPState(DEVICE_OBJECT *device, int32_t state)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    int32_t previous = header->pnpState;
    header->previousPnpState = previous;
    header->pnpState = state;
    return previous;
}

// After STARTED (3) became STOP_PENDING (4), this gives 3 again with 4 as previous; a second call
// would bring 4 back.
void ZarvoWinRestorePNPState(DEVICE_OBJECT *device)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    int32_t current = header->pnpState;
    header->pnpState = header->previousPnpState;
    header->previousPnpState = current;
}
