// The base driver's Windows entry: DriverEntry, the platform initialisation of
// the portable core (ZarvoWinInitBaseLibrary), the reinitialisation probe,
// unload, and the driver-wide state they create.
//
// Everything here is set up by the thread that loads the driver, before any
// device arrives, and torn down by unload after every device is gone; the
// locks below are what device activity uses in between.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "zarvo_sync.h"

struct ZarvoDevState;
struct Pirp;
struct ZarvoDev;

// Driver object extension, keyed by the driver object itself.
struct ZarvoWinDriverExtension {
    UNICODE_STRING registryPath; // copy of the service key path (paged buffer)
    int32_t copied;              // 1 when the copy succeeded
    DRIVER_OBJECT *driverObject;
    // The pseudo bus FDO while it exists, with its bus word (0 when set).
    DEVICE_OBJECT *pseudoBusFdo;
    uint64_t busWord;
};

// The extension, or null before DriverEntry allocated it.
ZarvoWinDriverExtension *ZarvoWinGetDriverExtension(void);

// Whether the pseudo bus FDO exists, and a request for new bus relations of
// the pseudo bus (nothing while it does not exist).
int ZarvoWinPseudoBusExists(void);
void ZarvoWinInvalidatePseudoBus(void);

// Values of the service's Parameters key (REG_DWORD each).
struct ZarvoWinParameters {
    uint32_t oxavConfigVcmDb;             // 0
    uint32_t PassThruTimeout;             // 30; 5..100, else 30
    uint32_t MaximumLogLevel;             // 3; above 4 ignored
    uint32_t ZarvoLogMask;                // 0 (low 32 bits of the base module mask)
    uint32_t PlatformLogMask;             // 0
    uint32_t ResetBusResendEnabled;       // 1
    uint32_t DriverNotSigned;             // 1; 0 adds "GenDisk" to claimed LUNs' compatible ids
    uint32_t ExtraStacks;                 // 1
    uint32_t FailBackgroundWUT;           // 1
    uint32_t MPIOWmiSupport;              // 0
    uint32_t MPIOWmiSupportForISCSIOnly;  // 1
    uint32_t MPIOPdoPnpIdUniqueness;      // 0
    uint32_t DisableOnPseudoBusIsAllowed; // 1
};
extern ZarvoWinParameters zarvoWinParams;
#define ZARVO_WIN_PASS_THRU_TIMEOUT_DEFAULT 30u
#define ZARVO_WIN_PASS_THRU_TIMEOUT_MIN 5u
#define ZARVO_WIN_PASS_THRU_TIMEOUT_MAX 100u
#define ZARVO_WIN_MAX_LOG_LEVEL 4u

// Reads the Parameters key at zarvoWinParametersPath into zarvoWinParams and
// applies the values (bounds, log level and masks, the warning, the system
// control entry). Never fails: what cannot be read keeps its value.
void ZarvoWinReadParameters(DRIVER_OBJECT *driverObject);

// Initialisation status: set when a step of DriverEntry failed; AddDevice then
// manages no device.
extern int32_t zarvoWinInitFailed;
extern NTSTATUS zarvoWinInitStatus;

// Operating-system version (PsGetVersion) and the mapping flag added to every
// MDL mapping (MdlMappingNoExecute on 6.2 and later, else 0). The pool type
// is zarvoPoolType of the core.
extern ULONG zarvoWinOsMajorVersion;
extern ULONG zarvoWinOsMinorVersion;
extern ULONG zarvoWinOsBuildNumber;
extern BOOLEAN zarvoWinOsCheckedBuild;
extern ULONG zarvoWinMdlMappingFlag;

// "\Registry\Machine\System\CurrentControlSet\Services\OxavBase\Parameters"
// until DriverEntry replaces it with the actual service path + "\Parameters".
extern UNICODE_STRING zarvoWinParametersPath;

extern DRIVER_OBJECT *zarvoWinDriverObject;
extern DEVICE_OBJECT *zarvoWinControlDevice; // "\Device\Quorv", or null
extern HANDLE zarvoWinDirectoryHandle;       // "\Device\OxaZarvo", or null

// Largest stack size any filter needs plus ExtraStacks; pseudo disks take it
// as their own. 0 until the first filter exists.
extern uint32_t zarvoWinMaxStackSize;

// The device lock: the mutex serialises lookups of Windows device records by
// user device number; the spin lock ("zarvoDevLock", class 1) guards the list
// of Windows device records and the list of port records. Mutex first when
// both are taken.
struct ZarvoWinDevLock {
    KMUTEX mutex;
    ZarvoSpinLock lock;
};
extern ZarvoWinDevLock zarvoWinDevLock;
void ZarvoWinAcquireDevMutex(void);
void ZarvoWinReleaseDevMutex(void);

