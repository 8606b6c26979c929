// The monitor thread: once a minute, or sooner when woken (events queued
// before a time-out marker, a summary rescan, the agent's destruction), it
// runs one round in which every monitor takes the queued events it has not
// seen and evaluates whether to queue an alert or a heartbeat.
#pragma once

#include "kit_thread.h"

class QVmgmtHostAgent;

#define AGENT_MONITOR_WAIT_MS 60000u

class QVmgmtMonitorThread : public AgentKitThread
{
public:
    // Starts at once; throws std::runtime_error when the thread cannot be made.
    explicit QVmgmtMonitorThread(QVmgmtHostAgent &host);
    // Asks it to stop, wakes it and joins it.
    ~QVmgmtMonitorThread() override;

    void RequestStop() { flags_.RequestStop(); }
    // Its finished flag.
    bool Ended() { return flags_.Ended(); }

protected:
    void Run() override;

private:
    QVmgmtHostAgent &host_;
    AgentStopFlags flags_; // stop, and finished
};

// One round over the queued events under the agent's event mutex: every
// monitor in list order takes what it accepts and, when it took something
// or its heartbeat is due, evaluates; the alert thread is woken when an
// alert was queued, and entries every monitor has seen are dropped. What a
// monitor throws passes through (the event mutex is released). True when
// an alert was queued.
bool AgentMonitorRound(QVmgmtHostAgent &host);
