// The control device's named-module handler and the Windows-level commands
// of module "oxav".
#include "win_iocmd.h"

#include <cstring>

#include "device_kinds.h"
#include "devid.h"
#include "ext_op.h"
#include "pseudo_bus.h"
#include "pseudo_disk.h"
#include "supported_list.h"
#include "win_control.h"
#include "win_driver.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

// ---- 111: unconfiguration with the native record unbound -------------------------------------

static OxsStatus WinUnconfigDeviceId(const OxsDevIdUnion *identity)
{
    // The open takes a reference that the close at the end gives back. The semaphore lies inside
    // the state, so it is released before that close.
    OxsDeviceIdState *state = OxsDeviceIdOpen(identity);
    if (!state)
        return OXS_STATUS_NOT_FOUND;
    OxsStatus status = OXS_STATUS_SUCCESS;
    ZarvoGetSema(&state->sema);
    // Tested before anything is changed, so a busy answer here leaves the configuration as it was.
    if (OxsExtOpHoldsColumn(state)) {
        // A state with neither top nor bottom skips both branches and answers success, since
        // nothing is configured.
        status = OXS_STATUS_BUSY; // ext_op.h
    } else if (state->top || state->bottom) {
        // The native record is looked up while the identity is still configured; the steps below
        // then use it to undo the mapping.
        ZarvoWinZarvoDev *native = ZarvoWinNativeRecordOfIdentity(&state->deviceId);
        OxsUnconfigDeviceIdGuts(state);
        // OxsUnconfigDeviceIdGuts is not asked for a status. Its outcome is read from the state: a
        // top that is still set means the identity could not be unconfigured, and the native
        // mapping must then stay.
        if (state->top) {
            status = OXS_STATUS_BUSY;
        } else if (native) {
            ZarvoDevState *ds = ZarvoDevStateOpen(native);
            if (!ds) {
                status = OXS_STATUS_NOT_FOUND;
            } else {
                // Second semaphore in the nesting: the identity state's is already held, the
                // device state's is taken inside it, and they are released in reverse. Code that
                // takes both must keep this order or risk a deadlock.
                ZarvoGetSema(&ds->sema);
                // The unmapping depends on the kind of record: a native disk goes through
                // OxsUnmapDeviceIdState, a LUN is unmapped at bottom, and a record of another kind
                // is left mapped.
                if (native->kind == ZARVO_WIN_RECORD_NATIVE)
                    OxsUnmapDeviceIdState(state, ds);
                else if (native->kind == ZARVO_WIN_RECORD_LUN)
                    OxsUnmapAtBottom(state, ds);
                ZarvoPutSema(&ds->sema);
                ZarvoDevStateClose(ds);
            }
        }
    }
    ZarvoPutSema(&state->sema);
    OxsDeviceIdClose(state);
    return status;
}

// ---- 120: swap of tops, told to the multipath driver ------------------------------------------

static OxsStatus WinSwapTop(void *data, uint32_t length)
{
    // The core does the swap first and the multipath driver hears only of one that succeeded. The
    // caller's record is not read here until that success.
    OxsStatus status = OxavIocmd(OXAV_BASE_MODULE, OXS_IOCMD_SWAP_TOP, data, length);
    if (status != OXS_STATUS_SUCCESS)
        return status;
    auto *swap = static_cast<const OxsSwapTopRecord *>(data);
    OxsDsmSwapTopRecord record;
    // The multipath driver gets only a slice of each identity, taken at the same offset and length
    // from both, not the whole unions.
    memcpy(record.first, reinterpret_cast<const uint8_t *>(&swap->first) + OXS_DSM_SWAP_PART_OFFSET,
           OXS_DSM_SWAP_PART_LENGTH);
    memcpy(record.second, reinterpret_cast<const uint8_t *>(&swap->second) + OXS_DSM_SWAP_PART_OFFSET,
           OXS_DSM_SWAP_PART_LENGTH);
    OxsStatus told = OxsMPIOIocmd("mpio", OXS_IOCMD_WIN_DSM_SWAP_TOP, &record, (int32_t)sizeof record);
    // The swap is done and stays done: a refusal is logged, not answered,
    // since a caller that took it for the swap's failure and retried would
    // swap the two disks back.
    if (told != OXS_STATUS_SUCCESS)
        OxavLogEvent(ZX_LOG_ERROR, OXAV_BASE_MODULE, 0, nullptr,
                     "ZxWinIocmdSwapTop: Iocmd(%x) fails with %x.", (unsigned)IOCTL_OXAV_IOCMD,
                     (unsigned)told);
    return OXS_STATUS_SUCCESS;
}

// ---- 16385: device information --------------------------------------------------------------

