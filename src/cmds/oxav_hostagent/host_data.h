// The host agent's host data: the identity taken when the agent is made,
// the report files in the common directory, the path summary alert with
// the summary and detail files, the option document and the performance
// thread. Every document is written in the interface version agreed with
// the remote console (AgentDocumentVersion).
#pragma once

#include "oxav_mpapi/qvmp_volinfo.h"
#include "oxav_mpapi/qvxml.h"
#include "qvwin/wintypes.h"

#include <stdint.h>

#define AGENT_HOST_NAME_CHARS 255
#define AGENT_IP_CHARS 63
#define AGENT_OS_CHARS 127
#define AGENT_VERSION_CHARS 1023
#define AGENT_FILE_CHARS 1300
#define AGENT_SINCE_CHARS 255

// Process-wide values of the host block of every packet and the alert
// document, set once by InitHostIdentity before any agent thread runs.
struct AgentHostIdentity {
    char hostName[AGENT_HOST_NAME_CHARS + 1];
    char ipAddress[AGENT_IP_CHARS + 1];
    uint32_t hostId;
    char osText[AGENT_OS_CHARS + 1];
    char productVersion[AGENT_VERSION_CHARS + 64]; // host_mgmt_version
    char libraryVersion[130];                      // host_qv_version
    int32_t heartbeatMinutes;
    bool singlePathGkOk;
};
extern AgentHostIdentity AgentHost;

// The four report files, formed from the common directory by
// InitHostIdentity (the performance file also by PerfDataThread).
struct HostAgentReportFiles {
    char summary[AGENT_FILE_CHARS];
    char detail[AGENT_FILE_CHARS];
    char perf[AGENT_FILE_CHARS];
    char serv[AGENT_FILE_CHARS];
};
extern HostAgentReportFiles AgentReportFiles;
// "%s%s_summary.xml", "%s%s_detail.xml", "%s%x_perf.xml", "%s%s_serv.xml".
void AgentFormReportFiles(const char *directory, const char *hostName, uint32_t hostId,
                          HostAgentReportFiles *files);

// The product key's "Version" as the console shows it: the text from the
// first "-b" on becomes " (build " with the rest and ")".
void AgentProductVersionText(const char *version, char *out, size_t size);

// Keeps the interval and flag, takes the host name, address, id and OS
// text, forms the report files and removes stale ones, reads the product
// version and asks the management library for its own: false (after its
// entry) when the library cannot be asked.
bool InitHostIdentity(int32_t heartbeatMinutes, bool singlePathGkOk);

// A monitor's period: the since text and the four event counters.
struct AgentPeriodCounts {
    char since[AGENT_SINCE_CHARS + 1];
    uint32_t pathDeadEvents;
    uint32_t pathAliveEvents;
    uint32_t volDeadEvents;
    uint32_t volNotDeadEvents;
    bool freshDetails;
};

// What the path summary alert carries.
struct AgentPathCounts {
    uint32_t totalPaths;
    uint32_t deadPaths;
    char since[AGENT_SINCE_CHARS + 1];
    uint32_t pathDeadEvents;
    uint32_t pathAliveEvents;
    uint32_t volDeadEvents;
    uint32_t volNotDeadEvents;
    uint32_t singlePathVols;
    uint32_t singlePathAliveVols;
    uint32_t totalVols;
    uint32_t deadVols;
    uint32_t degradedVols;
    uint32_t nrPolicyVols;
    uint32_t bfPolicyVols;
    bool freshDetails;
};

// The volume counts of `count` volumes: a volume without paths is dead, one
// with some but not all paths dead is degraded; a one-path gatekeeper is a
// single-path volume only when `singlePathGkOk` is off.
void AgentCountVolumes(const qvmp_pvtVolInfo_t *volumes, uint32_t count, bool singlePathGkOk,
                       AgentPathCounts *counts);

// A writer with the alert envelope and the alert element open (each with
// sub-section version 0.1); null when the document cannot be started.
MpapiXmlWriter *OpenAlertEnvelope(const char *alertName);
// The HostPathVolAlert document: 0 with a heap text (free), or -1.
int WriteHostPathVolAlert(const AgentPathCounts *counts, bool heartbeat, char **text);
// Sets the first is_heartbeat element's value to 0 whatever attributes it
// carries: false when the text has none with the value 1.
bool AgentClearHeartbeatFlag(char *text);

// Counts the volumes, writes the summary and detail files and hands back
// the alert text (free): false (after its entry) on any failure.
bool BuildPathReports(const AgentPeriodCounts *source, bool heartbeat, char **alertText);
// BuildPathReports after its query: counts the volumes, writes both files
// and hands back the alert text. The caller holds AgentXmlMutex.
bool AgentWritePathReports(uint32_t count, const qvmp_pvtVolInfo_t *volumes, qvmp_InBuf_t *in,
                           const qvmp_OutBuf_t *out, const AgentPeriodCounts *source, bool heartbeat,
                           char **alertText);
// The OPTION_INFO payload followed by "\n" (free).
bool BuildOptionInfo(char **text);

// Writes `text` whole to `path` and makes the file writable: false when it
// cannot be opened or written.
bool AgentWriteReportFile(const char *path, const char *text);
// Removes the file when it exists.
void AgentRemoveReportFile(const char *path);

// The performance-data thread (its stop flag is AgentPerfStop).
extern volatile int32_t AgentPerfStop;
DWORD PerfDataThread(LPVOID unused);
