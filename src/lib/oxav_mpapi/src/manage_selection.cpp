// The selection context's path warnings: the reply's warning entries that
// tell a client which paths a management call could not act on, and the
// mark a warning leaves on its row so that the dispatcher does not audit it.
#include "manage_common.h"

#include "oxav_mpapi/dsm_access.h"

#include <stdio.h>
#include <string.h>

namespace mpapim
{

// A path is a raw byte record, so its words are copied out by offset and not read through a cast
// pointer.
int32_t path_device_number(const uint8_t *path)
{
    int32_t number;
    memcpy(&number, path + kPathDevNum, sizeof number);
    return number;
}

uint32_t path_bus(const uint8_t *path)
{
    uint32_t bus;
    memcpy(&bus, path + kPathBus, sizeof bus);
    return bus;
}

} // namespace mpapim

using namespace mpapim;

// The caller's buffer must hold the device name or "unknown" with its terminator. Number -1 skips
// the lookup, and a failed lookup gives the same "unknown", so name is a usable string in both
// cases.
void MpapiPathName(int32_t deviceNumber, char *name)
{
    uint32_t st = 0;
    if (deviceNumber == -1 || OxavDevNumToName(deviceNumber, name, &st) != 0)
        strcpy(name, "unknown");
}

namespace
{

// The in-use warning names a volume once: a busy volume's later paths add
// nothing. Whole texts are compared, so that harddisk1 still gets its
// warning after harddisk10's.
bool repeats_previous(const qvmp_OutBuf_t *out, const char *text)
{
    // Only the last entry is compared, so repeats are caught when a volume's paths come one after
    // another.
    return out->numPathStatus > 0 && strcmp(out->pPathStatus[out->numPathStatus - 1].data, text) == 0;
}

} // namespace

// Chooses text and codes by the command, then appends one entry and marks the current row. A
// command without a warning of its own returns 0 and adds nothing.
int MpapiAddPathWarning(const qvmp_InBuf_t *in, qvmp_ManageSelection_t *selection, const uint8_t *path,
                        qvmp_OutBuf_t *out, qvmp_StatusMsg_t *local)
{
    if (!local)
        return -1;
    MpapiStatusReset(local);
    if (!in || !selection || !path || !out) {
        MpapiStatusSet(local, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Room is checked before any text is made. With rows at 0 there are no named items, so the row
    // index is not looked at.
    if (!out->pPathStatus || out->numPathStatus >= selection->pathEntries ||
        (selection->rows > 0 && selection->row >= selection->rows)) {
        MpapiStatusSet(local, -2, MPAPI_ERR_OUT_OF_RANGE);
        return -1;
    }
    char pathName[24];
    MpapiPathName(path_device_number(path), pathName);
    char text[QVMP_ROW_TEXT_BYTES];
    int length = 0;
    // These are the codes for the in-use warnings; the other cases replace one or both.
    int32_t errStatus = -3;
    uint32_t errNo = OXS_STATUS_BUSY;
    switch (in->cmd) {
    case QVMP_MANAGE_CHECK:
    case QVMP_MANAGE_REMOVE:
        if (in->optionMask & QVMP_OPT_RECONFIGURE)
            length =
                snprintf(text, sizeof text, "Cannot reconfigure last path (%s) to volume in use", pathName);
        else
            length = snprintf(text, sizeof text, "Cannot remove device that is in use: %s",
                              selection->currentName);
        // The remove text carries the volume's name and so repeats for its next path, while the
        // reconfigure text carries the path's name and differs between paths. A repeat returns
        // without a new entry or mark.
        if (length > 0 && length < static_cast<int>(sizeof text) && repeats_previous(out, text))
            return 0;
        break;
    case QVMP_MANAGE_RESTORE:
        length = snprintf(text, sizeof text, "Warning: Device %s bus %d path %s is currently dead.",
                          selection->currentName, static_cast<int>(path_bus(path)), pathName);
        errNo = MP_STATUS_PATH_STILL_DEAD;
        break;
    case QVMP_MANAGE_PATH_MODE:
    case QVMP_MANAGE_PORT_MODE:
        length =
            snprintf(text, sizeof text, "Warning: %s is in Autostandby, force option required", pathName);
        errStatus = -2;
        errNo = MPAPI_ERR_NOT_ALLOWED;
        break;
    default:
        return 0;
    }
    // snprintf returns the length the full text needs, so a result of the buffer's size or more
    // means it was cut. Such a text is refused, and the entry count stays unchanged.
    if (length <= 0 || length >= static_cast<int>(sizeof text)) {
        MpapiStatusSet(local, -2, MPAPI_ERR_OUT_OF_RANGE);
        return -1;
    }
    qvmp_pvtErrMsg_t &entry = out->pPathStatus[out->numPathStatus++];
    entry.errStatus = errStatus;
    entry.errNo = static_cast<int32_t>(errNo);
    // The extra byte copies the terminator, which the length check above guarantees lies inside
    // text.
    memcpy(entry.data, text, static_cast<size_t>(length) + 1);
    // Marks are optional. They carry the same codes as the entry, on the row that was current when
    // the warning arose.
    if (selection->rows > 0 && selection->rowMarks) {
        selection->rowMarks[selection->row].errStatus = errStatus;
        selection->rowMarks[selection->row].errNo = errNo;
    }
    return 0;
}

int MpapiRemoveAllowed(const MpapiSnapVolume *volume, const uint8_t *path, qvmp_StatusMsg_t *status)
{
    if (!volume || !path) {
        if (status)
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -2;
    }
    return 0;
}
