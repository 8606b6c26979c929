// The device identity of a disk below a native-disk or LUN filter: formed
// from its SCSI address, or derived from its standard INQUIRY data and its
// device identification page (VPD 0x83) by the maker's and other arrays'
// rules, and the two ways the INQUIRY data is read (through the disk's own
// stack, or through the adapter to the LUN's address).
#pragma once

#include <cstdint>

#include "nt/kernel.h"
#include "nt/srb.h"

#include "devid_state.h"

// Union kinds the rules give.
#define ZARVO_WIN_ID_KIND_BRASTOVINE 0u
#define ZARVO_WIN_ID_KIND_ADDRESS 1u
#define ZARVO_WIN_ID_KIND_KALDERION 2u
#define ZARVO_WIN_ID_KIND_NAA_BINARY 5u
#define ZARVO_WIN_ID_KIND_ASCII 6u // HP OPEN, ASCII designator
#define ZARVO_WIN_ID_KIND_NAA_TEXT 7u
#define ZARVO_WIN_ID_KIND_HP_BINARY 8u
#define ZARVO_WIN_ID_KIND_BINARY_OLD 9u

// Bytes read of each INQUIRY.
#define ZARVO_WIN_INQUIRY_BYTES 255u

// The union of a disk known by its address: (path id << 8 | port number),
// four zero bytes, the target id, the LUN and 1 for a native disk or 7 for a
// LUN (u64 each). Sets kind and value only.
void ZarvoWinAddressIdentity(const SCSI_ADDRESS *address, int32_t isLun, OxsDevIdUnion *out);

// Applies the identity rules to 255 bytes of standard INQUIRY data and 255
// bytes of page 0x83; sets kind and value of *out (zeroed first) and returns
// STATUS_SUCCESS, or STATUS_NOT_SUPPORTED when no rule gives an identity (or
// the VCM database device is not to be configured: `oxavConfigVcmDb` 0).
NTSTATUS ZarvoWinBuildDeviceIdentity(const uint8_t *inquiry, const uint8_t *page83, OxsDevIdUnion *out);

// Reads both INQUIRY pages with ZarvoSendCdb through the device's stack
// (each up to four times) and applies the rules. PASSIVE_LEVEL.
NTSTATUS ZarvoWinGetDeviceIdentity(DEVICE_OBJECT *device, OxsDevIdUnion *out);

// The same through the adapter to the LUN of the address, by pass-through;
// a LUN that is there but no direct-access disk gives STATUS_NOT_SUPPORTED
// after the first INQUIRY. PASSIVE_LEVEL.
NTSTATUS ZarvoWinGetLunIdentity(DEVICE_OBJECT *adapter, const SCSI_ADDRESS *address, OxsDevIdUnion *out);
