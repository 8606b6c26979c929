// The named-module router of the multipath driver's control device, the
// commands of module "mpio" and its packet commands.
#include "dsm_control.h"

#include <cstring>

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/device_id.h"

#include "dsm_disk.h"
#include "dsm_pirp.h"
#include "dsm_services.h"
#include "dsm_zarvodev.h"
#include "event_queue.h"
#include "iocmd.h"
#include "mpx_iocmd.h"
#include "mpx_iocmd_control.h"
#include "mpx_objects.h"
#include "mpx_start.h"
#include "platform_iocmd.h"
#include "scsi_cmd.h"
#include "zarvo_log.h"

#define MPIO_MODULE "mpio"
#define VOLUME_ID_BYTES 40u
#define PATH_OWNER "mpio"

// Exactly "mpio": the terminator is compared too, so "mpio " is another name.
static int32_t IsMpioModule(const char *module)
{
    return module != nullptr && strncmp(module, MPIO_MODULE, sizeof MPIO_MODULE) == 0;
}

OxsStatus ZxDsmWinIocmdHandler(IocmdRequest *block, uint32_t command, void *data, uint32_t length,
                               int32_t fromKernel)
{
    const char *module = block->module;
    if (module[0] == 'M' && module[1] == 'p')
        return MpxIocmd(command, data, length);
    if (IsMpioModule(module))
        return ZxDsmMpioIocmd(command, data, length, fromKernel);
    return OXS_STATUS_INVALID_ARGUMENT;
}

// ---- 100: the identity of a device number --------------------------------------------------------

static OxsStatus GetDeviceId(void *data, uint32_t length)
{
    if (data == nullptr || length != sizeof(OxsDeviceIdInfo))
        return OXS_STATUS_BAD_SIZE;
    auto *info = static_cast<OxsDeviceIdInfo *>(data);
    OxsDevIdUnion identity;
    if (!DsmZarvoDevIdentityOfNumber(info->userDev, &identity))
        return OXS_STATUS_INVALID_ARGUMENT;
    memcpy(&info->deviceId, &identity, sizeof info->deviceId);
    return OXS_STATUS_SUCCESS;
}

// ---- 110, 111: configure and unconfigure a path identity -------------------------------------------

static int32_t IsPathIdentity(const OxsDevIdUnion *identity)
{
    return strncmp(identity->owner, PATH_OWNER, sizeof PATH_OWNER) == 0 &&
           identity->kind == DSM_IDENTITY_KIND_PATH;
}

OxsStatus ZxDsmConfigure(const void *data, uint32_t length, int32_t configure)
{
    if (data == nullptr || length != sizeof(OxsDevIdUnion))
        return OXS_STATUS_BAD_SIZE;
    OxsDevIdUnion identity;
    memcpy(&identity, data, sizeof identity);
    if (!IsPathIdentity(&identity))
        return OXS_STATUS_INVALID_ARGUMENT;
    DsmZarvoDev *record = DsmZarvoDevOpen(&identity);
    ZarvoGetSema(&record->sema);
    if (record->deviceNumber == DSM_NO_DEVICE_NUMBER)
        record->deviceNumber = DsmPathDeviceNumber(&identity);
    OxsStatus answer = OXS_STATUS_SUCCESS;
    bool recognised = record->enginePath != nullptr;
    if (recognised != (configure != 0)) {
        ZarvoPlatformLock(&record->lock);
        bool heldByMpio = record->target.pathDevice != nullptr;
        ZarvoPlatformUnlock(&record->lock);
        // A device MPIO holds changes only through MPIO's own calls.
        if (heldByMpio)
            answer = OXS_STATUS_BUSY;
        else if (configure)
            answer = MpxRecognize(record) != nullptr ? OXS_STATUS_SUCCESS : OXS_STATUS_BUSY;
        else
            answer = MpxUnrecognize(record) == nullptr ? OXS_STATUS_SUCCESS : OXS_STATUS_BUSY;
    }
    ZarvoPutSema(&record->sema);
    DsmZarvoDevRelease(record);
    return answer;
}

