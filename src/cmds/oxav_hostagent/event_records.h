// Driver events on their way into the agent: the record the monitors take,
// the detail text cut from the product service's event text, and the
// hand-over to the agent's event queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The codes that enter the event queue: the multipath driver's event ids
// and the agent's own performance-data-ready code.
enum AgentEventCode : uint32_t {
    AGENT_EVENT_PATH_DEAD = 0x2,
    AGENT_EVENT_PATH_ALIVE = 0x4,
    AGENT_EVENT_PATH_IOPF_STANDBY = 0x40000000,
    AGENT_EVENT_PATH_IOPF_ACTIVE = 0x80000000,
    AGENT_EVENT_ALL_PATHS_DEAD = 0x20,
    AGENT_EVENT_NOT_ALL_PATHS_DEAD = 0x40,
    AGENT_EVENT_BUS_DEAD = 0x80,
    AGENT_EVENT_BUS_ALIVE = 0x100000,
    AGENT_EVENT_LATENCY_EXCEEDED = 0x80000,
    AGENT_EVENT_PERF_DATA_READY = 0xbeefbad,
};

// The markers of a hand-over: an event, or the service's wait that timed
// out (which lets the monitors look at what is queued).
enum AgentEventMarker : int32_t {
    AGENT_MARKER_EVENT = 0,
    AGENT_MARKER_TIMEOUT = 3,
};

#define AGENT_EVENT_TEXT_BYTES 256
#define AGENT_EVENT_DETAIL_BYTES 128

// One event as the monitors see it; zero except the code and the detail.
struct AgentEventRecord {
    uint32_t code;
    uint8_t reserved1[12];
    char detail[AGENT_EVENT_DETAIL_BYTES];
    uint8_t reserved2[32];
};
static_assert(sizeof(AgentEventRecord) == 176, "AgentEventRecord is 176 bytes");

// The numbered entries of the event pipeline, the monitors and the alert
// delivery that the core's list does not name.
enum AgentPipelineMessageId {
    AGENT_MSG_BUS_XML = 16005,
    AGENT_MSG_MISSED_HEARTBEAT = 16029,
    AGENT_MSG_TIMESTAMP = 16030,
    AGENT_MSG_PMI_XML = 16038,
};

// Fills the detail of `record` (whose code is set) from the service's event
// text by the code's rule, at most 127 characters; a field whose marker is
// missing is empty. False: the code is not one the agent keeps, and the
// event is dropped.
bool ParseDriverEventText(const char *text, AgentEventRecord *record);

// Hands the record to the agent's event queue (marker 0 an event, 3 a
// time-out). The caller holds AgentLock and has seen that an agent exists.
// A push that fails gives 16003; one that throws ends the agent through
// HOSTAGENT_EVENT_CLEANUP.
void QueueAgentEvent(const AgentEventRecord *record, int32_t marker);

// The text after the first `start` in `text` up to the next `end` (or the
// end of the text) into `out`, at most size - 1 characters; empty when
// `start` does not occur.
void AgentTextBetween(const char *text, const char *start, const char *end, char *out, size_t size);

// Signals one of the service's named events ("HA_SVC_EVENT_STOP",
// "HOSTAGENT_EVENT_CLEANUP") from any thread of the process.
void AgentSignalNamedEvent(const char *name);
#define AGENT_EVENT_STOP_NAME "HA_SVC_EVENT_STOP"
#define AGENT_EVENT_CLEANUP_NAME "HOSTAGENT_EVENT_CLEANUP"
