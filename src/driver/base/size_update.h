// Size updates of device columns: downwards, a size-update pirp through the
// extensions of a column (each extension answers it in its dispatch entry);
// upwards, telling whoever holds a device above that its size changed.
// PASSIVE_LEVEL.
#pragma once

#include <cstdint>

#include "pirp.h" // ZARVO_PIRP_KIND_SIZE_UPDATE

struct ZarvoDev;

// Sends a size-update pirp into the device (into its id's alternate top when
// the device is exported to the platform and the id has one) and waits for
// it: 0 when it succeeded. semaHeld: the caller holds the device's id-state
// semaphore, which the dispatch releases.
uint32_t ZxUpdateSizeX(ZarvoDev *device, int32_t semaHeld);
uint32_t ZxUpdateSize(ZarvoDev *device);
// From the device up its column: an exported device goes to the platform's
// size-changed hook, a claimed one to its claimer's size-changed entry; the
// walk stops at the first of either or at a device nobody claimed. The Up
// form holds the device's id-state semaphore around the walk.
void ZxUpdateSizeUpGuts(ZarvoDev *device);
void ZxUpdateSizeUp(ZarvoDev *device);
