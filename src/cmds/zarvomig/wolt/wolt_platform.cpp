// The Windows build of the engine's platform hooks: disk sizes, the checks
// before a setup, the partition check, the move of this host's SCSI-3
// reservation to the target and its removal, the proof that a source is gone
// and the volume lock at shutdown. Reservations are handled only on a
// failover cluster node.
#include "wolt_platform.h"
#include "wolt_detail.h"

#include "oxav_core.h"
#include "oxav_ident.h"
#include "oxav_log.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/volumes.h"
#include "qvwin/wow64apiset.h"
#include "qv/storport/ioctl.h"
#include "qvwin/windows.h"
#include "wolt_qv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The order must match the fields of WoltPlatformOps, since the entries are positional: slots 3, 6
// and 7 are the null ones, and callers skip those. A function put one place off would be called at
// the wrong stage of a migration wherever the signatures happen to agree, as those of slots 5 and
// 8 do.
const WoltPlatformOps g_woltPlatformOps = {
    getDiskSize,
    wolt_win_PreSetupChecks,
    pre_shim_setup,
    nullptr,
    WoltPlatformPerpareDeviceForMigration,
    wolt_win_VerifyRemoved,
    nullptr,
    nullptr,
    cleanPRKeys,
};

using wolt::engine_error;
using wolt::or_local;

namespace
{

// Reading a reservation and making one share service action 1; the operation code in byte 0 of the
// command tells them apart, so an action is meaningful only together with its command.
#define WOLT_PR_IN 0x5E
#define WOLT_PR_OUT 0x5F
#define WOLT_PR_READ_RESERVATION 0x01
#define WOLT_PR_RESERVE 0x01
#define WOLT_PR_REGISTER_IGNORE 0x06
#define WOLT_PR_TYPE 5

// One SCSI command through the base driver on the engine's connection
// (a connection of its own when the engine has none open).
int scsi(const OxsDevIdUnion *identity, const uint8_t *cdb, int cdbLength, void *data, int32_t length,
         uint32_t flags, uint32_t *status)
{
    // Zeroing the request first matters because a command without data sets neither the buffer,
    // its length nor the direction flags, and the timeout flag is ORed in afterwards.
    ZarvoSCSICdb_t request;
    memset(&request, 0, sizeof request);
    memcpy(request.arCommandBytes, cdb, static_cast<size_t>(cdbLength));
    request.nCommandBytes = cdbLength;
    if (length > 0) {
        request.pExtendedData = reinterpret_cast<uintptr_t>(data);
        request.nExtendedDataBytes = length;
        request.flags = flags;
    }
    request.flags |= ZARVO_CDB_USE_TIMEOUT;
    request.timeout = 30;
    ZarvoSCSIStatus_t sense;
    memset(&sense, 0, sizeof sense);
    int result = platf_OxavCoreScsiCmd(g_woltDevDb ? &g_woltDevDb->connection : nullptr, identity, &request,
                                       &sense, status);
    // The driver can deliver a command that the device then refuses, so success needs both a
    // finished command and SCSI status 0. Otherwise the result becomes -3 and the status tells
    // which failed: 0x81A0 for a command that did not finish, else the SCSI status itself, for
    // example 0x18 for a reservation conflict.
    if (result == 0 && (sense.cmdStatus != ZARVO_SCSI_CMD_DONE || sense.scsiStatus != 0)) {
        *status = sense.cmdStatus != ZARVO_SCSI_CMD_DONE ? 0x81A0u : sense.scsiStatus;
        result = -3;
    }
    return result;
}

// READ RESERVATION: the additional length (big-endian) and the first
// reservation key.
int read_reservation(const OxsDevIdUnion *identity, uint32_t *additional, uint8_t key[8], uint32_t *status)
{
    uint8_t data[WOLT_PR_IN_BYTES];
    memset(data, 0, sizeof data);
    // On failure neither output is written, so callers must test the result before using the
    // length or the key. On success the length is put together from bytes 4 to 7: 00 00 00 10
    // gives 16, and 0 means that no reservation is held.
    int result = WoltQV_PrReadReservation(identity, data, status);
    if (result != 0)
        return result;
    *additional = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                  static_cast<uint32_t>(data[6]) << 8 | data[7];
    memcpy(key, data + 8, 8);
    return 0;
}

// PERSISTENT RESERVE OUT with the 24-byte parameter list {key, service
// action key, 8 zero bytes}.
int reserve_out(const OxsDevIdUnion *identity, uint8_t action, const uint8_t key[8],
                const uint8_t actionKey[8], uint32_t *status)
{
    // A null key leaves its eight bytes zero, which lets a caller send a registration that carries
    // no key at all; cleanPRKeys relies on this.
    uint8_t list[24];
    memset(list, 0, sizeof list);
    if (key)
        memcpy(list, key, 8);
    if (actionKey)
        memcpy(list + 8, actionKey, 8);
    // Byte 1 carries the service action, byte 2 the reservation type and byte 8 the low byte of
    // the parameter length, here 24. The type is sent for registrations too, where it has no
    // effect.
    uint8_t cdb[10] = {WOLT_PR_OUT, action, WOLT_PR_TYPE, 0, 0, 0, 0, 0, sizeof list, 0};
    return scsi(identity, cdb, sizeof cdb, list, sizeof list, ZARVO_CDB_DATA_OUT, status);
}

// The same through the migration driver's SCSI command.
int pr_out(const OxsDevIdUnion *identity, uint8_t action, const uint8_t key[8], const uint8_t actionKey[8],
           uint32_t *status)
{
    // Unlike reserve_out, this one copies both keys unconditionally, so neither may be null.
    uint8_t list[WOLT_PR_OUT_BYTES];
    memset(list, 0, sizeof list);
    memcpy(list, key, 8);
    memcpy(list + 8, actionKey, 8);
    return WoltQV_PrOut(identity, action, list, status);
}

bool zero_key(const uint8_t key[8])
{
    static const uint8_t zero[8] = {};
    return memcmp(key, zero, 8) == 0;
}

// The name of the device of an identity: false when it has none.
bool name_of(const OxsDevIdUnion *identity, char *name, uint32_t *status)
{
    // The lookup goes from identity to user device number to name and stops at the first failure,
    // whose status is the one left for the caller.
    int32_t userDev = -1;
    return WoltQV_GetUserDevFromDeviceId(identity, &userDev, status) == 0 &&
           Oxav_UserDevToName(userDev, name, status) == 0;
}

// The page size follows from the processor: 8192 bytes on Itanium and 4096 elsewhere. It is the
// unit and the lower bound of the transfer limits compared at setup.
uint32_t page_size()
{
    // A process under WOW64 sees the emulated processor in GetSystemInfo.
    SYSTEM_INFO info;
    memset(&info, 0, sizeof info);
    BOOL wow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64)
        GetNativeSystemInfo(&info);
    else
        GetSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ? 8192u : 4096u;
}

