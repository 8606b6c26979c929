// Public slot 24: waits on the multipath driver's event queue and converts
// each event of the table into one JSON object of a single document.
#include "oxav_mpapi/mpapi_events.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/oxav_util.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// One cell shared by every EVT_TRACE and passed by address together with the variable's name.
int g_traceCell; // OXAVMPAPI_TRACE

#define EVT_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, __VA_ARGS__)

// Each row gives the event id, the text printed as "Type", the severity and the group. The
// severity indexes kSeverityLine and the group indexes kGroupWriter. The printed text is not
// always the constant's name: OXAV_EVENT_MP_PATH_ADDED prints as OXAV_EVENT_MP_PATH_IS_ADDED. An
// id without a row is skipped by qvmp_GetEvents.
const QvmpEventKind kEvents[] = {
    {OXAV_EVENT_MP_PATH_IS_DEAD, "OXAV_EVENT_MP_PATH_IS_DEAD", QVMP_EVT_ERROR, QVMP_EVT_PATH},
    {OXAV_EVENT_MP_PATH_IS_ALIVE, "OXAV_EVENT_MP_PATH_IS_ALIVE", QVMP_EVT_INFO, QVMP_EVT_PATH},
    {OXAV_EVENT_MP_PATH_ADDED, "OXAV_EVENT_MP_PATH_IS_ADDED", QVMP_EVT_INFO, QVMP_EVT_PATH},
    {OXAV_EVENT_MP_PATH_DELETED, "OXAV_EVENT_MP_PATH_IS_DELETED", QVMP_EVT_INFO, QVMP_EVT_PATH},
    {OXAV_EVENT_MP_VOL_IS_DEAD, "OXAV_EVENT_MP_VOL_IS_DEAD", QVMP_EVT_ERROR, QVMP_EVT_VOLUME},
    {OXAV_EVENT_MP_VOL_ADDED, "OXAV_EVENT_MP_VOL_IS_ADDED", QVMP_EVT_INFO, QVMP_EVT_VOLUME},
    {OXAV_EVENT_MP_VOL_IS_ALIVE, "OXAV_EVENT_MP_VOL_IS_ALIVE", QVMP_EVT_INFO, QVMP_EVT_VOLUME},
    {OXAV_EVENT_MP_VOL_DELETED, "OXAV_EVENT_MP_VOL_IS_DELETED", QVMP_EVT_INFO, QVMP_EVT_VOLUME},
    {OXAV_EVENT_MP_VOL_SETTING_CHANGE, "OXAV_EVENT_MP_VOL_SETTING_CHANGE", QVMP_EVT_INFO,
     QVMP_EVT_VOLUME_STATE},
    {OXAV_EVENT_MP_VOL_NICE_NAME_CHANGE, "OXAV_EVENT_MP_VOL_NICE_NAME_CHANGE", QVMP_EVT_INFO,
     QVMP_EVT_VOLUME_STATE},
    {OXAV_EVENT_MP_ALL_PATHS_DEAD, "OXAV_EVENT_MP_ALL_PATHS_DEAD", QVMP_EVT_ERROR, QVMP_EVT_VOLUME_STATE},
    {OXAV_EVENT_MP_NOT_ALL_PATHS_DEAD, "OXAV_EVENT_MP_NOT_ALL_PATHS_DEAD", QVMP_EVT_INFO,
     QVMP_EVT_VOLUME_STATE},
    {OXAV_EVENT_MP_VOL_RESTORED, "OXAV_EVENT_MP_VOL_RESTORED", QVMP_EVT_INFO, QVMP_EVT_VOLUME_STATE},
    {OXAV_EVENT_MP_VOL_FOLLOWED_OVER, "OXAV_EVENT_MP_VOL_FOLLOWED_OVER", QVMP_EVT_INFO,
     QVMP_EVT_VOLUME_STATE},
    {OXAV_EVENT_MP_VOL_TRESPASS, "OXAV_EVENT_MP_VOL_TRESPASS", QVMP_EVT_INFO, QVMP_EVT_VOLUME_STATE},
    {OXAV_EVENT_MP_BUS_ADDED, "OXAV_EVENT_MP_BUS_IS_ADDED", QVMP_EVT_INFO, QVMP_EVT_BUS},
    {OXAV_EVENT_MP_BUS_DELETED, "OXAV_EVENT_MP_BUS_IS_DELETED", QVMP_EVT_INFO, QVMP_EVT_BUS},
    {OXAV_EVENT_MP_BUS_IS_DEAD, "OXAV_EVENT_MP_BUS_IS_DEAD", QVMP_EVT_ERROR, QVMP_EVT_BUS},
    {OXAV_EVENT_MP_BUS_IS_ALIVE, "OXAV_EVENT_MP_BUS_IS_ALIVE", QVMP_EVT_INFO, QVMP_EVT_BUS},
    {OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY, "OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY", QVMP_EVT_WARNING,
     QVMP_EVT_PATH_MODE},
    {OXAV_EVENT_MP_PATH_IS_MANUAL_ACTIVE, "OXAV_EVENT_MP_PATH_IS_MANUAL_ACTIVE", QVMP_EVT_INFO,
     QVMP_EVT_PATH_MODE},
    {OXAV_EVENT_MP_PATH_NOT_PREFERRED, "OXAV_EVENT_MP_PATH_NOT_PREFERRED", QVMP_EVT_INFO, QVMP_EVT_PATH_MODE},
    {OXAV_EVENT_MP_PATH_PREFERRED, "OXAV_EVENT_MP_PATH_PREFERRED", QVMP_EVT_INFO, QVMP_EVT_PATH_MODE},
    {OXAV_EVENT_MP_PATH_IS_IOPF_AUTOSTANDBY, "OXAV_EVENT_MP_PATH_IS_IOPF_AUTOSTANDBY", QVMP_EVT_WARNING,
     QVMP_EVT_PATH_MODE},
    {OXAV_EVENT_MP_PATH_IS_IOPF_ACTIVE, "OXAV_EVENT_MP_PATH_IS_IOPF_ACTIVE", QVMP_EVT_INFO,
     QVMP_EVT_PATH_MODE},
};

