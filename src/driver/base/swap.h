// Swap of the top mappings of two device ids (base command 120): the user
// device through which the first id's I/O entered now leads into the second
// id's column, and the other way round.
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"

#define OXS_SWAP_TOP_WAIT 0u    // wait for both ids' semaphores
#define OXS_SWAP_TOP_NO_WAIT 1u // answer OXS_STATUS_IN_PROGRESS when an id is busy

// The record of base command 120 (136 bytes).
struct OxsSwapTopRecord {
    OxsDevIdUnion first;
    OxsDevIdUnion second;
    uint32_t mode; // OXS_SWAP_TOP_*
    uint32_t reserved;
};
static_assert(sizeof(OxsSwapTopRecord) == 136, "OxsSwapTopRecord is 136 bytes");

// Exchanges the top mappings of the two identities of the record, with the
// I/O of both user devices held at top meanwhile. 0; OXS_STATUS_BAD_SIZE for
// another size; OXS_STATUS_INVALID_ARGUMENT for a null record, a mode above 1
// or the same identity twice; OXS_STATUS_NOT_FOUND when an identity cannot be
// opened; OXS_STATUS_IN_PROGRESS in mode 1 when an id is busy; else the
// failure of a map or unmap step, after the mappings have been put back.
// PASSIVE_LEVEL.
OxsStatus OxavIocmdSwapTop(void *record, uint32_t size);