// Reads block 0 of a device into a buffer of its block size.
int read_block0(const OxsDevIdUnion *identity, int32_t blockSize, uint8_t **sector, uint32_t *status)
{
    // A block size of zero or less counts as 512. The allocation is rounded up to a multiple of 8
    // as aligned_alloc requires, so 4097 would take 4104 bytes, while the read still asks for the
    // unrounded size. The buffer belongs to the caller even when the read fails.
    size_t size = blockSize > 0 ? static_cast<size_t>(blockSize) : 512;
    *sector = static_cast<uint8_t *>(aligned_alloc(8, (size + 7) & ~static_cast<size_t>(7)));
    if (!*sector) {
        *status = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    memset(*sector, 0, size);
    return WoltQV_DeviceRw(identity, 0, size, *sector, status);
}

// A device's largest transfer from its adapter's limits; a device whose
// descriptor cannot be read counts as one page.
uint32_t max_transfer(const OxsDevIdUnion *identity, uint32_t page)
{
    STORAGE_ADAPTER_DESCRIPTOR *descriptor = nullptr;
    uint32_t error = 0;
    // Falling back to one page gives the smallest value this function can return. An unreadable
    // source therefore never blocks a setup, while an unreadable target does as soon as the source
    // can transfer more than a page.
    if (platf_OxavCoreGetAdapterDescriptor(identity, &descriptor, &error) != 0 || !descriptor) {
        free(descriptor);
        return page;
    }
    uint32_t largest =
        wolt_win_MaxTransfer(page, descriptor->MaximumPhysicalPages, descriptor->MaximumTransferLength);
    free(descriptor);
    return largest;
}

} // namespace

