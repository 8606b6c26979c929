// The descriptor entries the base driver calls for OxavGpx's devices:
// recognition and withdrawal, dispatch and completion, device start, capacity
// changes, and the commands addressed to module "GPX".
#include "gpx_internal.h"

#include <cstring>

#include "devid.h"
#include "dispatch.h"
#include "iocmd.h"
#include "pirp.h"
#include "size_update.h"
#include "zarvo_dev.h"
#include "zx_services.h"

// Places one context between a lower device and the device exported above it, and lets the
// managers of that level claim the pair. GpxRecognize builds the context and offers it to the
// managers through GpxCallRecognize; GpxStartStop repeats the offer for a device that only starts
// later. From then on the context's owner decides the path: requests, completions and size changes
// go to the owning manager, or pass straight through when there is none. GpxUnrecognize undoes the
// pairing in reverse, if the owner agrees. Manager callbacks for recognition and commands run
// under the level's instance semaphore, taken after gpxAttachSema where both are needed.
void GpxCallRecognize(GpxInstance *instance, GpxDeviceContext *context)
{
    ZarvoLe *head = instance->managers;
    for (ZarvoLe *le = head; le;) {
        auto *node = CONTAINING_RECORD(le, GpxManagerNode, links);
        // The list is circular and null when empty, so the walk ends on returning to the head. The
        // next link is read before the callback, which leaves the node's own links unread
        // afterwards.
        le = le->next;
        if (node->recognize)
            node->recognize(context);
        if (le == head)
            break;
    }
}