// Indexed by the severity of a kEvents row, so the order must follow the values of QVMP_EVT_ERROR,
// QVMP_EVT_WARNING and QVMP_EVT_INFO.
const char *const kSeverityLine[] = {
    "\"Severity\" : \"Error\",\n",
    "\"Severity\" : \"Warning\",\n",
    "\"Severity\" : \"Info\",\n",
};

// Room for the longest field a group reads (a UID of 256 bytes) escaped.
#define EVT_FIELD_BYTES 257
// The worst case is a control character, which grows from one byte to six; with the terminator
// that makes 257 * 6 + 1 = 1543 bytes.
#define EVT_ESCAPED_BYTES (EVT_FIELD_BYTES * 6 + 1)

// A text field of the record between `offset` and `end`, terminated.
void field(const LogEventRecord *record, uint32_t offset, uint32_t end, char *out)
{
    const char *base = reinterpret_cast<const char *>(record);
    // Caps the copy at 256 bytes, which leaves room for the terminator in a buffer of
    // EVT_FIELD_BYTES: a field 300 bytes wide is cut to 256. The subtraction is unsigned, so end
    // must not lie below offset.
    size_t most = end - offset < EVT_FIELD_BYTES - 1 ? end - offset : EVT_FIELD_BYTES - 1;
    // A field filled to its last byte has no terminator, hence the bounded search.
    size_t n = strnlen(base + offset, most);
    memcpy(out, base + offset, n);
    out[n] = '\0';
}

uint32_t word(const LogEventRecord *record, uint32_t offset)
{
    uint32_t value;
    // Copied bytewise, since the offset need not be aligned for a uint32_t.
    memcpy(&value, reinterpret_cast<const uint8_t *>(record) + offset, sizeof value);
    return value;
}

// The record's text, terminated within its field.
void event_text(const LogEventRecord *record, char *out)
{
    // Stops one byte short of the field, so a buffer of LOG_EVENT_TEXT_BYTES always has room for
    // the terminator.
    size_t n = strnlen(record->text, LOG_EVENT_TEXT_BYTES - 1);
    memcpy(out, record->text, n);
    out[n] = '\0';
}

// A value as a JSON string's content: the quote, the backslash and the
// control characters escaped.
void escape(const char *value, char *out)
{
    static const char kHex[] = "0123456789abcdef";
    char *at = out;
    // Read as unsigned, so bytes from 0x80 up are not taken for control characters and pass
    // through unchanged.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(value); *c; ++c) {
        if (*c == '"' || *c == '\\') {
            *at++ = '\\';
            *at++ = char(*c);
        } else if (*c < 0x20) {
            memcpy(at, "\\u00", 4);
            at[4] = kHex[*c >> 4];
            at[5] = kHex[*c & 15];
            at += 6;
        } else {
            *at++ = char(*c);
        }
    }
    *at = '\0';
}

