// Start and stop of the multipath engine and its Windows platform,
// recognition and unrecognition of paths, and the small platform hooks.
#include "mpx_start.h"

#include <cstdio>
#include <cstring>

#include "nt/srb.h"
#include "qv/storport/ioctl.h"

#include "daemon.h"
#include "dsm_adapter.h"
#include "dsm_disk.h"
#include "dsm_dispatch.h"
#include "dsm_entry.h"
#include "dsm_log.h"
#include "dsm_pirp.h"
#include "dsm_register.h"
#include "dsm_route.h"
#include "dsm_services.h"
#include "dsm_zarvodev.h"
#include "host_id.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_hostreg.h"
#include "mpx_interpret.h"
#include "mpx_iocmd.h"
#include "mpx_iocmd_control.h"
#include "mpx_iocmd_settings.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_periodic.h"
#include "mpx_perfstats.h"
#include "mpx_pmi.h"
#include "mpx_probe.h"
#include "mpx_reserve.h"
#include "mpx_select.h"
#include "mpx_standby.h"
#include "oxav_mpapi/mpx_events.h"
#include "scsi_status.h"
#include "timeout.h"
#include "zarvo_log.h"

// Starts and stops the multipath engine on Windows and ties device records to engine paths.
// MpxInit sets up shared state in mpxEngine and calls MpxWinPlatformInit, which installs hooks,
// creates daemons and starts the periodic pass; MpxWinTeardown stops that pass before it removes
// paths. MpxRecognize finds or creates a device's path and binds the two, and MpxUnrecognize waits
// until the path is idle before it unbinds them. Both do this with mpxGlobals.rwSema held for
// writing. The remaining functions manage the platform parts of volumes and paths, translate SCSI
// results into request status and convert 32-bit directed I/O blocks.
MpxEngineState mpxEngine;
MpxEngineHooks mpxEngineHooks;

static void MpxUninstall(void)
{
    MpxShutdown();
}

// Only the start, the uninstall and the private size are filled in. The null recognition slots
// mean that MpxRecognize and MpxUnrecognize are not reached through this table.
ExtensionDescriptor mpxExtensionDescriptor = {
    .version = 0,
    .name = MPX_EXTENSION_NAME,
    .label = MPX_EXTENSION_LABEL,
    .level = MPX_EXTENSION_LEVEL,
    .init = MpxInit,
    .recognize = nullptr,
    .unrecognize = nullptr,
    .configureDeviceId = nullptr,
    .unconfigureDeviceId = nullptr,
    .command = nullptr,
    .dispatch = nullptr,
    .uninstall = MpxUninstall,
    .privateSize = (int32_t)DSM_PIRP_PRIVATE_BYTES,
    .packetCommand = nullptr,
    .reserved = {},
    .startStop = nullptr,
    .sizeChanged = nullptr,
    .registration = nullptr,
};

#define MPX_LIVE_TEST_INTERVAL 1200u
#define MPX_REGISTRATION_INTERVAL 300u

// ---- start ------------------------------------------------------------------------------------------

