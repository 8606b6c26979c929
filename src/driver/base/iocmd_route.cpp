// Routing of commands by module name, the user-packet copy, and the stop of
// an extension.
#include "iocmd.h"

#include <cstring>

#include "command_buffer.h"
#include "devid.h"
#include "extension.h"
#include "platform_hooks.h"
#include "platform_services.h"
#include "zarvo_log.h"

#include "nt/kernel.h"

// Hands a command to the base handlers, to a registered extension or to the multipath hooks,
// depending on the module name. Plain and packet commands share RouteToModule, which counts the
// running call under zarvoLock, drops the lock for the call itself and wakes the wait channel
// afterwards. User packets are first mirrored in kernel buffers, go through the same packet
// routing and are copied back. The stop of an extension depends on those counts: it turns new
// calls away, waits for the running ones and frees the registration last.
ZarvoPlatformIocmdFn zarvoPlatformIocmdHook;
ZarvoAssignUserDevFn zarvoAssignUserDevHook;

int32_t OxsIsBaseModule(const char *module)
{
    // Five bytes, the terminator included: "oxavx" is somebody else.
    return module && strncmp(module, OXAV_BASE_MODULE, sizeof OXAV_BASE_MODULE) == 0;
}

// How the extension is entered: a command or a packet command.
struct RouteCall {
    uint32_t command;
    void *data;
    uint32_t length;
    // Count and packets are used when `packet` is nonzero, data and length when it is zero.
    uint32_t count;
    IocmdPacket *packets;
    int32_t packet;
    // Only the plain multipath hook is given this; an extension is not told where the command came
    // from.
    int32_t fromKernel;
};

// A missing entry answers as an invalid argument, unlike a missing multipath hook, which answers
// as unavailable.
static OxsStatus CallExtension(ExtensionDescriptor *descriptor, const RouteCall *call)
{
    if (call->packet) {
        if (!descriptor->packetCommand)
            return OXS_STATUS_INVALID_ARGUMENT;
        return descriptor->packetCommand(call->command, call->count, call->packets);
    }
    if (!descriptor->command)
        return OXS_STATUS_INVALID_ARGUMENT;
    return descriptor->command(call->command, call->data, call->length);
}

static OxsStatus CallMultipath(const char *module, const RouteCall *call)
{
    if (call->packet) {
        if (!zarvoPlatformHooks.multipathPacketIocmd)
            return OXS_STATUS_UNAVAILABLE;
        return zarvoPlatformHooks.multipathPacketIocmd(module, call->command, call->count, call->packets);
    }
    if (!zarvoPlatformHooks.multipathIocmd)
        return OXS_STATUS_UNAVAILABLE;
    return zarvoPlatformHooks.multipathIocmd(module, call->command, call->data, (int32_t)call->length,
                                             call->fromKernel);
}

// Steps 2 to 5 of the routing of a name other than "oxav". While a command
// runs it is counted in ZxBaseDriver.commandCalls (shutdown waits for that)
// and, for an extension, in its registration's call count (its stop waits
// for that).
static OxsStatus RouteToModule(const char *module, const RouteCall *call)
{
    int32_t &nExtOpsPending = ZxBaseDriver.commandCalls;
    ZarvoPlatformLock(&zarvoLock);
    // The test and the count below share one hold of the lock, so shutdown cannot begin between
    // them and miss this call.
    if (ZxBaseDriver.shuttingDown) {
        ZarvoPlatformUnlock(&zarvoLock);
        return OXS_STATUS_UNAVAILABLE;
    }
    nExtOpsPending++;

    OxsStatus answer;
    ExtensionRegistration *reg = OxsLookupExtension(module);
    if (reg) {
        // Taken before the lock is dropped: this count keeps the registration from being freed
        // while the command runs.
        reg->initBusy++;
        ExtensionDescriptor *descriptor = reg->descriptor;
        // Both flags are read under the lock. If no stop had begun, a later one waits for the
        // count above before it calls uninstall, so the descriptor can be used unlocked.
        int32_t started = reg->initOk;
        int32_t stopping = reg->unregistering;
        ZarvoPlatformUnlock(&zarvoLock);
        // While a stop waits for running commands, initOk is still set and a new command gets
        // UNAVAILABLE; once uninstall is due, initOk is 0 and it gets NOT_STARTED.
        if (!started)
            answer = OXS_STATUS_NOT_STARTED;
        else if (stopping)
            answer = OXS_STATUS_UNAVAILABLE;
        else
            answer = CallExtension(descriptor, call);
        ZarvoPlatformLock(&zarvoLock);
        reg->initBusy--;
    } else {
        ZarvoPlatformUnlock(&zarvoLock);
        answer = CallMultipath(module, call);
        ZarvoPlatformLock(&zarvoLock);
    }

    // From the unlock on, the registration must not be touched, as a waiting stop may free it. The
    // wake follows the lowered counts, so a sleeper that tests again sees them.
    nExtOpsPending--;
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoWakeup(&zarvoWaitChannel);
    return answer;
}

