// Platform initialisation of the portable core: the hook table, the locks,
// the daemons, the user device bitmap, the SRB lookaside, the control key and
// the kernel/user lock name; and the hooks that belong to the entry.
#include "win_driver.h"

#include "daemon.h"
#include "device_kinds.h"
#include "dispatch.h"
#include "extension.h"
#include "kmd_lock.h"
#include "shutdown.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "win_scsi_build.h"
#include "timeout.h"
#include "win_devid.h"
#include "win_dispatch.h"
#include "win_eventlog.h"
#include "win_iocmd.h"
#include "win_irp.h"
#include "win_kmd.h"
#include "win_major.h"
#include "win_size.h"
#include "win_request.h"
#include "win_scsi_build.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

#include <cstdio>

// Brings the Windows side of the portable core up and down, and holds the globals that its other
// parts share. ZarvoWinInitBaseLibrary fills the hook table first, then sets up the locks, starts
// the core with ZarvoInit, and after that makes the bitmap, the SRB lookaside, the two daemons and
// the control key. From then on control enters mostly through the hooks, which tie device states
// to Windows records and answer questions about sectors, stacks and requesters.
// ZarvoWinFiniBaseLibrary undoes the work by testing each resource, so it also copes with an
// initialisation that stopped half way.
int32_t zarvoWinPlatformInitialised;
uint32_t zarvoWinMaxStackSize;
ZarvoWinDevLock zarvoWinDevLock;
KMUTEX zarvoWinSupportedListMutex;
int32_t zarvoWinManagerPresent = 1;
uint8_t *zarvoWinUserDevBitmap;
NPAGED_LOOKASIDE_LIST zarvoWinSrbLookaside;
HANDLE zarvoWinControlKey;
char zarvoWinKuLockName[ZARVO_WIN_KULOCK_NAME_LEN + 1];
WCHAR zarvoWinKuLockNameW[ZARVO_WIN_KULOCK_NAME_LEN + 1];
LONGLONG zarvoWinPerfFrequency;
LONGLONG zarvoWinTickDivisor;
LONGLONG zarvoWinTickMultiplier;

// The lookaside exists from ZarvoWinInitBaseLibrary step 7 until unload.
static int32_t srbLookasideReady;

// A nonzero `paged` gives pageable memory, which must not be touched at DISPATCH_LEVEL or above; 0
// gives memory that can be. Blocks go back through ZarvoWinFree.
void *ZarvoWinAllocateWait(SIZE_T bytes, int32_t paged)
{
    return ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT | (paged ? ZARVO_MALLOC_PAGED : 0), ZARVO_TAG_A);
}

void ZarvoWinFree(void *block)
{
    ZarvoPlatformFree(block);
}

// The mutex half of zarvoWinDevLock. A caller that needs both halves takes this one first and the
// lock second, as WinGetDeviceInfo does, because a thread must not block on a mutex while it holds
// a spin lock. The wait has no timeout, so it is not for DISPATCH_LEVEL.
void ZarvoWinAcquireDevMutex(void)
{
    KeWaitForSingleObject(&zarvoWinDevLock.mutex, Executive, KernelMode, FALSE, nullptr);
}

// Must run in the thread that acquired the mutex, since a kernel mutex belongs to its thread, and
// once for each acquisition.
void ZarvoWinReleaseDevMutex(void)
{
    KeReleaseMutex(&zarvoWinDevLock.mutex, FALSE);
}

// Serialises rebuilding of the supported device list. It is separate from the device mutex, so a
// list update does not hold up record lookups.
void ZarvoWinAcquireSupportedListMutex(void)
{
    KeWaitForSingleObject(&zarvoWinSupportedListMutex, Executive, KernelMode, FALSE, nullptr);
}

void ZarvoWinReleaseSupportedListMutex(void)
{
    KeReleaseMutex(&zarvoWinSupportedListMutex, FALSE);
}

uint32_t ZarvoWinGetStackSize(void)
{
    return zarvoWinMaxStackSize;
}

