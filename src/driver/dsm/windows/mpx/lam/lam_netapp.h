// The NetApp module ("netapp"): every path active; the volume named by the
// T10 vendor identification designator, ports by the target port's NAA
// identifier, the storage system by the target device's name, which a path
// without it borrows from another path of the same port.
//
// The INQUIRY record keeps from byte 128 (an area of 128 bytes) the VPD
// 0x83 header, then the page's first designator (ASCII T10 vendor
// identification, 32 bytes: the volume id is its text bytes 13-24, record
// 149-160), its fourth designator (the target port) and the target-device
// designator or a placeholder, each with its header.
#pragma once

#include "lam_ops.h"

#define NETAPP_AREA_AT 128u
#define NETAPP_AREA_BYTES 128u
#define NETAPP_FIRST_AT 132u
#define NETAPP_VOLID_AT 149u
#define NETAPP_VOLID_CHARS 12u
// The longest target name: the 19 bytes of a port record's identity.
#define NETAPP_TARGET_NAME_MAX 19u

int32_t NetappIsNetapp(const uint8_t *inquiry);
// Keeps a VPD 0x83 answer in the record; `useTarget` says whether the
// target-device designator may name the array (else the placeholder is
// kept): 0, or 1 when the page lacks what the module needs.
int32_t NetappStoreVpd83(uint8_t *record, const uint8_t *page, uint32_t received, int32_t useTarget);
// The stored designator number `index` (0 the first), or null.
const uint8_t *NetappStored(const uint8_t *record, uint32_t index);
// The target name of a record into `name` (NETAPP_TARGET_NAME_MAX + 1
// bytes): "Unknown" when the stored designator gives none.
void NetappTargetName(const uint8_t *record, char *name);

int32_t NetappKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t NetappKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key);
int32_t NetappKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info);
// Rewrites the stored target-device designator as a SCSI name string of the
// learned identity (19 bytes).
void NetappKLam_fixupVpd83(uint8_t *record, const char *identity);