// Serialises every read of the supported-device lists and every claim made
// from them. PASSIVE_LEVEL; never taken while the device lock's spin lock is
// held.
extern KMUTEX zarvoWinSupportedListMutex;
void ZarvoWinAcquireSupportedListMutex(void);
void ZarvoWinReleaseSupportedListMutex(void);

// 1 at load; the reinitialisation probe sets 0 when neither the migration
// nor the encryption manager is attached to the generic extension.
extern int32_t zarvoWinManagerPresent;

extern int32_t zarvoWinPlatformInitialised;

// User device numbers 0..32767, bit n of byte n/8 from the least significant
// bit; a set bit marks a number in use. Guarded by the device lock's spin
// lock.
#define ZARVO_WIN_USER_DEV_BITMAP_BYTES 4096
#define ZARVO_WIN_USER_DEV_COUNT (ZARVO_WIN_USER_DEV_BITMAP_BYTES * 8)
extern uint8_t *zarvoWinUserDevBitmap;

// SCSI request blocks built by the driver: the 88-byte block with an 18-byte
// sense area at offset 96 ("OxaA").
#define ZARVO_WIN_SRB_SENSE_OFFSET 96
#define ZARVO_WIN_SRB_SENSE_LENGTH 18
#define ZARVO_WIN_SRB_ENTRY_SIZE (ZARVO_WIN_SRB_SENSE_OFFSET + ZARVO_WIN_SRB_SENSE_LENGTH)
extern NPAGED_LOOKASIDE_LIST zarvoWinSrbLookaside;

// "\Registry\Machine\System\CurrentControlSet\Control\OxaQuorvanel", or null.
extern HANDLE zarvoWinControlKey;

// "KULock" and four lower-case hex digits, narrow and wide.
#define ZARVO_WIN_KULOCK_NAME_LEN 10
extern char zarvoWinKuLockName[ZARVO_WIN_KULOCK_NAME_LEN + 1];
extern WCHAR zarvoWinKuLockNameW[ZARVO_WIN_KULOCK_NAME_LEN + 1];

// Pseudo bus and pseudo disks refuse to be disabled (DisableOnPseudoBusIsAllowed != 1).
extern int32_t zarvoWinDisableRefused;

// Scale of performance-counter ticks to microseconds: ticks * multiplier /
// divisor.
extern LONGLONG zarvoWinPerfFrequency;
extern LONGLONG zarvoWinTickDivisor;
extern LONGLONG zarvoWinTickMultiplier;

// The entry point, the unload routine and the reinitialisation routine (acts
// on the call whose count is 1 only).
extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT *driverObject, UNICODE_STRING *registryPath);
void ZarvoUnload(DRIVER_OBJECT *driverObject);
void ZarvoWinReinitialize(DRIVER_OBJECT *driverObject, PVOID context, ULONG count);

// Installs the platform hooks of the portable core and creates the platform
// objects. Runs once per load; later calls return at once.
void ZarvoWinInitBaseLibrary(void);
// Undoes it (unload): bitmap, daemons, SRB lookaside, the core's shutdown
// check. Nothing when it did not run.
void ZarvoWinFiniBaseLibrary(void);

uint32_t ZarvoWinGetStackSize(void);
// Raises the maximum stack size to stackSize + ExtraStacks when that is
// larger; returns the maximum.
uint32_t ZarvoWinUpdateStackSize(void *ignored, uint32_t stackSize);
// The base module's 32-bit log level word.
uint32_t *ZarvoWinGetLogLevelWord(void);

// Platform hooks implemented with the entry (slots 1, 2, 19, 20, 26, 27).
void ZarvoWinDevStateCreated(ZarvoDevState *state);
void ZarvoWinDevStateDestroyed(ZarvoDevState *state);
void ZarvoWinFailOrphanPirp(Pirp *pirp);
uint32_t ZarvoWinGetSectorShift(ZarvoDev *dev);
int32_t ZarvoWinPlatformPreInit(void);
int32_t ZarvoWinPlatformPostFini(void);

// Allocation that retries once a second until it succeeds (non-paged pool of
// the driver's type unless paged is set; tag "OxaA"). Freed with
// ZarvoWinFree.
void *ZarvoWinAllocateWait(SIZE_T bytes, int32_t paged);
void ZarvoWinFree(void *block);
#define ZARVO_WIN_TAG 0x4161784Fu // "OxaA"
