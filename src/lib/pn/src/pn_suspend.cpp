// Suspend and resume of named devices through the base driver's per-device
// operations (commands 160 to 162 on the platform's own device, "oxav").
//
// The base driver ends a suspension when the handle it came through closes.
// So the handle that started suspensions is kept, process-wide, while any of
// them stands, and a resume stops devices through it: g_suspender.held
// counts the devices suspended through it and not yet stopped through it,
// and the handle closes when that count falls to 0. A suspension therefore
// lasts until its resume or until the suspending process ends.
#include "pn/oxazarpn.h"
#include "pn_internal.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/iocmd.h"
#include "qvwin/windows.h"

#include <stdlib.h>
#include <string.h>

namespace
{

struct Suspender {
    BaseCtlHandle handle;
    uint32_t held;
    bool ready;
};
Suspender g_suspender;

// Longest pause between control passes, and how long devices may stay busy
// before the suspension is given up.
const uint32_t kMaxPassWaitMs = 1000;
const uint32_t kBusyLimitMs = 60000;

const char kOwnDevice[] = "oxav";

// The suspender's handle, prepared when no suspension stands on it.
BaseCtlHandle *suspender_handle(void)
{
    if (!g_suspender.ready) {
        if (PnPrepareHandle(&g_suspender.handle) != 0)
            return nullptr;
        g_suspender.ready = true;
        g_suspender.held = 0;
    }
    return &g_suspender.handle;
}

void release_suspender_if_idle(void)
{
    if (g_suspender.ready && g_suspender.held == 0) {
        BaseCtlClose(&g_suspender.handle);
        g_suspender.ready = false;
    }
}

// A set for `count` devices, each name parsed and its identity looked up
// (command 101): 0 with *set, 2 for a bad name or a failed lookup, 1 when
// memory runs out.
int build_set(BaseCtlHandle *handle, uint32_t count, char **names, OxavPnDevSet **out)
{
    size_t bytes = offsetof(OxavPnDevSet, devices) + static_cast<size_t>(count) * sizeof(OxsDeviceIdInfo);
    OxavPnDevSet *set = static_cast<OxavPnDevSet *>(calloc(1, bytes));
    if (!set)
        return 1;
    set->magic = OXAV_PN_DEV_SET_MAGIC;
    for (uint32_t i = 0; i < count; i++) {
        OxsDeviceIdInfo *info = &set->devices[i];
        int32_t userDevice = 0;
        if (!names || PnParseDeviceName(names[i], &userDevice) != 0) {
            free(set);
            return 2;
        }
        info->userDev = static_cast<uint32_t>(userDevice);
        uint32_t status = 0;
        if (BaseCtlIocmd(handle, "oxav", OXS_IOCMD_GET_DEVICE_ID_INFO, info, sizeof *info, &status) != 0) {
            free(set);
            return 2;
        }
        set->count++;
    }
    *out = set;
    return 0;
}

ExtDeviceRecord device_record(const OxsDeviceIdInfo *info, uint32_t argument1, uint32_t argument2)
{
    ExtDeviceRecord record;
    memset(&record, 0, sizeof record);
    record.identity = info->deviceId;
    memcpy(record.extension, kOwnDevice, sizeof kOwnDevice);
    record.argument1 = argument1;
    record.argument2 = argument2;
    return record;
}

// Stops every device of *set (command 162), frees the set and clears the
// reference: 0, or 1 when any stop failed. A suspension that had already
// ended by its time limit (0x8101) counts as stopped; it never clears an
// earlier failure. `stopped` receives the devices stopped.
int stop_set(BaseCtlHandle *handle, OxavPnDevSet **set, uint32_t *stopped)
{
    *stopped = 0;
    if (!*set || (*set)->magic != OXAV_PN_DEV_SET_MAGIC)
        return 1;
    int result = 0;
    for (uint32_t i = 0; i < (*set)->count; i++) {
        if (!handle || handle->marker != BASE_CTL_MARKER) {
            result = 1;
            continue;
        }
        ExtDeviceRecord record = device_record(&(*set)->devices[i], 0, 0);
        uint32_t status = 0;
        int sent = BaseCtlIocmd(handle, "oxav", OXS_IOCMD_EXT_OP_STOP, &record, OXS_EXT_OP_STOP_RECORD_SIZE,
                                &status);
        if (sent == 0 || (sent == -3 && status == OXS_STATUS_WAITED))
            (*stopped)++;
        else
            result = 1;
    }
    free(*set);
    *set = nullptr;
    return result;
}

// Stops the set through the suspender's handle and counts those devices off.
int stop_suspended(OxavPnDevSet **set)
{
    uint32_t stopped = 0;
    int result = stop_set(&g_suspender.handle, set, &stopped);
    g_suspender.held = stopped >= g_suspender.held ? 0 : g_suspender.held - stopped;
    release_suspender_if_idle();
    return result;
}

// The first steps of a suspend and of a resume: the suspender's handle and
// the set of the named devices (the name-lookup handle closed around them):
// 0, or the request's result.
int prepare(uint32_t count, char **names, BaseCtlHandle **handle, OxavPnDevSet **set)
{
    if (count == 0)
        return 2;
    PnCloseNameLookup();
    *handle = suspender_handle();
    if (!*handle)
        return 1;
    int built = build_set(*handle, count, names, set);
    PnCloseNameLookup();
    if (built != 0)
        release_suspender_if_idle();
    return built;
}

} // namespace

