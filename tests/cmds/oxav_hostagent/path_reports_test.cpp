// The path reports over volumes the tests build: the volume counts of the
// path summary, the alert document with the heartbeat flag its summary file
// carries in each interface version, and the files of a host without
// volumes (16039, zero counts, "numVols" 0).
#include "agent_binding.h"
#include "host_data.h"

#include "agent_events.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace path_reports_test
{

namespace
{

// Volumes with the given paths, each path dead or alive.
class Volumes
{
public:
    // Each entry: the paths' dead flags, the gatekeeper flag, the policy.
    struct Shape {
        // One flag for each path, so the size of the list is the number of paths. An empty list is
        // a volume without paths.
        std::vector<int> dead;
        bool gatekeeper = false;
        // The default is neither 6 nor 7, so a shape that names no policy adds to neither policy
        // count.
        int policy = 2;
    };
    // The volumes are allocated once at their final number, and each is cleared before its fields
    // are set. The number of paths is not checked against the size of pvtPathInfo, so a shape must
    // fit it.
    explicit Volumes(const std::vector<Shape> &shapes) : volumes_(shapes.size())
    {
        for (size_t v = 0; v < shapes.size(); ++v) {
            qvmp_pvtVolInfo_t &volume = volumes_[v];
            volume = {};
            volume.nPaths = static_cast<int32_t>(shapes[v].dead.size());
            volume.pvtVolData.bDevIsGateKeeper = shapes[v].gatekeeper;
            volume.pvtVolData.policy = shapes[v].policy;
            for (size_t p = 0; p < shapes[v].dead.size(); ++p) {
                // A volume keeps plain pointers to its paths, so each path is allocated on its
                // own. When paths_ grows only the owning pointers move, and the addresses already
                // stored stay valid.
                paths_.push_back(std::make_unique<qvmp_pvtPathInfo_t>());
                *paths_.back() = {};
                paths_.back()->pvtPathData.bDead = shapes[v].dead[p];
                volume.pvtPathInfo[p] = paths_.back().get();
            }
        }
    }
    // The volumes lie one after another as the counting function expects. The pointer and the
    // paths behind it are good only while this object lives.
    const qvmp_pvtVolInfo_t *data() const { return volumes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(volumes_.size()); }

private:
    std::vector<qvmp_pvtVolInfo_t> volumes_;
    // Owns the paths of all volumes in one list. The volumes only refer to them.
    std::vector<std::unique_ptr<qvmp_pvtPathInfo_t>> paths_;
};

TEST(AgentCountVolumes, CountsDeadDegradedAndSinglePathVolumes)
{
    // The expected counts are given by position, so a change in the order of the fields of
    // AgentPathCounts changes what these rows mean. Dead and degraded exclude each other: one of
    // two paths dead is degraded, four of four is dead, and no path at all counts as dead too.
    struct Case {
        const char *name;
        std::vector<Volumes::Shape> volumes;
        // When set, a gatekeeper with one path is not counted as a single-path volume. Other
        // volumes with one path are counted either way.
        bool singlePathGkOk;
        AgentPathCounts expected;
    } cases[] = {
        {"no paths: dead, not degraded", {{{}}}, true, {0, 0, "", 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, false}},
        {"one of two dead: degraded", {{{0, 1}}}, true, {2, 1, "", 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, false}},
        {"all dead", {{{1, 1, 1, 1}}}, true, {4, 4, "", 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, false}},
        {"one-path gatekeeper allowed",
         {{{0}, true}},
         true,
         {1, 0, "", 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, false}},
        {"one-path gatekeeper counted",
         {{{0}, true}},
         false,
         {1, 0, "", 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, false}},
        {"one-path volume", {{{0}, false}}, true, {1, 0, "", 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, false}},
        {"policies 6 and 7",
         {{{0}, false, 6}, {{0, 0}, false, 7}, {{0, 0}, false, 7}},
         true,
         {5, 0, "", 0, 0, 0, 0, 1, 0, 3, 0, 0, 1, 2, false}},
    };
    for (const Case &c : cases) {
        Volumes volumes(c.volumes);
        // The counts start at zero, so what is compared comes from this call alone.
        AgentPathCounts counts{};
        AgentCountVolumes(volumes.data(), volumes.size(), c.singlePathGkOk, &counts);
        const AgentPathCounts &e = c.expected;
        EXPECT_EQ(counts.totalPaths, e.totalPaths) << c.name;
        EXPECT_EQ(counts.deadPaths, e.deadPaths) << c.name;
        EXPECT_EQ(counts.singlePathVols, e.singlePathVols) << c.name;
        EXPECT_EQ(counts.totalVols, e.totalVols) << c.name;
        EXPECT_EQ(counts.deadVols, e.deadVols) << c.name;
        EXPECT_EQ(counts.degradedVols, e.degradedVols) << c.name;
        EXPECT_EQ(counts.nrPolicyVols, e.nrPolicyVols) << c.name;
        EXPECT_EQ(counts.bfPolicyVols, e.bfPolicyVols) << c.name;
    }
}

TEST(WriteHostPathVolAlert, AHeartbeatSaysSoAndItsSummaryCopySaysNotInEveryVersion)
{
    // The flag is written in a different form in each version: a plain element in 4, an empty type
    // element before the value in 2, and a type attribute in 1. Clearing it has to find the value
    // in all three.
    struct Case {
        uint32_t minor;
        const char *heartbeat;
    } cases[] = {
        {4, "<is_heartbeat>1</is_heartbeat>"},
        {2, "<is_heartbeat><xvl type=\"BOOL\"/>1</is_heartbeat>"},
        {1, "<is_heartbeat type=\"BOOL\">1</is_heartbeat>"},
    };
    AgentHost.heartbeatMinutes = 10;
    AgentHost.singlePathGkOk = true;
    AgentPathCounts counts{};
    counts.totalVols = 6;
    counts.totalPaths = 24;
    snprintf(counts.since, sizeof counts.since, "%s", "Sun Dec 20 00:00:00 2026");
    for (const Case &c : cases) {
        // The version is set and then put in use before the document is written, as it decides the
        // form of the elements.
        AgentSetDocumentVersion(0, c.minor);
        AgentUseDocumentVersion();
        char *text = nullptr;
        ASSERT_EQ(WriteHostPathVolAlert(&counts, true, &text), 0);
        // Clearing works in place on text, so the alert is copied first.
        std::string alert(text);
        EXPECT_NE(alert.find(c.heartbeat), std::string::npos) << alert;
        EXPECT_NE(alert.find("<HostAlertEnvelope>"), std::string::npos) << alert;
        EXPECT_NE(alert.find("Writing aggregate host info for Alert"), std::string::npos);
        EXPECT_LT(alert.find("host_hb_interval"), alert.find("get_fresh_details_override"));
        ASSERT_TRUE(AgentClearHeartbeatFlag(text));
        std::string summary(text);
        std::string cleared = c.heartbeat;
        // The last ">1<" encloses the value in each of the three forms, and one past its start is
        // the digit. Only that character changes, so the cleared document keeps its length and
        // markup.
        cleared[cleared.rfind(">1<") + 1] = '0';
        EXPECT_NE(summary.find(cleared), std::string::npos) << summary;
        // The flag is already 0, and false tells the caller that no set flag was found.
        EXPECT_FALSE(AgentClearHeartbeatFlag(text)) << "nothing left to clear";
        // The text was allocated for the caller, who frees it once in each pass.
        free(text);
    }
    // The version is shared by the whole process, so the last pass's version 1 must not stay for
    // the tests that follow.
    AgentSetDocumentVersion(0, 4);
    AgentUseDocumentVersion();
}

TEST(AgentWritePathReports, AHostWithoutVolumesStillHasBothFiles)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-agentreports-XXXXXX").string();
    // mkdtemp replaces the six X characters in dir itself, so from here on dir is the name of the
    // directory it made.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    qv::set_machine_dir(dir);
    // The names of the files must be formed before the reports are written, as they are opened by
    // these names below.
    AgentFormReportFiles((dir + "/").c_str(), "HOSTA", 0xabcu, &AgentReportFiles);
    AgentPeriodCounts period{};
    snprintf(period.since, sizeof period.since, "%s", "Sun Dec 20 00:00:00 2026");
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    char *alert = nullptr;
    {
        // The lock is held for the writing only and is released at the end of the block, before
        // the files are read.
        AgentMutexHold hold(AgentXmlMutex);
        // No volumes and a null pointer are valid input: the call succeeds and writes both files.
        ASSERT_TRUE(AgentWritePathReports(0, nullptr, &in, &out, &period, false, &alert));
    }
    std::string text(alert);
    free(alert);
    EXPECT_NE(text.find("<total_vol_count>0</total_vol_count>"), std::string::npos) << text;
    EXPECT_NE(text.find("Sun Dec 20 00:00:00 2026"), std::string::npos);
    std::ifstream summary(AgentReportFiles.summary), detail(AgentReportFiles.detail);
    std::string s((std::istreambuf_iterator<char>(summary)), {}),
        d((std::istreambuf_iterator<char>(detail)), {});
    // This alert is no heartbeat, so there is no flag to clear and the summary file is the alert
    // character for character.
    EXPECT_EQ(s, text);
    EXPECT_NE(d.find("<numVols>0</numVols>"), std::string::npos) << d;
    std::vector<std::string> entries = agentevents::Texts();
    // A host without devices is worth one warning, not an error and not one entry for each file.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], "Management Component: Warning: No devices found. ");
    qv::set_machine_dir("");
    std::filesystem::remove_all(dir);
}

} // namespace

} // namespace path_reports_test
