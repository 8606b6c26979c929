// Registration of a DSM with MPIO on behalf of a DSM driver: the records of
// one registration and of its array modules, the table of registrations,
// the reference to MPIO's control device and the notification sent back to
// MPIO.
//
// Locks: "MpxLamSema" serialises registrations (and guards the module
// descriptors the parameters are matched against); the table is read and
// written under zarvoLock; a registration's "DsmContextlock" guards its
// claimed-device list, the claimed count and the inquiries in progress.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "cirlist.h"
#include "dsm_driver_extension.h"
#include "qv/mpio/dsm.h"
#include "zarvo_sync.h"

struct LamDescriptor;
struct DsmZarvoDev;

#define DSM_REGISTRATION_SLOTS 64
#define DSM_REGISTRATION_NAME 20
#define DSM_REGISTRATION_NAME_MAX 16
#define DSM_LIST_ELEMENT_MIN 8
#define DSM_LIST_ELEMENT_MAX 24
#define DSM_WMI_PATH_CHARS 512

// One array-module subkey of a DSM's Parameters key that names a known module.
struct DsmLamEntry {
    ANSI_STRING lamName;                // the subkey's name; the buffer belongs to the entry
    uint32_t enableLam;                 // "EnableLam", absent 0
    UNICODE_STRING supportedDeviceList; // "SupportedDeviceList", raw multi-string; buffer owned
    LamDescriptor *lam;
    DsmLamEntry *next, *previous; // ring without a head
};

struct DsmRegistration {
    uint32_t slot;
    char name[DSM_REGISTRATION_NAME];
    DsmLamEntry *lams; // one entry of the ring, or null
    DRIVER_OBJECT *dsmDriver;
    uint64_t controlFlags;
    uint64_t mpioContext; // first argument of every DsmNotification for this DSM
    uint32_t stamp;       // low 32 bits of the system time at registration, never 0
    ZarvoLe *claimed;     // DsmZarvoDev records this DSM claimed (their registration link)
    uint32_t claimedCount;
    uint32_t inquiries;        // inquiries in progress
    ZarvoSpinLock contextLock; // "DsmContextlock"
    KEVENT idle;               // set when the inquiries in progress drop to 0
    KEVENT ready;              // set once the registration is complete; MPIO's calls wait for it
    // The DSM driver's registry path as the WMI part of the registration
    // block names it to MPIO (NUL-terminated).
    WCHAR wmiRegistryPath[DSM_WMI_PATH_CHARS];
};

extern DsmRegistration *DsmRegistrationTable[DSM_REGISTRATION_SLOTS];

// Driver-entry state the registration reads: the not-initialised flag and
// its status, MPIO's version and the block version word (3, or 4 from 1.18).
extern int32_t mpxDriverNotInitialized;
extern NTSTATUS mpxDriverInitStatus;
extern MPIO_VERSION_INFO mpxMpioVersion;
extern ULONG mpxMpioVersionWord;

// MPIO's control device, referenced once per registration (plus once while
// a registration is in progress).
extern DEVICE_OBJECT *dsmMpioControl;
extern uint32_t dsmMpioControlRefs;

// Steps 4-13 of a registration with "MpxLamSema" held: 0, or 1 on failure.
int32_t ZxDsmRegisterWithMpio(DRIVER_OBJECT *dsmDriver, const char *name, DsmRegistration **handle);
// The registration whose name equals `name`, or null. zarvoLock is taken.
DsmRegistration *ZxDsmFindRegistration(const char *name);
// The first registration in table order with an array module whose name
// begins with `lamName`, or null.
DsmRegistration *ZxDsmFindRegistrationByLam(const char *lamName);
// Reads the DSM driver's Parameters (module subkeys and ControlFlags) into
// the registration: STATUS_SUCCESS, or the failure with no entry kept.
NTSTATUS ZxDsmReadParameters(DsmRegistration *registration, const UNICODE_STRING *serviceKey);
// Frees the module entries of a registration.
void DsmFreeLamEntries(DsmRegistration *registration);
// Adds the elements of a module entry's supported-device list to the
// module's table; elements shorter than 8 or longer than 24 characters are
// skipped (and logged). The number added.
uint32_t DsmAddSupportedDevices(DsmLamEntry *entry);
// Takes a reference on MPIO's control device (opening it the first time):
// STATUS_SUCCESS or the open's failure.
NTSTATUS ZxDsmGetMPIOIoctlPDO(void);
void ZxDsmDereferenceMPIOIoctlPDO(void);
// Throttles (suspend non-zero) or resumes the I/O of the device's MPIO disk.
void ZxDsmNotifyMpio(DsmZarvoDev *device, int suspend);
// Fills the 376-byte registration block for a registration.
void DsmFillInitData(DSM_INIT_DATA *init, DsmRegistration *registration, DRIVER_OBJECT *dsmDriver,
                     const DsmDriverExtension *extension, UNICODE_STRING *displayName);
// MPIO no longer knows the registration (it unloads): the registration and
// its reference on MPIO's control device go. 1 when it was the last.
int32_t DsmForgetRegistration(DsmRegistration *registration);
// The registrations and MPIO's reference go (for tests; registrations live
// until shutdown otherwise).
void DsmForgetRegistrations(void);
