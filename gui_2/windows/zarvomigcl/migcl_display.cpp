// The display command: one row per group, or with -verbose one block per
// group listing each physical disk.
#include "zarvomigcl.h"

#include "migcl_log.h"

#include <cstdio>
#include <map>

namespace
{

// Indexed by the result of GetConfigState: 0, 1 and 2 in this order. The texts are equally wide,
// which keeps the closing bar in line.
const char *const kStateText[] = {"    Configured    |", "Partly configured |", "   Unconfigured   |"};

// Pads on the left: "Disk" at width 7 gets three blanks. Longer text is returned whole, so a long
// name shifts its row instead of being cut.
std::u16string right(const std::u16string &text, size_t width)
{
    return text.size() >= width ? text : std::u16string(width - text.size(), u' ') + text;
}

bool flag(const CliKeyword *table, const char *name)
{
    const CliKeyword *entry = MigClEntry(table, name);
    return entry && entry->present;
}

} // namespace

// Counts the disks with and without a DAVO dependency and returns 0 if all have one, 1 if some do
// and 2 if none does. With three disks, one of them leaveOut, one dependent and one not, the
// counts are 1 and 1 and the result is 1.
int ClusterGroup::GetConfigState(const std::u16string &leaveOut)
{
    int configured = 0, unconfigured = 0;
    for (const std::u16string &name : GetResources()) {
        if (name == leaveOut)
            continue;
        ClusterResource resource(cluster, handle, name, offlineFlag);
        if (resource.GetResourceType() != PhysicalDiskTypeName)
            continue;
        if (resource.DependsOnDavo())
            ++configured;
        else
            ++unconfigured;
    }
    // Tested first, so a group without countable disks reads as unconfigured, not as configured.
    if (configured == 0)
        return 2;
    return unconfigured ? 1 : 0;
}

// The map sorts the disks by name, so the listing doesn't depend on the order in which the cluster
// returns them.
std::vector<std::pair<std::u16string, bool>> ClusterGroup::GetDiskConfigMap()
{
    std::map<std::u16string, bool> disks;
    for (const std::u16string &name : GetResources()) {
        ClusterResource resource(cluster, handle, name, offlineFlag);
        if (resource.GetResourceType() == PhysicalDiskTypeName)
            disks.emplace(name, resource.DependsOnDavo());
    }
    return {disks.begin(), disks.end()};
}

void DisplayGroupRow(HCLUSTER cluster, const std::u16string &name, const std::u16string &quorum)
{
    // State and owner are both fetched before the first output, so a failing call leaves no half
    // row. The widths follow the header of RunDisplay: 31 characters and a blank fill its
    // 32-character first column.
    ClusterGroup group(cluster, name, 0);
    int state = group.GetConfigState(quorum);
    std::u16string owner = group.GetOwnerNode();
    WOut(right(name, 31) + u" | " + right(owner, 15) + u" | ");
    std::printf("%s\n", kStateText[state]);
    std::fflush(stdout);
}

void DisplayGroupDetail(HCLUSTER cluster, const std::u16string &name, const std::u16string &quorum)
{
    ClusterGroup group(cluster, name, 0);
    std::vector<std::pair<std::u16string, bool>> disks = group.GetDiskConfigMap();
    std::u16string owner = group.GetOwnerNode();
    WOut(u"\nGroup name: " + name + u"\n" + u"Owner: " + owner + u"\n" +
         u"    Resources    |      State      |\n" + u"=================|=================|\n");
    // The quorum test comes first, so the quorum disk is labelled as such whether or not it
    // depends on a DAVO resource.
    for (const auto &[disk, configured] : disks)
        WOut(right(disk, 16) + u" | " +
             (disk == quorum ? u"Quorum resource |"
              : configured   ? u"   Configured   |"
                             : u" Not configured |") +
             u"\n");
    WOut(u"\n");
}

int RunDisplay(const CliKeyword *table, const char *groups)
{
    const bool verbose = flag(table, "-verbose"), all = flag(table, "-all"), force = flag(table, "-force");
    MigClLog("Display params: \n", "\n    verbose=", verbose, "\n    all=", all, "\n    force=", force, "\n");
    try {
        Cluster cluster(u"davo.dll", u"", 0, u"");
        std::u16string quorum = cluster.GetQuorumResourceName();
        // With neither -all nor -group, display takes all groups; config and unconfig refuse to
        // run in that case.
        std::vector<std::u16string> names = GetGroupNames(cluster, groups, all || !groups);
        if (!verbose)
            WOut(u"           Group name           |  Current owner  |       Status      |\n"
                 u"================================|=================|===================|\n");
        for (const std::u16string &name : names) {
            if (verbose)
                DisplayGroupDetail(cluster.handle, name, quorum);
            else
                DisplayGroupRow(cluster.handle, name, quorum);
        }
    } catch (const ClusterAPIFailure &failure) {
        WOut(failure.errorMsg);
        return 1;
    }
    return 0;
}
