// Migration-driver settings, each sent to the driver and mirrored in its
// KMD record.
#include "wolt_qv.h"

#include "oxav_ident.h"
#include "oxav_log.h"
#include "oxav_mpapi/mpapi_status.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The shared devices database, null while closed. It is opened by WoltQV_OxavInit and closed by
// WoltQV_OxavFini; neither takes a lock around the pointer.
OxavDevDb *g_woltDevDb;
// The shared KMD context, opened by the first function that writes a record and kept until
// WoltQV_KmdClose.
KmdContext *g_woltKmd;

namespace
{

// The multipath module's device information command: the descriptor in,
// the identity out at bytes 80 to 143 of its block.
constexpr const char *kMpModule = "Mp";
constexpr uint32_t kMpDeviceInfoCommand = 100;
// The full size of the command's block, which is why WoltQV_GetDeviceId allocates it on the heap
// instead of the stack.
constexpr uint32_t kMpDeviceInfoBytes = 94664;
constexpr size_t kMpIdentityOffset = 80;

uint32_t *status_or_local(uint32_t *status)
{
    static thread_local uint32_t unused;
    return status ? status : &unused;
}

const char *result_name(int result)
{
    switch (result) {
    case 0:
        return "OxavStatusSuccess";
    case 1:
        return "OxavStatusFailure";
    case -1:
        return "OxavStatus_Sys_Err";
    case -2:
        return "OxavStatus_Lib_Err";
    case -3:
        return "OxavStatus_Drv_Err";
    case -4:
        return "OxavStatus_Ext_Err";
    default:
        return "????";
    }
}

// Tells a finished identity from a descriptor that the multipath module must still translate. The
// first owner byte must be nonzero, the version 1, and the kind 2 or 5 to 9; kind 3 or 4, for
// example, is refused.
bool usable_identity(const OxsDevIdUnion &id)
{
    return id.owner[0] != 0 && id.version == 1 && (id.kind == 2 || (id.kind >= 5 && id.kind <= 9));
}

// The DM connection the setting commands use; they expect it open.
DsmHandle *dm_connection(uint32_t *status)
{
    // The marker is checked as well as the pointer, so that a structure that is not an open
    // devices database is not used. Writes `status` only on failure, and therefore needs a
    // non-null pointer.
    if (!g_woltDevDb || g_woltDevDb->marker != OXAV_DEVDB_MARKER) {
        *status = MPAPI_ERR_INVALID_ARG;
        return nullptr;
    }
    return &g_woltDevDb->connection;
}

// The common way of the setting functions into the migration driver. Unlike WoltQV_GetDeviceId it
// never opens a connection itself, so without an open database the command ends with -2.
int dm_command(uint32_t command, void *block, uint32_t size, uint32_t *status)
{
    DsmHandle *connection = dm_connection(status);
    if (!connection)
        return -2;
    return platf_OxavCoreDmIocmd(connection, command, block, size, status);
}

// Logs the failure and hands the result back unchanged, so that callers can report and return in
// one statement.
int fail(const char *message, int result, uint32_t status)
{
    WoltQV_ReportError(message, result, status);
    return result;
}

// Writes (pairs given) or deletes the record of `property` keyed by "name" =
// the identity's text, on the engine's KMD context, and commits it.
int mirror(const char *property, const char *keyName, const OxsDevIdUnion *identity, const KmdPair *pairs,
           uint32_t count, uint32_t *status)
{
    // A failure to open is already reported by WoltQV_KmdOpen, and the caller then adds its own
    // line about the setting.
    int result = WoltQV_KmdOpen(status);
    if (result != 0)
        return result;
    char text[OXS_DEVICE_ID_HEX_CHARS];
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(identity), text);
    // The pair type has non-const members, hence the casts on literals here and in the functions
    // below.
    KmdPair key = {const_cast<char *>(keyName), text};
    // A null `pairs` selects deletion, and `count` is then not used. This lets callers pass the
    // same count for turning a setting on and off.
    result = pairs ? Kmd_SetRecord(g_woltKmd, property, &key, 0, pairs, count, status)
                   : Kmd_DeleteRecord(g_woltKmd, property, &key, status);
    // Turning a setting off that has no record leaves nothing to delete.
    if (!pairs && result == 1 && *status == MPAPI_ERR_CANNOT_OPEN)
        result = 0;
    // The change is flushed here so that it does not wait for the context to be closed. The flush
    // also runs when there was nothing to delete.
    if (result == 0)
        result = Kmd_Flush(g_woltKmd, status);
    return result;
}

} // namespace

void WoltQV_ReportError(const char *message, int result, uint32_t status)
{
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6000, "%s: %s=%d, errCode=0x%0x", message ? message : "",
             result_name(result), result, status);
}

