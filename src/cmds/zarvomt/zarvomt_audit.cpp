// The audit record of a changing command, built from the command line and
// sent to the management library (method 17), which logs it.
#include "zarvomt_audit.h"

#include "cli_parse.h"
#include "mpapi_client.h"
#include "zarvomt.h"
#include "zarvomt_keywords.h"

#include "qvwin/winsock2.h" // gethostname: the machine's name

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// The same name goes to the request writer, the exchange and the finish step, so the three calls
// agree on which structure they carry.
const char kCommand[] = "qvmp_pvt_LogData_t";

// Whether an argument's keyword (the text before its first "=") is one whose
// value stays out of the log.
bool secret_keyword(const char *argument, const char *equals)
{
    // Only these whole keywords count, compared through CliTextEquals; a new option whose value
    // must stay out of the log has to be added here.
    static const char *const kSecrets[] = {"password", "cim_sessionid"};
    size_t length = static_cast<size_t>(equals - argument);
    for (const char *secret : kSecrets) {
        char keyword[32];
        // A keyword of 32 characters or more would not fit with its terminator and is longer than
        // either entry, so skipping it loses no match.
        if (length >= sizeof keyword)
            continue;
        memcpy(keyword, argument, length);
        keyword[length] = '\0';
        if (CliTextEquals(keyword, secret))
            return true;
    }
    return false;
}

// Appends `text` (at most `count` characters) to the terminated `out`,
// cut to its size; `mask` writes "*" for each character instead.
void append(char *out, size_t size, const char *text, size_t count, bool mask)
{
    // Writing starts at the current terminator, so `out` must already hold a terminated string.
    // The test `at + 1 < size` keeps one byte for the new terminator; text that does not fit is
    // dropped silently.
    size_t at = strlen(out);
    for (size_t i = 0; i < count && text[i] && at + 1 < size; ++i)
        out[at++] = mask ? '*' : text[i];
    out[at] = '\0';
}

// The host's name from the sockets layer, or "(Unknown)".
void host_name(char *out, size_t size)
{
    // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
    // stays a terminator even if a long name fills the rest.
    char host[sizeof(qvmp_pvt_LogData_t::hostname)];
    memset(host, 0, sizeof host);
    if (gethostname(host, static_cast<int>(sizeof host - 1)) != 0 || !host[0])
        snprintf(out, size, "%s", "(Unknown)");
    else
        snprintf(out, size, "%s", host);
}

int write_record(MpapiXmlWriter *w, void *record)
{
    return qvmp_PvtLogDataStruct2Xml(w, static_cast<qvmp_pvt_LogData_t *>(record));
}

} // namespace

int ZarvomtAuditedCommand(int commandId)
{
    switch (commandId) {
    case ZCMD_SET:
    case ZCMD_RESTORE:
    case ZCMD_REMOVE:
    case ZCMD_CHECK:
    case ZCMD_UPDATE:
    case ZCMD_SCSI:
    case ZCMD_DUMP:
    case ZCMD_LOAD:
    case ZCMD_SAVE:
        return 1;
    default:
        return 0;
    }
}

// Rebuilds the command line without argv[0], with a space after each argument. For `set
// password=abc` the text is "set password=*** ": the keyword stays readable and each character of
// the value becomes a star. A null argv gives an empty text, and a null argument adds only its
// space.
void ZarvomtAuditArguments(int argc, char *const *argv, char *text, size_t size)
{
    if (!text || size == 0)
        return;
    text[0] = '\0';
    for (int i = 1; argv && i < argc; ++i) {
        const char *argument = argv[i] ? argv[i] : "";
        const char *equals = strchr(argument, '=');
        if (equals && secret_keyword(argument, equals)) {
            // The extra 1 copies the "=" too, so masking starts exactly at the value.
            append(text, size, argument, static_cast<size_t>(equals - argument) + 1, false);
            append(text, size, equals + 1, strlen(equals + 1), true);
        } else {
            append(text, size, argument, strlen(argument), false);
        }
        append(text, size, " ", 1, false);
    }
}