// `"key" : "value"` and the line's ending (",\n", or "\n" for a last line).
int line(EvtJsonBuffer *b, const char *key, const char *value, qvmp_StatusMsg_t *status, bool last = false)
{
    // escape does not check the size of its output, so a value may have at most EVT_FIELD_BYTES -
    // 1 characters, which is what field and nth_word deliver.
    char escaped[EVT_ESCAPED_BYTES];
    escape(value, escaped);
    // The extra 64 bytes hold the key, the quotes, the colon and the line ending. The key is
    // written unescaped and must be plain text.
    char piece[EVT_ESCAPED_BYTES + 64];
    snprintf(piece, sizeof piece, "\"%s\" : \"%s\"%s", key, escaped, last ? "\n" : ",\n");
    return EvtJsonAppend(b, piece, status);
}

// The category line of a lifecycle group, which closes the object.
int close_lifecycle(EvtJsonBuffer *b, qvmp_StatusMsg_t *status)
{
    // Turns the 1 or 0 of the append functions into the 0 or -1 of the writers. The last flag
    // drops the comma, which JSON does not allow before the brace.
    return line(b, "Category", "Lifecycle", status, true) && EvtJsonAppend(b, "}", status) ? 0 : -1;
}

// The category line of an alarm group, the alert lines and the close.
int close_alarm(EvtJsonBuffer *b, qvmp_StatusMsg_t *status)
{
    // The category keeps its comma here, because the alert lines follow and the last of them goes
    // without one.
    if (!line(b, "Category", "Alarm", status) || EvtJsonWriteAlert(b, status) != 0)
        return -1;
    return EvtJsonAppend(b, "}", status) ? 0 : -1;
}

// Checks the two arguments that the buffer functions share and resets the status. Every append
// passes through here, so code that sets an error must return at once: the next append would wipe
// it.
bool writer_args(EvtJsonBuffer *b, qvmp_StatusMsg_t *status)
{
    // Without a status there is nowhere to report the error except the log.
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return false;
    }
    MpapiStatusReset(status);
    if (!b) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    return true;
}

// What every group writer does first: its trace line, the argument checks,
// the object's opening and header.
bool open_group(const char *trace, uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *b,
                qvmp_StatusMsg_t *status)
{
    EVT_TRACE("%s", trace);
    // Comes first because the checks after it write to status.
    if (!writer_args(b, status))
        return false;
    if (!record || !request) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    // On success the object is open and its last line ends in a comma, so the group writer must go
    // on with at least one more line.
    return EvtJsonWriteHeader(timeOfInstance0, instance, record, request->time, converted, b, status) == 0;
}

// The four identities of a path that the path and path-mode groups share.
struct PathIds {
    char lunId[EVT_FIELD_BYTES];
    char arrayId[EVT_FIELD_BYTES];
    char portUid[EVT_FIELD_BYTES];
    char busUid[EVT_FIELD_BYTES];
};

// Each field ends where the next begins, so this relies on the offsets rising in the order used
// here. The mode reason word serves only as the end of the bus UID.
void path_ids(const LogEventRecord *record, PathIds *ids)
{
    field(record, QVMP_EVT_PATH_LUN_ID, QVMP_EVT_PATH_ARRAY_ID, ids->lunId);
    field(record, QVMP_EVT_PATH_ARRAY_ID, QVMP_EVT_PATH_PORT_UID, ids->arrayId);
    field(record, QVMP_EVT_PATH_PORT_UID, QVMP_EVT_PATH_BUS_UID, ids->portUid);
    field(record, QVMP_EVT_PATH_BUS_UID, QVMP_EVT_PATH_MODE_REASON, ids->busUid);
}

void trace_done(const EvtJsonBuffer *b)
{
    // Prints the whole document built so far, not just the newest object. A null text is replaced
    // because %s must not be given a null pointer.
    EVT_TRACE("the json string is %s\n", b->text ? b->text : "");
}

// The word of the event text that `format` reads, or "Unknown" when the
// text has too few words.
void nth_word(const char *text, const char *format, char *out)
{
    // The format must store exactly one word and limit it to 256 characters, as out holds 257
    // bytes. sscanf gives 0 or EOF when the text runs out early, and both lead to "Unknown".
    if (sscanf(text, format, out) != 1)
        snprintf(out, EVT_FIELD_BYTES, "%s", "Unknown");
}