// Repeated calls do nothing and leave *status as it was. Opens are not counted, so a single
// WoltQV_OxavFini closes the database however often this was called.
int WoltQV_OxavInit(uint32_t *status)
{
    status = status_or_local(status);
    if (g_woltDevDb)
        return 0;
    int result = OxavDevDb_Open(&g_woltDevDb, status);
    if (result != 0)
        return fail("Oxav initialization failed", result, *status);
    return 0;
}

int WoltQV_OxavFini(uint32_t *status)
{
    status = status_or_local(status);
    // Closing a database that is not open is an error, whereas WoltQV_KmdClose treats the same
    // case as success.
    if (!g_woltDevDb || g_woltDevDb->marker != OXAV_DEVDB_MARKER) {
        *status = MPAPI_ERR_INVALID_ARG;
        return fail("Oxav finalization failed", -2, *status);
    }
    OxavDevDb_Close(g_woltDevDb);
    // Clearing the pointer lets a later WoltQV_OxavInit open the database again and keeps
    // dm_connection from using the closed one.
    g_woltDevDb = nullptr;
    return 0;
}

int WoltQV_KmdOpen(uint32_t *status)
{
    status = status_or_local(status);
    if (g_woltKmd)
        return 0;
    int result = Kmd_Open(&g_woltKmd, status);
    if (result != 0) {
        // Reset so that the next call tries to open again instead of taking a leftover value for
        // an open context.
        g_woltKmd = nullptr;
        return fail("kmd open failed", result, *status);
    }
    return 0;
}

int WoltQV_KmdClose(uint32_t *status)
{
    status = status_or_local(status);
    if (!g_woltKmd)
        return 0;
    int result = Kmd_Close(g_woltKmd, status);
    // The pointer is kept when closing fails, so the context still counts as open and the close
    // can be repeated.
    if (result != 0)
        return fail("kmd close failed", result, *status);
    g_woltKmd = nullptr;
    return 0;
}

// `text` must have room for OXS_DEVICE_ID_HEX_CHARS characters; no size is passed to check this.
void WoltQV_IdToHex(const OxsDevIdUnion *identity, char *text)
{
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(identity), text);
}

// Turns what the caller has, either a finished identity or a descriptor, into an identity. The
// first is copied without any driver call; the second goes through the multipath module. *identity
// is written only on success.
int WoltQV_GetDeviceId(DsmHandle *connection, const OxsDevIdUnion *device, OxsDevIdUnion *identity,
                       uint32_t *status)
{
    status = status_or_local(status);
    if (!device || !identity) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    if (usable_identity(*device)) {
        *identity = *device;
        *status = 0;
        return 0;
    }
    auto *block = static_cast<uint8_t *>(calloc(1, kMpDeviceInfoBytes));
    if (!block) {
        *status = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    // The descriptor occupies the start of the block, and the identity comes back further on, at
    // kMpIdentityOffset.
    memcpy(block, device, sizeof *device);
    DsmHandle own;
    DsmHandle *use = connection;
    int result = 0;
    // Without a connection one is opened for this call. One that is passed in must carry the
    // handle marker, or the command is not sent.
    if (!use) {
        result = DsmOpen(&own, status);
        use = &own;
    } else if (use->marker != DSM_HANDLE_MARKER) {
        *status = MPAPI_ERR_NOT_INITIALIZED;
        result = -2;
    }
    if (result == 0)
        result = platf_OxavCoreIocmd(use, kMpModule, kMpDeviceInfoCommand, block, kMpDeviceInfoBytes, status);
    if (result == 0)
        memcpy(identity, block + kMpIdentityOffset, sizeof *identity);
    // Only a handle opened here is closed, never the caller's. The null outputs keep the result
    // and status of the command intact.
    if (!connection && use == &own && own.marker == DSM_HANDLE_MARKER)
        DsmClose(&own, nullptr, nullptr);
    free(block);
    return result;
}

int WoltQV_SetRedirection(const OxsDevIdUnion *source, const OxsDevIdUnion *target, int enable,
                          int ignoreUpdateSizeError, uint64_t key, uint32_t *status)
{
    status = status_or_local(status);
    DmRedirectIoBlock block;
    memset(&block, 0, sizeof block);
    // When the database is not open, dm_connection gives null and WoltQV_GetDeviceId can still
    // resolve the device on a connection of its own. The setting then fails in dm_command, which
    // needs the open database.
    int result = WoltQV_GetDeviceId(dm_connection(status), source, &block.source, status);
    if (result == 0)
        result = WoltQV_GetDeviceId(dm_connection(status), target, &block.target, status);
    if (result == 0) {
        // Any nonzero argument becomes 1, so the driver sees only 0 or 1.
        block.on = enable ? 1 : 0;
        block.key = key;
        block.ignoreSizeUpdateErr = ignoreUpdateSizeError ? 1 : 0;
        result = dm_command(DM_IOCMD_REDIRECT_IO, &block, sizeof block, status);
    }
    // The record is written only after the driver has accepted the setting, so a refused
    // redirection leaves no trace in KMD.
    if (result == 0) {
        char tgt[OXS_DEVICE_ID_HEX_CHARS], keyText[32];
        OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&block.target), tgt);
        // Hexadecimal without a prefix, so key 255 is stored as "ff". At most 16 digits and the
        // terminator are needed.
        snprintf(keyText, sizeof keyText, "%" PRIx64, key);
        KmdPair pairs[] = {{const_cast<char *>("tgt"), tgt}, {const_cast<char *>("key"), keyText}};
        // The record is keyed by the source identity, so a source has one redirection record.
        // Turning it off passes no pairs, which deletes that record.
        result = mirror(WOLT_KMD_REDIRECT, "src", &block.source, enable ? pairs : nullptr, 2, status);
    }
    if (result != 0)
        return fail("Failed to set redirection state", result, *status);
    Oxav_Log("DAVO", OXAV_EVENT_DEBUG, "API", -1, 7003, "Successful call to turn %s redirection",
             enable ? "ON" : "OFF");
    return 0;
}

