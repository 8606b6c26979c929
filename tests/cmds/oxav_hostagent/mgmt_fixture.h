// The agent's listener in this process over a temporary machine directory:
// the host identity and report files set by hand, the listener on a free
// port (clear text unless a test names TLS files), and the agent's entries.
#pragma once

#include "mgmt_client.h"

#include "agent_binding.h"
#include "agent_events.h"
#include "agent_log.h"
#include "host_data.h"
#include "mgmt_connection.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace mgmttest
{

class Listener : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-mgmt-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
        std::filesystem::create_directories(dir_ + "/fs/C/Common");
        AgentHost = AgentHostIdentity{};
        snprintf(AgentHost.hostName, sizeof AgentHost.hostName, "%s", "TESTHOST");
        snprintf(AgentHost.ipAddress, sizeof AgentHost.ipAddress, "%s", "127.0.0.1");
        AgentHost.hostId = 0x1234;
        AgentFormReportFiles("C:\\Common\\", "TESTHOST", 0x1234, &AgentReportFiles);
        ResetXmlInterfaceVersion();
        AgentSetLogLevel(nullptr);
        QVmgmtTlsSettings clear;
        clear.off = true;
        SetMgmtTlsSettings(clear);
    }
    void TearDown() override
    {
        StopMgmtListener();
        ResetXmlInterfaceVersion();
        AgentSetLogLevel(nullptr);
        SetMgmtTlsSettings(QVmgmtTlsSettings{});
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    // Starts the listener and waits until it listens: its port.
    unsigned Start()
    {
        EXPECT_TRUE(StartMgmtListener(0));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (MgmtListener() && MgmtListener()->boundPort == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return MgmtListener() ? MgmtListener()->boundPort.load() : 0u;
    }
    // The host path of a drive path in the machine.
    std::string host(const char *drivePath) const
    {
        std::string rest = std::string(drivePath).substr(3);
        for (char &c : rest)
            if (c == '\\')
                c = '/';
        return dir_ + "/fs/C/" + rest;
    }
    void write(const char *drivePath, const std::string &text) const
    {
        std::ofstream(host(drivePath)) << text;
    }
    // The entries since `from`, joined by line ends.
    static std::string Entries(size_t from = 0)
    {
        std::vector<std::string> all = agentevents::Texts();
        std::string joined;
        for (size_t i = from; i < all.size(); ++i)
            joined += all[i] + "\n";
        return joined;
    }
    template <class Pred>
    static bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    static size_t Count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    std::string dir_;
};

} // namespace mgmttest