// Copies a wide name into a field of `chars` characters: at most chars - 1
// and a terminator.
static void CopyWide(WCHAR *out, const WCHAR *name, size_t chars)
{
    // The test on n + 1 keeps the last element free: with 4 characters of room "ABCDE" becomes
    // "ABC" and a terminator. `chars` must be at least 1, since the terminator is written in any
    // case.
    size_t n = 0;
    for (; n + 1 < chars && name[n] != 0; n++)
        out[n] = name[n];
    out[n] = 0;
}

// Uses one record for question and answer. The key is the identity if it is filled in, else the
// user device number, else the Windows disk number, and a successful lookup overwrites all three.
// With an empty owner, userDev -1 and diskNumber 3, the records are searched for disk 3.
static OxsStatus WinGetDeviceInfo(ZarvoWinDeviceInfo *info)
{
    // Decided before the lookup, because the identity in the record is replaced by the answer
    // further down. An identity counts as given when the first byte of its owner is not zero.
    int byIdentity = info->identity.owner[0] != '\0';
    if (!byIdentity && info->userDev == -1 && info->diskNumber == -1)
        return OXS_STATUS_INVALID_ARGUMENT;

    OxsStatus status = OXS_STATUS_SUCCESS;
    // Locks nest as device mutex, device lock, record lock, and are released in reverse. The
    // device lock is held from the lookup until the copy is finished, so the record found is not
    // used outside it.
    ZarvoWinAcquireDevMutex();
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    ZarvoWinZarvoDev *record = nullptr;
    if (byIdentity) {
        record = ZarvoWinZarvoDevLookupDeviceIdEx(&info->identity, ZARVO_WIN_ID_AT_TOP);
    } else if (info->userDev != -1) {
        record = ZarvoWinZarvoDevLookupUserDev(info->userDev);
    } else {
        // No lookup by Windows disk number is used here, so each record is visited in turn. Its
        // own lock covers the reading of the pseudo disk extension, and records without one cannot
        // match.
        for (ZarvoWinZarvoDev *r = ZarvoWinZarvoDevNext(nullptr); r; r = ZarvoWinZarvoDevNext(r)) {
            ZarvoPlatformLock(&r->lock);
            ZarvoWinPsdExtension *psd = ZarvoWinPseudoDiskOf(r);
            int match = psd && psd->windowsDeviceNumber == info->diskNumber;
            ZarvoPlatformUnlock(&r->lock);
            if (match) {
                record = r;
                break;
            }
        }
    }
    if (!record) {
        status = OXS_STATUS_NOT_FOUND;
    } else {
        // Taken again after the search, so that the identity, the numbers and the names are copied
        // as one consistent set.
        ZarvoPlatformLock(&record->lock);
        info->identity = record->identity;
        info->userDev = record->userDev;
        ZarvoWinPsdExtension *psd = ZarvoWinPseudoDiskOf(record);
        if (psd) {
            info->diskNumber = psd->windowsDeviceNumber;
            CopyWide(info->deviceName, psd->deviceName, ZARVO_WIN_DEVICE_INFO_NAME_CHARS);
            CopyWide(info->instance, psd->instance, ZARVO_WIN_DEVICE_INFO_INSTANCE_CHARS);
        } else {
            // A record without a pseudo disk has no Windows disk number, and -1 is the same "none"
            // that the request uses.
            info->diskNumber = -1;
        }
        ZarvoPlatformUnlock(&record->lock);
    }
    ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
    ZarvoWinReleaseDevMutex();
    return status;
}

// ---- 16641: log levels ---------------------------------------------------------------------------

static OxsStatus WinLogLevels(LogLevelsRecord *record)
{
    // Points at the live word, so a set takes effect at once for later log calls.
    uint32_t *level = ZarvoWinGetLogLevelWord();
    if (record->operation == ZARVO_WIN_LOG_LEVELS_GET) {
        record->level = *level;
        record->zarvoLogMask = ZarvoLogMask;
        record->platformLogMask = (uint32_t)PlatformLogMask;
        // The reserved bytes go back to the caller, so they are cleared instead of returning what
        // came in.
        memset(record->reserved, 0, sizeof record->reserved);
        return OXS_STATUS_SUCCESS;
    }
    if (record->operation != ZARVO_WIN_LOG_LEVELS_SET)
        return OXS_STATUS_INVALID_ARGUMENT;
    // A set takes all three words from the record, so a caller that wants to change one should get
    // the record first and send the other two back unchanged. Equal words are skipped, which keeps
    // the debug output to real changes.
    if (record->level != *level) {
        DbgPrint("NOTICE - Changing debug output level from %d to %d\n", (int)*level, (int)record->level);
        *level = record->level;
    }
    if (record->zarvoLogMask != ZarvoLogMask) {
        DbgPrint("NOTICE - Changing zarvoLogMask from 0x%I64x to 0x%I64x\n", (unsigned long long)ZarvoLogMask,
                 (unsigned long long)record->zarvoLogMask);
        ZarvoLogMask = record->zarvoLogMask;
    }
    if (record->platformLogMask != (uint32_t)PlatformLogMask) {
        DbgPrint("NOTICE - Changing PlatformLogMask from 0x%x to 0x%x\n", (unsigned)PlatformLogMask,
                 (unsigned)record->platformLogMask);
        PlatformLogMask = record->platformLogMask;
    }
    return OXS_STATUS_SUCCESS;
}