// Indexed by the group of a kEvents row, so the order must match the values of the group
// constants: path, path mode, volume, volume state, bus.
int (*const kGroupWriter[])(uint64_t, int32_t, const LogEventRecord *, const EventWaitRequest *, uint32_t,
                            EvtJsonBuffer *, qvmp_StatusMsg_t *) = {
    CreatePathEvtJson, CreatePathModeEvtJson, CreateVolEvtJson, CreateVolStateEvtJson, CreateBusEvtJson,
};

} // namespace

// Searches the table from the start. Callers must handle the null returned for an id that is not
// listed.
const QvmpEventKind *QvmpEventKindOf(uint64_t id)
{
    for (const QvmpEventKind &k : kEvents)
        if (k.id == id)
            return &k;
    return nullptr;
}

// Frees the text but not the EvtJsonBuffer itself, which belongs to the caller. The reset fields
// make a second call harmless and let the buffer be filled again.
void EvtJsonFree(EvtJsonBuffer *buffer)
{
    if (!buffer)
        return;
    free(buffer->text);
    buffer->text = nullptr;
    buffer->capacity = 0;
    buffer->length = 0;
}

// Returns 1 on success and 0 on failure, so calls can be chained with &&. The header, alert and
// group writers use 0 and -1 instead.
int EvtJsonAppend(EvtJsonBuffer *b, const char *text, qvmp_StatusMsg_t *status)
{
    if (!writer_args(b, status))
        return 0;
    if (!text) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return 0;
    }
    size_t piece = strlen(text);
    size_t capacity = b->capacity ? b->capacity : QVMP_EVENT_JSON_STEP;
    // The 1 is for the terminator. With a step of 1000 bytes, say, a length of 990 and a piece of
    // 15 need 1006 bytes, so the capacity goes from 1000 to 2000.
    while (b->length + piece + 1 > capacity)
        capacity += QVMP_EVENT_JSON_STEP;
    if (capacity != b->capacity || !b->text) {
        char *grown = static_cast<char *>(realloc(b->text, capacity));
        if (!grown) {
            // A failed realloc leaves the old block allocated. It is released here, so after this
            // error the whole document is gone and the caller has nothing to free.
            EvtJsonFree(b);
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
            return 0;
        }
        // Only the added part is cleared; the text already written stays.
        memset(grown + b->capacity, 0, capacity - b->capacity);
        b->text = grown;
        b->capacity = capacity;
    }
    // Copies the terminator too, so the buffer is a valid C string after every append. The length
    // leaves it out, and the next piece overwrites it.
    memcpy(b->text + b->length, text, piece + 1);
    b->length += piece;
    return 1;
}

// The count of finished objects decides the opening: at 0 the document and its array are opened as
// well, from 1 on a comma separates the new object from the one before.
int EvtJsonOpenEvent(uint32_t converted, EvtJsonBuffer *b, qvmp_StatusMsg_t *status)
{
    if (!writer_args(b, status))
        return 0;
    return EvtJsonAppend(b, converted == 0 ? "{\"Events\": [\n{\n" : ",\n{\n", status);
}

int EvtJsonWriteHeader(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                       uint64_t eventTime, uint32_t converted, EvtJsonBuffer *b, qvmp_StatusMsg_t *status)
{
    if (!writer_args(b, status))
        return -1;
    // A null record and an unlisted event id both end up as a null kind and are refused together,
    // before anything is appended.
    const QvmpEventKind *kind = record ? QvmpEventKindOf(record->eventId) : nullptr;
    if (!kind) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Three numbers and a name from kEvents stay well below this size. The name is a plain
    // constant and needs no escaping.
    char header[320];
    snprintf(header, sizeof header,
             "\"EventInstance\" : \"%" PRId32 "\",\n\"TimeOfInstance0\" : \"%" PRId64
             "\",\n\"Time\" : \"%" PRId64 "\",\n\"Type\" : \"%s\",\n",
             instance, int64_t(timeOfInstance0), int64_t(eventTime), kind->name);
    // The && chain stops at the first failure, which also keeps its status from being reset by a
    // further append.
    return EvtJsonOpenEvent(converted, b, status) &&
                   EvtJsonAppend(b, kSeverityLine[kind->severity], status) && EvtJsonAppend(b, header, status)
               ? 0
               : -1;
}

// The values are the same for every alarm. The last line has no comma, so the caller has to close
// the object right after.
int EvtJsonWriteAlert(EvtJsonBuffer *b, qvmp_StatusMsg_t *status)
{
    if (!writer_args(b, status))
        return -1;
    return line(b, "AlertingManagedElement", "SCSIInitiatorTargetLogicalUnitPath", status) &&
                   line(b, "AlertingElementFormat", "Unknown", status) &&
                   line(b, "AlertType", "Device Alert", status) &&
                   line(b, "PerceivedSeverity", "Major", status) &&
                   line(b, "ProbableCause", "0", status, true)
               ? 0
               : -1;
}