// Raises the shared maximum to `stackSize` plus the configured extra stacks and never lowers it.
// The return value is the maximum in force, which may be larger than what was asked for. With a
// maximum of 5, a stack size of 6 and 2 extra stacks, 8 is wanted, stored and returned; a later
// call that wants 7 gets 8 back.
uint32_t ZarvoWinUpdateStackSize(void *ignored, uint32_t stackSize)
{
    (void)ignored;
    uint32_t wanted = stackSize + zarvoWinParams.ExtraStacks;
    // Filters are added one at a time by the PnP manager; an extension driver
    // building its own stack may race with it, so the raise is a loop.
    auto *size = reinterpret_cast<LONG volatile *>(&zarvoWinMaxStackSize);
    for (;;) {
        LONG current = InterlockedCompareExchange(size, 0, 0); // an atomic read
        if (wanted <= (uint32_t)current)
            return (uint32_t)current;
        // The store happens only if the maximum is still the value just read. If another caller
        // raised it from 5 to 9 in between, the exchange fails, the loop reads 9, and a wanted 8
        // returns 9 instead of overwriting it.
        if (InterlockedCompareExchange(size, (LONG)wanted, current) == current)
            return wanted;
    }
}

// Hands out the word itself, not a copy: WinLogLevels changes the level by writing through this
// pointer.
uint32_t *ZarvoWinGetLogLevelWord(void)
{
    return &zarvoBaseLogSettings.level;
}

// ---- hooks of the entry -------------------------------------------------------------------

void ZarvoWinDevStateCreated(ZarvoDevState *state)
{
    // A state without a Windows record gets neither a name nor a reference, and
    // ZarvoWinDevStateDestroyed skips it by the same test.
    if (!state || !state->winDev)
        return;
    ZarvoWinZarvoDev *record = state->winDev;
    uint32_t address = record->address;
    // The address packs three numbers: bits 16 to 30 for C, 8 to 15 for T and 0 to 7 for D. An
    // address of 0x00020305 gives "C2T3D5". Bit 31 is masked off, so it does not show in the name.
    if (record->kind == ZARVO_WIN_KIND_NDFIDO || record->kind == ZARVO_WIN_KIND_LUNFIDO)
        snprintf(state->displayName, sizeof state->displayName, "C%dT%dD%d", (int)((address >> 16) & 0x7FFF),
                 (int)((address >> 8) & 0xFF), (int)(address & 0xFF));
    else if (record->kind == ZARVO_WIN_KIND_PSDPDO)
        snprintf(state->displayName, sizeof state->displayName, "Zarvo%d", (int)record->userDev);
    // Takes the reference that ZarvoWinDevStateDestroyed gives back. Both decide by userDev, so
    // the pair balances only while the number does not change between -1 and a real one during the
    // life of the state.
    if (record->userDev != -1)
        ZarvoWinZarvoDevOpen(record->userDev);
}

void ZarvoWinDevStateDestroyed(ZarvoDevState *state)
{
    if (!state || !state->winDev)
        return;
    // Only a record that DevStateCreated referenced is closed: one without a
    // user device number was never opened for the state.
    if (state->winDev->userDev != -1)
        ZarvoWinZarvoDevClose(state->winDev);
}

// Settles a pirp that has no device left to serve it. A base control pirp counts as done, another
// kind that is not a request is marked failed, and a request pirp has its IRP failed with
// OXS_STATUS_NOT_FOUND. A request pirp without an IRP is left as it is.
void ZarvoWinFailOrphanPirp(Pirp *pirp)
{
    if (ZarvoPirpKindIsBaseControl(pirp->kind))
        pirp->failed = 0;
    else if (pirp->kind != ZARVO_PIRP_KIND_REQUEST)
        pirp->failed = 1;
    else if (pirp->request)
        ZarvoWinFailIrpEx(pirp->request, OXS_STATUS_NOT_FOUND);
}