// ---- the handler ------------------------------------------------------------------------------------

// Identity-only records: null 0x8150, another length 0x8140.
static OxsStatus IdentityRecord(const void *data, uint32_t length)
{
    if (!data)
        return OXS_STATUS_INVALID_ARGUMENT;
    return length == sizeof(OxsDevIdUnion) ? OXS_STATUS_SUCCESS : OXS_STATUS_BAD_SIZE;
}

// Answers the Windows-level commands here and passes the rest to the core. Each case checks the
// size of its record before casting `data`, except the swap, where the length goes to the core
// with the data. Results are written into `data` in place.
static OxsStatus WinBaseCommand(uint32_t command, void *data, uint32_t length, int32_t fromKernel)
{
    OxsStatus status;
    switch (command) {
    case OXS_IOCMD_WIN_CONFIG_DEVICE_ID:
        // Device ids are configured by the drivers themselves, never on a
        // caller's word through the control device.
        return OXS_STATUS_NOT_ALLOWED;
    case OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID:
        // Any nonzero status is a refusal and goes back unchanged, so the cast below sees only a
        // record of exactly the right size.
        if ((status = IdentityRecord(data, length)) != 0)
            return status;
        return WinUnconfigDeviceId(static_cast<const OxsDevIdUnion *>(data));
    case OXS_IOCMD_SWAP_TOP:
        return WinSwapTop(data, length);
    case OXS_IOCMD_WIN_GET_DEVICE_INFO:
        // Here a null record answers OXS_STATUS_BAD_SIZE like a wrong length, whereas the identity
        // commands tell the two apart.
        if (!data || length != sizeof(ZarvoWinDeviceInfo))
            return OXS_STATUS_BAD_SIZE;
        return WinGetDeviceInfo(static_cast<ZarvoWinDeviceInfo *>(data));
    case OXS_IOCMD_WIN_ENABLE_PSEUDO:
    case OXS_IOCMD_WIN_DISABLE_PSEUDO:
        if ((status = IdentityRecord(data, length)) != 0)
            return status;
        if (command == OXS_IOCMD_WIN_ENABLE_PSEUDO)
            return ZarvoWinEnablePseudo(static_cast<const OxsDevIdUnion *>(data));
        return ZarvoWinDisablePseudo(static_cast<const OxsDevIdUnion *>(data));
    case OXS_IOCMD_WIN_LOG_LEVELS:
        if (!data || length != sizeof(LogLevelsRecord))
            return OXS_STATUS_BAD_SIZE;
        return WinLogLevels(static_cast<LogLevelsRecord *>(data));
    // Takes no record: `data` and `length` are ignored, as they are for the list update below.
    case OXS_IOCMD_WIN_INVALIDATE_DEVICE_STATE:
        return ZarvoWinForceDisableable();
    case OXS_IOCMD_WIN_UPDATE_SUPPORTED_DEV_LIST:
        // The mutex keeps two updates from running at once. The update's own result is dropped, so
        // the command answers success in either case.
        ZarvoWinAcquireSupportedListMutex();
        (void)ZarvoWinUpdateSupportedDeviceList();
        ZarvoWinReleaseSupportedListMutex();
        return OXS_STATUS_SUCCESS;
    default:
        // The requester's mode goes along, so the core can still refuse commands that are reserved
        // for drivers.
        return OxavIocmdFrom(OXAV_BASE_MODULE, command, data, length, fromKernel);
    }
}

OxsStatus ZarvoWinIocmdHandler(IocmdRequest *block, uint32_t command, void *data, uint32_t length,
                               int32_t fromKernel)
{
    // The name in the block is a fixed field that may fill all its bytes without a terminator; the
    // extra byte makes it a valid string for the comparisons and the log.
    char module[IOCMD_MODULE_NAME_BYTES + 1];
    memcpy(module, block->module, IOCMD_MODULE_NAME_BYTES);
    module[IOCMD_MODULE_NAME_BYTES] = '\0';
    OxsStatus status = OxsIsBaseModule(module) ? WinBaseCommand(command, data, length, fromKernel)
                                               : OxavIocmdFrom(module, command, data, length, fromKernel);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IOCMD_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinIocmdHandler: ExtName-%s, Iocmd-%d, %s, Status-0x%x", module,
                        (int)command, fromKernel ? "KernelMode" : "UserMode", (unsigned)status);
    return status;
}
