// Small services of the base driver.
#include "zx_services.h"

#include <cstring>

#include "nt/kernel.h"

#include "devid.h"
#include "timeout.h"
#include "zarvo_dev.h"
#include "zarvo_sync.h"

// Sleeps on a private semaphore that a time-out callback releases, parses hexadecimal text,
// classifies device identities and ties a device-id state to a device state. The two link routines
// mirror each other: mapping takes the references before it sets the pointers, unmapping clears
// the pointers before it drops the references.
static void SnoozeWake(void *sema)
{
    ZarvoPutSema(static_cast<ZarvoSema *>(sema));
}

void ZxSnooze(int64_t ticks)
{
    LARGE_INTEGER now;
    KeQueryTickCount(&now);
    int64_t deadline = now.QuadPart + ticks;
    auto *sema = static_cast<ZarvoSema *>(
        ZarvoPlatformMalloc(sizeof(ZarvoSema), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    ZarvoInitializeSema(sema, "ZxSnoozeSema", 0);
    uint64_t increment = KeQueryTimeIncrement(); // 100 ns units a tick
    // Each wake-up leads back to the clock, so an early one arms a new time-out for the rest. With
    // an increment of 156250, 3 remaining ticks give 3 * 156250 / 10 = 46875 microseconds.
    for (KeQueryTickCount(&now); now.QuadPart < deadline; KeQueryTickCount(&now)) {
        uint64_t remaining = (uint64_t)(deadline - now.QuadPart);
        // When arming fails, the thread supplies the unit itself, so the get below returns and the
        // loop tries again.
        if (ZarvoTimeout(remaining * increment / 10, SnoozeWake, sema) < 0)
            ZarvoPutSema(sema);
        ZarvoGetSema(sema);
    }
    ZarvoFreeSema(sema);
    ZarvoPlatformFree(sema);
}

static uint32_t HexValue(char c)
{
    if (c <= '9')
        return (uint32_t)(c - 48);
    if (c <= 'Z')
        return (uint32_t)(c - 55);
    return (uint32_t)(c - 87);
}

void ZxHexStringToBinChar(const char *hex, unsigned char *out, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        out[i] = (unsigned char)(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]));
}

uint64_t ZxHtoU64(const char *text)
{
    // Null or empty text gives 0; "1f" gives 1 * 16 + 15 = 31.
    uint64_t result = 0;
    for (const char *c = text; c != nullptr && *c != 0; c++)
        result = result * 16 + HexValue(*c);
    return result;
}

int32_t ZxDeviceIdIsMpVol(const OxsDevIdUnion *identity)
{
    if (identity == nullptr || identity->owner[0] == 0 || identity->version != 1)
        return 0;
    switch (identity->kind) {
    case 2:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
        return 1;
    default:
        return 0;
    }
}

void ZxMapBottom(OxsDeviceIdState *idState, ZarvoDevState *devState)
{
    ZarvoDevStateReference(devState);
    OxsDeviceIdReference(idState);
    ZarvoPlatformLock(&idState->lock);
    idState->mappedBottom = devState;
    devState->bottomIdState = idState;
    ZarvoPlatformUnlock(&idState->lock);
}

void ZxUnmapBottom(OxsDeviceIdState *idState, ZarvoDevState *devState)
{
    ZarvoPlatformLock(&idState->lock);
    idState->mappedBottom = nullptr;
    devState->bottomIdState = nullptr;
    ZarvoPlatformUnlock(&idState->lock);
    // The lock is part of idState, so it is given up before the reference is.
    ZarvoDevStateClose(devState);
    OxsDeviceIdClose(idState);
}