// The shift turns sectors into bytes: 9 stands for 512-byte sectors and is the answer when no
// identity state is there to say otherwise, while a blockShift of 12 means 4096.
uint32_t ZarvoWinGetSectorShift(ZarvoDev *dev)
{
    if (!dev || !dev->idState)
        return 9;
    return dev->idState->blockShift;
}

int32_t ZarvoWinPlatformPreInit(void)
{
    zxPlatformLogHooks.textArgs = ZxLogLineWriter;
    zxPlatformLogHooks.plainFormatted = nullptr;
    zxLogEventLogHook = ZarvoWinEventLogStep;
    zarvoPlatformIocmdHook = ZarvoWinPlatformIocmd;
    ZarvoTimeoutPreInit();
    ZxKULockPreInit();
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    zarvoWinPerfFrequency = frequency.QuadPart;
    // Multiplier over divisor is the number of microseconds per tick in both branches. At
    // 10,000,000 Hz it is 1,000,000 / 10,000,000, or 0.1. At 3,000,000,000 Hz both are cut by ten,
    // 100,000 / 300,000,000, which is the same ratio with a smaller factor, so ticks times
    // multiplier takes ten times longer to overflow 64 bits.
    if (zarvoWinPerfFrequency > 10000000) {
        zarvoWinTickDivisor = zarvoWinPerfFrequency / 10;
        zarvoWinTickMultiplier = 100000;
    } else {
        zarvoWinTickDivisor = zarvoWinPerfFrequency;
        zarvoWinTickMultiplier = 1000000;
    }
    return 0;
}

int32_t ZarvoWinPlatformPostFini(void)
{
    return 0;
}

// The base module's event-log table: the provisioning reports of the SCSI
// services, written under the base driver object's message table.
static const ZxEventLogEntry baseEventEntries[] = {
    {OXAV_EVENT_BASE_SOFT_THRESHOLD_REACHED, 0x80080064u, 1},
    {OXAV_EVENT_BASE_INQUIRY_DATA_CHANGED, 0x80080065u, 1},
    {0, 0, 0},
};
// Not const, because the driver object is known only at run time: ZarvoWinInitBaseLibrary fills in
// ioObject before the core starts.
static ZxEventLogTable baseEventTable = {baseEventEntries, nullptr};

static ZxEventLogTable *BaseEventTable(const char *module)
{
    (void)module;
    return &baseEventTable;
}

// Asks about the process that issued the IRP, not the current one, so the answer also holds when
// the IRP is handled in another thread.
static int32_t Is32BitRequester(IRP *request)
{
    return IoIs32bitProcess(request) ? 1 : 0;
}

// ---- initialisation ------------------------------------------------------------------------