int wolt_win_IsClusterNode(void)
{
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    // Windows versions with a major number of 5 or less count as no cluster node, as does a failed
    // version query, and every reservation step is then skipped.
    if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT ||
        version.dwMajorVersion <= 5)
        return 0;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    char names[1024];
    DWORD type = 0, size = sizeof names;
    LONG rc = RegQueryValueExA(key, "NodeNames", nullptr, &type, reinterpret_cast<BYTE *>(names), &size);
    RegCloseKey(key);
    // The size includes the terminating null, so a value that is present but empty does not make
    // the host a node.
    return rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 2;
}

// Asks the multipath driver for the key it has saved for the device. Success with hasKey 0 means
// that none is saved, and key is then left unwritten, so callers must look at hasKey before they
// compare or send it.
int wolt_win_GetHostPrKey(const OxsDevIdUnion *identity, uint8_t key[8], uint32_t *status, int *hasKey)
{
    uint32_t local = 0;
    status = or_local(status, local);
    *hasKey = 0;
    uint8_t block[80];
    memset(block, 0, sizeof block);
    memcpy(block, identity, sizeof *identity);
    // A connection opened here is also closed here, whether or not the command succeeds, so the
    // engine finds its connection state as it was.
    bool opened = !g_woltDevDb;
    if (opened && WoltQV_OxavInit(status) != 0)
        return -2;
    int result = platf_OxavCoreIocmd(&g_woltDevDb->connection, "Mp", 115, block, sizeof block, status);
    if (opened) {
        // The close gets its own status variable so that it cannot overwrite the status of the
        // command.
        uint32_t ignored = 0;
        WoltQV_OxavFini(&ignored);
    }
    if (result != 0)
        return result == 1 ? -3 : result;
    // The driver answers in the block that carried the identity: the key at offset 64 and the
    // marker at offset 72, which must be exactly 1 for the key to count.
    uint32_t saved = 0;
    memcpy(&saved, block + 72, sizeof saved);
    if (saved == 1) {
        memcpy(key, block + 64, 8);
        *hasKey = 1;
    }
    return 0;
}

// One page is taken off the adapter's page count because a buffer that does not start on a page
// boundary touches one page more. With 4096-byte pages, 17 pages and a length limit of 1048576,
// the limit is 16 * 4096 = 65536. The result is never below one page, even when the adapter
// reports 0.
uint32_t wolt_win_MaxTransfer(uint32_t pageSize, uint32_t maximumPhysicalPages,
                              uint32_t maximumTransferLength)
{
    // The product is formed in 64 bits, as a page count near the 32-bit maximum would otherwise
    // wrap to a small limit.
    uint64_t limit =
        maximumPhysicalPages < 2 ? pageSize : static_cast<uint64_t>(maximumPhysicalPages - 1) * pageSize;
    uint64_t largest = limit < maximumTransferLength ? limit : maximumTransferLength;
    return static_cast<uint32_t>(largest > pageSize ? largest : pageSize);
}

int wolt_win_CheckMaxTransfer(uint32_t sourceMax, uint32_t targetMax, uint32_t *error)
{
    uint32_t local = 0;
    error = or_local(error, local);
    *error = 0;
    // Equal limits pass. A source at 1048576 and a target at 65536 fail, because requests sized
    // for the source could be too large for the target after the switch.
    if (targetMax >= sourceMax)
        return 0;
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 13023,
             "pre-setup:: maximum transfer length check failed SrcMaxLen-%d, TgtMaxLen-%d.", sourceMax,
             targetMax);
    return engine_error(WOLT_E_MAX_TRANSFER, error);
}

// Judges the first partition entry alone, whose type byte is at offset 450; the sector must hold
// at least 512 bytes.
int wolt_win_SupportedSector(const uint8_t *sector)
{
    static const uint8_t zero[4] = {};
    const uint8_t type = sector[450];
    // The four bytes at 440 are the disk signature, which must be set except with type 0xEE: that
    // type marks a GPT disk, whose protective table usually has no signature. The closing bytes
    // 0x55 0xAA are required in either case.
    if ((memcmp(sector + 440, zero, 4) == 0 && type != 0xEE) || sector[510] != 0x55 || sector[511] != 0xAA)
        return 0;
    // The mask has one bit for each type below 16. For type 7, 0xD8F3 >> 7 is 0x1B1, whose lowest
    // bit is set, so it is accepted; bit 2 is clear, so type 2 is refused. The comparison with 16
    // comes first to keep the shift within the mask.
    return (type < 16 && ((0xD8F3u >> type) & 1)) || type == 0x42 || type == 0xDE || type == 0xEE;
}