int32_t MpxInit(void)
{
    MpxObjectsInit();
    // Allocated zeroed, so MpxGetHostRegInfo returns zeros until something is stored in the block.
    // MpxWinTeardown frees it.
    mpxEngine.hostRegInfo =
        ZarvoPlatformMalloc(MPX_HOST_REG_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
    ZarvoInitializeSema(&mpxEngine.hostRegInfoSema, "mpxHostRegInfoSema", 1);
    ZarvoInitializeLock(&mpxEngine.timeoutIdsLock, "TimeoutIdsLock", ZARVO_LOCK_CLASS_OBJECT);
    MpxDelayInit();
    // The policy-by-name command sets each volume through the volume-mode
    // command's checks and messages.
    mpxSetVolPolicyHandler = MpxIocmdSetVolPolicy;
    // This driver's own build of the time-out service: the periodic timer
    // and every delay of the engine fire on its daemon.
    ZarvoTimeoutPreInit();
    // A daemon that already exists is used again; MpxWinTeardown destroys it and clears the
    // pointer, so a later start creates a new one.
    if (zarvoTimeoutDaemon == nullptr)
        zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
    if (zarvoTimeoutDaemon->threadCount == 0)
        return 1;
    int32_t result = MpxWinPlatformInit();
    // Must follow MpxWinPlatformInit, which fetches the host id. The cast binds first, so the
    // shift is done in 64 bits: the prefix lands in bits 48 and up, and the host id fills the bits
    // below it.
    mpxEngine.reservationKey = (uint64_t)MPX_RESERVATION_KEY_PREFIX << 48 | mpxEngine.hostId;
    return result;
}

static int32_t PlatformInquiry(DsmZarvoDev *device, uint8_t *inquiry, ZarvoSCSIStatus_t *status)
{
    return OxsInquiry(device, inquiry, status);
}

static void VolumeCreated(MpxVol *volume, char *deviceName)
{
    (void)volume;
    (void)deviceName;
}

// The adapter record goes with its HBA port.
static void HbaPortReleased(MpxHbaPort *hba)
{
    // Gives back the references still held, one at a time; pointer and count are read anew for
    // each turn. The names are freed only when none is left.
    while (hba->adapter != nullptr && static_cast<DsmWinAdapter *>(hba->adapter)->refs > 0)
        MpxDsmWinAdapterRelease(hba);
    MpxDsmWinFreeAdapterNames(hba);
}

static void ClearStsysRegistration(MpxStsys *stsys)
{
    MpxClearStSysRegistration(stsys);
}

// ---- the periodic chain and path tests, as the engine's slots see them ----------------------------

static void FirstPeriodicPass(void)
{
    MpxPeriodicCallout(0);
}

// A test the DSM asks for; the caller holds "pRWSemaForSwapAll" and the
// volume's rwSema shared.
static int32_t TestPathNow(MpxDevice *path, int32_t kind)
{
    (void)kind;
    return MpxTestPath(path, path->vol);
}

// Nonzero once no pass is armed and none runs: a running pass sees the
// stop and arms no other.
static int32_t CancelPeriodic(void)
{
    // The stop comes before the question: asked the other way round, a pass could be armed after
    // the answer and run on unnoticed.
    MpxPeriodicStop();
    return !MpxPeriodicRunning();
}

// Returns 0 on success and 1 when a daemon could not be created. The order matters towards the
// end: MpxPeriodicBind needs both daemons and the semaphore, and the first pass needs everything
// before it.
int32_t MpxWinPlatformInit(void)
{
    mpxEngine.testsFromPeriodicCallout = 1;
    mpxPlatformHooks.inquiry = PlatformInquiry;
    mpxPlatformHooks.volumeCreated = VolumeCreated;
    mpxPlatformHooks.volumeOpened = MpxDsmWinOpenVolume;
    mpxPlatformHooks.volumeDestroying = MpxDsmWinCloseVolume;
    mpxPlatformHooks.pathCreated = MpxDsmWinOpenPath;
    mpxPlatformHooks.pathFreed = MpxDsmWinClosePath;
    mpxPlatformHooks.hbaPortReleased = HbaPortReleased;
    mpxPlatformHooks.clearStsysRegistration = ClearStsysRegistration;
    mpxPlatformHooks.formatVolName = MpxFormatVolName;
    mpxPlatformHooks.formatInt = MpxFormatInt;
    mpxGlobals.newPathsNotDeferred = 1;
    mpxEngine.refuseIoToUnreadyVolume = 0;
    mpxEngine.destroyVolumesAtTeardown = 0;
    mpxEngine.periodicInterval = 1;
    mpxEngine.liveTestInterval = MPX_LIVE_TEST_INTERVAL;
    mpxEngine.keepWhileBusy = 1;
    // MpxInit builds the reservation key from this value after the return.
    mpxEngine.hostId = OxsPlatformGetHostId();
    MpxDsmWinInstallRequestPath();
    // Numbers the engine does not serve: suspend and resume of a volume's
    // I/O, and those the platform refuses.
    mpxIocmdCallout = MpxWinIocmd;
    // Reservations: the dispatch steps, and the platform's registration of
    // a tested path.
    MpxReservationInstall();
    mpxRegistrationHook = MpxDsmWinRegister;
    mpxReservationOptions.proactiveRegistration = mpxWinParams.proactiveRegistration;
    // Auto-standby and the latency monitor.
    MpxStandbyInstall();
    mpxIopfStandbyHook = MpxWinLogIopfErrors;
    mpxEngineHooks.firstPeriodicPass = FirstPeriodicPass;
    mpxEngineHooks.testPath = TestPathNow;
    mpxEngineHooks.cancelPeriodic = CancelPeriodic;
    mpxEngineHooks.releaseDelays = MpxCancelDelays;

    mpxEngine.periodicDaemon = ZarvoCreateThreadedDaemon("MpxPeriodicCallbackDaemon", 1);
    if (mpxEngine.periodicDaemon == nullptr)
        return 1;
    // Allocated on its own rather than kept inside mpxEngine, so the teardown must both release
    // the semaphore and free its memory.
    mpxEngine.swapAllSema =
        static_cast<ZarvoRWSema *>(ZarvoPlatformMalloc(sizeof(ZarvoRWSema), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    ZarvoRWSemaInit(mpxEngine.swapAllSema, "pRWSemaForSwapAll");
    mpxEngine.winDaemon = ZarvoCreateThreadedDaemon("MpxWinDaemon", 1);
    if (mpxEngine.winDaemon == nullptr)
        return 1;
    MpxPeriodicBind(mpxEngine.periodicDaemon, mpxEngine.winDaemon, mpxEngine.swapAllSema);

    // After the driver's parameters: the registry value does not survive.
    mpxEngine.regInterval = MPX_REGISTRATION_INTERVAL;
    MpxPmiInitTiming();
    MpxPmiInstallHooks();
    MpxHostRegInstall();
    MpxPerfStatsInstall();
    // The two path events are switched on before the registry masks are read into the same
    // settings; without a registry path these settings stand.
    mpxLogSettings.logMask |= OXAV_EVENT_MP_PATH_ADDED | OXAV_EVENT_MP_PATH_DELETED;
    if (mpxWinRegistryPath.Buffer != nullptr)
        DsmReadLogMasks(&mpxWinRegistryPath, &mpxLogSettings);

    // Set before the first pass is started. Until then MpxWinTeardown returns at once, so a start
    // that failed earlier is not torn down by it.
    mpxEngine.started = 1;
    if (mpxEngineHooks.firstPeriodicPass != nullptr)
        mpxEngineHooks.firstPeriodicPass();
    return 0;
}

// ---- recognition ------------------------------------------------------------------------------------

// The record's identity as a path address: 1 for a logical unit's SCSI
// address, with the port word, target and LUN.
static int32_t PathAddress(const DsmZarvoDev *device, uint32_t *portWord, uint64_t *target, uint64_t *lun)
{
    const OxsDevIdUnion *id = &device->identity;
    // Only records of the path kind carry a SCSI address; for others the function returns 0 and
    // leaves the outputs untouched.
    if (id->version != DSM_PATH_IDENTITY_VERSION || id->kind != DSM_IDENTITY_KIND_PATH)
        return 0;
    uint32_t word = 0;
    // The value holds the port word in bytes 0 to 3, the target in bytes 8 to 15 and the LUN in
    // bytes 16 to 23. The copies avoid any assumption about the alignment of these bytes.
    memcpy(&word, id->value, sizeof word);
    memcpy(target, id->value + 8, sizeof *target);
    memcpy(lun, id->value + 16, sizeof *lun);
    *portWord = word;
    return 1;
}

// The binding holds a reference on the device record, so that a path device
// MPIO removed and reports again finds its engine path.
static void Bind(MpxDevice *path, DsmZarvoDev *device)
{
    // Recognising a bound device again must not take a second reference, because Unbind gives back
    // only one.
    if (path->lower == device)
        return;
    DsmZarvoDevOpen(&device->identity);
    MpxVol *volume = path->vol;
    // The path's deviceLock is taken before the volume's volLock, here and in Unbind; taking them
    // the other way round elsewhere could deadlock. Under both, the links in the two directions
    // change together.
    ZarvoPlatformLock(&path->deviceLock);
    if (volume != nullptr)
        ZarvoPlatformLock(&volume->volLock);
    path->lower = device;
    path->lowerWord = device;
    device->enginePath = path;
    if (volume != nullptr)
        ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);
}

static void Unbind(MpxDevice *path, DsmZarvoDev *device)
{
    MpxVol *volume = path->vol;
    ZarvoPlatformLock(&path->deviceLock);
    if (volume != nullptr)
        ZarvoPlatformLock(&volume->volLock);
    path->lower = nullptr;
    path->lowerWord = nullptr;
    device->enginePath = nullptr;
    if (volume != nullptr)
        ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);
    // The reference from Bind goes last, after both links are cut and the locks are free, because
    // the record may disappear with it.
    DsmZarvoDevRelease(device);
}

// Ownership the module reported for the volume, while it is still unknown.
static void LearnOwnership(MpxVol *volume, const MpxStsysInfo *info)
{
    ZarvoPlatformLock(&volume->volLock);
    // Once the owner is known, nothing here is changed, the default owner included, so an older
    // inquiry cannot overwrite later knowledge.
    if (!volume->ownerKnown) {
        if (info->lunState == 1 || info->lunState == 2) {
            // State 1 names the reporting controller as owner, state 2 the other one of the pair.
            // A report from controller 0 with state 2 gives owner 1, from controller 1 with state
            // 2 it gives owner 0. Other states leave the owner unknown.
            volume->owner = info->lunState == 1 ? info->controller : info->controller == 0 ? 1u : 0u;
            volume->ownerKnown = 1;
        }
        if (info->defaultOwner == 0 || info->defaultOwner == 2) {
            // The same scheme for the default owner, with 0 for the reporting controller and 2 for
            // the other: controller 1 reporting 2 gives 0. It can be learned even while the
            // current owner stays unknown.
            volume->defaultOwner = info->defaultOwner == 0 ? info->controller
                                   : info->controller == 1 ? 0u
                                                           : 1u;
            volume->defaultOwnerKnown = 1;
        }
    }
    ZarvoPlatformUnlock(&volume->volLock);
}

// Creates the path of a device no path has: null when the device is not to
// be one. pMpxRWSema is held exclusively.
static MpxDevice *NewPath(DsmZarvoDev *device, uint8_t *inquiry, MpxStsysInfo *info, int32_t *ownership)
{
    LamDescriptor *lam = nullptr;
    // The claim picks the module for the device, and that module decodes the inquiry data below. A
    // device no module claims is left alone without a message.
    if (MpxLamClaim(device, inquiry, &lam, nullptr) != 0 || lam == nullptr)
        return nullptr;
    OxsDiskIdUnion volId = {};
    if (lam->getVolIdFromInq == nullptr || lam->getVolIdFromInq(inquiry, &volId) != 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 1, nullptr, "MpRecognize: MpxGetVolIdFromInq failed");
        return nullptr;
    }
    ZarvoGetSema(&mpxLamSema);
    MpxExcludedDevice *excluded = MpxExcludedVolLookup(&volId);
    ZarvoPutSema(&mpxLamSema);
    // The entry is only compared with null after the semaphore is released; it must not be read
    // here, since the list may change by now.
    if (excluded != nullptr) {
        char name[ZARVO_DISK_ID_TEXT_BYTES] = {};
        ZarvoDiskIdToAscii(&volId, name);
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 1, nullptr,
                     "Device %s is in Unmanaged/Excluded Devices' List", name);
        return nullptr;
    }
    MpxDeviceIdRecord record = {};
    memcpy(&record.devId, &device->identity, sizeof record.devId);
    uint32_t portWord = 0;
    // The result needs no check: MpxRecognize has already turned away records without a SCSI
    // address.
    PathAddress(device, &portWord, &record.target, &record.lun);
    record.hbaPortNumber = portWord;
    MpxDevice *path = MpxAddPath(&record, inquiry, &volId, lam);
    if (path == nullptr)
        return nullptr;
    *ownership = lam->getStsysInfo != nullptr && lam->getStsysInfo(inquiry, info) == 0;
    return path;
}

