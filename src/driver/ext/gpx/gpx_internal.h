// OxavGpx's own state: the descriptor template, the per-level instances, the
// attach semaphore, and the entries the base driver calls.
//
// Lock order: gpxAttachSema, then a level's instance semaphore, then the
// base's locks. The instance semaphore guards the level's device queue, its
// manager list, every device context's owner, area and open count, and every
// manager callout but the capacity-change one. The attach semaphore is taken
// exclusively to change a manager list and shared to walk one where no
// instance semaphore is held yet (recognition, device start, packet
// commands).
#pragma once

#include <cstdint>

#include "extension.h"
#include "gpx.h"
#include "zarvo_log.h"
#include "zarvo_sync.h"

#define GPX_MODULE GPX_MODULE_NAME
#define GPX_DEFAULT_LEVELS 0x2A8u  // levels 3, 5, 7 and 9
#define GPX_DEFAULT_EXCLUDED 0xA8u // levels 3, 5 and 7
#define GPX_LEVEL_BITS 0x7FFu      // levels 0 to 10

#define GPX_LOG(level, bits, ...) OxavLogEvent((level), GPX_MODULE, (bits), nullptr, __VA_ARGS__)

// One per registered level (non-paged pool).
struct GpxInstance {
    ExtensionDescriptor descriptor; // the template's copy for this level; its
                                    // `registration` is the base's link
    ZarvoLe *devices;               // GpxDeviceContext::levelLinks
    ZarvoLe *managers;              // GpxManagerNode::links
    ZarvoSema sema;                 // "GpxInstanceSema", count 1
};

// The template the instances are copied from; its reserved bytes hold the
// log settings of module "GPX".
extern ExtensionDescriptor gpxTemplate;
extern GpxInstance *gpxInstances[GPX_LEVELS];
extern uint32_t gpxRegisteredLevels; // bit n: level n registered
extern ZarvoRWSema gpxAttachSema;    // "GpxAttachSema"

inline LogSettings *GpxTemplateLog(void)
{
    return reinterpret_cast<LogSettings *>(gpxTemplate.reserved);
}

// The driver's installation and unload (GpxInstall: always 0).
int32_t GpxInstall(void);
// 0 when everything was given back; -1 while a level is still registered.
int32_t GpxUninstall(void);
// The unload routine's work: the base stops this driver's levels unless they
// still hold devices, then GpxUninstall.
int32_t GpxUnload(void);

// Descriptor entries.
int32_t GpxInit(void);
ZarvoDev *GpxRecognize(ZarvoDev *lower);
ZarvoDev *GpxUnrecognize(ZarvoDev *lower);
OxsStatus GpxIocmd(uint32_t command, void *buffer, uint32_t length);
OxsStatus GpxPacketIocmd(uint32_t command, uint32_t count, IocmdPacket *packets);
void GpxDispatch(ZarvoDev *dev, Pirp *pirp);
void GpxStop(void);
int32_t GpxStartStop(ZarvoDev *dev, int32_t start);
void GpxSizeChanged(ZarvoDev *lower);
// Set on a pirp by the dispatch-down services: calls the area's manager
// completion.
int32_t GpxCompletion(Pirp *pirp);

// The last-close steps of a device (instance semaphore held).
void GpxLastClose(GpxDeviceContext *context);
// Every attached manager's recognise callout for the context (attach
// semaphore and instance semaphore held).
void GpxCallRecognize(GpxInstance *instance, GpxDeviceContext *context);
