// What the array modules share: the registration entries of the table, the
// operations several families put into their descriptors, the records they
// fill (the 100-byte array-port record and the 216-byte storage-information
// record), sense decoding and the commands they send on a path.
//
// The modules keep no state in their descriptors; what they remember lives
// in the INQUIRY record the core hands them (its upper part), in the
// storage system's array data or in the volume's tag chains. Every
// operation runs at passive level from the core's daemons and command
// handlers; only claim is called with the module's lamSema held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "oxav_mpapi/scsi_cdb.h"

struct DsmZarvoDev;

// ---- registration entries (the table's order) ------------------------------------------------

int32_t GenericKLam_register(void);
int32_t KalderionKLam_register(void);
int32_t QuendKLam_register(void);
int32_t VortagenKLam_register(void);
int32_t ZepKLam_register(void);

// The families of the other makers' and the maker's active-active arrays.
int32_t HphsvKLam_register(void);
int32_t EssKLam_register(void);
int32_t HpxpKLam_register(void);
int32_t MalvineKLam_register(void);
int32_t HitachiKLam_register(void);
int32_t DorvaKLam_register(void);
int32_t NetappKLam_register(void);
int32_t FenquilKLam_register(void);
int32_t BvKLam_register(void);

// Fills what every registration writes after the lookup: version 1, the
// class, the state (3 but for "generic"), and clears the periodic-test
// switch and the per-family setting 408 (the periodic-test switch and 408
// of "quend", "zep" and "bv" keep the driver-wide values the lookup gave).
LamDescriptor *LamRegister(const char *name, uint32_t extensionClass, uint32_t state, int32_t clearSwitches);

// ---- operations shared by several families ----------------------------------------------------

// trespassPath of families without controllers: done at once.
void LamTrespassDone(MpxDevice *path, uint32_t *result);
// getStsysPolicy of families without a rule: -1.
int32_t LamPolicyNone(int32_t *policy, const uint8_t *inquiry);
// preDispatch of families that track nothing: go on.
int32_t LamGoOn(MpxLamRequest *request, MpxVol *volume);
// getHostRegType that answers 1.
uint32_t LamHostRegTypeOne(const uint8_t *inquiry);

// ---- the records the modules fill ---------------------------------------------------------------

// The array-port record as getPortId fills it (the core's MpxPortKey: the
// first 60 bytes are the port key).
struct LamPortRecord {
    char vendor[8];
    char family[8];
    uint8_t spare0[8];
    char serial[16]; // the array serial or identity
    uint8_t spare1[4];
    uint8_t portNumber; // the port bytes; a family may use the spare bytes after them
    uint8_t controller;
    uint8_t spare2[14];
    char display[40]; // NUL-terminated
};
static_assert(sizeof(LamPortRecord) == 100, "the array-port record is 100 bytes");
static_assert(offsetof(MpxPortKey, portName) == offsetof(LamPortRecord, display), "port record layout");
static_assert(offsetof(MpxPortKey, identity) == offsetof(LamPortRecord, portNumber), "port record layout");
static_assert(sizeof(MpxPortKey) >= sizeof(LamPortRecord), "port record layout");

// The zeroed 100-byte port record over the core's key record.
LamPortRecord *LamPortRecordOf(MpxPortKey *key);
// The storage-system identity of an information record.
void LamSetStsysId(MpxStsysInfo *info, const OxsDiskIdUnion *id);
// What a path test learns beside the storage information: the volume
// identity the path answers for and its interface option, the family state
// byte the information record carries last (0 none, 1 AP, 2 ALUA, 3 AA).
void LamReportPathState(MpxPathState *state, const OxsDiskIdUnion *volId);
// Copies at most `max` characters of `text` into a field of `max` + 1
// bytes, always terminated.
void LamCopyText(char *field, const char *text, size_t max);
// A port-name field of getPortNames: up to four characters, terminated when
// shorter; readers read at most four.
#define LAM_PORT_NAME_CHARS 4u
void LamPutPortName(char *field, const char *text);

// ---- commands -----------------------------------------------------------------------------------

// The sense key, ASC and ASCQ of a CHECK CONDITION in a status block: 1 when
// the block holds decodable sense (fixed or descriptor format), else 0 with
// the three set to 0.
int32_t LamDecodeSense(const ZarvoSCSIStatus_t *status, uint8_t *key, uint8_t *asc, uint8_t *ascq);

#define LAM_DATA_NONE 0u
#define LAM_DATA_IN ZARVO_CDB_DATA_IN
#define LAM_DATA_OUT ZARVO_CDB_DATA_OUT

// Sends one command on the device of a path (the path's native device
// record) through the core's command sender with its retries: 1 when it
// completed with good status, 0 otherwise; *status gets the outcome.
int32_t LamSendCdb(DsmZarvoDev *device, const uint8_t *cdb, uint32_t cdbLength, void *buffer, uint32_t length,
                   uint32_t direction, uint32_t retries, ZarvoSCSIStatus_t *status);
// INQUIRY with EVPD for a page of `length` (at most 65535) bytes: 1 on success.
int32_t LamInquiryVpd(DsmZarvoDev *device, uint8_t page, uint32_t length, uint8_t *buffer, uint32_t retries,
                      ZarvoSCSIStatus_t *status);
// The data bytes a completed command moved, at most `length`.
uint32_t LamBytesMoved(const ZarvoSCSIStatus_t *status, uint32_t length);
// LOG SENSE and LOG SELECT (10-byte, two retries; the engine's senders of
// mpx_logpage.h): 0 success, 1 failure.
int32_t LamLogSense(DsmZarvoDev *device, uint8_t page, uint8_t *buffer, uint32_t length,
                    ZarvoSCSIStatus_t *status);
int32_t LamLogSelect(DsmZarvoDev *device, uint8_t page, const uint8_t *list, uint32_t length,
                     ZarvoSCSIStatus_t *status);

// A zeroed pool block that must be had (retried every second), tag "OxaM".
void *LamAllocate(size_t bytes);

// The vendor reservation command 0x5F with the driver's host id (SCSI-2
// RESERVE and RELEASE carried out by the array): operation 0 register the
// path, 1 register again, 2 reserve, 3 release; 0 on success.
int32_t LamVendorReservation(int32_t operation, MpxDevice *path, ZarvoSCSIStatus_t *status);
// adjustProCdb of the QRT and Kalderion families: byte 1 = 0x20, 0x26 or
// 0x46 for kinds 0, 1 and 2.
void LamAdjustProCdb(int32_t kind, uint8_t *cdb, uint32_t length);

// ---- core services the modules name --------------------------------------------------------------

// Flags the path's bus port for renewed host registration.
void LamFlagReregistration(MpxDevice *path);
