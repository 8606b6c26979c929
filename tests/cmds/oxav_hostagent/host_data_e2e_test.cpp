// The host data on the booted default machine, in process as the agent
// takes it: the host identity with the product's version, the path summary
// of its six LUNs and 24 paths (half of them dead with hba0-p0 down), the
// heartbeat flag of the alert and of its summary file, and the performance
// file the performance thread writes while the driver samples every second.
#include "../zarvomt/zarvomt_machine.h"

#include "agent_binding.h"
#include "host_agent.h"
#include "host_data.h"

#include "mpapi_client.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpx_perf_records.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"

#include <filesystem>
#include <regex>

namespace host_data_e2e_test
{

namespace
{

class HostData : public zarvomttest::ZarvomtMachine
{
protected:
    // Dead paths are found by the path tests, every two seconds here.
    static void SetUpTestSuite() { StartDefault(2); }
    static void TearDownTestSuite()
    {
        if (qvtest::is_root()) {
            AgentMutexHold hold(AgentLock);
            DestroyHostAgent();
        }
        Stop();
    }
    void SetUp() override
    {
        ZarvomtMachine::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!AgentPointer) {
            AgentMutexHold hold(AgentLock);
            AgentPointer = CreateHostAgent(49600, 10, true);
        }
        ASSERT_NE(AgentPointer, nullptr);
    }
    void TearDown() override
    {
        if (!IsSkipped())
            run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        AgentSetDocumentVersion(0, 4);
    }
    // The host path of a drive path of the machine.
    static std::string host_path(const std::string &drivePath)
    {
        std::string rest = drivePath.substr(3);
        for (char &c : rest)
            if (c == '\\')
                c = '/';
        return machine_ + "/fs/C/" + rest;
    }
    // One summary: the alert's text, or empty.
    static std::string summary(bool heartbeat)
    {
        AgentPeriodCounts period{};
        snprintf(period.since, sizeof period.since, "%s", "Sun Dec 20 00:00:00 2026");
        char *alert = nullptr;
        if (!BuildPathReports(&period, heartbeat, &alert))
            return "";
        std::string text(alert);
        free(alert);
        return text;
    }
    static std::string leaf(const std::string &text, const std::string &name)
    {
        std::smatch m;
        std::regex pattern("<" + name + "[^>]*>(?:<xvl[^>]*/>)?([^<]*)</" + name + ">");
        return std::regex_search(text, m, pattern) ? m[1].str() : "";
    }
};

TEST_F(HostData, TheIdentityNamesTheHostAndTheProductsVersion)
{
    EXPECT_STREQ(AgentHost.productVersion, "6.4.0.00.00 (build 220)");
    EXPECT_NE(AgentHost.libraryVersion[0], '\0');
    EXPECT_NE(AgentHost.hostId, 0u);
    EXPECT_STRNE(AgentHost.ipAddress, "") << "the machine's name resolves to its first interface address";
    EXPECT_STREQ(AgentHost.hostName, "ZARVOHOST");
    char id[16];
    snprintf(id, sizeof id, "%x", AgentHost.hostId);
    std::string perf = AgentReportFiles.perf;
    EXPECT_EQ(perf.substr(perf.rfind('\\') + 1), std::string(id) + "_perf.xml");
    EXPECT_TRUE(std::regex_match(std::string(id), std::regex("[0-9a-f]+")));
    EXPECT_NE(std::string(AgentHost.osText).find("Build "), std::string::npos) << AgentHost.osText;
}

TEST_F(HostData, TheSummaryCountsEveryLunAndItsPathsAndADownPortHalvesThem)
{
    std::string alert = summary(false);
    ASSERT_FALSE(alert.empty());
    EXPECT_EQ(leaf(alert, "total_vol_count"), "6") << alert;
    EXPECT_EQ(leaf(alert, "total_path_count"), "24");
    EXPECT_EQ(leaf(alert, "dead_path_count"), "0");
    EXPECT_TRUE(std::filesystem::exists(host_path(AgentReportFiles.detail)));
    EXPECT_NE(read_file(host_path(AgentReportFiles.detail)).find("qvmp_pvtVolInfo_t_cmd"), std::string::npos);

    // I/O on every disk finds the paths through the port dead: half of
    // them, every volume degraded and none dead.
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "hba", "hba0-p0"}).exit_code, 0);
    EXPECT_TRUE(eventually(
        [&] {
            for (int disk = 0; disk < 6; ++disk)
                run_simctl({"io", machine_, "--disk", std::to_string(disk), "--size", "64K"}, {},
                           std::chrono::seconds(30));
            alert = summary(false);
            return leaf(alert, "dead_path_count") == "12";
        },
        std::chrono::seconds(60)))
        << alert;
    EXPECT_EQ(leaf(alert, "degraded_vol_count"), "6");
    EXPECT_EQ(leaf(alert, "dead_vol_count"), "0");
    EXPECT_EQ(count(zarvomt({"display", "dev=all"}).out, " dead "), 12) << "as the display shows them";
}

TEST_F(HostData, AHeartbeatAlertSaysSoWhileItsSummaryFileSaysNot)
{
    for (uint32_t minor : {4u, 2u}) {
        AgentSetDocumentVersion(0, minor);
        std::string alert = summary(true);
        ASSERT_FALSE(alert.empty()) << minor;
        EXPECT_EQ(leaf(alert, "is_heartbeat"), "1") << alert;
        std::string file = read_file(host_path(AgentReportFiles.summary));
        EXPECT_EQ(leaf(file, "is_heartbeat"), "0") << file;
    }
}

TEST_F(HostData, ThePerformanceThreadWritesTheCookedDocument)
{
    // The sampling is switched through this process's own copy of the
    // library.
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0) << std::hex << s.errNo;
    GetSetPerfSvc on{}, scratch{};
    on.ver = MPX_PERF_OP_SNAPSHOTS;
    ASSERT_EQ(PerfSetService(&on, &s, &scratch), 0) << std::hex << s.errNo;
    on = scratch;
    on.bEnable = 1;
    on.iMsecInt = 1000;
    on.nSamples = 10;
    ASSERT_EQ(PerfSetService(&on, &s, &scratch), 0) << std::hex << s.errNo;
    AgentPerfStop = 0;
    HANDLE thread = CreateThread(nullptr, 0, PerfDataThread, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    std::string perf;
    EXPECT_TRUE(eventually(
        [&] {
            perf = read_file(host_path(AgentReportFiles.perf));
            return perf.find("qvmp_pvtGetCooked_t_cmd") != std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(perf.find("pVolsRawPrev"), std::string::npos) << "no raw sets";
    EXPECT_EQ(perf.find("pVolsRawCur"), std::string::npos);
    AgentPerfStop = 1;
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    on.bEnable = 0;
    PerfSetService(&on, &s, &scratch);
    qvmp_CleanUp(0, 0, &s);
}

} // namespace

} // namespace host_data_e2e_test
