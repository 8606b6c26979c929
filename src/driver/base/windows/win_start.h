// Start of the disk filters: when Plug and Play starts a disk below a
// native-disk filter or a LUN filter, the filter reads the disk's SCSI
// address, forms the disk's device identity (from the address or from its
// INQUIRY data), opens the device-id state of that identity, binds the disk's
// Windows device record to itself, maps the state to the record's user device
// and configures it, so that the core builds the disk's column.
//
// Also here: binding Windows device records to the device objects of this
// driver, and configuring the device-id state of an identity by hand.
//
// Everything runs at PASSIVE_LEVEL in the PnP manager's thread (or a
// command's). Lock order: a port record's semaphore (briefly), the device-id
// state's semaphore, the record's semaphore, then the device state's
// semaphore.
#pragma once

#include <cstdint>

#include "nt/kernel.h"
#include "nt/srb.h"

#include "devid_state.h"
#include "oxs_status.h"

struct ZarvoWinZarvoDev;

// Product device controls sent to a disk's stack at start: the 40 bytes of
// the disk's identity from its kind on, and its 4-byte block size.
#define ZARVO_WIN_IOCTL_GET_IDENTITY 0x2DE680u
#define ZARVO_WIN_IOCTL_GET_BLOCK_SIZE 0x2DE688u

// START_DEVICE of a native-disk filter and of a LUN filter; both complete
// the IRP. A start moves the filter to state 3 only on success: failures of
// the lower start, of the address read, of an identity read from the device
// and of the block size read fail the START; a device-id state that cannot
// be configured leaves the disk unmanaged and the START succeeds. A START
// after STOP only resumes the I/O the STOP held.
NTSTATUS ZarvoWinStartFilterDevice(DEVICE_OBJECT *filter, IRP *request);
NTSTATUS ZarvoWinStartScsiLunFiDO(DEVICE_OBJECT *filter, IRP *request);

// IOCTL_SCSI_GET_ADDRESS sent to the device (8 bytes out).
NTSTATUS ZarvoWinGetScsiAddress(DEVICE_OBJECT *device, SCSI_ADDRESS *address);

// IRP_MN_QUERY_ID of `type` sent to the device and waited for; on success
// *ids is the returned multi-string (paged pool, the caller's to free with
// ExFreePool), or null when none was returned.
NTSTATUS ZarvoWinQueryId(DEVICE_OBJECT *device, BUS_QUERY_ID_TYPE type, WCHAR **ids);

// The address number of a native disk or LUN (also what "C%dT%dD%d" names
// are made of): 0x80000000 | (port | path << 8) << 16 | target << 8 | LUN.
uint32_t ZarvoWinAddressNumber(const SCSI_ADDRESS *address);

// Where a device of a bindable kind (native-disk filter, pseudo disk, LUN
// filter) keeps its record; null for other kinds.
ZarvoWinZarvoDev **ZarvoWinRecordSlot(DEVICE_OBJECT *device);
// Binds a record and a native-disk filter, pseudo disk or LUN filter to each
// other when neither is bound yet (an existing binding is left alone) and
// returns 0; the binding keeps one reference on the record by its user
// device number. Any other kind of device answers 1 and takes nothing.
int32_t ZarvoWinBindZarvoDev(ZarvoWinZarvoDev *record, DEVICE_OBJECT *device);
// Undoes the binding when the record and its device point at each other,
// and drops the binding's reference on the record.
void ZarvoWinUnbindZarvoDev(ZarvoWinZarvoDev *record);

// Configures the device-id state of an identity through the disk that
// carries it: the native-disk or LUN record of the identity must be bound
// and hold its device state; the state is mapped to it (top and bottom for a
// native disk, bottom for a LUN) and configured. 0 (also when it was
// configured already), 0x8170 when there is no such state or record,
// 0x8111 when no column resulted (the mapping is undone).
OxsStatus ZarvoWinConfigDeviceId(const OxsDevIdUnion *identity);
