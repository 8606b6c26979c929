// The maker's Malvine ("malvine"), DORVA ("dorva") and Fenquil ("fenquil")
// modules: every path active, no trespass.
//
// Malvine and DORVA volumes answer with one vendor and product and differ by
// revision; both keep VPD page 0xC0 (66 bytes) in the INQUIRY record from
// byte 128:
//   131 page length (above 61 for a usable page), 132 logical-unit state,
//   135 port, 136 cluster (DORVA), 138-153 logical-unit identity,
//   178-193 serial.
// Fenquil keeps from byte 128 the VPD 0x83 header, its NAA designator at 132
// (identifier 136-143) with the relative-target-port designator behind it
// (all within 128-235), and VPD 0x80 bytes 0-19 at 235-254 (serial 239-254).
#pragma once

#include "lam_ops.h"

#define WYRL_C0_AT 128u
#define WYRL_C0_ALLOCATION 66u
#define WYRL_C0_LENGTH_AT 131u
#define WYRL_C0_STATE_AT 132u
#define WYRL_C0_PORT_AT 135u
#define WYRL_C0_CLUSTER_AT 136u
#define WYRL_C0_ID_AT 138u
#define WYRL_C0_SERIAL_AT 178u
#define WYRL_C0_MIN_LENGTH 61u

#define FENQUIL_AREA_AT 128u
#define FENQUIL_AREA_BYTES 108u
#define FENQUIL_NAA_AT 132u
#define FENQUIL_ID_AT 136u
#define FENQUIL_80_AT 235u
#define FENQUIL_SERIAL_AT 239u

// The identity tests of the claims (before any page is read).
int32_t WyrlIsMalvine(const uint8_t *inquiry);
int32_t WyrlIsDorva(const uint8_t *inquiry);
int32_t WyrlIsFenquil(const uint8_t *inquiry);
// DORVA revisions "50" and "51" name ports by two hexadecimal digits alone.
int32_t WyrlDorvaUsesCluster(const uint8_t *inquiry);

// Keeps a VPD 0xC0 answer of `received` bytes in the record: 0 when its
// page length exceeds 61, else 1 with bytes 128-255 cleared.
int32_t WyrlStoreC0(uint8_t *record, const uint8_t *page, uint32_t received);
// Keeps VPD 0x83 and 0x80 answers in the record: 0, or 1 when a designator
// is missing or does not fit (bytes 128-255 cleared).
int32_t FenquilStorePages(uint8_t *record, const uint8_t *page83, uint32_t received83, const uint8_t *page80,
                          uint32_t received80);
// The LU-state tables: lunState of a state code.
uint32_t WyrlLunState(uint8_t code);
uint32_t DorvaLunState(uint8_t code);
// The Fenquil port name of a relative target port (display of 40 bytes).
void FenquilPortOf(uint32_t relativePort, uint8_t *port, uint8_t *controller, uint8_t *brick, char *display);

int32_t WyrlKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t DorvaKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
int32_t FenquilKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall);
// The not-ready flag of a path's VPD 0xC0 into *(uint32_t *)flag: 0, or 1
// when the command failed or the state says nothing.
int32_t WyrlKLam_getPathLunStatus(MpxDevice *path, void *flag);
int32_t DorvaKLam_getPathLunStatus(MpxDevice *path, void *flag);
void WyrlKLam_adjustPrOutCdb(int32_t kind, uint8_t *cdb, uint32_t length);
int32_t WyrlKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId);
int32_t FenquilKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId);
int32_t FenquilKLam_formatDeviceId(const uint8_t *inquiry, const OxsDiskIdUnion *volId, char *text);
