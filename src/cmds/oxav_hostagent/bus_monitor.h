// The bus-down monitor: it pairs bus-dead and bus-alive events of the same
// bus, array and port within a round, and writes one BusDownAlert for each
// event left over.
#pragma once

#include "agent_monitor.h"

#include <list>

#define AGENT_BUS_FIELD_CHARS 64

// The fields of a bus event's detail ("BUSID %s ARRAYID %s PORTID %s").
struct BusAlertFields {
    char busId[AGENT_BUS_FIELD_CHARS + 1];
    char arrayName[AGENT_BUS_FIELD_CHARS + 1];
    char arrayPort[AGENT_BUS_FIELD_CHARS + 1];
    bool busIsDead;
};
// Cuts the port after "PORTID " up to "'", the array after "ARRAYID " up
// to " PORTID", the bus after "BUSID " up to " ARRAYID" (each to the end
// when its end is missing, empty when its key is), 64 characters each.
void CutBusAlertFields(const AgentEventRecord &record, BusAlertFields *fields);

class QVmgmtBusDownMonitor : public QVmgmtMonitor
{
public:
    explicit QVmgmtBusDownMonitor(AgentAlertQueue &alerts);

    // A dead event waits; an alive one cancels its dead partner, else waits.
    uint32_t TakeEvent(const AgentEventRecord &record) override;
    // One bus_alert per waiting event, oldest first; 16005 drops an event
    // whose document cannot be written. True when one was queued.
    bool EvaluateAlert(bool heartbeatDue) override;
    // Removes the oldest dead event with the alive event's three fields:
    // true when there was one.
    bool MatchBusAliveEvent(const AgentEventRecord &record);

    std::list<AgentEventRecord> pending;
};
