// The host agent's numbered event-log entries 16000 to 16042: the table
// text, one blank and a detail formatted from the caller's arguments (at
// most 255 characters), under the source "OxaQuorvanelManagementComponent".
#pragma once

#include <stddef.h>
#include <stdint.h>

#define AGENT_EVENT_SOURCE "OxaQuorvanelManagementComponent"
#define AGENT_LOG_MODULE "Management Component"
#define AGENT_DETAIL_CHARS 255

enum AgentLogLevel {
    AGENT_LOG_ERROR = 1,
    AGENT_LOG_WARNING = 2,
    AGENT_LOG_INFO = 3,
    AGENT_LOG_DEBUG = 4,
};

enum AgentMessageId {
    AGENT_MSG_FIRST = 16000,
    AGENT_MSG_PORT_INVALID = 16000,
    AGENT_MSG_PORT_RESERVED = 16001,
    AGENT_MSG_PORT_UNUSABLE = 16002,
    AGENT_MSG_QUEUE_EVENTS = 16003,
    AGENT_MSG_MPAPI_INIT = 16004,
    AGENT_MSG_HOST_INFO = 16006,
    AGENT_MSG_DEVICES = 16007,
    AGENT_MSG_FILE_ACCESS = 16008,
    AGENT_MSG_MEMORY = 16009,
    AGENT_MSG_HEARTBEAT_INVALID = 16010,
    AGENT_MSG_CONFIG_VALID = 16011,
    AGENT_MSG_SUMMARY_XML = 16016,
    AGENT_MSG_DETAIL_XML = 16017,
    AGENT_MSG_EXCEPTION = 16024,
    AGENT_MSG_PORT_REGISTERED = 16027,
    AGENT_MSG_ATTEMPTING_START = 16028,
    AGENT_MSG_OPTIONS = 16032,
    AGENT_MSG_HEARTBEAT_TAG = 16033,
    AGENT_MSG_OPTION_XML = 16034,
    AGENT_MSG_UNRECOVERABLE = 16035,
    AGENT_MSG_THREAD_STOP = 16036,
    AGENT_MSG_TERMINATED = 16037,
    AGENT_MSG_NO_DEVICES = 16039,
    AGENT_MSG_IP_ADDRESS = 16040,
    AGENT_MSG_HOSTNAME = 16041,
    AGENT_MSG_INVALID_ID = 16042,
    AGENT_MSG_LAST = 16042,
};

// The table text of `id`, null for an id without one.
const char *AgentMessageText(int id);

// Sets the level from QVMGMT_LOG_LEVEL's text: a first character "0" to
// "4" gives that level, anything else (or none) the default 3.
void AgentSetLogLevel(const char *text);
// The level in force (3 unless set).
int AgentLogLevelInForce(void);

// Writes the entry when `level` is at most the level in force. An id
// without a table text is written as 16042 with an empty detail. The
// composed text is passed to the event log as data, never as a format.
void LogAgentEvent(int level, int id, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The entry's text as LogAgentEvent composes it.
void AgentComposeEntry(int id, const char *detail, char *text, size_t size);
