// Driver entry of the multipath driver and its registry parameters.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

// The parameters of Services\OxavMpx\Parameters (and the disk class's
// TimeoutValue), each with its built-in default until read.
struct MpxWinParams {
    uint32_t maximumLogLevel;               // 3; 0..4, else 3
    uint32_t platformLogMask;               // 7
    uint32_t passThruTimeout;               // 30; 5..100, else 30
    uint32_t diskTimeoutValue;              // 10; 1..256, else 10
    uint32_t alterDiskTov;                  // 0; a boolean
    uint32_t periodicArrayInfo;             // 1
    uint32_t volPeriodicRecoveryTime;       // 0..60 taken; missing 0; above 60 the built-in 10
    uint32_t supportSpt2ReserveTranslation; // 0; a boolean
    uint32_t handleNonRwCdbs;               // 1
    uint32_t useDeregisterGroupMask;        // 7
    uint32_t proactiveRegistration;         // 1
    uint32_t secsBetweenRegistration;       // read, then overridden by the engine's start
};
extern MpxWinParams mpxWinParams;

// The driver object, the copy of the registry path, the operating system's
// version, the pool type and MDL mapping flag of every allocation.
extern DRIVER_OBJECT *mpxWinDriverObject;
extern UNICODE_STRING mpxWinRegistryPath;
extern ULONG mpxWinOsMajor, mpxWinOsMinor, mpxWinOsBuild;
extern BOOLEAN mpxWinOsChecked;
extern ULONG mpxWinMdlMappingFlag;
// The driver's own version (reported through WMI).
#define MPX_DRIVER_VERSION_MAJOR 6u
#define MPX_DRIVER_VERSION_MINOR 4u
#define MPX_DRIVER_VERSION_REVISION 0u
#define MPX_DRIVER_VERSION_BUILD 217u
// Lookaside list of remove-lock tracking entries ("OxaM"; the pirps have
// their own, dsm_pirp.h).
extern NPAGED_LOOKASIDE_LIST mpxWinRemoveLockLookaside;
// Resolved at entry when the kernel has it (process names of requesters).
typedef NTSTATUS (*MpxZwQueryInformationProcessFn)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
extern MpxZwQueryInformationProcessFn mpxZwQueryInformationProcess;
// The generic daemon "qvGenericDaemon".
struct ZarvoDaemon;
extern ZarvoDaemon *mpxGenericDaemon;

// Reads the table of parameters from `parametersPath` (and TimeoutValue
// from `diskPath`), applying each value's bounds.
void MpxWinReadParameters(const WCHAR *parametersPath, const WCHAR *diskPath);

// Gives back everything driver entry and the engine hold, once MPIO has let
// go of the last registration (it is unloading): nothing calls the driver
// after that. Registration answers -1 from then on.
void MpxWinReleaseDriver(void);