// Writes an object for a path that died, came back, was added or was deleted. Most values come
// from fixed offsets in the record; bus, target and LUN numbers are read from the event text.
int CreatePathEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                      const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *b,
                      qvmp_StatusMsg_t *status)
{
    if (!open_group("Call CreatePathEvtJson\n", timeOfInstance0, instance, record, request, converted, b,
                    status))
        return -1;
    int target = 0, lun = 0, bus = 0;
    // Only these two events have their text parsed; for the others the three numbers stay 0.
    if (record->eventId == OXAV_EVENT_MP_PATH_ADDED || record->eventId == OXAV_EVENT_MP_PATH_DELETED) {
        char text[LOG_EVENT_TEXT_BYTES];
        event_text(record, text);
        // Skips three words, then reads the bus, target and LUN numbers. A text such as "a b c 3
        // tgt 5 lun 7" gives bus 3, target 5, lun 7 and a result of 3. Skipped words do not count
        // in the result, so a text that ends after "3" gives 1.
        int got = sscanf(text, "%*s %*s %*s %d tgt %d lun %d", &bus, &target, &lun);
        if (got < 1)
            bus = 0;
        if (got < 2)
            target = 0;
        if (got < 3)
            lun = 0;
    }
    char numbers[160];
    snprintf(numbers, sizeof numbers,
             "\"Controller\" :  \"%d\",\n\"Target\" : \"%d\",\n\"Lun\" : \"%d\",\n\"BusId\" : \"%d\",\n", 0,
             target, lun, bus);
    PathIds ids;
    path_ids(record, &ids);
    char portId[EVT_FIELD_BYTES], director[EVT_FIELD_BYTES], host[16];
    field(record, QVMP_EVT_PATH_PORT_ID, QVMP_EVT_PATH_DIRECTOR, portId);
    // As the last field it is bounded by the size of the record, so the read cannot run past its
    // end.
    field(record, QVMP_EVT_PATH_DIRECTOR, sizeof(LogEventRecord), director);
    uint32_t hostNo = word(record, QVMP_EVT_PATH_HOST_NO);
    // Host number 0 is reported as "N/A"; any other value is printed as a signed number.
    if (hostNo == 0)
        snprintf(host, sizeof host, "%s", "N/A");
    else
        snprintf(host, sizeof host, "%d", int32_t(hostNo));
    // The record is not asked for the earlier state; it is inferred as the opposite of the event.
    // A path that is now dead was "Alive", and a deleted one, the remaining case, was "Added".
    const char *previous = record->eventId == OXAV_EVENT_MP_PATH_IS_DEAD    ? "Alive"
                           : record->eventId == OXAV_EVENT_MP_PATH_IS_ALIVE ? "Dead"
                           : record->eventId == OXAV_EVENT_MP_PATH_ADDED    ? "Removed"
                                                                            : "Added";
    // The LUN identity is written twice, as LunID and as DeviceSerialID. The first failed line
    // ends the chain, and the object is left unfinished in the buffer.
    if (!EvtJsonAppend(b, numbers, status) || !line(b, "p_pDevName", "Unknown", status) ||
        !line(b, "DevName", "Unknown", status) || !line(b, "Host_no", host, status) ||
        !line(b, "LunID", ids.lunId, status) || !line(b, "ArrayID", ids.arrayId, status) ||
        !line(b, "BusUID", ids.busUid, status) || !line(b, "PortUID", ids.portUid, status) ||
        !line(b, "DeviceSerialID", ids.lunId, status) || !line(b, "PortId", portId, status) ||
        !line(b, "Director", director, status) || !line(b, "Previous_state", previous, status) ||
        close_lifecycle(b, status) != 0)
        return -1;
    trace_done(b);
    return 0;
}