// Applies the same switch and key to both orders of the pair, first a to b and then b to a. The
// second call runs only if the first succeeded and always ignores size update errors, whatever the
// caller chose for the first.
int WoltQV_SetRedirectionDirection(const OxsDevIdUnion *a, const OxsDevIdUnion *b, int enable,
                                   int ignoreUpdateSizeError, uint64_t key, uint32_t *status)
{
    int result = WoltQV_SetRedirection(a, b, enable, ignoreUpdateSizeError, key, status);
    return result != 0 ? result : WoltQV_SetRedirection(b, a, enable, 1, key, status);
}

// `flags` selects where the setting goes: bit 1 sends it to the driver, bit 2 writes the record,
// and 3 does both. With neither bit the device is resolved and nothing is changed.
int WoltQV_SetAccessControl(const OxsDevIdUnion *device, int accessType, uint64_t key, uint32_t flags,
                            uint32_t *status)
{
    status = status_or_local(status);
    DmLimitAccessBlock block;
    memset(&block, 0, sizeof block);
    // Access type 1 blocks reads, 2 blocks writes and 3 blocks both; any other value gives mask 0,
    // which lifts the limits.
    block.mask = accessType == 1   ? DM_ACCESS_NO_READS
                 : accessType == 2 ? DM_ACCESS_NO_WRITES
                 : accessType == 3 ? DM_ACCESS_NO_READS | DM_ACCESS_NO_WRITES
                                   : 0;
    block.key = key;
    int result = WoltQV_GetDeviceId(dm_connection(status), device, &block.device, status);
    if (result == 0 && (flags & 1))
        result = dm_command(DM_IOCMD_LIMIT_ACCESS, &block, sizeof block, status);
    if (result == 0 && (flags & 2)) {
        char mask[16], keyText[32];
        snprintf(mask, sizeof mask, "%x", block.mask);
        snprintf(keyText, sizeof keyText, "%" PRIx64, key);
        KmdPair pairs[] = {{const_cast<char *>("bm"), mask}, {const_cast<char *>("key"), keyText}};
        // A mask of 0 means no limit, so its record is deleted instead of being written with a
        // zero.
        result = mirror(WOLT_KMD_ACCESS, "src", &block.device, block.mask ? pairs : nullptr, 2, status);
    }
    if (result != 0)
        return fail("Failed to set access control", result, *status);
    Oxav_Log("DAVO", OXAV_EVENT_DEBUG, "API", -1, 7004, "Set access control on %s",
             accessType == 3 ? "READS and WRITES" : "NONE");
    return 0;
}

// Writes or deletes the cloning record without flushing it; that is left to the caller. Deleting a
// record that does not exist is returned as an error here, and WoltQV_SetWriteCloning turns it
// into success.
int Kmd_SetWriteCloningRecord(KmdContext *context, const DmCloneWritesBlock *block, uint32_t *status)
{
    status = status_or_local(status);
    if (!context || !block) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    char src[OXS_DEVICE_ID_HEX_CHARS], tgt[OXS_DEVICE_ID_HEX_CHARS], keyText[32], fault[16];
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&block->source), src);
    KmdPair key = {const_cast<char *>("src"), src};
    if (!block->on)
        return Kmd_DeleteRecord(context, WOLT_KMD_CLONING, &key, status);
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&block->target), tgt);
    snprintf(keyText, sizeof keyText, "%" PRIx64, block->key);
    snprintf(fault, sizeof fault, "%d", static_cast<int>(block->faultDevBehavior));
    // The order matters: Kmd_ExchangeFirstWriteError expects "firstWriteError" as the fourth pair.
    // New pairs must therefore go behind it.
    KmdPair pairs[] = {
        {const_cast<char *>("tgt"), tgt},
        {const_cast<char *>("bHostManagedCopy"), const_cast<char *>(block->hostManagedCopy ? "1" : "0")},
        {const_cast<char *>("key"), keyText},
        {const_cast<char *>("firstWriteError"), const_cast<char *>("1")},
        {const_cast<char *>("faultDevBehavior"), fault}};
    // "faultDevBehavior" stands last so that a count of 4 leaves it out when its value is 0.
    return Kmd_SetRecord(context, WOLT_KMD_CLONING, &key, 0, pairs, block->faultDevBehavior ? 5 : 4, status);
}

