// The Kalderion array module ("kald"): the maker's Kalderion arrays and
// their KOTH successors.
//
// INQUIRY record (256 bytes): bytes 0-159 the array's INQUIRY data; the
// identity read clears and fills the module's area:
//   160-175 the volume's NAA identifier (VPD 0x83)
//   176-191 the array serial (VPD 0x8B)
//   192-199 the volume's device number (VPD 0x8B)
//   200-205 port identification (VPD 0x8B, or VPD 0x83 for a newer KOTHLUNZ)
//   208-211 page-valid word (older families: VPD 0x8B gave complete data)
//   212-215 microcode characters (VPD 0x8B)
//   216-219 VCM database word
#pragma once

#include "lam_kald_inquiry.h"
#include "lam_ops.h"
#include "zarvo_sync.h"

// Reads the identity pages into the record: 0 success, 1 failure.
int32_t KaldReadIdentity(DsmZarvoDev *device, uint8_t *record);
// Major and minor from bytes 88-91 (binary-coded decimal); raises the
// registration again when either grew since the last look.
void KaldCheckMicrocode(MpxStsys *stsys, const uint8_t *record);

int32_t KalderionKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t KalderionKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId);
int32_t KalderionKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
int32_t KalderionKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info);
int32_t KalderionKLam_getPathStorageInfo(MpxDevice *path, void *testRecord);
int32_t KalderionKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus);
void KalderionKLam_getDeviceNumber(const uint8_t *inquiry, uint8_t *record, uint32_t size);
int32_t KalderionKLam_handleScsi2Reservation(int32_t operation, MpxDevice *path, ZarvoSCSIStatus_t *status);

// ---- array data, reporting and tag chains --------------------------------------------------------

#define KALD_PORT_DATA_BYTES 80u
#define KALD_PNT_ENTRY 33u
#define KALD_MOUNT_ENTRY 73u
#define KALD_MOUNT_BATCH 128u

// The per-array data ("KaldArraySpecificDataSema" guards everything after
// it): the record the core's I/O tagging commands read as well.
using KaldArrayData = MpxArrayData;

void KalderionKLam_initArraySpecificData(MpxStsys *stsys, const uint8_t *inquiry, int32_t create);
int32_t KalderionKLam_getArraySpecificMasterSwitches(MpxStsys *stsys, int32_t sw);
int64_t KalderionKLam_portDataTime(MpxDevice *path, int32_t set, int64_t time);
int32_t KalderionKULam_getPortData(MpxDevice *path);
int32_t KalderionKULam_getPNTData(MpxDevice *path);
// Applies a LOG SENSE 0x3C reply of `received` bytes: byte 10 of 1 installs
// the table (at most the entries received) and turns tagging on, 15 turns
// it off; other values change nothing.
void KaldApplyPnt(MpxDevice *path, const uint8_t *reply, uint32_t received);
int32_t KalderionKULam_sendHostDetailsToStorage(MpxDevice *path, const uint8_t *payload, uint32_t length,
                                                uint8_t sentNow);
// The work record is the path whose array group reports.
void KalderionKLam_reportMountStats(void *work);
int32_t KalderionKLam_trackBufferTag(MpxLamRequest *request, MpxVol *volume);
