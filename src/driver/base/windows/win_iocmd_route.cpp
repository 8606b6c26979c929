// The Windows callouts of the command routing: forwarding to the multipath
// driver, the control device's packet entry, the device-control packet
// command, and the path-in-use answer.
#include "win_iocmd.h"

#include <cstring>

#include "device_kinds.h"
#include "platform_hooks.h"
#include "win_control.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

// The modules of the multipath driver: a name beginning "Mp", or "mpio".
static int IsMultipathModule(const char *module)
{
    // Case counts: "MpX" and "mpio" match, "MPIO" does not. The second character is read only
    // after the first has matched 'M', so an empty name is not read past its terminator. A null
    // name belongs to no module.
    return module && ((module[0] == 'M' && module[1] == 'p') || strcmp(module, "mpio") == 0);
}

OxsStatus ZarvoWinMultipathIocmd(const char *module, uint32_t command, void *data, int32_t length,
                                 int32_t fromKernel)
{
    // The module is tested first, so a foreign name answers OXS_STATUS_UNAVAILABLE whatever the
    // command or the requester's mode.
    if (!IsMultipathModule(module))
        return OXS_STATUS_UNAVAILABLE;
    // Refused here as well as by the multipath driver, which learns the
    // requester's mode from the forwarded block.
    if (!fromKernel && OxsIsDriverOnlyIocmd(module, command))
        return OXS_STATUS_NOT_ALLOWED;
    return OxsMPIOIocmdFrom(module, command, data, length, fromKernel);
}

OxsStatus OxsPlaformPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets)
{
    OxsStatus status;
    // The base module knows one packet command at this level, so any other number answers
    // OXS_STATUS_UNKNOWN_COMMAND, while an unknown module answers OXS_STATUS_UNAVAILABLE. A caller
    // can thus tell a wrong command from a wrong name.
    if (OxsIsBaseModule(module))
        status = command == OXS_PKT_WIN_DEVICE_CONTROL ? ZarvoWinDeviceControlPacket(count, packets)
                                                       : OXS_STATUS_UNKNOWN_COMMAND;
    else if (IsMultipathModule(module))
        status = OxsMPIOPacketIocmd(module, command, count, packets);
    else
        status = OXS_STATUS_UNAVAILABLE;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IOCMD_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "OxsPlaformPacketIocmd: ExtName-%s, Iocmd-%d, Status-0x%x",
                        module ? module : "", (int)command, (unsigned)status);
    return status;
}

OxsStatus ZarvoWinOxavPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets)
{
    (void)module;
    return OxsPlaformPacketIocmd(OXAV_BASE_MODULE, command, count, packets);
}

OxsStatus ZarvoWinPacketIocmd(PacketIocmdRequest *block, uint32_t command, uint32_t count,
                              IocmdPacket *packets, int32_t fromKernel)
{
    // One byte longer than the field in the block, which need not be terminated.
    char module[IOCMD_MODULE_NAME_BYTES + 1];
    memcpy(module, block->module, IOCMD_MODULE_NAME_BYTES);
    module[IOCMD_MODULE_NAME_BYTES] = '\0';
    if (fromKernel)
        return OxsPacketIocmd(module, command, count, packets);
    return OxsUserPacketIocmd(module, command, count, packets);
}

// ---- 0x4800: a device control to the top of a disk's stack -------------------------------------

static void *Buffer(const IocmdPacket *packet)
{
    // The detour through uintptr_t brings the packet's integer address to pointer size before it
    // becomes a pointer.
    return reinterpret_cast<void *>((uintptr_t)packet->address);
}

// Address and length both zero or both non-zero.
static int Consistent(const IocmdPacket *packet)
{
    // Compares two truth values: 0 and 0 pass, as do an address with length 16, but address 0 with
    // length 16 fails. An absent buffer is therefore allowed, a half-described one is not.
    return (packet->address == 0) == (packet->length == 0);
}

// The only codes passed on: what the product's own programs send. Anything
// else would let a caller issue arbitrary kernel-mode device controls
// (pass-through, format, reservation breaks) to a disk stack.
static int PassedControlCode(uint32_t code)
{
    return code == ZARVO_WIN_IOCTL_STORAGE_QUERY_PROPERTY;
}

