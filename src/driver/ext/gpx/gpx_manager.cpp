// Managers of OxavGpx: attaching to a level, opening and closing its devices,
// and the instance semaphore they take around opens and closes.
#include "gpx_internal.h"

#include <cstring>

#include "devid.h"
#include "suspend.h"
#include "zarvo_dev.h"

// Gives null both for a level outside 0 to 10 (-1 or 11, say) and for a level in range whose slot
// is empty, so one null test covers both cases.
static GpxInstance *InstanceOf(const GpxManagerNode *node)
{
    if (node->level < 0 || node->level >= GPX_LEVELS)
        return nullptr;
    return gpxInstances[node->level];
}

// The manager name as a terminated string, for messages.
static void NameOf(const GpxManagerNode *node, char out[GPX_MANAGER_NAME_LEN + 1])
{
    // The name may fill all GPX_MANAGER_NAME_LEN characters with no terminator, so the copy has a
    // fixed length and the NUL goes into the extra byte.
    memcpy(out, node->name, GPX_MANAGER_NAME_LEN);
    out[GPX_MANAGER_NAME_LEN] = '\0';
}

int32_t GpxAttach(GpxManagerNode *node, int32_t recognizeExisting)
{
    if (node->apiVersion != GPX_API_VERSION) {
        char name[GPX_MANAGER_NAME_LEN + 1];
        NameOf(node, name);
        GPX_LOG(ZX_LOG_INFO, GPX_EVENT_ATTACH, "GpxAttach: Incompatible API version from %s.", name);
        return -1;
    }
    GpxInstance *instance = InstanceOf(node);
    if (instance == nullptr) {
        GPX_LOG(ZX_LOG_INFO, GPX_EVENT_ATTACH, "GpxAttach: Not registered at level %d.", (int)node->level);
        return -1;
    }
    if (node->pirpAreaSize > GPX_MANAGER_PIRP_MAX) {
        GPX_LOG(ZX_LOG_INFO, GPX_EVENT_ATTACH, "GpxAttach: Manager pirp is too big.");
        return -1;
    }
    // The shutdown test and the count go under one hold of the lock, so a shutdown cannot begin
    // between them and miss this manager.
    ZarvoPlatformLock(&zarvoLock);
    if (ZxBaseDriver.shuttingDown) {
        ZarvoPlatformUnlock(&zarvoLock);
        return -1;
    }
    // The base does not finish its shutdown while a manager is attached.
    ZxBaseDriver.extensionOps++;
    ZarvoPlatformUnlock(&zarvoLock);

    node->openList = nullptr;
    ZarvoRWSemaGet(&gpxAttachSema, ZARVO_RWSEMA_WRITE);
    ZarvoEnqueue(&instance->managers, &node->links);
    // The exclusive attach semaphore is still held here, so device recognition, which walks the
    // manager list with it shared, waits until the existing devices have been offered. The
    // instance semaphore is taken second, as the lock order demands.
    if (recognizeExisting) {
        ZarvoGetSema(&instance->sema);
        GpxRecognizeAllDevices(node);
        ZarvoPutSema(&instance->sema);
    }
    ZarvoRWSemaPut(&gpxAttachSema, ZARVO_RWSEMA_WRITE);
    return 0;
}

int32_t GpxDetach(GpxManagerNode *node, int32_t forceClose)
{
    GpxInstance *instance = InstanceOf(node);
    if (instance == nullptr)
        return -1;
    ZarvoGetSema(&instance->sema);
    // Each pass drops one open of the device at the head of the list. A device opened three times
    // stays at the head for three passes, until GpxLastClose unlinks it; the loop ends when the
    // list is empty.
    while (forceClose && node->openList) {
        GpxDeviceContext *context = CONTAINING_RECORD(node->openList, GpxDeviceContext, managerLinks);
        GpxDeviceClose(context);
    }
    int32_t stillOpen = node->openList != nullptr;
    // Given up before the attach semaphore is taken, because the lock order puts the attach
    // semaphore first.
    ZarvoPutSema(&instance->sema);
    if (stillOpen)
        return -1;

    ZarvoRWSemaGet(&gpxAttachSema, ZARVO_RWSEMA_WRITE);
    ZarvoDequeueLe(&instance->managers, &node->links);
    ZarvoRWSemaPut(&gpxAttachSema, ZARVO_RWSEMA_WRITE);
    // Undoes the count GpxAttach took, only once the node is off the list; the wakeup then lets a
    // waiter look at the count again.
    ZarvoPlatformLock(&zarvoLock);
    ZxBaseDriver.extensionOps--;
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoWakeup(&zarvoWaitChannel);
    return 0;
}

void GpxRecognizeAllDevices(GpxManagerNode *node)
{
    GpxInstance *instance = InstanceOf(node);
    if (instance == nullptr || node->recognize == nullptr)
        return;
    ZarvoLe *head = instance->devices;
    // The queue is circular and a null head means it is empty. The next link is read before the
    // callout runs, and the walk ends on coming back to the head.
    for (ZarvoLe *le = head; le;) {
        auto *context = CONTAINING_RECORD(le, GpxDeviceContext, levelLinks);
        le = le->next;
        node->recognize(context);
        if (le == head)
            break;
    }
}

