// Host registration (private slot 7), IO tags and the audit record
// (private slot 8): the library collects the host's facts into the host
// registration record and hands it to the multipath driver (command 274),
// which registers the host with the arrays and gives it back (275); it
// reads and sets the IO tags of volumes (331, 330); and it writes each
// audit record it is sent to the event log.
//
// Every operation returns 0 or -1 with the status record filled; the library
// keeps no state here (the caller of slot 7 keeps its current record between
// updates, so that an unchanged host causes no new registration).
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/qvmp_records.h"
#include "oxav_mpapi/session_mem.h"

#define QVMP_HOSTREG_MODE_READ 0u
#define QVMP_HOSTREG_MODE_UPDATE 1u

// Private slot 7: mode 0 reads the driver's record back into `result`, mode
// 1 updates it from the host's facts. Both lengths must be at least
// QVMP_HOST_REG_BYTES (the operation reads and writes that many).
int qvmp_PvtGetSetHostRegInfo(qvmp_Session_t *session, uint32_t currentLength, uint32_t *mode,
                              const qvmp_pvtHostRegInfo_t *current, qvmp_pvtHostRegInfo_t *result,
                              uint32_t resultLength, qvmp_StatusMsg_t *status);
// Command 275, copied field by field into `result`.
int qvmp_PvtGetHostRegInfo(qvmp_pvtHostRegInfo_t *result, qvmp_StatusMsg_t *status);
// Collects the host's record; when it equals `current` byte for byte: -1 with
// no error and nothing sent; else sends it (274) and copies it to `result`.
int qvmp_PvtUpdateHostRegInfo(const qvmp_pvtHostRegInfo_t *current, qvmp_pvtHostRegInfo_t *result,
                              qvmp_StatusMsg_t *status);
// Fills a zero-filled record with the host's facts; a source that gives
// nothing leaves its fields empty. -1 only for missing arguments. The array
// settings methods use it to ask the driver to register the host again.
int qvmp_CollectHostRegInfo(qvmp_pvtHostRegInfo_t *record, qvmp_StatusMsg_t *status);

// Command 331 into `data`; `configId` is required but not read.
int qvmp_PvtGetIoTagStatus(qvmp_Session_t *session, qvmp_ConfigId_t *configId,
                           qvmp_IoTagStatusIocmdData_t *data, qvmp_StatusMsg_t *status);
// Command 330 for every entry in table order, going on after a failure; -1
// when any failed ("Conflicting IO tag Found for Volume" with 0x0EBAD028 for
// driver status 0x8141, else "Unable to Set IO Tag Index for Volume"). The
// caller resets the status record.
int qvmp_PvtQvSetIoTagDataCmd(qvmp_Session_t *session, qvmp_ConfigId_t *configId, uint32_t count,
                              const qvmp_IoTagDevUsageInfo_t *entries, qvmp_StatusMsg_t *status);
// Private slot 8: a record of log type 1 becomes an information entry under
// its message source; another type returns 0 with -2 / 0x0EBAD001 in the
// status record and writes nothing.
int qvmp_PvtLogData(qvmp_Session_t *session, uint32_t length, const qvmp_pvt_LogData_t *record,
                    qvmp_StatusMsg_t *status);

// The driver status of a conflicting IO tag.
#define MPX_STATUS_IO_TAG_CONFLICT 0x8141u
// Module name of the audit entries (and of the IO-tag debug entries).
#define MPAPI_AUDIT_MODULE "oxavAudit"