// Expects exactly five packets in fixed order: identity, control code, input buffer, output buffer
// and result. The input and output buffers may be absent, but their packets may not.
OxsStatus ZarvoWinDeviceControlPacket(uint32_t count, IocmdPacket *packets)
{
    if (count != 5 || !packets)
        return OXS_STATUS_INVALID_ARGUMENT;
    IocmdPacket *idPacket = &packets[0], *codePacket = &packets[1];
    IocmdPacket *in = &packets[2], *out = &packets[3], *result = &packets[4];
    if (idPacket->packetType != IOCMD_PACKET_INPUT || idPacket->length != sizeof(OxsDevIdUnion) ||
        !idPacket->address || codePacket->packetType != IOCMD_PACKET_INPUT ||
        codePacket->length != sizeof(uint32_t) || !codePacket->address || !Consistent(in) ||
        out->packetType != IOCMD_PACKET_OUTPUT || !Consistent(out))
        return OXS_STATUS_INVALID_ARGUMENT;
    // The result packet is optional in effect: with no address or another length the command still
    // runs, and only the detailed answer is left out.
    DeviceControlResult *answer = result->address && result->length == sizeof(DeviceControlResult)
                                      ? static_cast<DeviceControlResult *>(Buffer(result))
                                      : nullptr;
    // Copied because the packet's buffer need not be aligned for a 32-bit read. The check and the
    // later send both use this copy, so the code that was checked is the code that is sent.
    uint32_t code;
    memcpy(&code, Buffer(codePacket), sizeof code);
    if (!PassedControlCode(code))
        return OXS_STATUS_NOT_ALLOWED;

    OxsDevIdUnion identity;
    memcpy(&identity, Buffer(idPacket), sizeof identity);
    // The lookup returns a referenced record, which is closed below on the way to the send.
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevFindById(&identity, ZARVO_WIN_ID_AT_TOP);
    if (!record)
        return OXS_STATUS_NOT_FOUND;
    DEVICE_OBJECT *top = nullptr;
    // The semaphore keeps the device object from changing between the test and the reference. The
    // reference is on the top of the stack, so that device stays valid after the semaphore and the
    // record are let go, and the send holds neither of them.
    ZarvoGetSema(&record->sema);
    if (record->deviceObject)
        top = IoGetAttachedDeviceReference(record->deviceObject);
    ZarvoPutSema(&record->sema);
    ZarvoWinZarvoDevClose(record);
    if (!top)
        return OXS_STATUS_NOT_FOUND;

    uint32_t information = 0;
    NTSTATUS status = ZarvoWinSendDeviceControlEx(code, top, Buffer(in), in->length, Buffer(out), out->length,
                                                  &information);
    // Balances IoGetAttachedDeviceReference, and comes before the status is examined so that
    // success and failure both pass through it.
    ObDereferenceObject(top);
    OxsStatus oxs = OXS_STATUS_SUCCESS;
    // STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS rejects, so both size codes are picked
    // out before the general failure test.
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW)
        oxs = OXS_STATUS_BAD_SIZE;
    else if (!NT_SUCCESS(status))
        oxs = OXS_STATUS_FAILED;
    // Filled in for failures as well, so the caller can see the NT status behind the coarser OXS
    // one. The earlier returns leave it untouched, as nothing was sent.
    if (answer) {
        answer->status = status;
        answer->information = information;
    }
    return oxs;
}

// ---- path in use ----------------------------------------------------------------------------------

static int32_t UsageInForce(DEVICE_OBJECT *device)
{
    // The event serves as a lock around the three counts: waiting takes it and setting it gives it
    // back. The wait has no timeout, so a path that left without setting it would block the next
    // one for good.
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    KeWaitForSingleObject(&header->usageEvent, Executive, KernelMode, FALSE, nullptr);
    int32_t inUse = header->pagingCount != 0 || header->dumpCount != 0 || header->hibernationCount != 0;
    KeSetEvent(&header->usageEvent, IO_NO_INCREMENT, FALSE);
    return inUse;
}

int32_t ZxDeviceIdIsInUse(OxsDeviceIdState *state)
{
    if (!state)
        return 0;
    // The top mapping wins; the bottom one is consulted only when there is no top, and a state
    // with neither is not in use.
    ZarvoDevState *ds = state->mappedTop ? state->mappedTop : state->mappedBottom;
    if (!ds || !ds->winDev)
        return 0;
    ZarvoWinZarvoDev *record = ds->winDev;
    // Nests inside the identity state's semaphore, which the caller holds, and holds the device
    // object in place while UsageInForce waits on the event within it.
    ZarvoGetSema(&record->sema);
    int32_t inUse = record->deviceObject ? UsageInForce(record->deviceObject) : 0;
    ZarvoPutSema(&record->sema);
    return inUse;
}

// ---- 102: a user device number for an identity ------------------------------------------------

static uint32_t AssignUserDev(const OxsDevIdUnion *identity)
{
    // The number is read before the close, because the record may not be touched once its
    // reference is given back. With no record the answer is ZARVO_USER_DEV_NONE.
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpenByIdEx(identity, ZARVO_WIN_ID_TYPE_ANY);
    if (!record)
        return ZARVO_USER_DEV_NONE;
    uint32_t number = (uint32_t)record->userDev;
    ZarvoWinZarvoDevClose(record);
    return number;
}

// ---- installation --------------------------------------------------------------------------------

void ZarvoWinInstallIocmdHooks(void)
{
    // Runs from InstallHooks, before the core starts. The first four entries serve the core's
    // routing, the assign hook serves command 102, and the last two are where the control device's
    // own requests arrive.
    zarvoPlatformHooks.pathInUse = ZxDeviceIdIsInUse;
    zarvoPlatformHooks.multipathIocmd = ZarvoWinMultipathIocmd;
    zarvoPlatformHooks.multipathPacketIocmd = OxsPlaformPacketIocmd;
    zarvoPlatformHooks.platformPacketIocmd = ZarvoWinOxavPacketIocmd;
    zarvoAssignUserDevHook = AssignUserDev;
    zarvoWinControlCommands.iocmd = ZarvoWinIocmdHandler;
    zarvoWinControlCommands.packet = ZarvoWinPacketIocmd;
}
