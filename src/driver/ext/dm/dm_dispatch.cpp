// DM's dispatch entry: every pirp of a device DM holds. What the features do
// to the I/O (redirection, access limits, cloning) is handled here once it is
// built; until then every pirp goes to the device below unchanged.
#include "dm.h"

void DmDispatch(GpxDeviceContext *context, Pirp *pirp)
{
    GpxGetPirpArea(pirp)->completion = nullptr;
    GpxDispatchDown(context, pirp, nullptr, 0);
}
