// The host identity's pure parts: the product version as the console shows
// it and the report file names.
#include "host_data.h"

#include <gtest/gtest.h>

#include <string>

namespace host_data_test
{

namespace
{

TEST(AgentProductVersionText, NamesTheBuildAfterTheFirstDashB)
{
    struct Case {
        const char *version, *text;
    } cases[] = {
        {"6.4.0.00.00", "6.4.0.00.00"},
        {"6.4.0.00.00-b220", "6.4.0.00.00 (build 220)"},
        {"7.0-b1234", "7.0 (build 1234)"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char out[128];
        AgentProductVersionText(c.version, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.version;
    }
}

TEST(AgentFormReportFiles, AppendsTheNamesToTheCommonDirectory)
{
    HostAgentReportFiles files;
    AgentFormReportFiles("C:\\Common\\", "HOSTA", 0x3F1CCB38u, &files);
    EXPECT_STREQ(files.summary, "C:\\Common\\HOSTA_summary.xml");
    EXPECT_STREQ(files.detail, "C:\\Common\\HOSTA_detail.xml");
    EXPECT_STREQ(files.perf, "C:\\Common\\3f1ccb38_perf.xml");
    EXPECT_STREQ(files.serv, "C:\\Common\\HOSTA_serv.xml");
}

} // namespace

} // namespace host_data_test