OxsStatus OxavIocmdFrom(const char *module, uint32_t command, void *data, uint32_t length, int32_t fromKernel)
{
    if (OxsIsBaseModule(module))
        return ZarvoIocmdFrom(command, data, length, fromKernel);
    // A null name does not count as the base module, so it has to be stopped here, before the
    // lookup.
    if (!module)
        return OXS_STATUS_UNAVAILABLE;
    RouteCall call = {command, data, length, 0, nullptr, 0, fromKernel ? 1 : 0};
    return RouteToModule(module, &call);
}

OxsStatus OxavIocmd(const char *module, uint32_t command, void *data, uint32_t length)
{
    // Marks the caller as kernel; a command carried out for user mode has to go through
    // OxavIocmdFrom with 0.
    return OxavIocmdFrom(module, command, data, length, 1);
}

OxsStatus OxsPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets)
{
    if (OxsIsBaseModule(module))
        return OxsPacketIocmdHandler(command, count, packets);
    if (!module)
        return OXS_STATUS_UNAVAILABLE;
    // Packet buffers are the kernel's by now (user packets were copied in),
    // and no packet command is reserved to drivers.
    RouteCall call = {command, nullptr, 0, count, packets, 1, 1};
    OxsStatus answer = RouteToModule(module, &call);
    OxavLogEvent(ZX_LOG_DEBUG, OXAV_BASE_MODULE, OXAV_EVENT_LOG_MESSAGE, nullptr,
                 "OxsPacketIocmd %s cmd %d pPackets %x nPackets %d status 0x%x.", module, (int)command,
                 (unsigned)(uintptr_t)packets, (int)count, (unsigned)answer);
    return answer;
}

// ---- user packets ----------------------------------------------------------------------

static int IsInput(uint32_t type)
{
    return type == IOCMD_PACKET_INPUT || type == IOCMD_PACKET_INOUT;
}

static int IsOutput(uint32_t type)
{
    return type == IOCMD_PACKET_OUTPUT || type == IOCMD_PACKET_INOUT;
}

static void FreeKernelPackets(IocmdPacket *kernel, uint32_t count)
{
    // Works on a half-built list too: the array starts zeroed, so slots without a buffer have
    // address 0 and are skipped.
    for (uint32_t i = 0; i < count; i++)
        if (kernel[i].address)
            ZarvoPlatformFree(reinterpret_cast<void *>((uintptr_t)kernel[i].address));
    ZarvoPlatformFree(kernel);
}

