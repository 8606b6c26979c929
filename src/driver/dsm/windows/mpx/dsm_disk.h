// MPIO disks found by their device interface, and the process-name service.
//
// A disk record (DsmZarvoDev of the disk's volume identity) holds one
// reference while it has an interface name and one while its
// target-device-change notification is registered, when it also has its
// disk number. Disk interface handling runs at PASSIVE_LEVEL in system work
// items and PnP notification calls.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

struct OxsDiskIdUnion;
struct OxsDevIdUnion;

// The control code the multipath engine and the base driver answer with a
// disk's 40-byte volume id.
#define DSM_IOCTL_GET_VOLUME_ID 0x2DE680u

// The driver object notifications are registered for (set by driver entry).
extern PDRIVER_OBJECT dsmDriverObject;

// The 64-byte identity of a volume: owner "Mpx", version 1, the volume id
// from byte 24.
void MpxMakeVolDeviceId(const OxsDiskIdUnion *volId, OxsDevIdUnion *identity);

// Callback of the disk interface class (interface arrival and removal) and,
// with the disk number as context, of a disk's target-device changes
// (query-remove and remove-complete let go of the disk's notification, its
// open file and its number).
NTSTATUS ZxDsmDiskInterfaceNotify(PVOID notification, PVOID context);
// Work of one arrived interface (takes the name, freed here or kept by the
// record): finds the disk's volume record and gives it the disk number, the
// interface name and the target-device-change notification it lacks.
void ZxDsmDiskArrivalWork(UNICODE_STRING *name);

// Drops what every MPIO disk record holds (its interface name and its
// target-device-change notification), when the driver lets go of all.
void ZxDsmDiskForgetAll(void);

// The image name of a process (the part after the last backslash, at most
// size - 1 characters) into a zeroed buffer: TRUE, or FALSE when it cannot
// be had or is shorter than 5 characters.
BOOLEAN ZxDsmGetProcessName(ULONG processId, char *buffer, ULONG size);
