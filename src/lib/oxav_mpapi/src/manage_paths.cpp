// Path and device maintenance: remove a path, check a dead path by
// reconfiguring it, restore a path, set a path's or an array port's mode,
// and refresh the arrays' LUN names; each through one or two commands of the
// multipath driver, with the forms that turn a refusal into a path warning.
#include "manage_common.h"

#include "oxav_mpapi/mpapi_persist.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/lam.h"

#include <stdlib.h>
#include <string.h>

namespace mpapim
{

// The one definition of the switch that MANAGE_TRACE uses in every file including manage_common.h.
int g_manageDbg;

int send(const char *module, uint32_t command, void *data, uint32_t length, qvmp_StatusMsg_t *status)
{
    DsmHandle *handle = MpapiLibraryDriverHandle();
    // Checked on each call, so an operation started before the library has its driver handle fails
    // with a status and sends nothing.
    if (handle->marker != DSM_HANDLE_MARKER) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_INITIALIZED);
        return -2;
    }
    uint32_t driverStatus = 0;
    int result = DsmExtensionCommand(handle, module, command, data, length, &driverStatus);
    // Callers decide by this pair: -3 in errStatus together with a particular driver status marks
    // a refusal they can handle.
    status->errStatus = result;
    status->errNo = driverStatus;
    return result;
}

} // namespace mpapim

using namespace mpapim;

namespace
{

// The path record, or a missing argument: false with -2 / 0x0EBAD001.
bool begin(const void *a, const void *b, qvmp_StatusMsg_t *status)
{
    // The status is written at once, so callers test it for null beforehand. A caller with one
    // pointer to check passes it twice.
    MpapiStatusReset(status);
    if (!a || !b) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    return true;
}

// The identity is the start of the path record. It is copied because `send` takes writable data
// and the record is const.
int send_identity(uint32_t command, const uint8_t *identity, qvmp_StatusMsg_t *status)
{
    uint8_t block[sizeof(OxsDevIdUnion)];
    memcpy(block, identity, sizeof block);
    return send(MPAPI_MODULE_MPIO, command, block, sizeof block, status);
}

// Command 21 with the record's first 319 bytes; a path the driver already
// dropped counts as removed.
int delete_path(const uint8_t *path, qvmp_StatusMsg_t *status)
{
    uint8_t block[sizeof(MpxDeletePathBlock)];
    memcpy(block, path, sizeof block - 1);
    // The record fills all but the last byte of the block, which is set here so that no stack
    // content reaches the driver.
    block[sizeof block - 1] = 0;
    int result = send(MPAPI_MODULE_MPX, MP_IOCMD_DELETE_PATH, block, sizeof block, status);
    // The status is cleared along with the result; a repeated removal can therefore go on to its
    // next step.
    if (result != 0 && status->errStatus == -3 && status->errNo == MP_STATUS_PATH_DETACHED) {
        status->errStatus = 0;
        status->errNo = 0;
        return 0;
    }
    return result;
}

// A removal or reconfiguration refused: the event-log entry, and a busy
// path's name where the call has no current name yet.
int removal_failed(const uint8_t *path, qvmp_ManageSelection_t *selection, qvmp_StatusMsg_t *status)
{
    // Reads the status of the command that failed, so nothing may reset it between that command
    // and this call. The status is left for the caller.
    bool busy = status->errStatus == -3 && status->errNo == OXS_STATUS_BUSY;
    MpapiLogMessage(busy ? MPAPI_MSG_DEVICE_BUSY : MPAPI_MSG_INTERNAL);
    if (busy && selection && selection->currentName[0] == '\0') {
        uint32_t st = 0;
        // When the device number has no name, a placeholder fills the field, which also marks it
        // as taken for later failures.
        if (OxavDevNumToName(path_device_number(path), selection->currentName, &st) != 0)
            strcpy(selection->currentName, "???");
    }
    return -1;
}

} // namespace

// The path leaves the multipath module first and is then unconfigured in the MPIO module. If the
// second step fails, another call can finish the work, since a path already detached passes the
// first.
int MpapiRemovePath(const uint8_t *path, qvmp_ManageSelection_t *selection, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!begin(path, path, status))
        return -1;
    MANAGE_TRACE("Start remove...\n");
    if (delete_path(path, status) != 0 || send_identity(MPAPI_MPIO_UNCONFIGURE, path, status) != 0)
        return removal_failed(path, selection, status);
    return 0;
}

