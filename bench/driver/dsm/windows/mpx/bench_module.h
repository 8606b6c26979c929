// The array module of the multipath benchmarks ("benchlam"): one frame,
// array ports by INQUIRY byte 57, array type 10.
#pragma once

#include <cstdio>
#include <cstring>

#include "dsm_platform.h"
#include "dsm_zarvodev.h"
#include "mpx_hooks.h"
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

// The engine of a benchmark: the platform services, no platform hooks, the
// bench module as the only array module, and no messages (a line per
// operation would be the figure otherwise). Once per process.
inline void StartBenchEngine()
{
    DsmWinInitPlatform();
    mpxPlatformHooks = {};
    mpxLamRegistrations = benchTable;
    MpxObjectsInit();
    MpxInitLams();
    mpxLogSettings.level = 0;
}

// Adds the alive path (hba, target, lun) of a volume of the bench module
// whose array port is INQUIRY byte 57 of `inquiry`.
inline MpxDevice *AddBenchPath(const OxsDiskIdUnion *volId, uint32_t hba, uint64_t target, uint64_t lun,
                               const uint8_t *inquiry)
{
    MpxDeviceIdRecord record{};
    DsmMakePathIdentity("mpio", hba, target, lun, &record.devId, 0);
    record.hbaPortNumber = hba;
    record.target = target;
    record.lun = lun;
    MpxDevice *path = MpxAddPath(&record, inquiry, volId, MpxLamDescriptorFind("benchlam"));
    path->dead = 0;
    return path;
}

// Gives a path the device record of its identity, whose path device stands
// at `device` (no request reaches it).
inline void GiveBenchPathDevice(MpxDevice *path, void *device)
{
    DsmZarvoDev *record = DsmZarvoDevOpen(&path->devId);
    record->target.pathDevice = static_cast<DEVICE_OBJECT *>(device);
    path->lower = record;
}

} // namespace bench