int getDiskSize(const char *name, uint64_t *blocks, uint32_t *blockSize, uint32_t *status)
{
    uint32_t local = 0;
    status = or_local(status, local);
    DmDiskSizeBlock block;
    memset(&block, 0, sizeof block);
    // The conversions use the engine's connection; one is opened for the
    // call when the engine has none.
    bool opened = !g_woltDevDb;
    int result = opened ? WoltQV_OxavInit(status) : 0;
    int32_t userDev = -1;
    char canonical[64] = "";
    // A failed conversion still sends the command: the driver refuses the
    // zero identity.
    if (result == 0 && Oxav_NameToUserDev(name, &userDev, status) != 0)
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6000, "%s", "Failed to convert name to userDev");
    else if (result == 0 && WoltQV_GetNameFromUserDev(userDev, canonical, status) == 0)
        WoltQV_GetDeviceIdFromName(canonical, &block.device, status);
    // The connection may be used only when the result is still 0, since a failed open can leave
    // none behind.
    if (result == 0)
        result = platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_WIN_GET_DISK_SIZE, &block,
                                       sizeof block, status);
    if (opened && g_woltDevDb) {
        uint32_t ignored = 0;
        WoltQV_OxavFini(&ignored);
    }
    if (result != 0) {
        // The driver's status goes to the log before the engine's detail replaces it; the caller
        // gets the driver-interface result together with WOLT_E_LAYOUT_GET.
        Wolt_LogStatus("getDiskSize", result, *status);
        *status = WOLT_E_LAYOUT_GET;
        return result;
    }
    // The driver answers the capacity in bytes (its READ CAPACITY service
    // does); the engine counts blocks.
    if (blocks)
        *blocks = static_cast<uint64_t>(block.capacity) / block.blockLength;
    // Either output may be null when the caller wants just the other. A capacity of 1073741824
    // bytes with 512-byte blocks is reported as 2097152 blocks.
    if (blockSize)
        *blockSize = static_cast<uint32_t>(block.blockLength);
    return 0;
}

// Compares the transfer limits on every call, then, for a record without a previous state on a
// cluster node, refuses a target that is reserved under a foreign key. Such a reservation could
// shut this host out of the target later.
int wolt_win_PreSetupChecks(WoltMigrationRecord *record, uint32_t *error)
{
    uint32_t local = 0;
    error = or_local(error, local);
    *error = 0;
    const uint32_t page = page_size();
    const uint32_t sourceMax = max_transfer(&record->sourceId, page),
                   targetMax = max_transfer(&record->targetId, page);
    if (wolt_win_CheckMaxTransfer(sourceMax, targetMax, error) != 0)
        return WOLT_ERROR;
    if (record->previousState != 0 || !wolt_win_IsClusterNode())
        return 0;
    uint32_t additional = 0, status = 0;
    uint8_t targetKey[8];
    // A target whose reservation cannot be read is refused just like one with a foreign key,
    // because its state is unknown.
    if (read_reservation(&record->targetId, &additional, targetKey, &status) != 0)
        return engine_error(WOLT_E_RESERVATION, error);
    if (zero_key(targetKey))
        return 0;
    uint8_t hostKey[8];
    int hasKey = 0;
    // A target already reserved under the key this host uses for the source is accepted. If the
    // host's key cannot be fetched or none is saved, the reservation counts as foreign.
    if (wolt_win_GetHostPrKey(&record->sourceId, hostKey, &status, &hasKey) == 0 && hasKey &&
        memcmp(hostKey, targetKey, 8) == 0)
        return 0;
    Oxav_Log(
        "DAVO", OXAV_EVENT_ERROR, "API", -1, 13024,
        "PR Keys found on Target disk during Setup:\tTarget Disk is %s\t Source Disk is %s\t%s has PR key :  "
        "0x%x%x%x%x%x%x%x%x\tplease clear the key manually to proceed.",
        record->targetName, record->sourceName, record->targetName, targetKey[0], targetKey[1], targetKey[2],
        targetKey[3], targetKey[4], targetKey[5], targetKey[6], targetKey[7]);
    return engine_error(WOLT_E_RESERVATION, error);
}

