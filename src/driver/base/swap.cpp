// Swap of the top mappings of two device ids.
#include "swap.h"

#include <cstring>

#include "devid.h"
#include "ext_op.h"
#include "platform_hooks.h"
#include "suspend.h"
#include "zarvo_log.h"

// A platform without bottom hooks keeps top and bottom together: the swap then
// uses the combined map and unmap.
static int Combined(void)
{
    return !zarvoPlatformHooks.mapAtBottom && !zarvoPlatformHooks.unmapAtBottom;
}

static OxsStatus MapTop(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    return Combined() ? OxsMapDeviceIdState(state, ds) : OxsMapAtTop(state, ds);
}

static OxsStatus UnmapTop(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    return Combined() ? OxsUnmapDeviceIdState(state, ds) : OxsUnmapAtTop(state, ds);
}

static uint32_t UserDevOf(const ZarvoDevState *ds)
{
    return ds ? ds->userDev : ZARVO_USER_DEV_NONE;
}

// Maps state at top of ds again when ds is set; a failure leaves the pair
// without its old mapping, which is logged.
static void MapBack(OxsDeviceIdState *state, ZarvoDevState *ds, ZarvoDevState *userDev1,
                    ZarvoDevState *userDev2)
{
    if (ds && MapTop(state, ds) != 0)
        ZarvoLogMessage(ZX_LOG_ERROR, "SwapTop stuck userDev1 %lx userDev2 %lx.",
                        (unsigned long)UserDevOf(userDev1), (unsigned long)UserDevOf(userDev2));
}

// The exchange itself: first (mapped at top of u1, or not mapped) and second
// (u2) trade their user devices. Both state semaphores and the semaphores of
// u1 and u2 are held, and both user devices are suspended at top. On a
// failure the old mappings are put back and the failure is returned.
static OxsStatus Exchange(OxsDeviceIdState *first, ZarvoDevState *u1, OxsDeviceIdState *second,
                          ZarvoDevState *u2)
{
    OxsStatus status;
    if (u1 && (status = UnmapTop(first, u1)) != 0)
        return status;
    if (u2 && (status = UnmapTop(second, u2)) != 0) {
        MapBack(first, u1, u1, u2);
        return status;
    }
    if (u1 && (status = MapTop(second, u1)) != 0) {
        MapBack(first, u1, u1, u2);
        MapBack(second, u2, u1, u2);
        return status;
    }
    if (u2 && (status = MapTop(first, u2)) != 0) {
        if (u1 && UnmapTop(second, u1) != 0)
            ZarvoLogMessage(ZX_LOG_ERROR, "SwapTop stuck userDev1 %lx userDev2 %lx.",
                            (unsigned long)UserDevOf(u1), (unsigned long)UserDevOf(u2));
        else
            MapBack(first, u1, u1, u2);
        MapBack(second, u2, u1, u2);
        return status;
    }
    return 0;
}

// Takes the semaphores of both states, the lower address first: waiting, or
// (noWait) only when free at once. 0 when taken.
static OxsStatus TakeBoth(OxsDeviceIdState *low, OxsDeviceIdState *high, int noWait)
{
    if (!noWait) {
        ZarvoGetSema(&low->sema);
        ZarvoGetSema(&high->sema);
        return 0;
    }
    if (!ZarvoTryGetSema(&low->sema))
        return OXS_STATUS_IN_PROGRESS;
    if (!ZarvoTryGetSema(&high->sema)) {
        ZarvoPutSema(&low->sema);
        return OXS_STATUS_IN_PROGRESS;
    }
    return 0;
}

static void HoldTop(ZarvoDevState *ds)
{
    if (!ds)
        return;
    ZarvoGetSema(&ds->sema);
    OxsSuspendIoAtTop(ds);
}

static void ReleaseTop(ZarvoDevState *ds)
{
    if (!ds)
        return;
    OxsResumeIoAtTop(ds);
    ZarvoPutSema(&ds->sema);
}

OxsStatus OxavIocmdSwapTop(void *record, uint32_t size)
{
    if (size != sizeof(OxsSwapTopRecord))
        return OXS_STATUS_BAD_SIZE;
    if (!record)
        return OXS_STATUS_INVALID_ARGUMENT;
    OxsSwapTopRecord swap;
    memcpy(&swap, record, sizeof swap);
    if (swap.mode > OXS_SWAP_TOP_NO_WAIT)
        return OXS_STATUS_INVALID_ARGUMENT;

    // One id twice would wait for its own semaphore.
    if (memcmp(&swap.first, &swap.second, sizeof swap.first) == 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    // Only identities in use are swapped: a state made for the swap would
    // have no column and no bottom, and the user device moved onto it would
    // send its requests nowhere.
    OxsDeviceIdState *low = OxsDeviceIdFind(&swap.first);
    OxsDeviceIdState *high = low ? OxsDeviceIdFind(&swap.second) : nullptr;
    if (!high) {
        if (low)
            OxsDeviceIdClose(low);
        return OXS_STATUS_NOT_FOUND;
    }
    // Two swaps of one pair take the semaphores in the same order.
    if ((uintptr_t)high < (uintptr_t)low) {
        OxsDeviceIdState *t = low;
        low = high;
        high = t;
    }

    OxsStatus status = TakeBoth(low, high, swap.mode == OXS_SWAP_TOP_NO_WAIT);
    // The columns stay as read while both semaphores are held. I/O that a
    // suspension by command 160 holds in a column is not waited for (ext_op.h).
    if (status == 0 && (!OxsDeviceIdHasColumn(low) || !OxsDeviceIdHasColumn(high))) {
        ZarvoPutSema(&high->sema);
        ZarvoPutSema(&low->sema);
        status = OXS_STATUS_NOT_FOUND;
    } else if (status == 0 && (OxsExtOpHoldsColumn(low) || OxsExtOpHoldsColumn(high))) {
        ZarvoPutSema(&high->sema);
        ZarvoPutSema(&low->sema);
        status = OXS_STATUS_BUSY;
    } else if (status == 0) {
        // The top mappings stay as read while both semaphores are held.
        ZarvoDevState *u1 = low->mappedTop;
        ZarvoDevState *u2 = high->mappedTop;
        HoldTop(u1);
        HoldTop(u2);
        status = Exchange(low, u1, high, u2);
        ReleaseTop(u2);
        ReleaseTop(u1);
        ZarvoPutSema(&high->sema);
        ZarvoPutSema(&low->sema);
    }
    OxsDeviceIdClose(high);
    OxsDeviceIdClose(low);
    return status;
}
