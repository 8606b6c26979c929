// A host agent object in process for the pipeline's tests: a temporary
// machine directory for its entries, a clock the test sets, an agent that
// records what the alert thread hands it and a report builder that writes
// the path summary alert without asking the management library.
#pragma once

#include "agent_binding.h"
#include "host_agent.h"
#include "host_data.h"

#include "agent_documents.h"
#include "agent_events.h"

#include "qv/machine.h"
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace agentfixture
{

inline int64_t g_now;
inline int64_t test_clock(void)
{
    return g_now;
}

// Polls `done` every 10 ms for up to `limit`.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class RecordingAgent final : public QVmgmtAgent
{
public:
    RecordingAgent() { AlertKinds = {AGENT_ALERT_PATH_SUMMARY, AGENT_ALERT_BUS, AGENT_ALERT_PMI}; }
    bool SendAlert(const AgentQueuedAlert &alert) override
    {
        if (onSend)
            onSend();
        std::lock_guard<std::mutex> hold(mutex_);
        alerts_.push_back(alert);
        return true;
    }
    bool SendYellowStateAlert() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++yellows_;
        return true;
    }
    std::vector<AgentQueuedAlert> alerts()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return alerts_;
    }
    int yellows()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return yellows_;
    }
    // Runs first in each SendAlert (set before the alert thread can call).
    std::function<void()> onSend;

    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        alerts_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<AgentQueuedAlert> alerts_;
    int yellows_ = 0;
};

// The alert of a period's path event counts and fresh-details flag, as
// BuildPathReports writes it, over no volumes.
inline bool counted_reports(const AgentPeriodCounts *source, bool heartbeat, char **text)
{
    AgentPathCounts counts{};
    snprintf(counts.since, sizeof counts.since, "%s", source->since);
    counts.pathDeadEvents = source->pathDeadEvents;
    counts.pathAliveEvents = source->pathAliveEvents;
    counts.freshDetails = source->freshDetails;
    AgentMutexHold xml(AgentXmlMutex);
    return WriteHostPathVolAlert(&counts, heartbeat, text) == 0;
}

inline AgentEventRecord record(uint32_t code, const char *detail = "")
{
    AgentEventRecord r{};
    r.code = code;
    snprintf(r.detail, sizeof r.detail, "%s", detail);
    return r;
}

// A host agent on the test clock with a recording agent after the console
// agent, its entries in a machine directory of its own.
class AgentTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-agentev-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
        g_now = 1'800'000'000;
        AgentClock = test_clock;
    }
    void TearDown() override
    {
        Destroy();
        AgentClock = saved_;
        AgentAlertWaitOverrideMs = 0;
        AgentThreadStopSeconds = 60;
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    void Make(int32_t interval = 10, bool recorderFirst = false)
    {
        agent_ = std::make_unique<QVmgmtHostAgent>(49500, interval);
        agent_->host_path_monitor().reportBuilder = counted_reports;
        OxavMutexLock hold(agent_->alert_mutex());
        auto &agents = agent_->agents();
        agents.insert(recorderFirst ? agents.begin() : agents.end(), &recorder_);
    }
    void Destroy()
    {
        {
            AgentMutexHold hold(AgentLock);
            if (AgentPointer == agent_.get())
                AgentPointer = nullptr;
        }
        agent_.reset();
    }
    void Push(const AgentEventRecord &r)
    {
        ASSERT_TRUE(agent_->event_queue().PushAgentEvent(r, AGENT_MARKER_EVENT));
    }
    // The alerts the recorder got, after waiting for at least `count`.
    std::vector<AgentQueuedAlert> Delivered(size_t count)
    {
        eventually([&] { return recorder_.alerts().size() >= count; });
        std::vector<AgentQueuedAlert> got = recorder_.alerts();
        recorder_.clear();
        return got;
    }

    std::string dir_;
    AgentClockFn saved_ = AgentClock;
    RecordingAgent recorder_;
    std::unique_ptr<QVmgmtHostAgent> agent_;
};

} // namespace agentfixture