static void InstallHooks(void)
{
    // Plain stores without a lock, so this has to run before ZarvoInit, while nothing yet calls
    // through the table. The event table and the pre-init and post-fini hooks are added later by
    // ZarvoWinInitBaseLibrary.
    ZarvoPlatformHooks &h = zarvoPlatformHooks;
    h.devStateCreated = ZarvoWinDevStateCreated;
    h.devStateDestroyed = ZarvoWinDevStateDestroyed;
    h.createPlatformDevice = ZarvoWinCreatePlatformDevice;
    h.removePlatformDevice = ZarvoWinRemovePlatformDevice;
    h.exportDevice = ZarvoWinExportDevice;
    h.unexportDevice = ZarvoWinUnexportDevice;
    h.sizeChanged = ZarvoWinSizeChanged;
    h.mapAtTop = ZarvoWinMapAtTop;
    h.unmapAtTop = ZarvoWinUnmapAtTop;
    h.mapAtBottom = ZarvoWinMapAtBottom;
    h.unmapAtBottom = ZarvoWinUnmapAtBottom;
    h.userDevOpen = ZarvoWinUserDevOpen;
    h.userDevForIdentity = ZarvoWinUserDevForIdentity;
    h.userDevClose = ZarvoWinUserDevClose;
    h.nativeIdentity = ZarvoWinNativeIdentity;
    h.nativeRecordOfIdentity = ZarvoWinNativeRecordOfIdentity;
    h.holdEnqueue = ZarvoPlatformHoldEnqueue;
    h.holdDequeue = ZarvoPlatformHoldDequeue;
    h.orphanPirp = ZarvoWinFailOrphanPirp;
    h.sectorShift = ZarvoWinGetSectorShift;
    // 21 to 24: path in use, multipath and platform packet commands.
    ZarvoWinInstallIocmdHooks();

    h.bottomDispatch = ZarvoPlatformBottomDispatch;
    h.completeTopRequest = ZarvoWinCompleteTopRequest;
    h.failRequest = ZarvoWinFailIrpEx;
    h.savePirp = ZarvoWinSavePirp;
    h.requestPirp = ZarvoWinRequestPirp;
    h.setRequestPirp = ZarvoWinSetRequestPirp;
    // The request builders of the core's own read/write and SCSI pirps
    // (the SCSI command services of the base and its extensions).
    h.createRwRequest = ZarvoWinCreateRwIrp;
    h.createScsiRequest = ZarvoWinCreateSCSIIrp;
    h.destroyRequest = ZarvoWinDestroyIrp;
    h.stackSize = ZarvoWinGetStackSize;
    h.is32BitRequester = Is32BitRequester;
    h.winDevTreeKey = ZarvoWinZarvoDevTreeKey;
    h.winDevUserDev = ZarvoWinZarvoDevUserDev;
    h.userDevToWinDev = ZarvoWinUserDevToZarvoDev;
    h.holdTopRequest = ZarvoWinHoldTopRequest;
    h.releaseTopRequest = ZarvoWinReleaseTopRequest;
    h.armRequestCancel = ZarvoWinArmRequestCancel;
    h.disarmRequestCancel = ZarvoWinDisarmRequestCancel;
    h.suspensionHeld = ZarvoWinShutdownFirst;
}

// "\Registry\Machine\System\CurrentControlSet\Control\OxaQuorvanel", opened
// or created.
static void OpenControlKey(void)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\OxaQuorvanel");
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the handle out of the process that happens to be current, so it can
    // be used and closed later from another process context.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    ULONG disposition;
    // On failure the handle is forced to null, the value that PublishKernelUserLockName and
    // ZarvoWinFiniBaseLibrary test before they use it.
    if (!NT_SUCCESS(ZwCreateKey(&zarvoWinControlKey, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                                REG_OPTION_NON_VOLATILE, &disposition)))
        zarvoWinControlKey = nullptr;
}

// "KULock" and the low 16 bits of the system time, published as "KmdLock".
static void PublishKernelUserLockName(void)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Four hex digits with leading zeros keep the length fixed: low bits of 0x2B give
    // "KULock002b".
    snprintf(zarvoWinKuLockName, sizeof zarvoWinKuLockName, "KULock%04x", (unsigned)(now.QuadPart & 0xFFFF));
    // Widening by a cast is enough, as the name is plain ASCII. The wide array has as many
    // elements as the narrow one, so the terminator fits too.
    size_t chars = 0;
    for (; zarvoWinKuLockName[chars] != 0; chars++)
        zarvoWinKuLockNameW[chars] = (WCHAR)zarvoWinKuLockName[chars];
    zarvoWinKuLockNameW[chars] = 0;
    // Without the key the name still exists in both global arrays; it is just not published in the
    // registry.
    if (!zarvoWinControlKey)
        return;
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"KmdLock");
    // REG_SZ data is counted in bytes with its terminator: 10 characters give 10 * 2 + 2 = 22.
    ZwSetValueKey(zarvoWinControlKey, &value, 0, REG_SZ, zarvoWinKuLockNameW, (ULONG)(chars * 2 + 2));
}

