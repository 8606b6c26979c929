// The disable flag of a device-id state (base commands 105 and 106): while it
// is set the column's bottom device is disabled, now or when it is built, and
// the state is held open so that the flag outlives the disk's coming and
// going.
//
// An identity that has no column when it is disabled is held only by the
// flag. Such holds are counted (under zarvoLock) and limited, so that
// disabling identities no disk has cannot fill the pool with states.
#include "devid.h"

#include "suspend.h"
#include "zarvo_log.h"

static int32_t disabledWithoutColumn;

// Counts one more hold of a state without a column: false when the limit is
// reached (nothing counted).
static bool CountHoldWithoutColumn(void)
{
    ZarvoPlatformLock(&zarvoLock);
    bool counted = disabledWithoutColumn < OXS_DEVID_DISABLED_WITHOUT_COLUMN_MAX;
    if (counted)
        disabledWithoutColumn++;
    ZarvoPlatformUnlock(&zarvoLock);
    return counted;
}

static void UncountHoldWithoutColumn(void)
{
    ZarvoPlatformLock(&zarvoLock);
    disabledWithoutColumn--;
    ZarvoPlatformUnlock(&zarvoLock);
}

OxsStatus OxsSetDeviceIdDisabled(OxsDeviceIdState *state, uint32_t value)
{
    ZarvoGetSema(&state->sema);
    // The device is disabled (and the state held open once more) on the step
    // from zero to non-zero only, and enabled on the way back: two different
    // non-zero values in a row must not stack a second disable and open that
    // a single clear would never undo.
    int wasDisabled = state->disabled != 0;
    int disable = value != 0;
    if (disable && !wasDisabled) {
        if (!OxsDeviceIdHasColumn(state)) {
            if (!CountHoldWithoutColumn()) {
                ZarvoPutSema(&state->sema);
                ZarvoLogMessage(
                    ZX_LOG_WARNING,
                    "OxsSetDeviceIdDisabled: %d identities without a device are disabled already.",
                    (int)OXS_DEVID_DISABLED_WITHOUT_COLUMN_MAX);
                return OXS_STATUS_BUSY;
            }
            state->disabledWithoutColumn = 1;
        }
        if (state->bottom)
            ZxDisableDevice(state->bottom);
        OxsDeviceIdReference(state);
    } else if (!disable && wasDisabled) {
        if (state->bottom)
            ZxEnableDevice(state->bottom);
        if (state->disabledWithoutColumn) {
            state->disabledWithoutColumn = 0;
            UncountHoldWithoutColumn();
        }
    }
    state->disabled = value;
    ZarvoPutSema(&state->sema);
    if (!disable && wasDisabled)
        OxsDeviceIdClose(state); // the open the disable kept
    return OXS_STATUS_SUCCESS;
}