int WoltQV_SetWriteCloning(const OxsDevIdUnion *source, const OxsDevIdUnion *clone, int enable,
                           int hostManagedCopy, uint32_t faultDevBehavior, uint64_t key, uint32_t *status)
{
    status = status_or_local(status);
    DmCloneWritesBlock block;
    memset(&block, 0, sizeof block);
    int result = WoltQV_GetDeviceId(dm_connection(status), source, &block.source, status);
    if (result == 0)
        result = WoltQV_GetDeviceId(dm_connection(status), clone, &block.target, status);
    if (result == 0) {
        block.on = enable ? 1 : 0;
        block.hostManagedCopy = hostManagedCopy ? 1 : 0;
        block.key = key;
        block.faultDevBehavior = faultDevBehavior;
        result = dm_command(DM_IOCMD_CLONE_WRITES, &block, sizeof block, status);
    }
    // The context is opened here because Kmd_SetWriteCloningRecord takes it as an argument and
    // does not open it.
    if (result == 0)
        result = WoltQV_KmdOpen(status);
    if (result == 0) {
        result = Kmd_SetWriteCloningRecord(g_woltKmd, &block, status);
        // When cloning is turned off, a missing record already is the wanted state, so it counts
        // as success. When turning it on, the same status remains an error.
        if (!enable && result == 1 && *status == MPAPI_ERR_CANNOT_OPEN)
            result = 0;
        if (result == 0)
            result = Kmd_Flush(g_woltKmd, status);
    }
    if (result != 0)
        return fail("Failed to set write cloning state", result, *status);
    Oxav_Log("DAVO", OXAV_EVENT_DEBUG, "API", -1, 7002, "Turned %s WriteCloning", enable ? "ON" : "OFF");
    return 0;
}

int WoltQV_SetWriteCloningDirection(const OxsDevIdUnion *source, const OxsDevIdUnion *clone, int enable,
                                    int hostManagedCopy, uint32_t faultDevBehavior, uint64_t key,
                                    uint32_t *status)
{
    // The opposite direction is turned off first, so that the two devices are not set to clone
    // into each other. If that fails, the wanted direction is not touched.
    int result = WoltQV_SetWriteCloning(clone, source, 0, 0, 0, key, status);
    return result != 0 ? result
                       : WoltQV_SetWriteCloning(source, clone, enable, hostManagedCopy, faultDevBehavior, key,
                                                status);
}

int WoltQV_GetWriteCloning(const OxsDevIdUnion *device, WoltCloningState *state, uint64_t key,
                           uint32_t *status)
{
    status = status_or_local(status);
    if (!state) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    DmCloneWritesBlock block;
    memset(&block, 0, sizeof block);
    // The key accompanies the query just as it does the setting commands. The rest of the block is
    // zero apart from the source identity.
    block.key = key;
    int result = WoltQV_GetDeviceId(dm_connection(status), device, &block.source, status);
    if (result == 0)
        result = dm_command(DM_IOCMD_CLONE_WRITES_STATUS, &block, sizeof block, status);
    if (result != 0)
        return fail("Failed to get write cloning state", result, *status);
    // Copied only after the command succeeded, so on failure the caller's structure is unchanged.
    state->peer = block.target;
    state->state = block.on;
    state->hostManagedCopy = block.hostManagedCopy;
    state->failIoOnYErr = block.failIoOnYErr;
    state->faultDevBehavior = block.faultDevBehavior;
    // The driver's values 1 and 2 change places for the caller: 2 becomes 1, 1 becomes 2, and
    // anything else becomes 0.
    state->firstWriteError = block.firstWriteError == 2 ? 1 : block.firstWriteError == 1 ? 2 : 0;
    return 0;
}

// Handles one device, driver first and record second. It does not report its own failures, because
// WoltQV_SetFunneling logs one line for the pair.
int WoltQV_SetDeviceFunneling(const OxsDevIdUnion *device, int on, uint64_t key, uint32_t *status)
{
    status = status_or_local(status);
    DmFunnelIoBlock block;
    memset(&block, 0, sizeof block);
    int result = WoltQV_GetDeviceId(dm_connection(status), device, &block.device, status);
    if (result == 0) {
        block.on = on ? 1 : 0;
        block.key = key;
        result = dm_command(DM_IOCMD_FUNNEL_IO, &block, sizeof block, status);
    }
    if (result == 0) {
        char keyText[32], mpvol[OXS_DEVICE_ID_HEX_CHARS];
        snprintf(keyText, sizeof keyText, "%" PRIx64, key);
        OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&block.device), mpvol);
        // "mpvol" holds the same text as the record's "tgt" key, since both are made from the
        // device's identity.
        KmdPair pairs[] = {{const_cast<char *>("key"), keyText}, {const_cast<char *>("mpvol"), mpvol}};
        result = mirror(WOLT_KMD_FUNNEL, "tgt", &block.device, on ? pairs : nullptr, 2, status);
    }
    return result;
}

