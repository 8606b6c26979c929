// A small round-robin DSM for the framework's tests: claims every device MPIO
// offers it, groups paths by serial number, spreads requests over the live
// paths and fails over when a path reports a transport error.
#pragma once

#include "qv/mpio/dsm.h"

struct RrDevice {
    PDEVICE_OBJECT Target;
    SCSI_ADDRESS Address;
    char Serial[64];
    PVOID PathId;
    BOOLEAN Alive;
    BOOLEAN Passive; // the LUN refuses media access on this path (not its owner's port)
    BOOLEAN RemovePending;
    LONG Sent; // requests routed to this path
};

// What the DSM saw, for the tests to assert on.
struct RrDsmCounters {
    LONG Inquiries;
    LONG RemovePending;
    LONG RemoveDevice;
    LONG RemovePath;
    LONG InvalidatePath;
    LONG PathVerify;
    LONG Completions;
    LONG InterpretError;
    LONG HandledByDsm;
    LONG Broadcasts;
    LONG Categorized;
    LONG GetPaths;
    LONG GetPathsWithoutSrb; // a get path that could not name its request
    // Devices offered while one at their address still waited for its remove
    // device: a DSM that knows devices by address would take the old for them.
    LONG InquiredOverPending;
    LONG GetPathsWithContext;    // asked again for a request whose context MPIO carries
    LONG ControllerChecks;       // get controller info with DSM_CNTRL_FLAGS_CHECK_STATE
    LONG CalledWhileRegistering; // an entry point called before the registration request was back
    LONG Devices;                // live RrDevice records
};

extern RrDsmCounters rrCounters;
// When set, the next get path answers this path identifier (then clears it).
extern PVOID rrNextPath;
// When set, categorize and get path answer MPIO's current path, as a DSM
// does for devices it only passes through.
extern bool rrUseCurrentPath;

// The DSM's one WMI block: a ULONG, the number of identifiers MPIO passed.
inline constexpr GUID kRrWmiGuid = {
    0x7A61C0DE, 0x1D2E, 0x4F30, {0x91, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xA8}};

// Fills a registration block (size sizeof(DSM_INIT_DATA), MPIO version word 4).
VOID RrDsmFillInitData(PDSM_INIT_DATA Init, PDRIVER_OBJECT Driver);
// Registers with "\Device\MPIOControl"; on success *Context is MPIO's context.
NTSTATUS RrDsmRegister(PDRIVER_OBJECT Driver, ULONG BlockSize, ULONGLONG *Context);
// Throttle (6) or resume (7) the disk of Device.
NTSTATUS RrDsmNotify(RrDevice *Device, BOOLEAN Resume);
// The n-th live device record in claim order, or NULL.
RrDevice *RrDsmDevice(ULONG Index);
// Marks a path alive again (after its link returned).
VOID RrDsmRevive(RrDevice *Device);