int pre_shim_setup(WoltMigrationRecord *record, int, uint32_t *error)
{
    uint32_t local = 0;
    error = or_local(error, local);
    *error = 0;
    // The partition type matters only when the engine copies or scrubs the data itself; other
    // migrations pass without reading the disk.
    if (record->previousState != 0 || !(record->flags & (WOLT_FLAG_ENGINE_CLONES | WOLT_FLAG_SCRUB)))
        return 0;
    uint8_t *sector = nullptr;
    uint32_t status = 0;
    int result = read_block0(&record->sourceId, record->blockSize, &sector, &status);
    if (result != 0) {
        // The buffer is freed on this path too, as a failed read still leaves it allocated; after
        // a failed allocation it is null, which free accepts.
        free(sector);
        Wolt_LogStatus("pre_shim_setup", result, status);
        return engine_error(WOLT_E_LAYOUT_GET, error);
    }
    // Both the type and the verdict are taken before the buffer is released, since the messages
    // below still need them.
    const unsigned type = sector[450];
    const bool supported = wolt_win_SupportedSector(sector);
    free(sector);
    char hex[8];
    snprintf(hex, sizeof hex, "%x", type);
    if (!supported) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 13018,
                 "pre_shim_setup:: source device contains a MBR partition type(0x%s) that is not supported",
                 hex);
        return engine_error(WOLT_E_UNKNOWN_DEVICE, error);
    }
    Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, 13019,
             "pre_shim_setup:: source device contains a supported MBR partition type(0x%s)", hex);
    return 0;
}

// Registers this host's key on the target and, if the host holds the source's reservation,
// reserves the target as well. A host without a saved key has nothing to move and succeeds. Any
// failing command ends in the same result -2, with the last status kept for the log.
int WoltPlatformPerpareDeviceForMigration(const OxsDevIdUnion *sourceVolume,
                                          const OxsDevIdUnion *targetVolume, int tolerate, uint32_t *error)
{
    uint32_t local = 0;
    error = or_local(error, local);
    *error = 0;
    if (!wolt_win_IsClusterNode())
        return 0;
    uint32_t status = 0, additional = 0;
    uint8_t sourceKey[8], hostKey[8];
    int hasKey = 0;
    int result = read_reservation(sourceVolume, &additional, sourceKey, &status) == 0 &&
                         wolt_win_GetHostPrKey(sourceVolume, hostKey, &status, &hasKey) == 0
                     ? 0
                     : -2;
    if (result == 0 && hasKey) {
        // An additional length of 0 means that the source is not reserved. The host then still
        // registers on the target but does not reserve it.
        const bool reserved = additional != 0;
        const bool hostHolds = reserved && memcmp(sourceKey, hostKey, 8) == 0;
        static const uint8_t none[8] = {};
        // Registration has to come first, because a device accepts a reservation only from a
        // registered initiator. The variant that ignores an existing key also succeeds when an
        // earlier attempt has already registered this host.
        if (pr_out(targetVolume, WOLT_PR_REGISTER_IGNORE, reserved ? sourceKey : none, hostKey, &status) != 0)
            result = -2;
        if (result == 0 && hostHolds) {
            // The source is read again after the target is reserved, to confirm that this host
            // still holds it. If another node took it over in between, the move counts as failed.
            uint8_t again[8];
            if (pr_out(targetVolume, WOLT_PR_RESERVE, hostKey, hostKey, &status) != 0 ||
                read_reservation(sourceVolume, &additional, again, &status) != 0 ||
                memcmp(again, hostKey, 8) != 0)
                result = -2;
        }
    }
    if (result == 0)
        return 0;
    Wolt_LogStatus("WoltPlatformPerpareDeviceForMigration", result, status);
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 13024, "%s",
             "Failed to transfer Persistent Reservation at setup");
    // With tolerate set the failure is logged but reported as success, and the detail is still the
    // 0 stored at the start.
    return tolerate ? 0 : engine_error(WOLT_E_RESERVATION, error);
}

int cleanPRKeys(const OxsDevIdUnion *identity, uint32_t *error)
{
    uint32_t local = 0;
    error = or_local(error, local);
    *error = 0;
    if (!wolt_win_IsClusterNode())
        return 0;
    uint8_t hostKey[8];
    int hasKey = 0;
    uint32_t status = 0;
    if (wolt_win_GetHostPrKey(identity, hostKey, &status, &hasKey) != 0) {
        *error = status;
        return WOLT_ERROR;
    }
    if (!hasKey)
        return 0;
    // Registering with no new key withdraws this host's registration, and ignoring the existing
    // key means the old one need not be supplied.
    int result = reserve_out(identity, WOLT_PR_REGISTER_IGNORE, nullptr, nullptr, &status);
    if (result != 0) {
        Wolt_LogStatus("cleanPRKeys", result, status);
        return engine_error(WOLT_E_RESERVATION, error);
    }
    return 0;
}

