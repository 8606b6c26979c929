// The alert thread: it delivers the queued alerts to every agent that takes
// their kind, and when nothing was queued within the heartbeat period and
// three minutes more it has the first agent send its Yellow State Alert.
#pragma once

#include "kit_thread.h"

#include <stdint.h>

class QVmgmtHostAgent;

// When not 0, the wait of every alert thread made from then on (tests).
extern uint32_t AgentAlertWaitOverrideMs;

class QVmgmtAgentThread : public AgentKitThread
{
public:
    // Starts at once with a wait of interval x 60000 + 180000 ms; throws
    // std::runtime_error when the thread cannot be made.
    QVmgmtAgentThread(QVmgmtHostAgent &host, int32_t interval);
    // Asks it to stop, wakes it and joins it.
    ~QVmgmtAgentThread() override;

    void RequestStop() { flags_.RequestStop(); }
    // Its stopped flag.
    bool Ended() { return flags_.Ended(); }
    uint32_t wait_ms() const { return waitMs_; }
    // interval x 60000 + 180000, or AgentAlertWaitOverrideMs when set.
    static uint32_t WaitFor(int32_t interval);
    int32_t interval() const { return interval_; }

protected:
    void Run() override;

private:
    void DeliverAlertsLoop();

    QVmgmtHostAgent &host_;
    int32_t interval_;
    uint32_t waitMs_;
    AgentStopFlags flags_; // stop, and stopped
};