int WoltQV_SetFunneling(const OxsDevIdUnion *source, const OxsDevIdUnion *target, int on, uint64_t key,
                        uint32_t *status)
{
    status = status_or_local(status);
    // Source first, then target; the target is left alone if the source fails. Both are funneled
    // with the same key.
    int result = WoltQV_SetDeviceFunneling(source, on, key, status);
    if (result == 0)
        result = WoltQV_SetDeviceFunneling(target, on, key, status);
    if (result != 0)
        return fail("Failed to set funnel state", result, *status);
    Oxav_Log("DAVO", OXAV_EVENT_DEBUG, "API", -1, 7005, "Successful call to turn %s funneling",
             on ? "ON" : "OFF");
    return 0;
}

int WoltQV_SuspendIO(const OxsDevIdUnion *device, int suspend, uint64_t key, uint32_t *status)
{
    status = status_or_local(status);
    // Must be read before WoltQV_OxavInit, which sets the pointer. It records whether this call is
    // the one that has to close the database again.
    const bool opened = !g_woltDevDb;
    int result = WoltQV_OxavInit(status);
    DmSuspendIoBlock block;
    memset(&block, 0, sizeof block);
    if (result == 0)
        result = WoltQV_GetDeviceId(dm_connection(status), device, &block.device, status);
    if (result == 0) {
        block.suspend = suspend ? 1 : 0;
        block.key = key;
        result = dm_command(DM_IOCMD_SUSPEND_IO, &block, sizeof block, status);
    }
    // A database that was already open stays open for its other users. The separate status word
    // keeps the close from overwriting the error of the suspend command, which is reported below.
    if (opened && g_woltDevDb) {
        uint32_t ignored = 0;
        WoltQV_OxavFini(&ignored);
    }
    if (result != 0)
        return fail(suspend ? "suspending IO failed" : "resuming IO failed", result, *status);
    return 0;
}

// Needs the open database, like the setting commands, but writes no record and logs nothing; the
// caller judges the result. The buffer must hold at least `length` bytes.
int WoltQV_DeviceRw(const OxsDevIdUnion *device, uint64_t offset, uint64_t length, void *buffer,
                    uint32_t *status)
{
    status = status_or_local(status);
    if (!buffer) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    DmRwBlock block;
    memset(&block, 0, sizeof block);
    int result = WoltQV_GetDeviceId(dm_connection(status), device, &block.device, status);
    if (result != 0)
        return result;
    block.direction = 1;
    // The driver receives the address as a number, so the buffer has to stay allocated until the
    // command returns.
    block.buffer = reinterpret_cast<uintptr_t>(buffer);
    block.offset = offset;
    block.length = length;
    return dm_command(DM_IOCMD_RW, &block, sizeof block, status);
}

int WoltQV_ReadTestBlock(const OxsDevIdUnion *device, uint32_t size, uint32_t *status)
{
    status = status_or_local(status);
    // The extra byte means that size 0 does not ask malloc for zero bytes, for which null would be
    // a legal answer. Widening before the addition keeps the largest 32-bit size from wrapping to
    // 0 where size_t is 64 bits wide.
    auto *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(size) + 1));
    if (!buffer) {
        *status = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    // The size serves as both offset and length, so the second block is used: size 512 covers
    // bytes 512 to 1023. The data is thrown away and only the result counts.
    int result = WoltQV_DeviceRw(device, size, size, buffer, status);
    free(buffer);
    return result;
}

int WoltQV_Iocmd(uint32_t command, void *block16, uint32_t *status)
{
    status = status_or_local(status);
    // The same pattern as in WoltQV_SuspendIO: the database is opened for this call if necessary,
    // and closed again only in that case.
    const bool opened = !g_woltDevDb;
    int result = WoltQV_OxavInit(status);
    // The length is fixed at 16, so `block16` must point to at least that many bytes whatever the
    // command.
    if (result == 0)
        result = OxavDevDb_Iocmd(g_woltDevDb, command, block16, 16, status);
    if (opened && g_woltDevDb) {
        uint32_t ignored = 0;
        WoltQV_OxavFini(&ignored);
    }
    if (result != 0)
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6002, "WoltQV_Iocmd retval %d err 0x%x", result,
                 *status);
    return result;
}

