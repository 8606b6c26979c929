// The report of a configure or unconfigure run, and which results fail it.
#include "zarvomigcl.h"

#include <gtest/gtest.h>

namespace migcl_config_test
{
namespace
{

// A group without results stands for one that was skipped or failed as a whole, before any of its
// resources had an outcome.
GroupConfigResult Group(const char16_t *name, int32_t status, std::list<ResourceConfigResult> results = {})
{
    GroupConfigResult g;
    g.groupName = name;
    g.status = status;
    g.results = std::move(results);
    return g;
}

// The failure texts are filled in whatever the status, so a report that printed them for a
// resource that is done or already configured would show up as a difference.
ResourceConfigResult Resource(const char16_t *name, int32_t status, int32_t code = -1)
{
    ResourceConfigResult r;
    r.resourceName = name;
    r.status = status;
    r.entry.code = code;
    r.entry.message = u"OnlineClusterResource failed";
    r.entry.errorMsg = u"The cluster resource could not be found.\r\n";
    return r;
}

TEST(MigClReport, EachStatusHasItsLines)
{
    // A failed group without results prints "Failed: " itself, while one with a failed resource
    // prints that resource's code and texts instead. In group R only D1 has lines, since a
    // resource that is done adds none. Skipped groups (quorum, other owner, control group, already
    // configured) do not count as failed.
    struct Case {
        GroupConfigResult group;
        std::string text;
        bool failed;
    } cases[] = {
        {Group(u"G", ConfigDone, {Resource(u"D", ConfigDone)}), "", false},
        {Group(u"Q", ConfigQuorumGroup), "\nGroup name: Q\nSkipped: Group contains quorum resource.\n",
         false},
        {Group(u"N", ConfigNotOwner),
         "\nGroup name: N\nSkipped: Current node is not owner of this group\n         Use -force option for "
         "configuration.\n",
         false},
        {Group(u"DAVO Control Group", ConfigControlGroup),
         "\nGroup name: DAVO Control Group\nSkipped: Group is Quorvanel Migration Control group.\n\n", false},
        {Group(u"F", ConfigFailed), "\nGroup name: F\nFailed: \n", true},
        {Group(u"R", ConfigAlreadyConfigured,
               {Resource(u"D1", ConfigAlreadyConfigured), Resource(u"D2", ConfigDone)}),
         "\nGroup name: R\nResource name: D1\nSkipped: Resource is already configured.\n", false},
        {Group(u"E", ConfigFailed, {Resource(u"D3", ConfigFailed, 5007)}),
         "\nGroup name: E\nResource name: D3\nError code: 5007\nOnlineClusterResource failed\nThe cluster "
         "resource "
         "could not be found.\r\n\n",
         true},
    };
    // Each group is reported in a list of its own, so the expected text is exactly what that one
    // status yields and the failed flag cannot come from a neighbour.
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        PrintGroupReport({c.group});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
        EXPECT_EQ(AnyResultFailed({c.group}), c.failed);
    }
}

} // namespace
} // namespace migcl_config_test