// ---- 16401, 17152: the volumes of the base's swap ----------------------------------------------------

static void VolumeIdentity(const uint8_t *volumeId, OxsDevIdUnion *identity)
{
    OxsDiskIdUnion volId;
    memcpy(&volId, volumeId, sizeof volId);
    MpxMakeVolDeviceId(&volId, identity);
}

static OxsStatus VolumeExists(const void *data, uint32_t length)
{
    if (data == nullptr || length != VOLUME_ID_BYTES)
        return OXS_STATUS_BAD_SIZE;
    OxsDevIdUnion identity;
    VolumeIdentity(static_cast<const uint8_t *>(data), &identity);
    DsmZarvoDev *record = DsmZarvoDevFind(&identity);
    if (record == nullptr)
        return OXS_STATUS_NOT_FOUND;
    DsmZarvoDevRelease(record);
    return OXS_STATUS_SUCCESS;
}

// The two volumes exchange their device numbers, target-device-change
// notifications and interface names, after the base swapped their top
// devices. A record holds one reference for its device number, which moves
// with the number.
static OxsStatus SwapTop(const void *data, uint32_t length)
{
    if (data == nullptr || length != sizeof(OxsDsmSwapTopRecord))
        return OXS_STATUS_BAD_SIZE;
    const auto *swap = static_cast<const OxsDsmSwapTopRecord *>(data);
    OxsDevIdUnion firstId, secondId;
    VolumeIdentity(swap->first, &firstId);
    VolumeIdentity(swap->second, &secondId);
    DsmZarvoDev *first = DsmZarvoDevOpen(&firstId);
    DsmZarvoDev *second = DsmZarvoDevOpen(&secondId);
    if (first != second) {
        DsmZarvoDev *high = first > second ? first : second;
        DsmZarvoDev *low = first > second ? second : first;
        DsmZarvoDev *both[2] = {first, second};
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        ZarvoGetSema(&high->sema);
        ZarvoGetSema(&low->sema);
        // The opening references keep both records while theirs are moved.
        for (DsmZarvoDev *r : both)
            if (r->deviceNumber != DSM_NO_DEVICE_NUMBER)
                DsmZarvoDevRelease(r);
        uint32_t number = first->deviceNumber;
        first->deviceNumber = second->deviceNumber;
        second->deviceNumber = number;
        void *handle = first->notificationHandle;
        first->notificationHandle = second->notificationHandle;
        second->notificationHandle = handle;
        UNICODE_STRING name = first->interfaceName;
        first->interfaceName = second->interfaceName;
        second->interfaceName = name;
        for (DsmZarvoDev *r : both)
            if (r->deviceNumber != DSM_NO_DEVICE_NUMBER)
                DsmZarvoDevOpen(&r->identity);
        ZarvoPutSema(&low->sema);
        ZarvoPutSema(&high->sema);
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    }
    DsmZarvoDevRelease(first);
    DsmZarvoDevRelease(second);
    return OXS_STATUS_SUCCESS;
}

OxsStatus ZxDsmMpioIocmd(uint32_t command, void *data, uint32_t length, int32_t fromKernel)
{
    switch (command) {
    case OXS_IOCMD_GET_DEVICE_ID:
        return GetDeviceId(data, length);
    case OXS_IOCMD_WIN_CONFIG_DEVICE_ID:
        return ZxDsmConfigure(data, length, 1);
    case OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID:
        return ZxDsmConfigure(data, length, 0);
    case OXS_IOCMD_WIN_DSM_SWAP_TOP:
        // Refused before the buffer is looked at.
        return fromKernel ? SwapTop(data, length) : OXS_STATUS_NOT_ALLOWED;
    case OXS_IOCMD_WIN_DSM_VOLUME_EXISTS:
        return fromKernel ? VolumeExists(data, length) : OXS_STATUS_NOT_ALLOWED;
    case OXS_IOCMD_GET_LOG_SETTINGS:
        return ZxGetModuleLogSettings(data, length);
    case OXS_IOCMD_SET_LOG_SETTINGS:
        return ZxSetModuleLogSettings(data, length);
    default:
        return ZarvoWinPlatformIocmd(command, data, length);
    }
}

