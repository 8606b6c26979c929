// The host agent's numbered event-log entries (see agent_log.h).
#include "agent_log.h"

#include "oxav_mpapi/oxav_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Writes the agent's numbered event-log entries. LogAgentEvent drops an entry above the level in
// force, formats the detail, has AgentComposeEntry put the numbered text in front and passes the
// result to the event log. The level is shared by all threads without a lock, so AgentSetLogLevel
// belongs at start, before other threads log.
struct AgentMessage {
    int id;
    const char *text;
};

// Searched from the top, so order does not matter, but ids must be unique or the first wins. 16025
// and 16026 have no entry and count as invalid ids.
constexpr AgentMessage kMessages[] = {
    {16000, "Service cannot be started, port invalid."},
    {16001, "Service cannot be started, reserved port used."},
    {16002, "Port cannot be used."},
    {16003, "Error queuing kernel events."},
    {16004, "MPAPI initialization failed."},
    {16005, "Bus Down XML error."},
    {16006, "Cannot retrieve host info from MPAPI."},
    {16007, "Cannot retrieve devices from MPAPI."},
    {16008, "Cannot access file."},
    {16009, "Memory error."},
    {16010, "Heartbeat interval invalid, setting to default."},
    {16011, "Config parameters valid."},
    {16012, "Service started."},
    {16013, "Bus XML successfully created."},
    {16014, "Incoming XML Command invalid."},
    {16015, "Could not parse XML document."},
    {16016, "Could not create summary path XML document."},
    {16017, "Could not create detail path XML document."},
    {16018, "Incoming socket connection Accepted."},
    {16019, "Max socket connection limit reached, incoming connection dropped."},
    {16020, "Accepted socket connection deleted."},
    {16021, "Socket connection accept failed."},
    {16022, "Could not create yellow alert XML packet."},
    {16023, "Socket library log message."},
    {16024, "Exception Occurred."},
    {16027, "Service cannot be started, registered port used."},
    {16028, "Attempting to start."},
    {16029, "Missed Heartbeat."},
    {16030, "Error generating timestamp."},
    {16031, "Cannot retrieve Quorvanel version information."},
    {16032, "Cannot retrieve options information from MPAPI."},
    {16033, "Could not reset heartbeat xml tag."},
    {16034, "Could not create option info xml."},
    {16035, "Exiting, unrecoverable error."},
    {16036, "Thread could not be stopped:"},
    {16037, "Service terminated."},
    {16038, "PMI alert XML error."},
    {16039, "No devices found."},
    {16040, "Failed to get IP address."},
    {16041, "Failed to get Hostname."},
    {16042, "Invalid message id."},
};

constexpr int kDefaultLevel = AGENT_LOG_INFO;
// Written once at start and read by every thread; a plain int suffices.
int g_level = -1;

} // namespace

const char *AgentMessageText(int id)
{
    for (const AgentMessage &m : kMessages)
        if (m.id == id)
            return m.text;
    return nullptr;
}

void AgentSetLogLevel(const char *text)
{
    // Looks at the first character only: "3" gives 3, "42" gives 4. Null, empty text or any other
    // start gives -1, which selects the default; 0 is a level of its own.
    g_level = text && text[0] >= '0' && text[0] <= '4' ? text[0] - '0' : -1;
}

int AgentLogLevelInForce(void)
{
    return g_level >= 0 ? g_level : kDefaultLevel;
}

void AgentComposeEntry(int id, const char *detail, char *text, size_t size)
{
    const char *head = AgentMessageText(id);
    // An unknown id is replaced by the text of AGENT_MSG_INVALID_ID and its detail dropped. The
    // space is written even without detail, so 16012 alone gives "Service started. ".
    if (!head) {
        head = AgentMessageText(AGENT_MSG_INVALID_ID);
        detail = "";
    }
    snprintf(text, size, "%s %s", head, detail ? detail : "");
}

void LogAgentEvent(int level, int id, const char *format, ...)
{
    // Checked first, so a suppressed entry costs no formatting.
    if (level > AgentLogLevelInForce())
        return;
    char detail[AGENT_DETAIL_CHARS + 1] = "";
    // An unknown id skips the formatting, because AgentComposeEntry would discard the detail
    // anyway.
    if (format && AgentMessageText(id)) {
        va_list args;
        va_start(args, format);
        vsnprintf(detail, sizeof detail, format, args);
        va_end(args);
    }
    // The 128 extra bytes hold the message text, the space and the terminator; the longest text in
    // the table has 65 characters, so a full detail still fits.
    char text[AGENT_DETAIL_CHARS + 128];
    AgentComposeEntry(id, detail, text, sizeof text);
    OxavUtil_log_event(AGENT_EVENT_SOURCE, level, AGENT_LOG_MODULE, 0, 0, "%s", text);
}
