// The agent's monitors: each takes the queued events whose codes it
// accepts and, once a round, evaluates whether to queue an alert. The host
// path monitor counts path and volume events and sends a heartbeat when a
// whole interval passed without an alert; the PMI monitor turns
// performance-data-ready events into pmi alerts. (The bus-down monitor is
// in bus_monitor.h.)
#pragma once

#include "agent_queues.h"
#include "event_records.h"
#include "host_data.h"

#include "oxav_mpapi/qvxml.h"
#include "oxav_pthreads/oxav_mutex.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

// Seconds since 1970 as the monitors read them; tests set another clock.
typedef int64_t (*AgentClockFn)(void);
extern AgentClockFn AgentClock;
// The C run time's ctime text of `seconds` (with its line end), or 16030
// and an empty text.
std::string AgentSinceText(int64_t seconds);

class QVmgmtMonitor
{
public:
    virtual ~QVmgmtMonitor() = default;
    QVmgmtMonitor(const QVmgmtMonitor &) = delete;
    QVmgmtMonitor &operator=(const QVmgmtMonitor &) = delete;

    // Takes one event whose code the monitor accepts (its result is not used).
    virtual uint32_t TakeEvent(const AgentEventRecord &record) = 0;
    // Queues an alert when there is one to send (a heartbeat when
    // `heartbeatDue`): true when one was queued.
    virtual bool EvaluateAlert(bool heartbeatDue) = 0;

    bool Accepts(uint32_t code) const;
    // Its bit in the seen-by sets of the event queue.
    uint8_t SeenBit() const { return static_cast<uint8_t>(1u << (index % AGENT_SEEN_BITS)); }
    int64_t LastHeartbeat();

    // Process-wide, one more per monitor built.
    const int32_t index;
    std::vector<int32_t> acceptedCodes;
    // The ctime text at which the current counting period began.
    std::string since;
    int64_t lastEventAlert;
    int64_t lastHeartbeat; // under mutex
    OxavMutex mutex;
    // A monitor skips events while fewer seconds passed since its last round.
    int32_t minSecondsBetweenTakes = 0;
    int64_t lastRound;
    int32_t heartbeatMinutes = 0;
    bool heartbeatsEnabled = false;

protected:
    // Alerts go to `alerts`.
    explicit QVmgmtMonitor(AgentAlertQueue &alerts);
    AgentAlertQueue &alerts_;
};

// Stores the last heartbeat time under the monitor's mutex (a summary
// rescan sets 0 so that the next round sends one).
void SetLastHeartbeat(QVmgmtMonitor *monitor, int64_t seconds);

// How the host path monitor builds its alert and report files
// (BuildPathReports unless a test sets another).
typedef bool (*AgentPathReportFn)(const AgentPeriodCounts *source, bool heartbeat, char **alertText);

class QVmgmtHostPathMonitor : public QVmgmtMonitor
{
public:
    QVmgmtHostPathMonitor(AgentAlertQueue &alerts, int32_t heartbeatMinutes);

    // Counts path and volume events; the details-changing codes set the
    // fresh-details flag, which no alert resets.
    uint32_t TakeEvent(const AgentEventRecord &record) override;
    // A heartbeat repeats the last event alert's counts; an event alert
    // reports the period and starts the next one.
    bool EvaluateAlert(bool heartbeatDue) override;

    AgentPeriodCounts current{};
    AgentPeriodCounts lastAlert{};
    AgentPathReportFn reportBuilder = BuildPathReports;
};

class QVmgmtPMIMonitor : public QVmgmtMonitor
{
public:
    explicit QVmgmtPMIMonitor(AgentAlertQueue &alerts);

    // Reads the index from "INDEX %d exists".
    uint32_t TakeEvent(const AgentEventRecord &record) override;
    // One PerfDataReadyAlert with the latest index; 16038 when the document
    // cannot be written.
    bool EvaluateAlert(bool heartbeatDue) override;

    int32_t perfIndex = 0;
};

// Ends `alertName` and the envelope opened by OpenAlertEnvelope (after
// `ok` leaves) and closes the writer: the heap text (free), or null when
// any part failed.
char *AgentCloseAlertEnvelope(MpapiXmlWriter **writer, const char *alertName, bool ok);
