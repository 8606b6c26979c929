// Services whose multipath build differs from the base driver's Windows
// ones, and those only the multipath build has: pirp outcome and status,
// the retryable-error rule, INQUIRY through a record, the target-port-group
// test of the array modules, device controls through MPIO, the storage
// descriptor query, the log-mask reader and the primitives' tear-down.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

struct DsmPirp;
struct DsmZarvoDev;
struct LogSettings;
struct ZarvoSCSICdb_t;
struct ZarvoSCSIStatus_t;

// ---- pirp outcome ------------------------------------------------------------------------

int32_t DsmIrpSucceeded(IRP *irp);
int32_t DsmPirpSucceeded(DsmPirp *pirp);
int32_t DsmPirpIsSync(DsmPirp *pirp);
// An asynchronous pirp (an MPIO-routed request) is always a read or write; a
// synchronous one is when its IRP's I/O type has any of the bits 0x33.
int32_t DsmPirpIsRw(DsmPirp *pirp);
int32_t DsmPirpIsScsi(DsmPirp *pirp); // an SRB of function EXECUTE_SCSI
void DsmSucceedPirp(DsmPirp *pirp);
// Copies the IRP status and information (and the SRB statuses and sense
// data when both carry SRBs) of from's IRP into to's.
void DsmTransferStatus(DsmPirp *to, DsmPirp *from);
// The outcome record of a finished pirp: no result gives status 255, no
// transfer, no sense; sense only with CHECK CONDITION.
void DsmGetSCSIStatus(DsmPirp *pirp, ZarvoSCSIStatus_t *status);

// Fails the pirp's IRP as not ready (DsmFailIrpNotReady), logged with the
// pirp events bit.
void DsmFailPirpNotReady(DsmPirp *pirp);

// Sets the pirp's outcome from a SCSI status record: a hook, when installed,
// decides (nonzero: done); a record whose first two words are 0 succeeds the
// pirp; any other fails its IRP as not ready (DsmFailIrpNotReady).
typedef int32_t (*DsmSetScsiStatusHook)(DsmPirp *pirp, const ZarvoSCSIStatus_t *status);
extern DsmSetScsiStatusHook dsmSetScsiStatusHook;
void ZarvoSetSCSIStatus(DsmPirp *pirp, const ZarvoSCSIStatus_t *status);

// Whether a failed execute-SCSI SRB request may be retried: bus reset or
// busy SRB status, busy or task-set-full SCSI status, or valid sense of unit
// attention, aborted command, or not ready 04/01.
int32_t ZarvoWinScsiIoErrorIsRetryable(IRP *irp);

// ---- commands through a record --------------------------------------------------------------

#define DSM_INQUIRY_BYTES 255u
#define DSM_INQUIRY_ATTEMPTS 4

// Sends one command as a synchronous SCSI pirp down the record and fills
// *status (may be null): 0 when the request succeeded, 1 otherwise.
int32_t DsmSendScsiPirp(DsmZarvoDev *record, const ZarvoSCSICdb_t *cdb, ZarvoSCSIStatus_t *status);
// INQUIRY (EVPD and page when evpd is set) of `size` bytes through the
// record, data in, 30 seconds.
int32_t DsmInquiryCommand(DsmZarvoDev *record, int32_t evpd, uint8_t page, uint8_t *buffer, uint32_t size,
                          ZarvoSCSIStatus_t *status);
// The 255-byte standard INQUIRY of the record, up to 4 attempts while the
// failure is retryable: 0 when it succeeded with the byte count its
// additional length gives (plus 4 or 5), else 1. *status (may be null) gets
// the last attempt's normalised outcome.
int32_t OxsInquiry(DsmZarvoDev *record, unsigned char *inquiry, ZarvoSCSIStatus_t *status);

// ---- target port groups (array modules) ---------------------------------------------------

// The target-port-group designator (association 1, type 5, length 4) in the
// first 256 bytes of VPD 0x83 data: 1 with the group and whether its reserved
// bytes are 0, else 0.
int32_t DsmFindTpgDesignator(const uint8_t *vpd83, uint32_t length, uint16_t *group, int32_t *reservedZero);
// Whether a REPORT TARGET PORT GROUPS answer of `length` valid bytes has an
// active/optimized descriptor of the group.
int32_t DsmRtpgGroupIsOptimized(const uint8_t *rtpg, uint32_t length, uint16_t group);
// TRUE when the device record's group (from its VPD 0x83 data) is
// active/optimized by a REPORT TARGET PORT GROUPS answer read through the
// record (MpxIssueTpgCmd); FALSE when either cannot be had. PASSIVE_LEVEL.
int32_t ZarvoTpgIsOptimized(DsmZarvoDev *device, const uint8_t *vpd83, uint32_t length);

// ---- device controls -------------------------------------------------------------------------

// A device control sent through MPIO (not internal); the I/O status.
NTSTATUS DsmWinSendDeviceControl(ULONG code, DEVICE_OBJECT *device, void *input, ULONG inLength, void *output,
                                 ULONG outLength, IO_STATUS_BLOCK *ioStatus);
// The storage property 0..2 of the device into a new block (tag "OxaA",
// freed with ZarvoPlatformFree): an 8-byte header first for the size.
NTSTATUS ZarvoWinQueryStorageDescriptor(DEVICE_OBJECT *device, ULONG property, void **descriptor);

// ---- logging and tear-down -----------------------------------------------------------------

// Under the service key's Parameters: "SbLogMaskLow"/"SbLogMaskHigh" ORed
// into logMask, "MbLogMaskIndex0Low"/"...High" into multiBitLogMask; each a
// required REG_DWORD, a missing one counts 0.
void DsmReadLogMasks(const UNICODE_STRING *serviceKey, LogSettings *settings);
// Called last by ZarvoPrimFini; the driver installs it (empty: skipped).
extern void (*dsmPlatformTeardownHook)(void);
// Undoes ZarvoPrimInit where driver entry fails: the log modules, zarvoLock
// and "ZarvoSema", the "mpio" module, then the tear-down hook.
void ZarvoPrimFini(void);