GpxDeviceContext *GpxDeviceLookup(GpxManagerNode *node, GpxDeviceMatch match, void *first, void *second)
{
    GpxInstance *instance = InstanceOf(node);
    if (instance == nullptr || match == nullptr)
        return nullptr;
    ZarvoLe *head = instance->devices;
    for (ZarvoLe *le = head; le;) {
        auto *context = CONTAINING_RECORD(le, GpxDeviceContext, levelLinks);
        if (match(context, first, second))
            return context;
        le = le->next;
        if (le == head)
            break;
    }
    return nullptr;
}

void GpxGetManagerSema(GpxManagerNode *node)
{
    // The node's level must be registered, since InstanceOf's answer is used directly.
    ZarvoGetSema(&InstanceOf(node)->sema);
}

void GpxPutManagerSema(GpxManagerNode *node)
{
    ZarvoPutSema(&InstanceOf(node)->sema);
}

int32_t GpxOwnsManagerSema(GpxManagerNode *node)
{
    GpxInstance *instance = InstanceOf(node);
    return instance != nullptr && ZarvoOwnsSema(&instance->sema);
}

void *GpxDeviceOpen(GpxDeviceContext *context, GpxManagerNode *node)
{
    return GpxDeviceOpenX(context, node, 1);
}

void *GpxDeviceOpenX(GpxDeviceContext *context, GpxManagerNode *node, int32_t firstOpenAllowed)
{
    // A device held by another manager is refused at once. The limits on first opens apply only
    // while there is no owner, so the present owner can open again even with firstOpenAllowed 0 or
    // during a withdrawal.
    if (context->owner && context->owner != node)
        return nullptr;
    if (!context->owner && (!firstOpenAllowed || context->unrecognizing))
        return nullptr;
    ZarvoDev *lower = context->extensionDevice;
    if (!context->owner && !lower->started) {
        GpxInstance *instance = gpxInstances[context->level];
        // Starting a device takes the attach semaphore, which comes before the instance semaphore
        // in the lock order, so the latter is released around the start and the state is checked
        // again afterwards.
        ZarvoPutSema(&instance->sema);
        OxsStartDevice(lower);
        ZarvoGetSema(&instance->sema);
        // Another manager may have come first while the semaphore was given up.
        if (!lower->started || (context->owner && context->owner != node) || context->unrecognizing)
            return nullptr;
    }
    // Only the step from 0 to 1 goes on to set up the area and owner; a second open makes the
    // count 2 and returns the existing area.
    if (context->openCount++ > 0)
        return context->managerArea;

    // A zero-sized area is still an area: the open's answer must not be null.
    uint32_t size = node->deviceAreaSize ? node->deviceAreaSize : 1;
    void *area = ZarvoPlatformMalloc(size, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
    ZxExtDeviceInUseUpdate(lower, 1);
    // The owner changes while no pirp is inside the exported device, so that
    // every pirp is seen by one manager from start to end.
    OxsSimpleSuspendDevice(context->exportedDevice);
    context->owner = node;
    context->managerArea = area;
    ZarvoEnqueue(&node->openList, &context->managerLinks);
    // Runs with the owner and area set and the exported device still suspended, so the manager can
    // prepare its area before its dispatch entry gets a pirp.
    if (node->open)
        node->open(context);
    OxsSimpleResumeDevice(context->exportedDevice);
    return area;
}

GpxDeviceContext *GpxDeviceOpenFromDeviceId(const OxsDevIdUnion *deviceId, GpxManagerNode *node)
{
    return GpxDeviceOpenFromDeviceIdX(deviceId, node, 1);
}

// Compares id states by address, not by the content of the id.
static int32_t HasIdState(GpxDeviceContext *context, void *state, void *unused)
{
    (void)unused;
    return context->extensionDevice->idState == state;
}

GpxDeviceContext *GpxDeviceOpenFromDeviceIdX(const OxsDevIdUnion *deviceId, GpxManagerNode *node,
                                             int32_t firstOpenAllowed)
{
    if (deviceId == nullptr)
        return nullptr;
    OxsDeviceIdState *state = OxsDeviceIdFind(deviceId);
    if (state == nullptr)
        return nullptr;
    GpxDeviceContext *context = GpxDeviceLookup(node, HasIdState, state, nullptr);
    // The state serves only for the comparison in the lookup, so it is closed before the open,
    // whatever the lookup found.
    OxsDeviceIdClose(state);
    if (context == nullptr || GpxDeviceOpenX(context, node, firstOpenAllowed) == nullptr)
        return nullptr;
    return context;
}

// Needs a non-null owner and leaves openCount alone; GpxDeviceClose calls it when the count
// reaches 0.
void GpxLastClose(GpxDeviceContext *context)
{
    GpxManagerNode *owner = context->owner;
    OxsSimpleSuspendDevice(context->exportedDevice);
    // The callout comes before the unlinking and freeing, so it still finds managerArea and owner
    // in place.
    if (owner->close)
        owner->close(context);
    ZarvoDequeueLe(&owner->openList, &context->managerLinks);
    ZarvoPlatformFree(context->managerArea);
    context->managerArea = nullptr;
    context->owner = nullptr;
    OxsSimpleResumeDevice(context->exportedDevice);
    ZxExtDeviceInUseUpdate(context->extensionDevice, 0);
}

void GpxDeviceClose(GpxDeviceContext *context)
{
    // A close without an open is the caller's mistake; it must not free
    // another manager's area.
    if (context->owner == nullptr || context->openCount <= 0)
        return;
    // With two opens the first close only lowers the count to 1; the second reaches 0 and releases
    // the device.
    if (--context->openCount == 0)
        GpxLastClose(context);
}