int WoltQV_HasPersistentDeviceId(const char *name)
{
    if (!name)
        return 0;
    // Only the part after the last slash is examined, so "/dev/disk/abc" is tested as "abc". A
    // name without a slash is taken whole.
    const char *slash = strrchr(name, '/');
    OxsDevIdUnion identity;
    uint32_t status = 0;
    // The identity is looked at only after the conversion succeeded, as it is not initialised
    // before. A failure simply means no and is not logged.
    return Oxav_NameToDeviceId(slash ? slash + 1 : name, &identity, &status) == 0 &&
           usable_identity(identity);
}

int WoltQV_GetNameFromUserDev(int32_t userDev, char *name, uint32_t *status)
{
    status = status_or_local(status);
    if (!name) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result = Oxav_UserDevToName(userDev, name, status);
    // The value passes through uint32_t so that a negative number is not sign-extended: -1 prints
    // as 0xffffffff and not with sixteen digits.
    if (result != 0)
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6003, "Failed to get device name from userdev(0x%llx)",
                 static_cast<unsigned long long>(static_cast<uint32_t>(userDev)));
    return result;
}

namespace
{

// Base command 101 under the devices-DB lock.
int device_id_info(OxsDeviceIdInfo *info, uint32_t *status)
{
    // The database must already be open, since its lock file and its connection are both used.
    // `info` selects the device on entry and holds the answer afterwards.
    if (!g_woltDevDb || g_woltDevDb->marker != OXAV_DEVDB_MARKER) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result = QvLockFileLock(&g_woltDevDb->lock, status);
    if (result != 0)
        return result;
    result = OxavDevDb_GetDeviceIdInfo(g_woltDevDb, info, status);
    // The unlock has its own status word, so that the result of the query reaches the caller even
    // when it failed.
    uint32_t ignored = 0;
    QvLockFileUnlock(&g_woltDevDb->lock, &ignored);
    return result;
}

} // namespace

int WoltQV_GetUserDevFromDeviceId(const OxsDevIdUnion *identity, int32_t *userDev, uint32_t *status)
{
    status = status_or_local(status);
    if (!identity || !userDev) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    OxsDeviceIdInfo info;
    memset(&info, 0, sizeof info);
    info.deviceId = *identity;
    // All ones marks the user device as unknown, so the identity selects the record.
    // WoltQV_GetDeviceIdFromName does the reverse with a zero identity and a real number.
    info.userDev = 0xFFFFFFFFu;
    int result = device_id_info(&info, status);
    if (result != 0)
        return fail("Failed to get oxav device info", result, *status);
    *userDev = static_cast<int32_t>(info.userDev);
    return 0;
}

int WoltQV_GetDeviceIdFromName(const char *name, OxsDevIdUnion *identity, uint32_t *status)
{
    status = status_or_local(status);
    if (!identity) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // Two steps, from name to user device and from there to identity; each failure is reported
    // with its own message. *identity is written only when both succeed.
    int32_t userDev = -1;
    int result = Oxav_NameToUserDev(name, &userDev, status);
    if (result != 0)
        return fail("Failed to convert name to userDev", result, *status);
    OxsDeviceIdInfo info;
    memset(&info, 0, sizeof info);
    info.userDev = static_cast<uint32_t>(userDev);
    result = device_id_info(&info, status);
    if (result != 0)
        return fail("Failed to get oxav device info", result, *status);
    *identity = info.deviceId;
    return 0;
}

// Goes from the name to the user device, back to its canonical name, and from that to the
// identity. The outputs are filled along the way, so after a failure the earlier ones may already
// hold new values.
int WoltQV_GetDeviceInfoFromName(const char *name, int32_t *userDev, OxsDevIdUnion *identity, char *canonical,
                                 uint32_t *status)
{
    status = status_or_local(status);
    if (!userDev || !identity || !canonical) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result = Oxav_NameToUserDev(name, userDev, status);
    if (result != 0)
        return fail("Failed to convert name to userDev", result, *status);
    result = WoltQV_GetNameFromUserDev(*userDev, canonical, status);
    return result != 0 ? result : WoltQV_GetDeviceIdFromName(canonical, identity, status);
}

int WoltQV_SwapMappings(const OxsDevIdUnion *source, int32_t sourceUserDev, const OxsDevIdUnion *target,
                        int32_t targetUserDev, int recordsOnly, uint32_t *status)
{
    // Oxav_SwapDeviceMappings works on the engine's global database, so this module's database is
    // put in its place for the call and the old pointer restored on success and failure alike. The
    // global is process-wide, so nothing else may use it meanwhile.
    OxavDevDb *kept = g_oxavEngineDevDb;
    g_oxavEngineDevDb = g_woltDevDb;
    int result = Oxav_SwapDeviceMappings(sourceUserDev, source, targetUserDev, target, recordsOnly, status);
    g_oxavEngineDevDb = kept;
    return result;
}