void ZarvoWinInitBaseLibrary(void)
{
    // Makes a repeated call harmless. The flag is a plain variable, so it does not serialise two
    // first calls running at the same time.
    if (zarvoWinPlatformInitialised)
        return;
    InstallHooks();
    zarvoWinPlatformInitialised = 1;

    KeInitializeMutex(&zarvoWinDevLock.mutex, 0);
    ZarvoInitializeLock(&zarvoWinDevLock.lock, "zarvoDevLock", 1);
    KeInitializeMutex(&zarvoWinSupportedListMutex, 0);

    // These hooks and the driver object are set before ZarvoInit, so that the core can find them
    // as soon as it runs.
    zarvoPlatformHooks.baseEventTable = BaseEventTable;
    baseEventTable.ioObject = zarvoWinDriverObject;
    zarvoPlatformHooks.preInit = ZarvoWinPlatformPreInit;
    zarvoPlatformHooks.postFini = ZarvoWinPlatformPostFini;

    zarvoBaseShutdownHook = ZxShutdown;
    ZarvoInit();

    zarvoWinUserDevBitmap = static_cast<uint8_t *>(ZarvoWinAllocateWait(ZARVO_WIN_USER_DEV_BITMAP_BYTES, 0));
    // Pool memory arrives with arbitrary content, and the bitmap has to start with every bit
    // clear.
    RtlZeroMemory(zarvoWinUserDevBitmap, ZARVO_WIN_USER_DEV_BITMAP_BYTES);

    // The lookaside takes its no-execute flag from zarvoPoolType, so its entries match the pool
    // type chosen for the rest of the driver.
    ExInitializeNPagedLookasideList(&zarvoWinSrbLookaside, nullptr, nullptr,
                                    zarvoPoolType == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0,
                                    ZARVO_WIN_SRB_ENTRY_SIZE, ZARVO_WIN_TAG, 0);
    // Deleting a lookaside list that was never initialised would corrupt memory, and the structure
    // itself does not tell, so ZarvoWinFiniBaseLibrary goes by this flag.
    srbLookasideReady = 1;

    zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
    if (zarvoTimeoutDaemon->threadCount > 0)
        zarvoDispatchDaemon = ZarvoCreateThreadedDaemon("ddDeamon", 1);
    // The order of the two tests matters: without a timeout thread the dispatch daemon was not
    // created above, and the short circuit keeps its pointer from being followed.
    if (zarvoTimeoutDaemon->threadCount == 0 || zarvoDispatchDaemon->threadCount == 0) {
        ZarvoLogMessage(ZX_LOG_ERROR, "Cannot create deamon thread");
        // The initialised flag stays 1 here, so ZarvoWinFiniBaseLibrary still releases what was
        // made so far. The control key is not opened and the lock name is not formed.
        return;
    }

    // The key comes before the name, because publishing writes through the handle opened here.
    OpenControlKey();
    PublishKernelUserLockName();
    ZarvoWinKmdStart();
}

void ZarvoWinFiniBaseLibrary(void)
{
    if (!zarvoWinPlatformInitialised)
        return;
    // Each resource is tested before its release and its pointer, handle or flag cleared after it,
    // so nothing is released twice and a later initialisation starts from a clean slate.
    if (zarvoWinUserDevBitmap)
        ZarvoWinFree(zarvoWinUserDevBitmap);
    zarvoWinUserDevBitmap = nullptr;
    if (zarvoTimeoutDaemon)
        ZarvoDestroyDaemon(zarvoTimeoutDaemon);
    zarvoTimeoutDaemon = nullptr;
    if (zarvoDispatchDaemon)
        ZarvoDestroyDaemon(zarvoDispatchDaemon);
    zarvoDispatchDaemon = nullptr;
    if (srbLookasideReady)
        ExDeleteNPagedLookasideList(&zarvoWinSrbLookaside);
    srbLookasideReady = 0;
    if (zarvoWinControlKey)
        ZwClose(zarvoWinControlKey);
    zarvoWinControlKey = nullptr;
    ZarvoFini();
    ZarvoWinKmdStop();
    zarvoWinPlatformInitialised = 0;
}