// Asks the driver about the path's volume. A volume reported ready needs nothing more. Otherwise
// the device tree is rescanned, and if that is not possible the path is removed and configured
// again. A null `selection` is accepted.
int MpapiCheckReconfigPath(const uint8_t *path, qvmp_ManageSelection_t *selection, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!begin(path, path, status))
        return -1;
    MANAGE_TRACE("Start check reconfig...\n");
    auto *volume = static_cast<uint8_t *>(calloc(1, sizeof(MpxVolInfoById)));
    if (!volume) {
        MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    // One buffer serves both directions: the identity goes in at its start, and the driver's
    // answer is read from the same memory.
    memcpy(volume, path, sizeof(OxsDevIdUnion));
    int result =
        send(MPAPI_MODULE_MPX, MP_IOCMD_GET_VOL_INFO_FROM_DEVICE_ID, volume, sizeof(MpxVolInfoById), status);
    uint32_t ready = 0, lastPath = 0;
    if (result == 0) {
        // Copied out of the byte buffer, which avoids a misaligned read at these offsets.
        memcpy(&ready, volume + MPAPI_VOL_BY_ID_READY_OFFSET, sizeof ready);
        memcpy(&lastPath, volume + MPAPI_VOL_BY_ID_LAST_PATH_OFFSET, sizeof lastPath);
    }
    int (*rescan)(void) = MpapiState()->rescan;
    // A missing rescan hook and a failing one lead to the same manual rebuild; a rescan that
    // returns 0 ends the work as a success.
    if (result == 0 && ready == 0 && !(rescan && rescan() == 0)) {
        // The device tree could not be re-enumerated: the path is rebuilt
        // by hand, its volume's own device first when it is the last.
        if (lastPath == 1)
            result = send_identity(MPAPI_MPIO_UNCONFIGURE, volume + MPAPI_VOL_BY_ID_IDENTITY_OFFSET, status);
        // Each step runs while the former ones succeeded, so the result and status of the first
        // failure reach removal_failed.
        if (result == 0)
            result = delete_path(path, status);
        if (result == 0)
            result = send_identity(MPAPI_MPIO_UNCONFIGURE, path, status);
        if (result == 0)
            result = send_identity(MPAPI_MPIO_CONFIGURE, path, status);
    }
    free(volume);
    if (result != 0)
        return removal_failed(path, selection, status);
    MpapiStatusReset(status);
    return 0;
}

// Any failure becomes -1, with the driver's own result and status left in `status` for callers
// such as MpapiRestorePathWithWarning.
int MpapiRestorePath(const uint8_t *path, uint32_t restoreFlag, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!begin(path, path, status))
        return -1;
    MANAGE_TRACE("Start restore...\n");
    MpxRestorePathById block;
    memset(&block, 0, sizeof block);
    memcpy(&block.identity, path, sizeof block.identity);
    block.resetDeadCount = restoreFlag;
    return send(MPAPI_MODULE_MPX, MP_IOCMD_RESTORE_PATH_FROM_DEVICE_ID, &block, sizeof block, status) == 0
               ? 0
               : -1;
}

int MpapiRestorePathWithWarning(const uint8_t *path, const qvmp_InBuf_t *in,
                                qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out,
                                qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!begin(path, in, status))
        return -1;
    if (MpapiRestorePath(path, MPAPI_RESTORE_BY_METHOD, status) == 0)
        return 0;
    // One refusal, a path that is still dead, can become a warning; every other failure is passed
    // on as it is.
    if (status->errStatus != -3 || status->errNo != MP_STATUS_PATH_STILL_DEAD)
        return -1;
    // A separate status keeps the driver's refusal in `status` while the warning is added; it
    // replaces that refusal if adding the warning fails.
    qvmp_StatusMsg_t local;
    if (MpapiAddPathWarning(in, selection, path, out, &local) == 0)
        return 0;
    *status = local;
    return -1;
}

// A result of 0 does not mean that the mode was set: a refusal because of Autostandby also returns
// 0, with -2 and MPAPI_ERR_NOT_ALLOWED in the status. Callers have to read both.
int MpapiSetPathMode(const qvmp_InBuf_t *in, const uint8_t *path, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!begin(path, in, status))
        return -1;
    MANAGE_TRACE("Set mode...\n");
    MpxPathInfo current;
    memset(&current, 0, sizeof current);
    // The path's present state is asked from the driver, because the caller's record may be older
    // than the last change.
    memcpy(&current.devId, path, sizeof current.devId);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_PATH_INFO_FROM_DEVICE_ID, &current, sizeof current, status) !=
        0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    const auto *record = reinterpret_cast<const uint8_t *>(&current);
    uint32_t standby;
    memcpy(&standby, record + kPathStandby, sizeof standby);
    // Both fields must be non-zero for the refusal; a path in standby with a zero reason can be
    // changed without the force option.
    if (standby != 0 && record[kPathReason] != 0 && !(in->optionMask & QVMP_OPT_FORCE)) {
        // Autostandby's choice stands unless the user insists.
        MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_ALLOWED,
                           "Path is in Autostandby, force option required");
        return 0;
    }
    MpxPathModeById block;
    memset(&block, 0, sizeof block);
    memcpy(&block.identity, path, sizeof block.identity);
    block.mode = in->setVal;
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID, &block, sizeof block, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    return 0;
}

