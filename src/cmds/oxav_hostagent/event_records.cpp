// Driver event texts into agent event records (see event_records.h).
#include "event_records.h"

#include "agent_log.h"
#include "agent_queues.h"
#include "host_agent.h"

#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"

#include <exception>
#include <stdio.h>
#include <string.h>

namespace
{

// Turns the text of a driver event into the detail string of an AgentEventRecord, and passes
// finished records to the agent's event queue. ParseDriverEventText picks a rule by the code
// already in the record, cuts the fields from its own copy of the text and refuses codes without a
// rule. QueueAgentEvent is a separate, later step that uses AgentPointer unchecked. When the push
// throws a std::exception, it signals the cleanup event by name and returns normally to its
// caller.
constexpr size_t kDetailChars = AGENT_EVENT_DETAIL_BYTES - 1;

} // namespace

void AgentTextBetween(const char *text, const char *start, const char *end, char *out, size_t size)
{
    // `size` must be at least 1: this byte is written at once, and size - 1 below would wrap
    // around for 0.
    out[0] = '\0';
    const char *from = strstr(text, start);
    if (!from)
        return;
    from += strlen(start);
    const char *to = strstr(from, end);
    size_t length = to ? static_cast<size_t>(to - from) : strlen(from);
    if (length >= size)
        length = size - 1;
    memcpy(out, from, length);
    out[length] = '\0';
}

namespace
{

// Cuts the text after `start` up to `end` inside `buffer` itself, ending the
// buffer at `end` so that later cuts see the shortened text: the value, or
// an empty text when `start` does not occur.
const char *cut_in_place(char *buffer, const char *start, const char *end)
{
    char *from = strstr(buffer, start);
    if (!from)
        return "";
    from += strlen(start);
    char *to = strstr(from, end);
    if (to)
        *to = '\0';
    return from;
}

} // namespace

bool ParseDriverEventText(const char *text, AgentEventRecord *record)
{
    char detail[AGENT_EVENT_TEXT_BYTES * 2] = "";
    char source[AGENT_EVENT_TEXT_BYTES];
    snprintf(source, sizeof source, "%s", text);
    switch (record->code) {
    case AGENT_EVENT_PATH_DEAD:
    case AGENT_EVENT_PATH_ALIVE:
    case AGENT_EVENT_PATH_IOPF_STANDBY:
    case AGENT_EVENT_PATH_IOPF_ACTIVE: {
        // Each array is one byte longer than its width in the sscanf format, for the terminator.
        // Scanning stops at the first mismatch, so the fields after it stay empty.
        char bus[9] = "", target[33] = "", lun[5] = "", array[21] = "";
        if (strstr(source, "Path Bus "))
            sscanf(source, "Path Bus %8s Tgt %32s Lun %4s to %20s", bus, target, lun, array);
        snprintf(detail, sizeof detail, "BUSID=%s TGTID=%s LUNID=%s ARRAYID=%s", bus, target, lun, array);
        break;
    }
    case AGENT_EVENT_ALL_PATHS_DEAD:
    case AGENT_EVENT_NOT_ALL_PATHS_DEAD: {
        char volume[AGENT_EVENT_TEXT_BYTES];
        // Leaving out the first letter lets the marker match both "All paths to" and "all paths
        // to".
        AgentTextBetween(source, "ll paths to ", " are dead", volume, sizeof volume);
        snprintf(detail, sizeof detail, "Vol ID %s", volume);
        break;
    }
    case AGENT_EVENT_BUS_DEAD:
    case AGENT_EVENT_BUS_ALIVE: {
        // The cuts run from right to left because each one shortens the buffer; cutting the array
        // first would remove the port. "Bus 5 to A1 port 2 is dead" gives port 2, then array A1,
        // then bus 5.
        const char *port = cut_in_place(source, "port ", " is");
        const char *array = cut_in_place(source, "to ", " port");
        const char *bus = cut_in_place(source, "Bus ", " to");
        snprintf(detail, sizeof detail, "BUSID %s ARRAYID %s PORTID %s", bus, array, port);
        break;
    }
    case AGENT_EVENT_LATENCY_EXCEEDED:
        // The whole rest of the text: no end marker is looked for.
        if (const char *from = strstr(source, "Latency Threshold exceeded by "))
            snprintf(detail, sizeof detail, "%s", from + strlen("Latency Threshold exceeded by "));
        break;
    default:
        return false;
    }
    // `detail` can hold 511 characters but the record only 127, so longer text is cut here.
    detail[kDetailChars] = '\0';
    memcpy(record->detail, detail, kDetailChars + 1);
    return true;
}

void AgentSignalNamedEvent(const char *name)
{
    // The service made the event at its start; this opens the same object.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
    if (!event)
        return;
    SetEvent(event);
    CloseHandle(event);
}

void QueueAgentEvent(const AgentEventRecord *record, int32_t marker)
{
    try {
        if (!AgentPointer->event_queue().PushAgentEvent(*record, marker))
            LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_QUEUE_EVENTS, "%s", "");
    } catch (const std::exception &e) {
        LogAgentEvent(AGENT_LOG_DEBUG, AGENT_MSG_EXCEPTION, "%s, File:%s, line:%d\n", e.what(),
                      "qvmgmthostagent", __LINE__);
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_UNRECOVERABLE, "%s",
                      "Shutting down the management component because of an exception\n");
        AgentSignalNamedEvent(AGENT_EVENT_CLEANUP_NAME);
    }
}