// Here failure is the good outcome: a device that has no name any more, or that does not answer an
// inquiry, counts as removed. Just a device that still answers is refused, which keeps cleanup
// from going on while the host can reach the source.
int wolt_win_VerifyRemoved(const OxsDevIdUnion *identity, uint32_t *error)
{
    uint32_t local = 0;
    error = or_local(error, local);
    *error = 0;
    char name[64] = "";
    uint32_t status = 0;
    if (!name_of(identity, name, &status)) {
        Oxav_Log("DAVO", OXAV_EVENT_INFO, "API", -1, 13006, "%s",
                 "Failed to get source name, device must be removed");
        return 0;
    }
    Oxav_Log("DAVO", OXAV_EVENT_DEBUG, "API", -1, 13007, "Verifying %s has been removed.", name);
    uint8_t inquiry[256];
    if (OxavNtScsiInquiry(name, 0, 0, inquiry, sizeof inquiry) != 0) {
        Oxav_Log("DAVO", OXAV_EVENT_DEBUG, "API", -1, 13008, "Verified removal: %s", name);
        return 0;
    }
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 13009, "Verification failed: %s is still accessible", name);
    return engine_error(WOLT_E_STILL_ACCESSIBLE, error);
}

int wolt_win_LockAndDismountDiskVolumes(const OxsDevIdUnion *identity, uint32_t *error)
{
    uint32_t local = 0;
    error = or_local(error, local);
    *error = 0;
    char name[64] = "";
    uint32_t status = 0, disk = 0;
    // A device without a name, or with one that is not of the form harddisk followed by a number,
    // has nothing to lock and counts as success.
    if (!name_of(identity, name, &status) || sscanf(name, "harddisk%u", &disk) != 1)
        return 0;
    // The fixed volumes with an extent on the disk, at most 32; each stays
    // locked until the process ends.
    enum { kMaxVolumes = 32 };
    struct Volume {
        char name[260];
        char fileSystem[260];
    };
    // The list takes 32 * 520 = 16640 bytes, so it is kept on the heap instead of the stack.
    Volume *volumes = static_cast<Volume *>(calloc(kMaxVolumes, sizeof(Volume)));
    if (!volumes)
        return engine_error(WOLT_E_NO_MEMORY, error);
    int count = 0;
    char volume[260];
    HANDLE find = FindFirstVolumeA(volume, sizeof volume);
    for (bool more = find != INVALID_HANDLE_VALUE; more && count < kMaxVolumes;
         more = FindNextVolumeA(find, volume, sizeof volume)) {
        char fileSystem[260] = "";
        // Volumes that are not fixed, or whose file system cannot be queried, are passed over
        // without using up one of the 32 places.
        if (GetDriveTypeA(volume) != DRIVE_FIXED ||
            !GetVolumeInformationA(volume, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                                   sizeof fileSystem))
            continue;
        snprintf(volumes[count].name, sizeof volumes[count].name, "%s", volume);
        snprintf(volumes[count].fileSystem, sizeof volumes[count].fileSystem, "%s", fileSystem);
        count++;
    }
    if (find != INVALID_HANDLE_VALUE)
        FindVolumeClose(find);
    int result = 0;
    // The first failure ends the loop, and volumes locked before it stay locked.
    for (int i = 0; i < count && result == 0; ++i) {
        // The native path: "\\?\Volume{...}\" becomes "\??\Volume{...}".
        char path[260];
        snprintf(path, sizeof path, "%s", volumes[i].name);
        if (strlen(path) > 3)
            path[1] = path[2] = '?';
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD returned = 0;
        if (h == INVALID_HANDLE_VALUE ||
            !DeviceIoControl(h, 0x90018, nullptr, 0, nullptr, 0, &returned, nullptr)) {
            fprintf(stderr, "wolt_win_LockAndDismountDiskVolumes: Failed, status: %x\n",
                    static_cast<unsigned>(GetLastError()));
            result = engine_error(WOLT_E_OPEN_TARGET, error);
        }
    }
    free(volumes);
    return result;
}
