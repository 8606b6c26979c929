// The engine's own SCSI commands down single paths: the send service with
// its retries (MpxSendScsiCmd), the request-success test, the path probes
// the array modules put into probePath, INQUIRY pages, PERSISTENT RESERVE
// IN, the target-port-group commands, the timed INQUIRY, the delay between
// retries, the failing of a request packet and the error-class texts.
//
// Everything here that sends a command waits for it and may sleep: call it
// at PASSIVE_LEVEL, in a daemon thread or a command handler, never under a
// spin lock.
#pragma once

#include <cstdint>

struct DsmPirp;
struct DsmZarvoDev;
struct MpxDevice;
struct ZarvoSCSICdb_t;
struct ZarvoSCSIStatus_t;

// The driver-wide retry limit: the most attempts one command gets, and the
// highest retry budget a caller can give.
#define MPX_SCSI_RETRY_LIMIT 32
// The wait before a command that met BUSY or TASK SET FULL is sent again.
#define MPX_BUSY_DELAY_SECONDS 2

// ---- sending -----------------------------------------------------------------------------------

// Whether a finished request packet succeeded: its IRP succeeded (for a SCSI
// pass-through device control also with SCSI status GOOD); or it is an
// execute-SCSI SRB that overran its buffer and is no read or write; or such
// an SRB failed with autosense of UNIT ATTENTION, additional length 10 and
// ASC 0xFE. 0 for a packet without IRP.
int32_t MpxPirpSucceeded(DsmPirp *pirp);

// Sends the command down the device record (a path's native device) and
// waits: 1 success, 0 failure. BUSY and TASK SET FULL are sent again after
// 2 seconds and UNIT ATTENTION at once, neither using the budget; any other
// failure is sent again while the budget (clamped to 0..32, one unit a
// failure) lasts and the platform's retry hook calls it retryable. At most
// 32 attempts. *out (may be null) gets the outcome of the last attempt.
int32_t MpxSendScsiCmd(DsmZarvoDev *device, const ZarvoSCSICdb_t *request, int32_t budget,
                       ZarvoSCSIStatus_t *out);

// ---- probes (array modules' probePath) ---------------------------------------------------------

// TEST UNIT READY, sent once more when the first answer is UNIT ATTENTION;
// MODE SENSE(6) of all pages; WRITE(10) of no blocks. The caller reads the
// outcome in *status. The first two return 1, the zero-length WRITE whether
// its command status was 0.
int32_t MpxTUR(MpxDevice *path, ZarvoSCSIStatus_t *status);
int32_t MpxMODESENSE(MpxDevice *path, ZarvoSCSIStatus_t *status);
int32_t MpxZeroLengthWrite(MpxDevice *path, ZarvoSCSIStatus_t *status);

// ---- pages and service actions ---------------------------------------------------------------

// INQUIRY of VPD page `page` (allocation `length`, at most 65535) with the
// caller's retry budget.
int32_t MpxSendInquiryVpd(DsmZarvoDev *device, uint8_t page, uint32_t length, uint8_t *buffer, int32_t budget,
                          ZarvoSCSIStatus_t *status);
// PERSISTENT RESERVE IN of a service action (budget 5).
int32_t MpxScsiPrIn(DsmZarvoDev *device, uint8_t action, uint8_t *buffer, uint32_t length,
                    ZarvoSCSIStatus_t *status);
#define MPX_TPG_REPORT 0xA3u // REPORT TARGET PORT GROUPS, data in
#define MPX_TPG_SET 0xA4u    // SET TARGET PORT GROUPS, data out
// REPORT or SET TARGET PORT GROUPS (budget 2); `extended` asks REPORT for
// the extended header.
int32_t MpxIssueTpgCmd(DsmZarvoDev *device, uint32_t length, uint8_t *buffer, uint8_t opcode,
                       int32_t extended, ZarvoSCSIStatus_t *status);

// The platform's standard INQUIRY of the path's device, timed: 0 success.
// A success lowers the storage system's minimum latency (when its module has
// proximity on) and raises the path's maximum command latency, both in
// performance-counter ticks.
int32_t MpxInquiryTimed(MpxDevice *path, uint8_t *buffer, ZarvoSCSIStatus_t *status);

// ---- delays ----------------------------------------------------------------------------------

// Sets up the delay-object list and its lock "TimeoutIdsLock" (engine
// start, before the first MpxDelay).
void MpxDelayInit(void);
// Sleeps `seconds` on a timer of the base's time-out service. Gives up
// silently, returning early, when no memory or timer can be had within that
// time, and returns at once when MpxCancelDelays takes its timer away.
void MpxDelay(uint32_t seconds);
// Engine teardown: takes every waiting delay off the list, cancels its
// timer and wakes its waiter; the counters start again.
void MpxCancelDelays(void);
// Delays armed and fired since the last reset (for checks).
struct MpxDelayCounters {
    uint32_t armed;
    uint32_t fired;
};
MpxDelayCounters MpxDelayCount(void);

// ---- failing a request and error texts ---------------------------------------------------------

// Fails `request` because its child packet failed (nothing when both are
// the same packet). The platform's fail hook decides when installed;
// otherwise a child that succeeded gives the request its outcome, and a
// failed one fails the request as not ready (STATUS_IO_DEVICE_ERROR with
// NOT READY 04/03 sense for an SRB request). The caller completes it.
void MpxFailPirp(DsmPirp *request, DsmPirp *child, void *argument);

#define MPX_ERROR_TYPE_TEXT_BYTES 32
// The text of an error class (0 SCSI IO, 1 HOST, 2 SCSI, 3 check condition,
// 4 driver, 5 INQUIRY; other "Unknown Error") into buffer, which holds
// MPX_ERROR_TYPE_TEXT_BYTES; returns buffer.
char *MpxErrorTypeText(int32_t errorClass, char *buffer);