void ZarvomtAuditFill(qvmp_pvt_LogData_t *record, int argc, char *const *argv, int64_t seconds,
                      int64_t microseconds)
{
    if (!record)
        return;
    memset(record, 0, sizeof *record);
    record->log_type = 1;
    snprintf(record->message_source, sizeof record->message_source, "%s", ZARVOMT_AUDIT_SOURCE);
    snprintf(record->uid_real, sizeof record->uid_real, "%s", ZARVOMT_AUDIT_USER);
    snprintf(record->uid_effective, sizeof record->uid_effective, "%s", ZARVOMT_AUDIT_USER);
    host_name(record->hostname, sizeof record->hostname);
    snprintf(record->command_name, sizeof record->command_name, "%s", "zarvomt");
    // The argument text is built apart from the record because snprintf must not read from the
    // field it writes. If the allocation fails, msg stays empty from the memset and the other
    // fields are still filled.
    char *arguments = static_cast<char *>(calloc(1, sizeof record->msg));
    if (arguments) {
        ZarvomtAuditArguments(argc, argv, arguments, sizeof record->msg);
        // At most 1024 characters: the field keeps its terminator.
        snprintf(record->msg, sizeof record->msg, "%s %s %s %s", arguments, "hostname:", record->hostname,
                 "SUCCEEDED");
        memset(arguments, 0, sizeof record->msg);
        free(arguments);
    }
    record->msgId = ZARVOMT_AUDIT_MSG_ID;
    record->intTimeElapsed = static_cast<int32_t>(seconds);
    record->fracTimeElapsed = static_cast<int32_t>(microseconds);
}

// The record is both input and output: a reply that is parsed overwrites the caller's copy.
// Without a status there is nowhere to report, so that case returns -1 at once, while a null
// record also sets the status.
int ZarvomtSendAuditRecord(qvmp_pvt_LogData_t *record, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!record) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    MpapiXmlWriter *w = nullptr;
    if (MpapiRequestWrite(&w, kCommand, nullptr, write_record, record, status) != 0)
        return -1;
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(17, &w, kCommand, &r, &reply, &statusWord, status);
    if (header < 0)
        return -1;
    // A zero header skips the parse and leaves `read` at 0; MpapiRequestFinish is still called
    // with that and the status word, and its result is returned.
    int read = header && qvmp_PvtLogDataXml2Struct(r, record);
    return MpapiRequestFinish(&r, kCommand, &reply, statusWord, read, status);
}

// Fills, traces and sends one record. It returns nothing, so a failed send shows up only in the
// QVMT_DEBUG trace and the caller cannot react to it.
void ZarvomtAuditCommand(int argc, char *const *argv, int64_t seconds, int64_t microseconds)
{
    qvmp_pvt_LogData_t record;
    ZarvomtAuditFill(&record, argc, argv, seconds, microseconds);
    // Traced before the send, because the reply may replace the fields; these lines show what was
    // built here, with secret values already masked.
    ZarvomtTrace("QVMT_DEBUG zarvomt LogData\n"
                 "............          log_type = %u\n"
                 "............    message_source = %s\n"
                 "............          uid_real = %s\n"
                 "............     uid_effective = %s\n"
                 "............          hostname = %s\n"
                 "............      command_name = %s\n"
                 "............               msg = %s\n"
                 "............             msgId = %d\n"
                 "............       intTimeElapsed = %d\n"
                 "............       fracTimeElapsed = %d\n",
                 record.log_type, record.message_source, record.uid_real, record.uid_effective,
                 record.hostname, record.command_name, record.msg, static_cast<int>(record.msgId),
                 record.intTimeElapsed, record.fracTimeElapsed);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    int result = ZarvomtSendAuditRecord(&record, &status);
    ZarvomtTrace("QVMT cmdLog ppmpStatus %d.%x %x\n", result, static_cast<unsigned>(status.errStatus),
                 status.errNo);
    if (result != 0)
        ZarvomtTrace("QVMT cmdLog errorstring %s\n", status.data);
}