// Writes an alarm object for a change of a path's mode or preference. The path's name comes from
// the text; mode and reason come from words in the record.
int CreatePathModeEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                          const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *b,
                          qvmp_StatusMsg_t *status)
{
    if (!open_group("Call CreatePathModeEvtJson\n", timeOfInstance0, instance, record, request, converted, b,
                    status))
        return -1;
    char text[LOG_EVENT_TEXT_BYTES], path[EVT_FIELD_BYTES];
    event_text(record, text);
    // The text has to begin with "Path": "Path c2t1 is standby" gives "c2t1", while a text with
    // another first word gives "Unknown".
    nth_word(text, "Path %256s", path);
    PathIds ids;
    path_ids(record, &ids);
    uint32_t reason = word(record, QVMP_EVT_PATH_MODE_REASON);
    // Every mode other than 1 is reported as "Active".
    const char *mode = word(record, QVMP_EVT_PATH_MODE_MODE) == 1 ? "Standby" : "Active";
    // A reason outside 0 to 2 stays null, and the Reason line is then left out below.
    const char *reasonText = reason == 0   ? "Manual"
                             : reason == 1 ? "NotPreferred"
                             : reason == 2 ? "Iopf"
                                           : nullptr;
    if (!line(b, "Path", path, status) || !line(b, "LunID", ids.lunId, status) ||
        !line(b, "ArrayID", ids.arrayId, status) || !line(b, "BusUID", ids.busUid, status) ||
        !line(b, "PortUID", ids.portUid, status) || !line(b, "Mode", mode, status) ||
        (reasonText && !line(b, "Reason", reasonText, status)) || close_alarm(b, status) != 0)
        return -1;
    trace_done(b);
    return 0;
}

// Writes the lifecycle object of a volume. Unlike the path writer, it takes nothing from the event
// text.
int CreateVolEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                     const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *b,
                     qvmp_StatusMsg_t *status)
{
    if (!open_group("Call CreateVolEvtJson\n", timeOfInstance0, instance, record, request, converted, b,
                    status))
        return -1;
    char arrayId[EVT_FIELD_BYTES], volId[EVT_FIELD_BYTES];
    char arrayEsc[EVT_ESCAPED_BYTES], volEsc[EVT_ESCAPED_BYTES];
    field(record, QVMP_EVT_VOL_ARRAY_ID, QVMP_EVT_VOL_ID, arrayId);
    field(record, QVMP_EVT_VOL_ID, QVMP_EVT_VOL_NICE_NAME, volId);
    escape(arrayId, arrayEsc);
    escape(volId, volEsc);
    // Room for both values at their longest, plus the two keys and their punctuation.
    char ids[2 * EVT_ESCAPED_BYTES + 64];
    // The first line has two spaces after its colon, where line() writes one, so both values are
    // escaped by hand above.
    snprintf(ids, sizeof ids, "\"ArrayId\" :  \"%s\",\n\"VolId\" : \"%s\",\n", arrayEsc, volEsc);
    // Inferred from the event as for paths; a deleted volume is the remaining case and gives
    // "Added".
    const char *previous = record->eventId == OXAV_EVENT_MP_VOL_IS_DEAD    ? "Alive"
                           : record->eventId == OXAV_EVENT_MP_VOL_IS_ALIVE ? "Dead"
                           : record->eventId == OXAV_EVENT_MP_VOL_ADDED    ? "Removed"
                                                                           : "Added";
    if (!EvtJsonAppend(b, ids, status) || !line(b, "p_pDevName", "Unknown", status) ||
        !line(b, "Previous_state", previous, status) || close_lifecycle(b, status) != 0)
        return -1;
    trace_done(b);
    return 0;
}

// Writes the volume's id and then at most one further line, whose key and value depend on the
// event.
int CreateVolStateEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                          const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *b,
                          qvmp_StatusMsg_t *status)
{
    if (!open_group("Call CreateVolStateEvtJson\n", timeOfInstance0, instance, record, request, converted, b,
                    status))
        return -1;
    char volId[EVT_FIELD_BYTES], text[LOG_EVENT_TEXT_BYTES], value[EVT_FIELD_BYTES];
    field(record, QVMP_EVT_VOL_ID, QVMP_EVT_VOL_NICE_NAME, volId);
    event_text(record, text);
    if (!line(b, "VolID", volId, status))
        return -1;
    const char *key = nullptr;
    switch (record->eventId) {
    case OXAV_EVENT_MP_VOL_SETTING_CHANGE: {
        // The search finds the first "Policy" anywhere in the text and takes the word after it: "x
        // y Policy adaptive z" gives "adaptive". There is no "Unknown" fallback here; a text
        // without a policy is an error, which makes qvmp_GetEvents drop the document.
        const char *policy = strstr(text, "Policy");
        if (!policy || sscanf(policy, "Policy %256s", value) != 1) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
            return -1;
        }
        key = "Policy";
        break;
    }
    case OXAV_EVENT_MP_VOL_NICE_NAME_CHANGE:
        // Taken from the record and not from the text, so a name containing spaces stays whole.
        field(record, QVMP_EVT_VOL_NICE_NAME, sizeof(LogEventRecord), value);
        key = "Nice Name";
        break;
    case OXAV_EVENT_MP_VOL_RESTORED:
        // The sixth word of the text: "a b c d e 2" gives "2".
        nth_word(text, "%*s %*s %*s %*s %*s %256s", value);
        key = "Controller";
        break;
    case OXAV_EVENT_MP_VOL_FOLLOWED_OVER:
    case OXAV_EVENT_MP_VOL_TRESPASS:
        // The same value sits one word earlier in these texts, so only four words are skipped.
        nth_word(text, "%*s %*s %*s %*s %256s", value);
        key = "Controller";
        break;
    default: // all paths dead, not all paths dead: the volume alone
        break;
    }
    // A null key means that the event adds no line of its own, and value is then unset and must
    // not be read.
    if ((key && !line(b, key, value, status)) || close_alarm(b, status) != 0)
        return -1;
    trace_done(b);
    return 0;
}

