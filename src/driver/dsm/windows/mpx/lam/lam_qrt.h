// The QRT array modules ("vortagen", "zep", "quend"): one code base for the
// maker's arrays of vendor "QRT" with two storage processors, A and B.
//
// The INQUIRY record (256 bytes) holds the array's INQUIRY data; the vendor
// page read writes into its vendor-specific part:
//   76-80   model family text (from byte 161 + byte 160, at claim time)
//   96-100  "VALID" once the vendor pages were read
//   104-119 array serial (zero-filled)
//   120-121 array LUN number (little-endian)
//   122-170 VPD 0xC0 bytes 0-48
//   172-173 the second number of the VPD 0x83 designator (little-endian)
//   174     length of the kept model name, 175-190 the model name
#pragma once

#include "lam_ops.h"

#define QRT_RECORD_BYTES 256u
#define QRT_VALID_AT 96u
#define QRT_SERIAL_AT 104u
#define QRT_SERIAL_BYTES 16u
#define QRT_LUN_AT 120u
#define QRT_C0_AT 122u
#define QRT_C0_KEPT 49u
#define QRT_SECOND_AT 172u
#define QRT_MODEL_LENGTH_AT 174u
#define QRT_MODEL_AT 175u
#define QRT_MODEL_MAX 16u
#define QRT_FAMILY_AT 76u

// The model family text is copied into the record (not on the path-add call).
void QrtPrepareClaim(uint8_t *record);
// Reads the vendor pages (model name, VPD 0xC0, serial, VPD 0x83 numbers)
// into the record: 0 success ("VALID" written), 1 failure.
int32_t QrtReadVendorPages(DsmZarvoDev *device, uint8_t *record);
// The array LUN number of a record.
uint32_t QrtArrayLun(const uint8_t *record);
// The common fill of the storage-information record; 0.
int32_t QrtCommonFill(const uint8_t *record, MpxStsysInfo *info, const char *arrayName);

int32_t VortagenKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t ZepKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t QuendKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t QrtKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId);
int32_t QrtKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
int32_t QrtKLam_getPathStorageInfo(MpxDevice *path, void *testRecord);
// The peer check: 0 the path's processor is reported failed, 1 or 2 not.
int32_t QrtKLam_checkPeerProcessor(MpxDevice *path);
// Mode byte 1 (trespass) or 2 (trespass on a hung peer); result 0 done, 1 not
// done, 2 failed, 3 the LUN is not ready.
void QrtKLam_trespassMode(MpxDevice *path, uint32_t *result, uint8_t mode);
void QrtKLam_trespass(MpxDevice *path, uint32_t *result);
void QrtKLam_trespassOnHang(MpxDevice *path, uint32_t *result);
int32_t QrtKLam_getDefaultPolicy(int32_t *policy, const uint8_t *inquiry);
uint32_t QrtKLam_getNiceNames(uint32_t command, void *block, uint32_t size);
int32_t QrtKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus);
int32_t QrtKLam_handleScsi2Reservation(int32_t operation, MpxDevice *path, ZarvoSCSIStatus_t *status);

// Parses a nice-name reply of `received` bytes into the answer (entries in a
// new pool block); the walk ends at the reply's own end or the bytes received.
void QrtParseNiceNames(const uint8_t *reply, uint32_t received, MpxNiceNameList *answer);
