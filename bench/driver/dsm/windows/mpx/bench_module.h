// The array module of the multipath benchmarks ("benchlam"): one frame,
// array ports by INQUIRY byte 57, array type 10.
#pragma once

#include <cstdio>
#include <cstring>

#include "mpx_lam.h"
#include "mpx_objects.h"

namespace bench
{

inline int32_t BenchStsysInfo(const uint8_t *, MpxStsysInfo *info)
{
    memcpy(info->serial, "BENCHFRAME", 10);
    info->lunState = 1;
    return 0;
}

inline int32_t BenchPortId(const uint8_t *inquiry, MpxPortKey *key)
{
    key->word0 = inquiry[57];
    snprintf(key->displayName, sizeof key->displayName, "P%u", inquiry[57]);
    return 0;
}

inline int32_t BenchArrayType(const uint8_t *, MpxDevice *)
{
    return 10;
}

inline int32_t RegisterBenchModule()
{
    LamDescriptor *d = MpxLamDescriptorLookup("benchlam");
    d->lamVersion = 1;
    d->extensionClass = 2;
    d->defaultPolicy = -1;
    d->getStsysInfo = BenchStsysInfo;
    d->getPortId = BenchPortId;
    d->getArrayType = BenchArrayType;
    d->lamState = MPX_LAM_STATE_ENABLED;
    return 0;
}
inline const MpxLamRegistrationFn benchTable[] = {RegisterBenchModule, nullptr};

} // namespace bench