// Writes the alarm object of a bus. The alarm category is used for all bus events, including those
// of Info severity.
int CreateBusEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                     const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *b,
                     qvmp_StatusMsg_t *status)
{
    if (!open_group("Call CreateBusEvtJson\n", timeOfInstance0, instance, record, request, converted, b,
                    status))
        return -1;
    char busId[64];
    // Built by hand for the two spaces after the colon; a number needs no escaping.
    snprintf(busId, sizeof busId, "\"BusId\" :  \"%" PRId32 "\",\n", int32_t(word(record, QVMP_EVT_BUS_ID)));
    char portId[EVT_FIELD_BYTES], arrayId[EVT_FIELD_BYTES], busUid[EVT_FIELD_BYTES], portUid[EVT_FIELD_BYTES];
    field(record, QVMP_EVT_BUS_PORT_ID, QVMP_EVT_BUS_ARRAY_ID, portId);
    field(record, QVMP_EVT_BUS_ARRAY_ID, QVMP_EVT_BUS_PORT_UID, arrayId);
    field(record, QVMP_EVT_BUS_PORT_UID, QVMP_EVT_BUS_BUS_UID, portUid);
    // The last field of this layout, so it ends with the record.
    field(record, QVMP_EVT_BUS_BUS_UID, sizeof(LogEventRecord), busUid);
    if (!EvtJsonAppend(b, busId, status) || !line(b, "PortID", portId, status) ||
        !line(b, "ArrayID", arrayId, status) || !line(b, "BusUID", busUid, status) ||
        !line(b, "PortUID", portUid, status) || close_alarm(b, status) != 0)
        return -1;
    trace_done(b);
    return 0;
}