// Returns the device when the engine has a path for it, and null when it does not take the device.
DsmZarvoDev *MpxRecognize(DsmZarvoDev *device)
{
    if (device == nullptr)
        return nullptr;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_CONFIG, nullptr,
                 "MpxRecognize(pDevice 0x%lx)", (unsigned long)(uintptr_t)device);
    uint32_t portWord = 0;
    uint64_t target = 0, lun = 0;
    if (!PathAddress(device, &portWord, &target, &lun))
        return nullptr;
    char targetText[24], lunText[24];
    MpxFormatInt((int64_t)target, targetText, sizeof targetText);
    MpxFormatInt((int64_t)lun, lunText, sizeof lunText);
    // The bus is the second byte of the port word: 0x0302 gives bus 3. MpxDsmWinPathName prints
    // the lowest byte, here 2, as the controller.
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_CONFIG, nullptr,
                 "MpxRecognize bus %d tgt %s lun %s.", (int)(portWord >> 8 & 0xFF), targetText, lunText);

    auto *info = static_cast<MpxStsysInfo *>(
        ZarvoPlatformMalloc(sizeof(MpxStsysInfo), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    auto *inquiry = static_cast<uint8_t *>(
        ZarvoPlatformMalloc(MPX_INQUIRY_COPY, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    // Held for writing from the search to the binding, so two calls for the same device cannot
    // both miss the path and create it twice. The waiting allocations are made before it is taken.
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    int32_t ownership = 0;
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    MpxDevice *path = MpxFindPathById(mpxGlobals.paths, &device->identity);
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    if (path != nullptr && path->vol == nullptr)
        path = nullptr; // a path record that never joined a volume is no path yet
    if (path == nullptr)
        path = NewPath(device, inquiry, info, &ownership);
    if (path != nullptr)
        Bind(path, device);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    if (path != nullptr) {
        // Set only by NewPath, so info holds valid data exactly when this is nonzero. For a path
        // that was found again, the ownership is not learned a second time.
        if (ownership && path->vol != nullptr)
            LearnOwnership(path->vol, info);
        ZarvoPlatformLock(&mpxGlobals.mpxLock);
        mpxEngine.pathCount++;
        ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    }
    ZarvoPlatformFree(inquiry);
    ZarvoPlatformFree(info);
    return path != nullptr ? device : nullptr;
}

// The volume lock is held.
static int32_t PathIsIdle(MpxDevice *path, MpxVol *volume)
{
    // The last term belongs to the whole volume: pending ownership work keeps each of its paths
    // from counting as idle.
    return path->inFlight == 0 && path->outstanding == 0 && volume->ownershipWork == 0;
}

// Returns null when the binding is gone or never existed, and the device itself when the path is
// still busy and is kept, in which case nothing has changed.
DsmZarvoDev *MpxUnrecognize(DsmZarvoDev *device)
{
    auto *path = device != nullptr ? static_cast<MpxDevice *>(device->enginePath) : nullptr;
    if (path == nullptr)
        return nullptr;
    // A volume's pseudo device record is bound to the record of the volume's
    // identity, a path to the record of its SCSI address.
    int32_t pseudo = device->identity.kind != DSM_IDENTITY_KIND_PATH;
    // Checked before gone is set, so a refused removal leaves the path in full use. Latency work
    // that is queued counts as busy here.
    if (mpxEngine.keepWhileBusy && path->busyCount > 0 && !pseudo)
        return device;
    // Set before the wait so that no new work starts on the path: MpxLatencySample, for instance,
    // queues nothing for a path that is gone.
    path->gone = 1;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    // Requests and jobs of the path end on their own, waking the volume's
    // channel; the configuration semaphore is given up while they do, and
    // the reference held keeps the volume (and its channel) alive.
    for (MpxVol *volume = path->vol; volume != nullptr; volume = path->vol) {
        ZarvoPlatformLock(&volume->volLock);
        if (PathIsIdle(path, volume)) {
            ZarvoPlatformUnlock(&volume->volLock);
            break;
        }
        // The reference must be taken before the semaphore is released, otherwise the volume could
        // be freed together with the channel this thread sleeps on.
        volume->refCount++;
        volume->waiters++;
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        // The sleep is entered with volLock held and comes back with it held, so a wake-up between
        // the idle check and the sleep is not lost.
        ZarvoSleep(&volume->waitChannel, &volume->volLock);
        volume->waiters--;
        ZarvoPlatformUnlock(&volume->volLock);
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        // Released only once the configuration semaphore is held again, as this may be the last
        // reference to the volume.
        MpxVolRelease(volume);
    }
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    if (mpxEngine.pathCount > 0)
        mpxEngine.pathCount--;
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    Unbind(path, device);
    // A volume's pseudo device only loses its binding here; deleting paths is meant for real ones.
    if (!pseudo)
        MpxDeletePath(path);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return nullptr;
}

// ---- shutdown ---------------------------------------------------------------------------------------

int32_t MpxShutdown(void)
{
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    if (mpxEngineHooks.stopPerformanceMonitoring != nullptr)
        mpxEngineHooks.stopPerformanceMonitoring();
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    int32_t result = MpxWinTeardown();
    // When the hook is installed, its answer replaces the teardown's result as the return value.
    if (mpxEngineHooks.cancelPeriodic != nullptr)
        result = mpxEngineHooks.cancelPeriodic();
    return result;
}

int32_t MpxWinTeardown(void)
{
    // Makes a second call harmless: the flag is cleared at the end, and the semaphores and daemons
    // are not released twice.
    if (!mpxEngine.started)
        return 0;
    if (mpxEngineHooks.cancelPeriodic != nullptr)
        while (!mpxEngineHooks.cancelPeriodic()) {
            mpxEngine.periodicInterval++;
            LARGE_INTEGER second;
            second.QuadPart = -10000000LL;
            // The loop polls until no pass runs, as a running pass uses the paths and the
            // semaphore that are released below. A negative time is relative and counts units of
            // 100 ns, so this waits one second. The wait requires a caller that may block.
            KeDelayExecutionThread(KernelMode, FALSE, &second);
        }
    if (mpxEngineHooks.releaseDelays != nullptr)
        mpxEngineHooks.releaseDelays();
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    // The latency logger's work holds its paths busy: it goes before them.
    MpxExtSettingsFini();
    // Each deletion takes its path off the global list; one that cannot go
    // ends the walk rather than turning it into a loop.
    for (uint32_t left = mpxGlobals.pathCount + 1; left > 0 && mpxGlobals.paths != nullptr; left--) {
        MpxDevice *path = mpxGlobals.paths;
        // The device record can outlive the path, so its pointer back to the path is cleared
        // before the path is deleted.
        if (DsmZarvoDev *device = path->lower)
            Unbind(path, device);
        // Success is judged twice, by the return value and by whether the head of the list has
        // moved on.
        if (MpxDeletePath(path) != 0 || mpxGlobals.paths == path)
            break;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxObjectsFini();
    ZarvoFreeRWSema(mpxEngine.swapAllSema);
    ZarvoPlatformFree(mpxEngine.swapAllSema);
    mpxEngine.swapAllSema = nullptr;
    ZarvoDestroyDaemon(mpxEngine.periodicDaemon);
    mpxEngine.periodicDaemon = nullptr;
    ZarvoDestroyDaemon(mpxEngine.winDaemon);
    mpxEngine.winDaemon = nullptr;
    // Last: the daemons above may still have waited on a delay.
    if (zarvoTimeoutDaemon != nullptr) {
        ZarvoDestroyDaemon(zarvoTimeoutDaemon);
        zarvoTimeoutDaemon = nullptr;
    }
    ZarvoFreeSema(&mpxEngine.hostRegInfoSema);
    ZarvoFreeLock(&mpxEngine.timeoutIdsLock);
    ZarvoPlatformFree(mpxEngine.hostRegInfo);
    mpxEngine.hostRegInfo = nullptr;
    mpxEngine.started = 0;
    ZxUnregisterModuleForLog(MPX_LOG_MODULE);
    return 1;
}

// Whether a DSM registration holds the engine; MPIO's DsmUnload of the last
// one gives the engine back.
static bool EngineRegistered(void)
{
    bool registered = false;
    // The lock covers the whole scan, so the answer describes one moment of the table.
    ZarvoPlatformLock(&zarvoLock);
    for (DsmRegistration *registration : DsmRegistrationTable)
        registered = registered || registration != nullptr;
    ZarvoPlatformUnlock(&zarvoLock);
    return registered;
}

void MpxWinUnload(DRIVER_OBJECT *)
{
    // A registration's DsmUnload comes when MPIO unloads, after this
    // driver; without one (MPIO older than the DSM needs, no DSM loaded)
    // nothing else would give the engine back.
    if (!EngineRegistered())
        MpxWinReleaseDriver();
}

// ---- platform parts of volumes and paths ------------------------------------------------------------

// The volume's platform part beside its control record: its transfer limit
// (the first word, read by the claim) and the record of its pseudo device.
struct DsmWinVolume {
    uint32_t maxTransfer;
    // Holds the reference taken when the volume was opened; MpxDsmWinCloseVolume gives it back.
    DsmZarvoDev *device;
};

void MpxDsmWinOpenVolume(MpxVol *volume)
{
    // A set platform pointer marks the volume as open, so a repeated call neither leaks the first
    // part nor takes another reference.
    if (volume == nullptr || volume->platform != nullptr)
        return;
    MpxVolControlOpen(volume);
    auto *part = static_cast<DsmWinVolume *>(
        ZarvoPlatformMalloc(sizeof(DsmWinVolume), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    OxsDevIdUnion identity;
    MpxMakeVolDeviceId(&volume->volId, &identity);
    // Opening by the identity made from the volume's id yields the record that the pseudo device
    // is reached through. The links are set directly, without Bind, because this call already took
    // the reference.
    part->device = DsmZarvoDevOpen(&identity);
    if (volume->pseudo != nullptr) {
        volume->pseudo->lower = part->device;
        volume->pseudo->lowerWord = part->device;
        part->device->enginePath = volume->pseudo;
        part->device->operations = &mpxPseudoOperations; // the volume's requests go to the engine
    }
    volume->platform = part;
}

void MpxDsmWinCloseVolume(MpxVol *volume)
{
    auto *part = volume != nullptr ? static_cast<DsmWinVolume *>(volume->platform) : nullptr;
    if (part == nullptr)
        return;
    if (volume->pseudo != nullptr) {
        volume->pseudo->lower = nullptr;
        volume->pseudo->lowerWord = nullptr;
    }
    // The record may live on under other references, so its pointers to the engine path and the
    // operations are cleared before the release; otherwise requests could still reach a closed
    // volume.
    part->device->enginePath = nullptr;
    part->device->operations = nullptr;
    DsmZarvoDevRelease(part->device);
    ZarvoPlatformFree(part);
    volume->platform = nullptr;
    MpxVolControlClose(volume);
}

#define MPX_PROBE_RECORD_BYTES sizeof(MpxProbeRecord)

void MpxDsmWinOpenPath(MpxDevice *path)
{
    // The record is allocated once per path; a path that already has one keeps it with its
    // contents.
    if (path == nullptr || path->probeRecord != nullptr)
        return;
    path->probeRecord =
        ZarvoPlatformMalloc(MPX_PROBE_RECORD_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
}

void MpxDsmWinClosePath(MpxDevice *path)
{
    if (path == nullptr || path->probeRecord == nullptr)
        return;
    ZarvoPlatformFree(path->probeRecord);
    // Cleared so that a second close does nothing and a later open allocates a new record.
    path->probeRecord = nullptr;
}

// "c%dt%dd%d": controller, target and LUN of a path's address.
void MpxDsmWinPathName(uint32_t portWord, uint64_t target, uint64_t lun, char *text, size_t size)
{
    // Only the low byte of the port word is the controller: a word of 0x0302 with target 5 and LUN
    // 7 gives "c2t5d7".
    snprintf(text, size, "c%dt%dd%d", (int)(portWord & 0xFF), (int)target, (int)lun);
}

void MpxFormatVolName(const char *name, char *text, size_t size)
{
    snprintf(text, size, "%s", name != nullptr ? name : "");
}

void MpxFormatInt(int64_t value, char *text, size_t size)
{
    snprintf(text, size, "%d", (int)value);
}

void MpxClearStSysRegistration(void *stsys)
{
    if (stsys != nullptr)
        static_cast<MpxStsys *>(stsys)->reserved = 0;
}

// ---- host registration information ------------------------------------------------------------------

#define MPX_HOST_REG_NAME_OFFSET 72u
#define MPX_HOST_REG_SLOTS_OFFSET 586u
#define MPX_HOST_REG_SLOT_BYTES 64u
#define MPX_HOST_REG_UUID_SLOT 6u

// The caller's buffers must hold MPX_HOST_REG_UUID and MPX_HOST_REG_NAME bytes, as both are filled
// to the full length. When an argument is null or the block is absent, they are left untouched,
// and the caller gets no error code.
void MpxGetHostRegInfo(char *identity, char *hostName)
{
    if (identity == nullptr || hostName == nullptr) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Invalid Argument %p %p\n", (void *)identity,
                     (void *)hostName);
        return;
    }
    if (mpxEngine.hostRegInfo == nullptr) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Host Reg Info is not Initialized\n");
        return;
    }
    ZarvoGetSema(&mpxEngine.hostRegInfoSema);
    memset(identity, 0, MPX_HOST_REG_UUID);
    memset(hostName, 0, MPX_HOST_REG_NAME);
    auto *block = static_cast<const uint8_t *>(mpxEngine.hostRegInfo);
    memcpy(hostName, block + MPX_HOST_REG_NAME_OFFSET, MPX_HOST_REG_NAME);
    // Slot 6 of 64 bytes after offset 586 starts at 586 + 6 * 64 = 970.
    memcpy(identity, block + MPX_HOST_REG_SLOTS_OFFSET + MPX_HOST_REG_UUID_SLOT * MPX_HOST_REG_SLOT_BYTES,
           MPX_HOST_REG_UUID);
    ZarvoPutSema(&mpxEngine.hostRegInfoSema);
}

// ---- requests completed with a SCSI command result ------------------------------------------------

static void CompleteSrb(IRP *irp, SCSI_REQUEST_BLOCK *srb, const ZarvoSCSIStatus_t *result)
{
    switch (result->cmdStatus) {
    case ZARVO_SCSI_CMD_DONE:
        if (result->scsiStatus == 0) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->ScsiStatus = 0;
            return;
        }
        // Only an execute request has a SCSI status and sense to report. Others are failed as a
        // whole, and the status set by the helper is then replaced by the I/O error.
        if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
            DsmFailIrpNotReady(irp);
            irp->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
            return;
        }
        irp->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
        irp->IoStatus.Information = 0;
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_ERROR;
        srb->ScsiStatus = result->scsiStatus;
        // Status 0x02 is CHECK CONDITION, the one that comes with sense data.
        if (result->scsiStatus == 0x02 && result->nSenseBytesXfered > 0 && srb->SenseInfoBuffer != nullptr) {
            uint32_t n = result->nSenseBytesXfered;
            if (n > srb->SenseInfoBufferLength)
                n = srb->SenseInfoBufferLength;
            memcpy(srb->SenseInfoBuffer, result->arSenseData, n);
            srb->SenseInfoBufferLength = (UCHAR)n;
            // Added to the error status, not put in its place: class drivers read the sense buffer
            // only when this flag is set.
            srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        }
        return;
    case ZARVO_SCSI_CMD_RETRY:
        // Reported like a device that did not answer, so that the layers above treat it as a
        // connection problem rather than as an error of the medium.
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        return;
    case ZARVO_SCSI_CMD_INVALID:
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        return;
    default:
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        irp->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
        return;
    }
}

// The outcome goes into the caller's pass-through header (32-bit or
// native), and the header, with the sense after it, is what the I/O manager
// copies back: no byte outside the caller's buffer is written or returned.
static void CompletePassThrough(IRP *irp, const ZarvoSCSIStatus_t *result)
{
    auto *block = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    switch (result->cmdStatus) {
    case ZARVO_SCSI_CMD_DONE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        if (block == nullptr)
            return;
        // A 32-bit process on 64-bit Windows passes a shorter header, so its size and the place of
        // the sense offset depend on the caller.
        const bool narrow = IoIs32bitProcess(irp) != FALSE;
        const ULONG header = narrow ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
        const ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
        const ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
        // The system buffer of a buffered control request is as long as the larger of the two
        // lengths, so this is the limit for reads and writes within it. A buffer too short for the
        // header gets nothing written.
        const ULONG room = in > out ? in : out;
        if (room < header)
            return;
        ULONG information = header;
        // The native offset serves both layouts, because the fields ahead of the first
        // pointer-sized member lie at the same places in each. The same holds for the transfer and
        // sense lengths.
        block[offsetof(SCSI_PASS_THROUGH, ScsiStatus)] = result->scsiStatus;
        // After a good status the header keeps the transfer length the caller passed in.
        if (result->scsiStatus != 0) {
            uint32_t transferred = result->nBytesXfered;
            memcpy(block + offsetof(SCSI_PASS_THROUGH, DataTransferLength), &transferred, sizeof transferred);
        }
        uint32_t senseAt = 0;
        memcpy(&senseAt,
               block + (narrow ? offsetof(SCSI_PASS_THROUGH32, SenseInfoOffset)
                               : offsetof(SCSI_PASS_THROUGH, SenseInfoOffset)),
               sizeof senseAt);
        uint32_t sense = 0;
        // The offset comes from the caller. It must lie behind the header and inside the buffer,
        // which also keeps the subtraction of senseAt from room below from wrapping.
        if (result->scsiStatus == 0x02 && senseAt >= header && senseAt < room) {
            sense = result->nSenseBytesXfered;
            if (sense > sizeof result->arSenseData)
                sense = sizeof result->arSenseData;
            if (sense > block[offsetof(SCSI_PASS_THROUGH, SenseInfoLength)])
                sense = block[offsetof(SCSI_PASS_THROUGH, SenseInfoLength)];
            if (sense > room - senseAt)
                sense = room - senseAt;
            memcpy(block + senseAt, result->arSenseData, sense);
            // With a native header of 56 bytes, sense at 56, room for 88 and 18 sense bytes, the
            // limits leave 18 and information becomes 74.
            if (senseAt + sense > information)
                information = senseAt + sense;
        }
        // Tells the caller how many sense bytes are really there, which is 0 when none were
        // stored.
        block[offsetof(SCSI_PASS_THROUGH, SenseInfoLength)] = (uint8_t)sense;
        // The I/O manager copies this many bytes back, so it may not exceed the output length even
        // when the input buffer was longer.
        irp->IoStatus.Information = information < out ? information : out;
        return;
    }
    case ZARVO_SCSI_CMD_RETRY:
        irp->IoStatus.Status = STATUS_IO_TIMEOUT;
        return;
    case ZARVO_SCSI_CMD_INVALID:
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        return;
    default:
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        return;
    }
}

// Chooses the form of the result by the kind of request: an SRB, a pass-through block, or a plain
// refusal for anything else. It only fills in the status; the IRP is not completed here.
void MpxWinCompleteScsiPirp(DsmPirp *pirp, const ZarvoSCSIStatus_t *result)
{
    if (pirp == nullptr || pirp->irp == nullptr || result == nullptr)
        return;
    IRP *irp = pirp->irp;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_SCSI && location->Parameters.Scsi.Srb != nullptr) {
        CompleteSrb(irp, static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb), result);
        return;
    }
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_PASS_THROUGH ||
         location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
        CompletePassThrough(irp, result);
        return;
    }
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
}

