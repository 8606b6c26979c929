// The in-use test of a pseudo disk by the device-removal protocol: the base
// driver is told to veto the disk's removal, the configuration manager is
// asked to remove it, and whoever refused first tells whether anything
// above the disk still uses it. A machine-wide mutex keeps two programs'
// tests apart.
//
// Results: 0; -1 Win32 error; -2 library error (0x0EBAD001, 0x0EBAD003,
// 0x0EBAD005 no pseudo disk of the identity); -3 driver status (0x0EBAD000:
// the base driver did not pend its veto); -5 configuration manager error.
// The in-use flag stays at its last value on failure.
#pragma once

#include "oxav_core.h"
#include "oxav_mpapi/base_iocmd.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OXAV_DEV_IN_USE_LOCK_NAME "Global\\QV_DevInUse_Lock:{85B51DBC-D6ED-41bd-A709-6D392F0A9404}"
#define OXAV_DEV_IN_USE_LOCK_SDDL "D:P(A;;GA;;;SY)(A;;GA;;;BA)"
// The instance ids of the base driver's pseudo disks begin so.
#define OXAV_PSEUDO_DISK_ENUMERATOR "SCSI\\Disk&Ven_Oxa&Prod_Zarvo&"

// The device instance id of the identity's pseudo disk (allocated; the
// caller frees it).
int platf_OxavCoreFindPseudoDisk(DsmHandle *connection, const OxsDevIdUnion *identity, WCHAR **instanceId,
                                 uint32_t *error);
// The removal test of one identity on an open connection.
int platf_OxavCoreIsDeviceInUse(DsmHandle *connection, const OxsDevIdUnion *identity, int32_t *inUse,
                                uint32_t *error);
// The driver's in-use word first, then the removal test; a null connection
// opens one for the call.
int platf_OxavCoreDeviceIdInUse(DsmHandle *connection, const OxsDevIdUnion *identity, int32_t *inUse,
                                uint32_t *error);
// Every member of the group's first array, up to the first in use.
int platf_OxavCoreGroupInUse(DsmHandle *connection, uint64_t group, int32_t *inUse, uint32_t *error);
// The test the engine calls: the device, then its group.
int platf_OxavCoreDeviceInUse(const OxsDevIdUnion *identity, int32_t *inUse, uint32_t *error);
// Packet command 103: the group record (counts in and out) and its two
// member arrays, 64 bytes a member (null arrays ask for the counts only).
int Oxav_GetGroupStats(DsmHandle *connection, GroupStatsHeader *group, OxsDevIdUnion *imported,
                       OxsDevIdUnion *exported, uint32_t *error);

#ifdef __cplusplus
}
#endif
