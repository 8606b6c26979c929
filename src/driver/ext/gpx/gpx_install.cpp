// Installation and unload of OxavGpx: the descriptor template, the levels it
// registers at, its log module, and the base's start and stop callouts.
#include "gpx_internal.h"

#include <cstddef>
#include <cstring>

#include "iocmd.h"
#include "kmd_records.h"
#include "platform_registry.h"
#include "win_driver.h"
#include "win_kmd.h"
#include "win_services.h"

ExtensionDescriptor gpxTemplate;
GpxInstance *gpxInstances[GPX_LEVELS];
uint32_t gpxRegisteredLevels;
ZarvoRWSema gpxAttachSema;

static_assert(offsetof(ExtensionDescriptor, registration) == 192, "the template is 192 bytes");
static_assert(sizeof(ExtensionDescriptor::reserved) >= sizeof(LogSettings), "log settings fit the template");
static_assert(offsetof(ExtensionDescriptor, reserved) % alignof(LogSettings) == 0, "log settings aligned");

// The registry's log settings, copied into the template by the first start
// callout.
static uint32_t gpxRegistryLogLevel;
static uint32_t gpxRegistryLogMask;
static int32_t gpxStarted;

static LogSettings *GpxLogSettings(const char *module)
{
    (void)module;
    return GpxTemplateLog();
}

static void FillTemplate(void)
{
    ExtensionDescriptor &d = gpxTemplate;
    memset(&d, 0, sizeof d);
    d.version = 0;
    strncpy(d.name, GPX_MODULE, sizeof d.name);
    strncpy(d.label, GPX_MODULE, sizeof d.label);
    d.init = GpxInit;
    d.recognize = GpxRecognize;
    d.unrecognize = GpxUnrecognize;
    d.command = GpxIocmd;
    d.dispatch = GpxDispatch;
    d.uninstall = GpxStop;
    d.privateSize = GPX_PIRP_AREA_SIZE;
    d.packetCommand = GpxPacketIocmd;
    d.startStop = GpxStartStop;
    d.sizeChanged = GpxSizeChanged;
    LogSettings log = {};
    log.level = ZX_LOG_INFO;
    log.logMask = ~0ull;
    memcpy(d.reserved, &log, sizeof log);
}

// The value of the first field of the record `property`, read as hexadecimal
// into *value; the record is deleted. Nothing when there is none.
static void TakeLevelsRecord(const char *property, uint32_t *value)
{
    KmdRecord *record = ZxKmdLookupRecord(property, nullptr);
    if (record == nullptr)
        return;
    if (record->count > 0 && record->pairs[0].value != nullptr)
        *value = GpxHtoI(record->pairs[0].value);
    ZxKmdDeleteRecord(property, record);
}

static void ReadRegistryLog(void)
{
    gpxRegistryLogMask = 0;
    gpxRegistryLogLevel = ZX_LOG_DEBUG;
    const WCHAR *path = nullptr;
    if (!NT_SUCCESS(OxavPlatformGetParametersPath(&path)) || path == nullptr)
        return;
    OxavPlatformGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, path, u"GpxLogMask", 0, &gpxRegistryLogMask);
    OxavPlatformGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, path, u"GpxLogLevel", 0, &gpxRegistryLogLevel);
}

int32_t GpxInstall(void)
{
    ZarvoWinInitBaseLibrary();
    ReadRegistryLog();
    FillTemplate();
    gpxStarted = 0;

    uint32_t additional = 0;
    uint32_t excluded = GPX_DEFAULT_EXCLUDED;
    OxsWinProcessDriverPropertyEx("kmd_gpx_levels_mask", ZARVO_WIN_KMD_LOAD);
    OxsWinProcessDriverPropertyEx("kmd_gpx_levels_mask_not", ZARVO_WIN_KMD_LOAD);
    TakeLevelsRecord("gpx_levels_mask", &additional);
    TakeLevelsRecord("gpx_levels_mask_not", &excluded);

    ZxRegisterModuleForLog(GPX_MODULE, GpxLogSettings, nullptr);
    // Ready before the first registration: the base may offer devices to a
    // level as soon as it is registered.
    ZarvoRWSemaInit(&gpxAttachSema, "GpxAttachSema");

    uint32_t wanted = (GPX_DEFAULT_LEVELS | additional) & GPX_LEVEL_BITS & ~excluded;
    gpxRegisteredLevels = 0;
    for (int32_t level = 0; level < GPX_LEVELS; level++) {
        if (!(wanted & (1u << level)))
            continue;
        auto *instance = static_cast<GpxInstance *>(
            ZarvoPlatformMalloc(sizeof(GpxInstance), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        instance->descriptor = gpxTemplate;
        instance->descriptor.level = level;
        ZarvoInitializeSema(&instance->sema, "GpxInstanceSema", 1);
        gpxInstances[level] = instance;
        if (ZarvoRegisterExtension(&instance->descriptor) != 0) {
            gpxInstances[level] = nullptr;
            ZarvoFreeSema(&instance->sema);
            ZarvoPlatformFree(instance);
            ZarvoLogMessage(ZX_LOG_WARNING, "GpxInstall: Unable to register at level %d.", (int)level);
            continue;
        }
        gpxRegisteredLevels |= 1u << level;
    }
    return 0;
}

int32_t GpxInit(void)
{
    // One start callout per registered level: only the first acts.
    if (__atomic_exchange_n(&gpxStarted, 1, __ATOMIC_SEQ_CST))
        return 0;
    LogSettings *log = GpxTemplateLog();
    log->level = gpxRegistryLogLevel;
    log->logMask = gpxRegistryLogMask;
    return 0;
}

void GpxStop(void)
{
    // The base clears a descriptor's registration before it calls this entry,
    // so the level being stopped is the one whose copy has none; it stops the
    // levels from the highest down.
    int32_t found = -1;
    for (int32_t level = GPX_LEVELS - 1; level >= 0 && found < 0; level--)
        if (gpxInstances[level] && gpxInstances[level]->descriptor.registration == nullptr)
            found = level;
    if (found < 0)
        return;
    GpxInstance *instance = gpxInstances[found];
    gpxInstances[found] = nullptr;
    gpxRegisteredLevels &= ~(1u << found);
    ZarvoFreeSema(&instance->sema);
    ZarvoPlatformFree(instance);
}

static int32_t AnyLevelLeft(void)
{
    for (GpxInstance *instance : gpxInstances)
        if (instance)
            return 1;
    return 0;
}

int32_t GpxUninstall(void)
{
    if (AnyLevelLeft()) {
        GPX_LOG(ZX_LOG_INFO, GPX_EVENT_INIT, "_fini GpxUninstall failed.");
        return -1;
    }
    ZarvoFreeRWSema(&gpxAttachSema);
    ZxUnregisterModuleForLog(GPX_MODULE);
    return 0;
}

// Every driver is unloaded at shutdown, this one before the base that would
// stop its levels. So it asks the base to stop them first, as the base's
// extension-stop command does; the base refuses while a level still holds a
// device, and the unload then fails as GpxUninstall says.
static void StopOwnLevels(void)
{
    for (int32_t i = 0; i < GPX_LEVELS && AnyLevelLeft(); i++) {
        char name[ZARVO_EXTENSION_NAME_LEN] = GPX_MODULE;
        if (OxavIocmd(OXAV_BASE_MODULE, OXS_IOCMD_EXT_STOP, name, sizeof name) != OXS_STATUS_SUCCESS)
            break;
    }
}

int32_t GpxUnload(void)
{
    StopOwnLevels();
    return GpxUninstall();
}
