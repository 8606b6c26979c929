// The audit record of a changing command: zarvomt fills it after a command
// succeeded and sends it to the management library as method 17, which
// writes it to the event log. Whether that works is visible only in the
// QVMT_DEBUG lines; it never changes the command's exit code.
#pragma once

#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/qvmp_records.h"

#include <stddef.h>
#include <stdint.h>

#define ZARVOMT_AUDIT_SOURCE "QVMT"
#define ZARVOMT_AUDIT_USER "3735928559" // 0xDEADBEEF in decimal
#define ZARVOMT_AUDIT_MSG_ID 14007u

// Whether a command of this id is audited after it succeeded.
int ZarvomtAuditedCommand(int commandId);
// The command line as audited: every argument after the program path, each
// followed by one space, with the value of a password or cim_sessionid
// argument (keyword in any case) blanked to as many "*". Cut to `size` - 1.
void ZarvomtAuditArguments(int argc, char *const *argv, char *text, size_t size);
// Fills a zeroed record for the command line, this host and the elapsed
// time.
void ZarvomtAuditFill(qvmp_pvt_LogData_t *record, int argc, char *const *argv, int64_t seconds,
                      int64_t microseconds);
// Method 17 with the record; the reply's echo is read back into it. 0, or
// -1 or the reply's status word with `status` describing the failure.
int ZarvomtSendAuditRecord(qvmp_pvt_LogData_t *record, qvmp_StatusMsg_t *status);
// Fills, traces and sends the record of a successful command.
void ZarvomtAuditCommand(int argc, char *const *argv, int64_t seconds, int64_t microseconds);
