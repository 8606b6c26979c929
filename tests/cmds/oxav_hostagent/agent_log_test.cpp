// The agent's numbered entries: the table text, one blank and the detail
// passed as data; the level in force filters them; an unknown id writes
// 16042's text with an empty detail; a long detail is cut at 255.
#include "agent_log.h"

#include "agent_events.h"

#include <filesystem>

namespace agent_log_test
{

namespace
{

// Entries are written with LogAgentEvent and read back through agentevents::Texts, which opens the
// event log of the fixture's temporary machine and returns the first string of each entry. The
// level is process-wide, so it is put back to its default with null before and after each test. A
// new directory for each test means that its entry counts start at zero.
class AgentLog : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-agentlog-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
        AgentSetLogLevel(nullptr);
    }
    void TearDown() override
    {
        AgentSetLogLevel(nullptr);
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(AgentLog, WritesTheTableTextABlankAndTheDetail)
{
    // The ids without a text of their own drop the detail they were given but keep the blank after
    // the table text, as an empty detail does.
    struct Case {
        int id;
        std::string detail;
        std::string text;
    } cases[] = {
        {16011, "Config: port#=9083.",
         "Management Component: Info: Config parameters valid. Config: port#=9083."},
        {15999, "ignored", "Management Component: Info: Invalid message id. "},
        {16025, "ignored", "Management Component: Info: Invalid message id. "},
        {16043, "ignored", "Management Component: Info: Invalid message id. "},
        {16037, "", "Management Component: Info: Service terminated. "},
        {16028, "Version: 100%.", "Management Component: Info: Attempting to start. Version: 100%."},
    };
    for (const Case &c : cases)
        LogAgentEvent(AGENT_LOG_INFO, c.id, "%s", c.detail.c_str());
    std::vector<std::string> texts = agentevents::Texts();
    // Stops the test on a wrong count, since the loop below indexes `cases` by entry.
    ASSERT_EQ(texts.size(), std::size(cases));
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], cases[i].text) << cases[i].id;
}

TEST_F(AgentLog, CutsADetailAt255Characters)
{
    std::string detail(300, 'x');
    // A leading percent sign shows that the detail is not used as a format. It counts towards the
    // 255, while the table text before it does not.
    detail[0] = '%';
    LogAgentEvent(AGENT_LOG_ERROR, 16008, "%s", detail.c_str());
    std::vector<std::string> texts = agentevents::Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Management Component: Error: Cannot access file. " + detail.substr(0, 255));
}

TEST_F(AgentLog, TheLevelInForceFiltersEntries)
{
    struct Case {
        const char *setting;
        int level;
        bool written;
    } cases[] = {
        {nullptr, AGENT_LOG_INFO, true}, {nullptr, AGENT_LOG_DEBUG, false}, {"2", AGENT_LOG_WARNING, true},
        {"2", AGENT_LOG_INFO, false},    {"x", AGENT_LOG_INFO, true},       {"0", AGENT_LOG_ERROR, false},
        {"4", AGENT_LOG_DEBUG, false}, // debug entries are never written to the log
    };
    size_t expected = 0;
    for (const Case &c : cases) {
        AgentSetLogLevel(c.setting);
        LogAgentEvent(c.level, 16010, "%s", "case");
        // Entries of earlier cases stay in the log, so the total runs 1, 1, 2, 2, 3, 3, 3 over the
        // seven cases.
        expected += c.written;
        EXPECT_EQ(agentevents::Texts().size(), expected)
            << (c.setting ? c.setting : "default") << " " << c.level;
    }
    AgentSetLogLevel("2");
    EXPECT_EQ(AgentLogLevelInForce(), 2);
    // An out-of-range setting gives 3; it neither keeps the 2 set before nor takes the 9.
    AgentSetLogLevel("9");
    EXPECT_EQ(AgentLogLevelInForce(), 3);
}

} // namespace

} // namespace agent_log_test
