// The framework side of MPIO: what the driver's own entry, the path
// discovery and the tests call. DSMs use dsm.h only.
#pragma once

#include "qv/mpio/dsm.h"

// Service key values under "Services\mpio\Parameters".
#define MPIO_PARAM_PDO_REMOVE_PERIOD u"PDORemovePeriod" // seconds, default 20
#define MPIO_PARAM_MAJOR_VERSION u"MpioMajorVersion"    // default 1
#define MPIO_PARAM_MINOR_VERSION u"MpioMinorVersion"    // default 18
#define MPIO_PARAM_PATH_RECOVERY_INTERVAL                                                                    \
    u"PathRecoveryInterval" // seconds between verifications of a failed path, default 1

// The list of vendor/product prefixes MPIO claims (REG_MULTI_SZ, each an
// 8-character vendor field followed by up to 16 product characters).
#define MPIO_SUPPORTED_LIST_KEY u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MPDEV"
#define MPIO_SUPPORTED_LIST_VALUE u"MPIOSupportedDeviceList"

// The port number the MPIO adapter reports in IOCTL_SCSI_GET_ADDRESS answers
// of its disks (only its low byte fits SCSI_ADDRESS.PortNumber).
#define MPIO_ADAPTER_PORT_NUMBER 0x80000001UL

struct MpioDisk;

extern "C" {
// Creates "\Device\MPIOControl" and its "\DosDevices\MPIOControl" link for
// DriverObject and installs the dispatch routines of every MPIO device.
NTSTATUS MpioInitialize(PDRIVER_OBJECT DriverObject);
// Refuses new registrations and paths, removes every disk and the control
// device. DSM registrations end here.
VOID MpioShutdown(VOID);

// The version DsmGetVersion reports.
VOID MpioSetVersion(ULONG Major, ULONG Minor);
// How long a disk that lost its last path keeps waiting requests (ms).
VOID MpioSetPdoRemovePeriod(ULONG Milliseconds);
// How often a failed path is verified again (ms, at least 1).
VOID MpioSetPathRecoveryInterval(ULONG Milliseconds);

// TRUE when vendor (8 bytes, blank padded) + product is in the supported list.
BOOLEAN MpioIsSupportedDevice(const char *Vendor, const char *Product);

// A path device arrived: offered to every registered DSM. STATUS_SUCCESS when
// a DSM claimed it (it is then a path of an MPIO disk), STATUS_NOT_SUPPORTED
// when none did. TargetDevice is the LUN's PDO (requests go to the top of its
// stack), PortFdo the adapter it belongs to.
NTSTATUS MpioClaimPath(PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortFdo);
// The path device departs: invalidate path, remove pending, (drain), remove
// device and, when no device is left on its path identifier, remove path.
// A disk that loses its last path keeps waiting requests for the PDO remove
// period; a path that joins within it takes them over.
NTSTATUS MpioRemovePathDevice(PDEVICE_OBJECT TargetDevice);

// Disks, for the tests and status views: the count and the n-th disk's
// device object (referenced; NULL past the end). Neither sees a disk while
// the path that creates it is still being offered to its DSM.
ULONG MpioDiskCount(VOID);
PDEVICE_OBJECT MpioReferenceDisk(ULONG Index);
// Number of paths of the disk whose device is DiskDevice.
ULONG MpioDiskPathCount(PDEVICE_OBJECT DiskDevice);
// The i-th path's device, or NULL.
PDEVICE_OBJECT MpioDiskPathDevice(PDEVICE_OBJECT DiskDevice, ULONG Index);
}