extern "C" int oxavPnSuspendIO(int controlWord, int operationWord, uint32_t count, char **names)
{
    BaseCtlHandle *handle = nullptr;
    OxavPnDevSet *set = nullptr;
    int prepared = prepare(count, names, &handle, &set);
    if (prepared != 0)
        return prepared;
    // From here the set's devices may hold suspensions through the handle;
    // stop_suspended counts off those it stops.
    for (uint32_t i = 0; i < set->count; i++) {
        ExtDeviceRecord record = device_record(&set->devices[i], static_cast<uint32_t>(operationWord), 0);
        uint32_t status = 0;
        if (BaseCtlIocmd(handle, "oxav", OXS_IOCMD_EXT_OP_START, &record, sizeof record, &status) != 0) {
            stop_suspended(&set);
            return 1;
        }
        g_suspender.held++;
    }
    // Control passes until no device is busy, with a pause that doubles from
    // 1 ms up to a second; devices busy for a minute give the suspension up.
    uint32_t counter = 500;
    uint32_t busyMs = 0;
    for (;;) {
        bool busy = false;
        for (uint32_t i = 0; i < set->count; i++) {
            ExtDeviceRecord record = device_record(&set->devices[i], 0, static_cast<uint32_t>(controlWord));
            uint32_t status = 0;
            int sent =
                BaseCtlIocmd(handle, "oxav", OXS_IOCMD_EXT_OP_CONTROL, &record, sizeof record, &status);
            if (sent == 0)
                continue;
            if (sent == -3 && status == OXS_STATUS_BUSY) {
                busy = true;
                continue;
            }
            stop_suspended(&set);
            return 4;
        }
        if (!busy)
            break;
        if (counter < kMaxPassWaitMs * 1000)
            counter *= 2;
        uint32_t wait = counter / 1000 < kMaxPassWaitMs ? counter / 1000 : kMaxPassWaitMs;
        if (busyMs >= kBusyLimitMs) {
            stop_suspended(&set);
            return 4;
        }
        Sleep(wait);
        busyMs += wait;
    }
    free(set);
    return 0;
}

extern "C" int oxavPnSuspendDevs(int controlWord, int operationWord, uint32_t count, char **names)
{
    return oxavPnSuspendIO(controlWord, operationWord, count, names);
}

extern "C" int oxavPnResumeIO(uint32_t count, char **names)
{
    // Devices suspended by this process are stopped through the handle their
    // suspension came through; without one a fresh handle serves.
    BaseCtlHandle *handle = nullptr;
    OxavPnDevSet *set = nullptr;
    int prepared = prepare(count, names, &handle, &set);
    if (prepared != 0)
        return prepared;
    return stop_suspended(&set);
}

extern "C" int oxavPnResumeDevs(uint32_t count, char **names)
{
    return oxavPnResumeIO(count, names);
}