ZarvoDev *GpxRecognize(ZarvoDev *lower)
{
    GPX_LOG(ZX_LOG_DEBUG, GPX_EVENT_RECOGNIZE, "GpxRecognize.");
    int32_t level = lower->claimer->descriptor->level;
    GpxInstance *instance = gpxInstances[level];

    auto *context = static_cast<GpxDeviceContext *>(
        ZarvoPlatformMalloc(sizeof(GpxDeviceContext), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    context->extensionDevice = lower;
    context->level = level;
    // Both directions are linked here: entries called with the lower device find the context
    // through claimerContext, those called with the exported one through ownerContext.
    lower->claimerContext = context;
    OxsStartDevice(lower);
    ZarvoDev *exported = ZarvoCreateDevice(lower->idState, &instance->descriptor);
    exported->ownerContext = context;
    context->exportedDevice = exported;

    ZarvoRWSemaGet(&gpxAttachSema, ZARVO_RWSEMA_READ);
    ZarvoGetSema(&instance->sema);
    ZxExtDeviceInUseUpdate(lower, 0);
    ZarvoEnqueue(&instance->devices, &context->levelLinks);
    // A device that did not start is still listed and exported, but no manager sees it yet;
    // GpxStartStop makes the offer once a start succeeds.
    if (lower->started)
        GpxCallRecognize(instance, context);
    ZarvoPutSema(&instance->sema);
    ZarvoRWSemaPut(&gpxAttachSema, ZARVO_RWSEMA_READ);
    // Exporting comes last, with both semaphores given back, so a manager that claimed the device
    // is already its owner when it is exported.
    return ZarvoExportDevice(exported);
}

// Closes whatever opens a manager kept after agreeing to give the device up,
// so that no manager is left holding a freed context.
static void DropRemainingOpens(GpxDeviceContext *context)
{
    if (context->owner == nullptr)
        return;
    // However many opens remain, say three, they collapse into a single last close. The caller
    // holds the instance semaphore.
    context->openCount = 0;
    GpxLastClose(context);
}

static void StopExtensionDevice(ZarvoDev *lower)
{
    if (!lower->started)
        return;
    // The device refuses while requests are held or waited for in it; they
    // drain on their own once its upper device is gone.
    while (OxsStopDevice(lower) != 0)
        ZxSnooze(1);
}

// Returns null when the device was given up, otherwise the device that still stands above it; on a
// refusal the context stays intact and in use.
ZarvoDev *GpxUnrecognize(ZarvoDev *lower)
{
    GPX_LOG(ZX_LOG_DEBUG, GPX_EVENT_RECOGNIZE, "GpxUnrecognize.");
    auto *context = static_cast<GpxDeviceContext *>(lower->claimerContext);
    GpxInstance *instance = gpxInstances[context->level];
    ZarvoDev *exported = context->exportedDevice;

    ZarvoGetSema(&instance->sema);
    GpxManagerNode *owner = context->owner;
    // A manager is asked before the device goes: once it is unexported, a
    // refusal would leave the column without its top.
    if (owner && (!owner->release || (owner->unrecognizeQuery && owner->unrecognizeQuery(context) != 0) ||
                  owner->release(context) != 0)) {
        ZarvoPutSema(&instance->sema);
        return exported;
    }
    DropRemainingOpens(context);

    // The flag covers the stretch in which the unexport runs without the semaphore, and is cleared
    // on both outcomes.
    context->unrecognizing = 1;
    ZarvoPutSema(&instance->sema);
    ZarvoDev *refused = ZarvoUnexportDevice(exported);
    ZarvoGetSema(&instance->sema);
    if (refused) {
        // Uses the owner read before its opens were dropped, so the manager that agreed to the
        // release is the one told that it failed.
        if (owner && owner->unrecognizeFailed)
            owner->unrecognizeFailed(context);
        context->unrecognizing = 0;
        ZarvoPutSema(&instance->sema);
        GPX_LOG(ZX_LOG_WARNING, GPX_EVENT_UNRECOGNIZE_ERROR, "GpxUnrecognize: unexport failed.");
        return refused;
    }
    context->unrecognizing = 0;
    ZarvoDequeueLe(&instance->devices, &context->levelLinks);
    ZxExtDeviceInUseUpdate(lower, 1);
    ZarvoPutSema(&instance->sema);

    ZarvoDestroyDevice(exported);
    StopExtensionDevice(lower);
    // The context is freed only after the exported device is gone, the lower one has stopped and
    // its pointer to the context is cleared.
    lower->claimerContext = nullptr;
    ZarvoPlatformFree(context);
    return nullptr;
}

OxsStatus GpxIocmd(uint32_t command, void *buffer, uint32_t length)
{
    (void)buffer;
    (void)length;
    GPX_LOG(ZX_LOG_DEBUG, GPX_EVENT_IOCMD, "GpxIocmd: cmd 0x%x.", (unsigned)command);
    // Managers are reached through the packet command only.
    return OXS_STATUS_UNKNOWN_COMMAND;
}

static GpxManagerNode *FindManager(const char *name, GpxInstance **where)
{
    for (GpxInstance *instance : gpxInstances) {
        if (instance == nullptr)
            continue;
        ZarvoLe *head = instance->managers;
        for (ZarvoLe *le = head; le;) {
            auto *node = CONTAINING_RECORD(le, GpxManagerNode, links);
            // Compares the full fixed length, so a caller must pad the name with zeros exactly as
            // the node does. Levels are searched upwards, and the lowest one holding the name
            // wins.
            if (memcmp(node->name, name, GPX_MANAGER_NAME_LEN) == 0) {
                *where = instance;
                return node;
            }
            le = le->next;
            if (le == head)
                break;
        }
    }
    return nullptr;
}

static int IsInput(uint32_t type)
{
    return type == IOCMD_PACKET_INPUT || type == IOCMD_PACKET_INOUT;
}

OxsStatus GpxPacketIocmd(uint32_t command, uint32_t count, IocmdPacket *packets)
{
    GPX_LOG(ZX_LOG_DEBUG, GPX_EVENT_IOCMD, "GpxPacketIocmd: cmd %d nPackets %d\n", (int)command, (int)count);
    // Packet 0 must be an input packet of exactly the header's size. This is checked before the
    // command code, so a malformed header gives an invalid argument even with an unknown command.
    if (count < 1 || packets == nullptr || !IsInput(packets[0].packetType) ||
        packets[0].length != sizeof(GpxManagerCommand) || packets[0].address == 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    if (command == GPX_PKT_MANAGER_IOCMD) {
        if (count != 2 || packets[1].packetType != IOCMD_PACKET_INOUT)
            return OXS_STATUS_INVALID_ARGUMENT;
    } else if (command != GPX_PKT_MANAGER_PACKET_IOCMD) {
        return OXS_STATUS_UNKNOWN_COMMAND;
    }
    GpxManagerCommand header;
    memcpy(&header, reinterpret_cast<const void *>((uintptr_t)packets[0].address), sizeof header);

    // A manager's own command may come back here while it holds the attach
    // semaphore exclusively.
    int32_t shared = !ZarvoRWSemaOwns(&gpxAttachSema);
    if (shared)
        ZarvoRWSemaGet(&gpxAttachSema, ZARVO_RWSEMA_READ);
    GpxInstance *instance = nullptr;
    GpxManagerNode *node = FindManager(header.name, &instance);
    OxsStatus status;
    if (node == nullptr) {
        status = OXS_STATUS_UNAVAILABLE;
    } else if (command == GPX_PKT_MANAGER_IOCMD ? node->command == nullptr : node->packetCommand == nullptr) {
        status = OXS_STATUS_UNKNOWN_COMMAND;
    } else {
        // The command runs with the level's semaphore held. One that waits for a device to be
        // recognised there must give it back meanwhile, as DmConfigGhosts does, because
        // GpxRecognize takes it.
        ZarvoGetSema(&instance->sema);
        if (command == GPX_PKT_MANAGER_IOCMD)
            status = node->command(header.command, reinterpret_cast<void *>((uintptr_t)packets[1].address),
                                   packets[1].length);
        else
            status = node->packetCommand(header.command, count - 1, packets + 1);
        ZarvoPutSema(&instance->sema);
    }
    if (shared)
        ZarvoRWSemaPut(&gpxAttachSema, ZARVO_RWSEMA_READ);
    return status;
}

void GpxDispatch(ZarvoDev *dev, Pirp *pirp)
{
    auto *context = static_cast<GpxDeviceContext *>(dev->ownerContext);
    context->ioSeen = 1;
    // The owner changes only while the exported device is suspended and
    // drained (open and close), so it cannot change under a dispatch.
    GpxManagerNode *owner = context->owner;
    if (owner && owner->dispatch) {
        auto *area = static_cast<GpxPirpArea *>(pirp->top->callerPrivate);
        // Clearing the area leaves its completion null, so GpxCompletion calls back only if the
        // manager sets one during dispatch.
        memset(area, 0, sizeof *area);
        area->context = context;
        owner->dispatch(context, pirp);
        return;
    }
    // Without a dispatching owner the private area is never prepared, so no completion may be left
    // on this entry to read it.
    pirp->top->completion = nullptr;
    ZarvoDispatchX(context->extensionDevice, pirp, 0);
}

int32_t GpxCompletion(Pirp *pirp)
{
    auto *area = static_cast<GpxPirpArea *>(pirp->top->callerPrivate);
    if (area->completion)
        return area->completion(pirp);
    return 1;
}

int32_t GpxStartStop(ZarvoDev *dev, int32_t start)
{
    // Stops are accepted without touching the lower device, and a start of one already running
    // does not offer it to the managers again.
    if (!start)
        return 0;
    auto *context = static_cast<GpxDeviceContext *>(dev->ownerContext);
    ZarvoDev *lower = context->extensionDevice;
    if (lower->started)
        return 0;
    int32_t failed = OxsStartDevice(lower);
    if (failed)
        return failed;
    GpxInstance *instance = gpxInstances[context->level];
    ZarvoRWSemaGet(&gpxAttachSema, ZARVO_RWSEMA_READ);
    ZarvoGetSema(&instance->sema);
    GpxCallRecognize(instance, context);
    ZarvoPutSema(&instance->sema);
    ZarvoRWSemaPut(&gpxAttachSema, ZARVO_RWSEMA_READ);
    return 0;
}

void GpxSizeChanged(ZarvoDev *lower)
{
    auto *context = static_cast<GpxDeviceContext *>(lower->claimerContext);
    GpxInstance *instance = gpxInstances[context->level];
    ZarvoGetSema(&instance->sema);
    GpxManagerNode *owner = context->owner;
    // The open taken for the owner holds the device while its callback runs without the semaphore.
    // The callback then has to pass the new size up itself, as DmSizeChanged does; with no
    // callback, or if the open fails, it is passed up below.
    if (owner && owner->sizeChanged && GpxDeviceOpenX(context, owner, 0)) {
        ZarvoPutSema(&instance->sema);
        owner->sizeChanged(context);
        ZarvoGetSema(&instance->sema);
        GpxDeviceClose(context);
        ZarvoPutSema(&instance->sema);
        return;
    }
    ZarvoPutSema(&instance->sema);
    GpxUpdateSizeUp(context);
}