int MpapiSetPathModeWithWarning(const qvmp_InBuf_t *in, const uint8_t *path,
                                qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out,
                                qvmp_StatusMsg_t *status)
{
    int result = MpapiSetPathMode(in, path, status);
    if (result != 0)
        return result;
    // Result 0 with an empty status is a mode really set; result 0 with an error is the
    // Autostandby refusal, which becomes a warning.
    if (status->errStatus == 0)
        return 0;
    if (status->errNo != MPAPI_ERR_NOT_ALLOWED)
        return -1;
    qvmp_StatusMsg_t local;
    if (MpapiAddPathWarning(in, selection, path, out, &local) == 0)
        return 0;
    *status = local;
    return -1;
}

namespace
{

// The device information the claiming user-mode module gives for a path's
// INQUIRY data: 0, or non-zero with *st a library error number.
int device_info(const uint8_t *path, LamDeviceInfo *info, uint32_t *st)
{
    LamModuleList *list = nullptr;
    int result = LamLoadModules(&list, st);
    if (result != 0)
        return result;
    // The module calls get a local copy, since they may write into the inquiry data and the path
    // record is const.
    uint8_t inquiry[LAM_INQUIRY_BYTES];
    memcpy(inquiry, path + kPathInquiry, sizeof inquiry);
    char name[LAM_NAME_BYTES];
    result = OxavLamGetLamName(list, inquiry, name, st);
    // The name is not used further; its lookup has to succeed before the module entry is fetched.
    LamModuleEntry *entry = result == 0 ? LamModuleForInquiry(list->first, inquiry, st) : nullptr;
    if (result == 0 && !entry)
        result = -2;
    if (result == 0)
        result = entry->ops->GetDeviceInfoStrings(entry->ops->state, inquiry, info, nullptr, st);
    // The unload has its own status, so *st keeps the error of the steps above. The list is freed
    // after the unload, which still reads it.
    uint32_t unloadStatus = 0;
    LamUnloadModules(list, &unloadStatus);
    free(list);
    return result;
}

} // namespace

int MpapiSetPortMode(const qvmp_ConfigId_t *configId, const qvmp_InBuf_t *in, const uint8_t *path,
                     qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    // Three pointers are checked with a helper for two. configId is required but not read.
    if (!begin(path, in, status) || !begin(configId, in, status))
        return -1;
    MANAGE_TRACE("Set port mode...\n");
    LamDeviceInfo info;
    memset(&info, 0, sizeof info);
    uint32_t st = 0;
    if (device_info(path, &info, &st) != 0) {
        // A module can fail without giving an error number; the status then says internal error,
        // so it does not show a failure with number 0.
        MpapiStatusSet(status, -2, st ? st : static_cast<uint32_t>(MPAPI_ERR_INTERNAL));
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    // Vendor 8, product text 16, array identification 20, port 16, four
    // zero bytes, the mode.
    uint8_t block[sizeof(MpxPortMode)];
    memset(block, 0, sizeof block);
    const uint8_t *inquiry = path + kPathInquiry;
    // Standard INQUIRY data holds the vendor at byte 8 and the product at byte 16, both without a
    // terminating zero, which is why the product goes through a text of 17 bytes.
    memcpy(block, inquiry + 8, 8);
    char product[17];
    snprintf(product, sizeof product, "%.16s", reinterpret_cast<const char *>(inquiry + 16));
    MpapiPortKeyProduct(reinterpret_cast<const char *>(inquiry + 8), product,
                        reinterpret_cast<char *>(block + 8));
    memcpy(block + 24, info.arrayId, 20);
    memcpy(block + 44, info.port, 16);
    // The offsets add up as 8 + 16 = 24 for the array, 24 + 20 = 44 for the port and 44 + 16 = 60
    // for the zero bytes, which puts the mode at 64.
    memcpy(block + 64, &in->setVal, sizeof in->setVal);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_PORT_MODE_STANDBY, block, sizeof block, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    return 0;
}

// The command carries no data and names no array. Both the configuration and the LUN name requests
// of qvmp_PvtManageMethod end here.
int MpapiUpdateLunNames(qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    MANAGE_TRACE("Update lun names...\n");
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_UPDATE_LUN_NAMES, nullptr, 0, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    return 0;
}
