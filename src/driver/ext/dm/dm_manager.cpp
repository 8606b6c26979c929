// DM's manager node of the generic extension and its driver-wide state.
#include "dm.h"

DmDriverState dmDriver;

GpxManagerNode DmManagerNode = {
    GPX_API_VERSION,
    {'D', 'M', 0, 0, 0, 0, 0, 0},
    DM_LEVEL,
    DM_DEVICE_AREA_SIZE,
    DM_PIRP_AREA_SIZE,
    DmDispatch,
    DmIocmd,
    DmRecognize,
    nullptr, // release: a device DM holds is never withdrawn
    DmOpenCallout,
    DmCloseCallout,
    nullptr, // packet command
    nullptr, // unrecognize query
    nullptr, // unrecognize failed
    {DM_LOG_INFO, 0, 0, 0},
    DmSizeChanged,
    {nullptr, nullptr},
    nullptr,
};