// ---- packet commands -----------------------------------------------------------------------------------

// Packet 200: the command goes into the record of the identity, so that a
// volume's command takes the volume's path selection and a path's goes down
// that path.
static OxsStatus ScsiCmd(uint32_t count, IocmdPacket *packets)
{
    ZarvoSCSICdb_t cdb;
    if (!ZxReadScsiCmdPackets(count, packets, &cdb))
        return OXS_STATUS_INVALID_ARGUMENT;
    OxsDevIdUnion identity;
    memcpy(&identity, reinterpret_cast<const void *>((uintptr_t)packets[ZX_SCSI_CMD_PACKET_ID].address),
           sizeof identity);
    auto *status =
        reinterpret_cast<ZarvoSCSIStatus_t *>((uintptr_t)packets[ZX_SCSI_CMD_PACKET_STATUS].address);
    // A volume's identity as user mode read it names the volume's array
    // class; the volume's record holds the driver's own identity of the
    // same volume id.
    if (identity.kind != DSM_IDENTITY_KIND_PATH) {
        OxsDiskIdUnion volId;
        MpxVolIdOfIdentity(&identity, &volId);
        MpxMakeVolDeviceId(&volId, &identity);
    }
    DsmZarvoDev *record = DsmZarvoDevFind(&identity);
    if (record == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoPlatformLock(&record->lock);
    bool reachable = record->operations != nullptr || record->target.pathDevice != nullptr;
    bool downOnePath = record->operations == nullptr;
    ZarvoPlatformUnlock(&record->lock);
    if (cdb.timeout > MPX_SCSI_TIMEOUT_MAX_SECONDS)
        cdb.timeout = MPX_SCSI_TIMEOUT_MAX_SECONDS;
    // A command down one path is the caller's alone and ends when the
    // caller goes; a volume's goes through path selection, whose error
    // handling must see only what the paths answer.
    if (downOnePath)
        cdb.flags |= ZARVO_CDB_CALLER_FLAG;
    OxsStatus answer = OXS_STATUS_CONFIG_FAILED;
    if (reachable)
        answer = DsmSendScsiPirp(record, &cdb, status) == 0 ? OXS_STATUS_SUCCESS : OXS_STATUS_FAILED;
    DsmZarvoDevRelease(record);
    return answer;
}

OxsStatus ZxDsmMpioPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets)
{
    if (!IsMpioModule(module))
        return OXS_STATUS_UNAVAILABLE;
    switch (command) {
    case OXS_PKT_WAIT_FOR_SPECIFIC_EVENT:
        return ZxIocmdWaitForSpecificEvent(count, packets);
    case OXS_PKT_NOTIFY_EVENT:
        return ZxIocmdNotifyEvent(count, packets);
    case OXS_PKT_SCSI_CMD:
        return ScsiCmd(count, packets);
    default:
        return OXS_STATUS_UNKNOWN_COMMAND;
    }
}

OxsStatus ZxDsmWinPacketIocmd(PacketIocmdRequest *block, uint32_t command, uint32_t count,
                              IocmdPacket *packets, int32_t fromKernel)
{
    char module[IOCMD_MODULE_NAME_BYTES + 1];
    memcpy(module, block->module, IOCMD_MODULE_NAME_BYTES);
    module[IOCMD_MODULE_NAME_BYTES] = '\0';
    // Refused before a user program's buffers are copied.
    if (!IsMpioModule(module))
        return OXS_STATUS_UNAVAILABLE;
    if (fromKernel)
        return ZxDsmMpioPacketIocmd(module, command, count, packets);
    // The copy runs the command through the routing, whose multipath
    // callout is ZxDsmMpioPacketIocmd in this driver.
    return OxsUserPacketIocmd(module, command, count, packets);
}