// On entry *count is the largest number of events wanted; on success it becomes the number
// converted. The unnamed parameters are ignored. *text is set only when a document was built, so a
// caller must look at *count before using it.
int qvmp_GetEvents(qvmp_Session_t *session, char **text, uint32_t flush, uint64_t, uint64_t, int32_t mode,
                   uint64_t lastTime, uint32_t lastInstance, uint32_t *count, uint64_t, uint64_t,
                   qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    MpapiLibraryState *state = MpapiState();
    // The order matters: the session is tested for null before it is validated, and count before
    // it is read below.
    if (state->stateMarker != MPAPI_STATE_MARKER || !session || qvmp_SessionValidate(session) != 0 ||
        !count) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    uint32_t wanted = *count;
    EVT_TRACE("mpapi:requesting %d event(s) mode %d last instance %d\n", int(wanted), mode,
              int(lastInstance));
    if (mode < 0 || mode > 3) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    EventWaitRequest request;
    memset(&request, 0, sizeof request);
    request.eventId = MPAPI_EVENT_MP_LOGGED;
    request.argumentLength = MPAPI_EVENT_RECORD_BYTES;
    request.timeout = QVMP_EVENT_WAIT_SECONDS;
    request.mode = uint32_t(mode);
    // The last instance number and time known to the caller give the driver the position from
    // which to go on.
    request.instanceNumber = int32_t(lastInstance);
    request.instanceTime = lastTime;
    // Compared as a signed number, so 0 and values from 0x80000000 up ask for nothing and succeed
    // without a wait.
    if (int32_t(wanted) < 1) {
        *count = 0;
        return 0;
    }
    auto *record = static_cast<LogEventRecord *>(calloc(1, sizeof(LogEventRecord)));
    if (!record) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        *count = 0;
        return -1;
    }
    EvtJsonBuffer json = {nullptr, 0, 0};
    uint32_t converted = 0;
    while (converted < wanted) {
        // The first packet describes the request and the second the buffer for the event record.
        IocmdPacket packets[2];
        memset(packets, 0, sizeof packets);
        packets[0].address = uintptr_t(&request);
        packets[0].length = sizeof request;
        packets[1].address = uintptr_t(record);
        packets[1].length = sizeof *record;
        // One request serves every wait: the driver writes the position of
        // the event it returns back into it, and the next wait goes on
        // from there.
        request.argumentLength = MPAPI_EVENT_RECORD_BYTES;
        uint32_t driverStatus = 0;
        int waited = DsmWaitEvent(packets, &driverStatus);
        EVT_TRACE("mpapi:wait4Event RetStatus %x\n", unsigned(waited == 0 ? 0 : driverStatus));
        // An empty queue is not an error. If events were converted they are delivered; otherwise
        // the call succeeds with a count of 0 and builds no document. The JSON buffer needs no
        // free then, since nothing has been written to it.
        if (waited == -3 && driverStatus == OXS_STATUS_NO_MORE) {
            if (converted > 0)
                break;
            free(record);
            *count = 0;
            return 0;
        }
        if (waited != 0) {
            // Any other failure ends the call: a further wait could fail
            // the same way without bound.
            if (converted > 0)
                break;
            // This driver status gets a text of its own; other failures pass on the wait's result
            // and the driver's status.
            if (waited == -3 && driverStatus == OXS_STATUS_INVALID_ARGUMENT)
                MpapiStatusSetText(status, -2, MPAPI_ERR_INTERNAL, "Invalid Parameter");
            else
                MpapiStatusSet(status, waited, driverStatus);
            free(record);
            *count = 0;
            return -1;
        }
        EVT_TRACE("mpapi:Got event id %d Instance Num %d\n", int(record->eventId),
                  int(request.instanceNumber));
        // Flushing discards each event unread. The converted count stays 0, so the loop does not
        // stop at the wanted number but drains the queue until a wait returns no event.
        if (flush)
            continue;
        const QvmpEventKind *kind = QvmpEventKindOf(record->eventId);
        // An unlisted event uses up a wait but does not count toward the wanted number.
        if (!kind)
            continue;
        // The driver has updated the request by now, so its instance time and number belong to
        // this event. The converted count tells the writer whether to open the document or
        // continue it.
        if (kGroupWriter[kind->group](request.instanceTime, request.instanceNumber, record, &request,
                                      converted, &json, status) != 0) {
            status->errStatus = -2;
            // The unfinished object cannot be taken back out of the buffer, so the earlier events
            // are dropped with it.
            EvtJsonFree(&json);
            free(record);
            *count = converted;
            return -1;
        }
        // Raised only after a complete object, because EvtJsonOpenEvent relies on it to place the
        // comma.
        ++converted;
    }
    free(record);
    // At least one object exists here, so the array being closed was opened. The append can fail
    // only for lack of memory, and it has then already freed the buffer.
    if (!EvtJsonAppend(&json, "\n]}", status)) {
        *count = converted;
        return -1;
    }
    EVT_TRACE("done getting events, eventscaptured %d\n", int(converted));
    // The reply is copied into an object registered with the session, with one extra byte for the
    // terminator.
    char *object = static_cast<char *>(qvmp_SessionObjNew(session, json.length + 1, QVMP_OBJ_XML_REPLY,
                                                          qvmp_SessionObjDefaultDestructor, &state->configId,
                                                          __FILE__, __LINE__));
    // An object that the session cannot find again is deleted and treated like a failed
    // allocation. The deletion gets a status of its own, so its outcome does not reach the
    // caller's.
    if (object && !qvmp_SessionObjFindByAddress(session, object)) {
        qvmp_StatusMsg_t ignored;
        qvmp_SessionObjDel(session, object, &ignored);
        object = nullptr;
    }
    if (!object) {
        if (text)
            *text = nullptr;
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        EvtJsonFree(&json);
        *count = converted;
        return -1;
    }
    // The length leaves out the terminator, so one more byte is copied.
    memcpy(object, json.text, json.length + 1);
    // The caller may pass no text pointer and still learn the number of events.
    if (text)
        *text = object;
    EVT_TRACE("Final JSON string \n%s\n", object);
    EvtJsonFree(&json);
    *count = converted;
    return 0;
}