// `flags` works as in WoltQV_SetAccessControl: bit 1 for the driver, bit 2 for the record. Here
// the record comes first, and a failure to write it keeps the command from being sent.
int WoltQV_SetCloneIoControl(int writesEnabled, uint32_t flags, uint32_t *status)
{
    status = status_or_local(status);
    int result = WoltQV_OxavInit(status);
    if (result == 0 && (flags & 2))
        result = WoltQV_KmdOpen(status);
    if (result == 0 && (flags & 2)) {
        uint32_t ignored = 0;
        // The value of "bEnableReads" is part of the record's key, so writing key "1" would not
        // replace a record stored under "0". Both are deleted first, which leaves a single record.
        // Failures are ignored because either one may not exist.
        static const char *const kEither[] = {"0", "1"};
        for (const char *old : kEither) {
            KmdPair key = {const_cast<char *>("bEnableReads"), const_cast<char *>(old)};
            Kmd_DeleteRecord(g_woltKmd, "dm_control_io_to_clones", &key, &ignored);
        }
        KmdPair key = {const_cast<char *>("bEnableReads"), const_cast<char *>("1")};
        KmdPair writes = {const_cast<char *>("bEnableWrites"), const_cast<char *>(writesEnabled ? "1" : "0")};
        result = Kmd_SetRecord(g_woltKmd, "dm_control_io_to_clones", &key, 0, &writes, 1, status);
        if (result == 0)
            result = Kmd_Flush(g_woltKmd, status);
    }
    if (result == 0 && (flags & 1)) {
        // The first member is always 1, matching the "bEnableReads" of the record and the fixed
        // "on" in the log line. Only the writes can be switched.
        DmControlIoToClonesBlock block = {1, writesEnabled ? 1u : 0u};
        result = dm_command(DM_IOCMD_CONTROL_IO_TO_CLONES, &block, sizeof block, status);
    }
    // The context is closed after success and failure alike, even one that was open before this
    // call; the next WoltQV_KmdOpen opens it again. The close status is kept apart from the
    // result.
    if (flags & 2) {
        uint32_t ignored = 0;
        WoltQV_KmdClose(&ignored);
    }
    if (result != 0)
        return fail("Failed to set IO cloning control flags", result, *status);
    Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, 7006, "Set IO Cloning Control in %s: reads=%s, writes=%s",
             flags == 1   ? "kernel"
             : flags == 2 ? "kmd"
             : flags == 3 ? "kernel/kmd"
                          : "???",
             "on", writesEnabled ? "on" : "off");
    return 0;
}

// Swaps the stored value with the caller's: with 1 stored and 0 passed in, the record becomes 0
// and *value becomes 1. The change is not flushed here; WoltQV_ExchangeFirstWriteError closes the
// context afterwards.
int Kmd_ExchangeFirstWriteError(KmdContext *context, const OxsDevIdUnion *source, int32_t *value,
                                uint32_t *status)
{
    status = status_or_local(status);
    if (!context || !source || !value) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    char src[OXS_DEVICE_ID_HEX_CHARS];
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(source), src);
    KmdPair key = {const_cast<char *>("src"), src};
    KmdPair *pairs = nullptr;
    uint32_t count = 0;
    int result = Kmd_GetRecord(context, WOLT_KMD_CLONING, &key, &pairs, &count, status);
    // The fourth remaining pair is "firstWriteError".
    if (result != 0 || count < 4 || strcmp(pairs[3].name, "firstWriteError") != 0) {
        // Whatever the cause, the caller gets the same status, on which
        // WoltQV_ExchangeFirstWriteError decides to try the other device.
        Kmd_FreePairs(pairs, count);
        *status = MPAPI_ERR_CANNOT_OPEN;
        return -2;
    }
    // Base 0 accepts decimal as well as text with an "0x" prefix.
    const int32_t previous = static_cast<int32_t>(strtol(pairs[3].value, nullptr, 0));
    // An equal value needs no write, and the call then just returns what was stored.
    if (previous != *value) {
        char text[16];
        snprintf(text, sizeof text, "%d", *value);
        // Kmd_FreePairs releases the pairs later, so the replacement must be a heap string of its
        // own and the old one is freed here.
        free(pairs[3].value);
        pairs[3].value = strdup(text);
        // The whole record is written back with all its pairs, so the others keep their values.
        result = pairs[3].value ? Kmd_SetRecord(context, WOLT_KMD_CLONING, &key, 0, pairs, count, status) : 1;
    }
    Kmd_FreePairs(pairs, count);
    // The caller's value is replaced only on success, so after a failure it still holds what was
    // asked for.
    if (result == 0)
        *value = previous;
    return result;
}

int WoltQV_ExchangeDeviceFirstWriteError(KmdContext *context, const OxsDevIdUnion *device, int32_t *value,
                                         uint32_t *status)
{
    status = status_or_local(status);
    OxsDevIdUnion identity;
    int result = WoltQV_GetDeviceId(dm_connection(status), device, &identity, status);
    return result != 0 ? result : Kmd_ExchangeFirstWriteError(context, &identity, value, status);
}