OxsStatus OxsUserPacketIocmd(const char *module, uint32_t command, uint32_t count, IocmdPacket *packets)
{
    OxavLogEvent(ZX_LOG_DEBUG, OXAV_BASE_MODULE, OXAV_EVENT_LOG_MESSAGE, nullptr,
                 "OxsUserPacketIocmd cmd 0x%x cmd %d nPackets %d.", (unsigned)command, (int)command,
                 (int)count);
    if (!packets || count == 0 || count > IOCMD_PACKET_MAX)
        return OXS_STATUS_INVALID_ARGUMENT;
    // Every packet is checked before anything is allocated, so a refusal has nothing to undo. The
    // length limit also matters for the int32_t casts of the copies below.
    for (uint32_t i = 0; i < count; i++) {
        OxavLogEvent(ZX_LOG_DEBUG, OXAV_BASE_MODULE, OXAV_EVENT_LOG_MESSAGE, nullptr, "i %d packetType %d",
                     (int)i, (int)packets[i].packetType);
        uint32_t type = packets[i].packetType;
        if (type < IOCMD_PACKET_INPUT || type > IOCMD_PACKET_INOUT ||
            packets[i].length > IOCMD_PACKET_MAX_USER_LENGTH)
            return OXS_STATUS_INVALID_ARGUMENT;
    }

    auto *kernel = static_cast<IocmdPacket *>(
        ZarvoAllocateCommandBuffer(count * sizeof(IocmdPacket), ZARVO_MALLOC_ZERO));
    if (!kernel)
        return OXS_STATUS_COPY_IN_FAILED;
    for (uint32_t i = 0; i < count; i++) {
        kernel[i].packetType = packets[i].packetType;
        kernel[i].length = packets[i].length;
        // An empty packet keeps address 0, which the packet checks of the base module accept.
        if (packets[i].length == 0)
            continue;
        // Zeroed because an output packet is copied back in full: bytes the command did not write
        // reach the user as zeros, not as old kernel memory.
        void *buffer = ZarvoAllocateCommandBuffer(packets[i].length, ZARVO_MALLOC_ZERO);
        if (!buffer) {
            FreeKernelPackets(kernel, count);
            return OXS_STATUS_COPY_IN_FAILED;
        }
        kernel[i].address = (uint64_t)(uintptr_t)buffer;
    }

    for (uint32_t i = 0; i < count; i++) {
        if (!IsInput(packets[i].packetType) || packets[i].length == 0)
            continue;
        if (OxsPlatformCopyIn(reinterpret_cast<const void *>((uintptr_t)packets[i].address),
                              reinterpret_cast<void *>((uintptr_t)kernel[i].address),
                              (int32_t)packets[i].length) != 0) {
            FreeKernelPackets(kernel, count);
            return OXS_STATUS_COPY_IN_FAILED;
        }
    }

    OxsStatus answer = OxsPacketIocmd(module, command, count, kernel);

    // Runs whatever the answer was, and takes types and lengths from the caller's array, not from
    // the kernel copy the command could change. A failed copy replaces the answer, but the
    // remaining packets are still copied.
    for (uint32_t i = 0; i < count; i++) {
        if (!IsOutput(packets[i].packetType) || packets[i].length == 0)
            continue;
        if (OxsPlatformCopyOut(reinterpret_cast<const void *>((uintptr_t)kernel[i].address),
                               reinterpret_cast<void *>((uintptr_t)packets[i].address),
                               (int32_t)packets[i].length) != 0)
            answer = OXS_STATUS_COPY_OUT_FAILED;
    }
    FreeKernelPackets(kernel, count);
    return answer;
}

// ---- extension stop --------------------------------------------------------------------

OxsStatus ZxUnregisterExtension(ExtensionRegistration *registration)
{
    // The caller holds zarvoLock and has it again on every return; it is let go during the sleeps
    // and the uninstall entry.
    if (registration->unregistering)
        return OXS_STATUS_UNAVAILABLE;
    // Tested before the mark below, so a busy extension stays usable.
    if (registration->held > 0)
        return OXS_STATUS_BUSY;
    // Set before the first sleep, which lets go of the lock: commands arriving then, or a second
    // stop, are turned away.
    registration->unregistering = 1;
    while (registration->initBusy > 0)
        ZarvoSleep(&zarvoWaitChannel, &zarvoLock);

    ExtensionDescriptor *descriptor = registration->descriptor;
    // The uninstall entry may free the descriptor.
    int32_t level = descriptor->level;
    void (*uninstall)(void) = descriptor->uninstall;
    // Done before the uninstall entry runs, since the descriptor must not be touched after it.
    registration->initOk = 0;
    descriptor->registration = nullptr;
    ZarvoPlatformUnlock(&zarvoLock);
    if (uninstall)
        uninstall();
    ZarvoPlatformLock(&zarvoLock);
    // A command that found the registration while the uninstall entry ran
    // answers at once, but still gives its count back to the registration
    // afterwards: it is freed only once no command holds it.
    while (registration->initBusy > 0)
        ZarvoSleep(&zarvoWaitChannel, &zarvoLock);

    // The lock is held from the last test of the count to here, so no new command can find the
    // registration before it is off the list.
    ZarvoDequeueLe(&zarvoExtensionLevels[level], &registration->links);
    ZarvoPlatformFree(registration);
    return OXS_STATUS_SUCCESS;
}