// ---- 32-bit directed I/O ----------------------------------------------------------------------------

#define MPX_DIO32_ADDRESS 28u
#define MPX_DIO_ADDRESS 32u

// Widens the block, runs the native handler on the copy and narrows the outcome back into the
// caller's block. The size must match exactly, because the offsets of both layouts are fixed.
uint32_t MpxWinDirectedIo32(void *block, uint32_t size)
{
    if (block == nullptr || size != MPX_DIRECTED_IO32_BYTES)
        return 0x8140;
    if (mpxEngineHooks.directedIo == nullptr)
        return 0x8120;
    uint8_t native[MPX_DIRECTED_IO_BYTES] = {};
    auto *narrow = static_cast<uint8_t *>(block);
    // The first 28 bytes are equal in both layouts. The native address is aligned to 8 and starts
    // at 32, so bytes 28 to 31 of the copy are padding and stay zero.
    memcpy(native, narrow, MPX_DIO32_ADDRESS);
    uint32_t address32 = 0;
    memcpy(&address32, narrow + MPX_DIO32_ADDRESS, sizeof address32);
    // Widened without sign: 0x80001000 becomes 0x0000000080001000 and still points into the lower
    // 4 GB.
    uint64_t address = address32;
    memcpy(native + MPX_DIO_ADDRESS, &address, sizeof address);
    // What follows the address moves from offset 32 to offset 40, because the address itself grew
    // from 4 to 8 bytes.
    memcpy(native + MPX_DIO_ADDRESS + 8, narrow + MPX_DIO32_ADDRESS + 4,
           MPX_DIRECTED_IO32_BYTES - MPX_DIO32_ADDRESS - 4);
    uint32_t status = mpxEngineHooks.directedIo(native, sizeof native);
    // Copied back whatever the status is, so the caller also sees the fields the handler set for a
    // failed request.
    memcpy(narrow, native, MPX_DIO32_ADDRESS);
    memcpy(&address, native + MPX_DIO_ADDRESS, sizeof address);
    address32 = (uint32_t)address;
    memcpy(narrow + MPX_DIO32_ADDRESS, &address32, sizeof address32);
    memcpy(narrow + MPX_DIO32_ADDRESS + 4, native + MPX_DIO_ADDRESS + 8,
           MPX_DIRECTED_IO32_BYTES - MPX_DIO32_ADDRESS - 4);
    return status;
}