int WoltQV_ExchangeFirstWriteError(const OxsDevIdUnion *device, const OxsDevIdUnion *alternative,
                                   int32_t *value, uint32_t *status)
{
    status = status_or_local(status);
    if (!value) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result = WoltQV_KmdOpen(status);
    if (result != 0)
        return result;
    // Kept because the exchange overwrites *value; the comparison after the close needs the
    // original.
    const int32_t asked = *value;
    result = WoltQV_ExchangeDeviceFirstWriteError(g_woltKmd, device, value, status);
    // The cloning record is keyed by its source, and the caller may not know which of the two
    // devices that is. The alternative is tried only when no usable record was found, not after
    // other errors.
    if (result != 0 && *status == MPAPI_ERR_CANNOT_OPEN && alternative) {
        result = WoltQV_ExchangeDeviceFirstWriteError(g_woltKmd, alternative, value, status);
        if (result != 0 && *status == MPAPI_ERR_CANNOT_OPEN)
            result = 0; // silent: neither device has a cloning record
    } else if (result != 0 && *status == MPAPI_ERR_CANNOT_OPEN) {
        WoltQV_ReportError(
            "Failed to find cloning source key in kmd during attempt to get/set firstWriteError", result,
            *status);
    } else if (result != 0) {
        WoltQV_ReportError("Failed to get/set firstWriteError in kmd", result, *status);
    }
    uint32_t closeStatus = 0;
    int closed = WoltQV_KmdClose(&closeStatus);
    // A failed close matters only if something was written. *value differs from the requested
    // value exactly when the old one was different and the record was changed; if they are equal,
    // nothing can have been lost.
    if (closed != 0 && result == 0 && *value != asked)
        result = closed;
    return result;
}

namespace
{

constexpr uint32_t kPrTimeoutSeconds = 30;

// One 10-byte persistent-reservation command through DM_IOCMD_SCSI_CMD with
// the caller's identity unchanged. The request and its zeroed sense and
// status area lie together in one record, whose whole length travels at 72:
// the driver writes the outcome behind the request only when the record
// holds it.
int pr_command(const OxsDevIdUnion *identity, const uint8_t *cdb, void *data, int32_t length,
               uint32_t direction, uint32_t *status)
{
    // Without an open database the command is refused here, before any record is built.
    if (!identity || !data || !dm_connection(status))
        return -2;
    DmScsiCmdRecord record;
    memset(&record, 0, sizeof record);
    memcpy(record.cdb.arCommandBytes, cdb, 10);
    record.cdb.nCommandBytes = 10;
    record.cdb.pExtendedData = reinterpret_cast<uintptr_t>(data);
    record.cdb.nExtendedDataBytes = length;
    // The extensions' SCSI service takes the direction bits only; the
    // time-out rides in its field for the driver's own default to match.
    record.cdb.flags = direction;
    record.cdb.timeout = kPrTimeoutSeconds;
    DmScsiCmdBlock block;
    memset(&block, 0, sizeof block);
    block.device = *identity;
    // The block carries the address of the record, and the record carries that of the data. Both
    // must stay valid until the command returns, which holds for this local and is up to the
    // caller for `data`.
    block.record = reinterpret_cast<uintptr_t>(&record);
    block.length = sizeof record;
    return dm_command(DM_IOCMD_SCSI_CMD, &block, sizeof block, status);
}

} // namespace

int WoltQV_PrReadReservation(const OxsDevIdUnion *identity, void *reply, uint32_t *status)
{
    // Unlike the functions above, these two insist on a status pointer instead of substituting a
    // local one.
    if (!status)
        return -2;
    // PERSISTENT RESERVE IN with service action 1, READ RESERVATION. The allocation length is
    // big-endian in bytes 7 and 8; only the low byte is filled, so WOLT_PR_IN_BYTES must stay
    // below 256. `reply` needs room for that many bytes.
    const uint8_t cdb[10] = {0x5E, 0x01, 0, 0, 0, 0, 0, 0, WOLT_PR_IN_BYTES, 0};
    return pr_command(identity, cdb, reply, WOLT_PR_IN_BYTES, ZARVO_CDB_DATA_IN, status);
}

int WoltQV_PrOut(const OxsDevIdUnion *identity, uint8_t serviceAction, const void *parameters,
                 uint32_t *status)
{
    if (!status)
        return -2;
    // PERSISTENT RESERVE OUT. Byte 2 holds scope 0, the whole logical unit, and type 5, write
    // exclusive for registrants only. The parameter list length ends in byte 8, so
    // WOLT_PR_OUT_BYTES must also fit in one byte.
    const uint8_t cdb[10] = {0x5F, serviceAction, 0x05, 0, 0, 0, 0, 0, WOLT_PR_OUT_BYTES, 0};
    // The cast is needed because pr_command uses one pointer for both directions; the data-out
    // flag marks the parameters as sent to the device.
    return pr_command(identity, cdb, const_cast<void *>(parameters), WOLT_PR_OUT_BYTES, ZARVO_CDB_DATA_OUT,
                      status);
}
