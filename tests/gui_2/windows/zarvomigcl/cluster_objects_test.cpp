// The failure every cluster call ends in, and the order of the result lists.
#include "cluster_objects.h"

#include "migcl_log.h"

#include <gtest/gtest.h>

namespace cluster_objects_test
{
namespace
{

TEST(ClusterAPIFailure, AnEmptyTextBecomesTheSystemsTextForTheCode)
{
    // A given text is kept as it is, and only an empty one is looked up by code. 17001 has no
    // system text, so its text stays empty.
    struct Case {
        int32_t code;
        std::u16string given, kept;
    } cases[] = {{2404, u"", u"The device is in use by an active process and cannot be disconnected.\r\n"},
                 {5013, u"", u"The cluster group could not be found.\r\n"},
                 {0, u"Wrong cluster group state", u"Wrong cluster group state"},
                 {17001, u"", u""}};
    for (const Case &c : cases) {
        ClusterAPIFailure f(c.code, u"what failed", c.given);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.message, u"what failed");
        EXPECT_EQ(f.errorMsg, c.kept) << c.code;
        ResourceEntry entry;
        // A fresh entry holds -1, which tells "no failure recorded" from code 0; assigning a
        // failure to it takes over the texts as well.
        EXPECT_EQ(entry.code, -1);
        entry = f;
        EXPECT_EQ(entry.errorMsg, f.errorMsg);
    }
}

TEST(ConfigResults, ADoneRecordGoesLastAndAnyOtherFirst)
{
    std::list<ResourceConfigResult> list;
    // Traced: a is done and gives "a"; b failed and goes first, "ba"; c is done and goes last,
    // "bac"; d is already configured, which is not done, and goes first, "dbac".
    for (auto [status, name] : {std::pair{ConfigDone, u"a"}, std::pair{ConfigFailed, u"b"},
                                std::pair{ConfigDone, u"c"}, std::pair{ConfigAlreadyConfigured, u"d"}}) {
        ResourceConfigResult r;
        r.status = status;
        r.resourceName = name;
        AddResult(list, r);
    }
    std::u16string order;
    for (const ResourceConfigResult &r : list)
        order += r.resourceName;
    EXPECT_EQ(order, u"dbac");
}

TEST(ConfigResults, NamesCompareWithoutAsciiCase)
{
    EXPECT_TRUE(SameNameNoCase(u"dAVO control GROUP", DavoControlGroupName));
    // Only letter case is ignored: one trailing space makes it another name.
    EXPECT_FALSE(SameNameNoCase(u"DAVO Control Group ", DavoControlGroupName));
}

} // namespace
} // namespace cluster_objects_test
