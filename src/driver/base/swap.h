// Swap of the top mappings of two device ids (base command 120): the user
// device through which the first id's I/O entered now leads into the second
// id's column, and the other way round.
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"

#include "oxav_mpapi/base_iocmd.h"

// Exchanges the top mappings of the two identities of the record, with the
// I/O of both user devices held at top meanwhile. 0; OXS_STATUS_BAD_SIZE for
// another size; OXS_STATUS_INVALID_ARGUMENT for a null record, a mode above 1
// or the same identity twice; OXS_STATUS_NOT_FOUND when an identity has no
// state or no column (nothing is created); OXS_STATUS_IN_PROGRESS in mode 1 when an id is busy; else the
// failure of a map or unmap step, after the mappings have been put back.
// PASSIVE_LEVEL.
OxsStatus OxavIocmdSwapTop(void *record, uint32_t size);
