// The config and unconfig commands: the command routine both share, the
// copy of the resource library to the nodes, the loop over the groups, the
// per-group work and the report.
#include "zarvomigcl.h"

#include "migcl_log.h"
#include "mig_cli.h"
#include "oxav_util_clus.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/resapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstdio>
#include <stdexcept>

namespace
{

// A name missing from the table reads as false, just like an option that wasn't given, so a
// misspelt literal turns its option off without a message.
bool flag(const CliKeyword *table, const char *name)
{
    const CliKeyword *entry = MigClEntry(table, name);
    return entry && entry->present;
}

// The mig_state of a "davo" resource; false with the failure's code.
bool migState(HRESOURCE resource, DWORD *state, int32_t *code)
{
    DWORD size = 0;
    // The list is released with LocalFree below. On null, GetLastError is read at once, before
    // another call can overwrite the code.
    PVOID list = OxavUtilClus_GetPrivProps(resource, &size);
    if (!list) {
        *code = static_cast<int32_t>(GetLastError());
        return false;
    }
    *state = 0xFFFFFFFF;
    DWORD found = ResUtilFindDwordProperty(list, size, u"mig_state", state);
    LocalFree(list);
    *code = static_cast<int32_t>(found);
    return found == ERROR_SUCCESS;
}

bool holdsQuorum(const std::vector<std::u16string> &resources, const std::u16string &quorum)
{
    for (const std::u16string &name : resources)
        if (name == quorum)
            return true;
    return false;
}

// One row without a resource name. RunGroupOperation takes a group's status from the front row, so
// this row alone marks the whole group as ConfigQuorumGroup.
std::list<ResourceConfigResult> quorumResult()
{
    ResourceConfigResult r;
    r.status = ConfigQuorumGroup;
    return {r};
}

void line(const std::u16string &text)
{
    WOut(text + u"\n");
}

} // namespace

// Gives one result per DAVO resource of the group and none for other types, so an empty list means
// there was nothing to check. Callers look only at the front row to decide whether to go on, which
// makes the order AddResult keeps in the list matter. A state that can't be read blocks the group
// just as a running migration does: both give ConfigFailed.
std::list<ResourceConfigResult> ClusterGroup::CheckActiveMigrations()
{
    std::list<ResourceConfigResult> results;
    for (const std::u16string &name : GetResources()) {
        ClusterResource resource(cluster, handle, name, offlineFlag);
        if (resource.GetResourceType() != DavoTypeName)
            continue;
        MigClLog("Check resource: ", name);
        ResourceConfigResult r;
        r.resourceName = name;
        DWORD state = 0;
        int32_t code = 0;
        if (!migState(resource.handle, &state, &code)) {
            r.status = ConfigFailed;
            r.entry = ClusterAPIFailure(code, u"Failed to check cluster migration state.", u"");
        } else if (state != 0 && state != 0xFFFFFFFF) {
            // Both 0 and 0xFFFFFFFF, the value migState presets, pass as idle; a mig_state of 1,
            // for instance, ends up here.
            r.status = ConfigFailed;
            r.entry = ClusterAPIFailure(2404, u"Active cluster migration found.", u"");
        }
        // Read before r is moved into the list, because its contents can't be relied on
        // afterwards.
        bool done = r.status == ConfigDone;
        AddResult(results, std::move(r));
        if (done)
            MigClLog("No active migrations found");
    }
    return results;
}

// Puts a DAVO resource under each physical disk that lacks one. A failure at one disk is kept in
// that disk's row and the loop goes on; a failed offline or move leaves as an exception instead,
// and RunGroupOperation then reports the group as a whole. With offline set, the returned list
// also holds the rows of the migration check.
std::list<ResourceConfigResult> ClusterGroup::ConfigureResources(bool move)
{
    std::vector<std::u16string> names = GetResources();
    // Tested before any change, because with offline set the loop below would take the whole group
    // down, quorum resource included.
    if (holdsQuorum(names, QuorumResourceName(cluster))) {
        MigClLog("Skipped: group contains quorum resource");
        return quorumResult();
    }
    const bool offline = (offlineFlag & 0xFF) != 0;
    std::list<ResourceConfigResult> results;
    // Going offline stops the group's resources, so running migrations are looked for on this
    // path. If the front row isn't ConfigDone, the check's rows are returned and the group stays
    // untouched.
    if (offline) {
        results = CheckActiveMigrations();
        if (!results.empty() && results.front().status != ConfigDone)
            return results;
    }
    MigClLog("Config all group's resources");
    bool tookOffline = false;
    for (const std::u16string &name : names) {
        ResourceConfigResult r;
        r.resourceName = name;
        try {
            ClusterResource disk(cluster, handle, name, offlineFlag);
            if (disk.GetResourceType() != PhysicalDiskTypeName)
                continue;
            MigClLog("Found physical disk:", name);
            // This test makes a repeated config harmless: disks done by an earlier run are only
            // reported. It also stands before the offline step, so a group whose disks all have
            // their dependency isn't taken offline.
            if (disk.DependsOnDavo()) {
                MigClLog("Skipped: already configured");
                r.status = ConfigAlreadyConfigured;
                AddResult(results, std::move(r));
                continue;
            }
            // The state is asked anew for each disk, because the DAVO resource brought online for
            // one disk can leave the group partly online before the next.
            if (offline && GetClusterGroupState(handle, nullptr, nullptr) != ClusterGroupOffline) {
                tookOffline = true;
                MigClLog("Offline group");
                try {
                    DWORD result = OfflineClusterGroup(handle);
                    if (result == ERROR_IO_PENDING)
                        WaitForState(ClusterGroupOffline);
                    else if (result != ERROR_SUCCESS)
                        throw ClusterAPIFailure(static_cast<int32_t>(result), u"OfflineClusterGroup failed",
                                                u"");
                } catch (const ClusterAPIFailure &failure) {
                    // The outer handler would record a ClusterAPIFailure for this disk and go on
                    // with the next, although the group didn't go offline. A runtime_error passes
                    // that handler and ends the work on the group.
                    throw std::runtime_error(Narrow(failure.errorMsg));
                }
            }
            MigClLog("Creating DAVO resource");
            // A disk named "Disk 1" gets a resource named "DAVO Disk 1" in the same group.
            ClusterResource davo(cluster, handle, u"DAVO " + name);
            // A cluster resource can be online only while those it depends on are, and without
            // -offline the disk may be online right now. The DAVO resource therefore has to be up
            // before the dependency is added.
            DWORD online = OnlineClusterResource(davo.handle);
            if (online == ERROR_IO_PENDING)
                online = OxavUtilClus_WaitResourceState(davo.handle, ClusterResourceOnline);
            if (online != ERROR_SUCCESS)
                throw ClusterAPIFailure(static_cast<int32_t>(online), u"OnlineClusterResource failed", u"");
            MigClLog("Add DAVO resource to physical disk dependencies");
            // The disk is the dependent and the DAVO resource its provider. Swapping the arguments
            // would reverse the start order and hide the disk from the search for dependents in
            // UnconfigureResources.
            DWORD added = AddClusterResourceDependency(disk.handle, davo.handle);
            if (added != ERROR_SUCCESS)
                throw ClusterAPIFailure(static_cast<int32_t>(added), u"AddClusterResourceDependency failed.",
                                        u"");
            MigClLog(name, " configured");
        } catch (const ClusterAPIFailure &failure) {
            r.status = ConfigFailed;
            r.entry = failure;
        }
        AddResult(results, std::move(r));
    }
    // Reached even when single disks failed, since their failures stay inside the loop, so the
    // group isn't left down because of them. If this call took nothing offline, the group is
    // neither moved nor brought online here.
    if (tookOffline && offline) {
        if (move) {
            DWORD moved = MoveClusterGroup(handle, nullptr);
            if (moved == ERROR_IO_PENDING) {
                // The cluster brings a group the configuration left partly
                // online (its new migration resources) online on the new
                // owner: the move has ended once the group is offline or
                // online there.
                CLUSTER_GROUP_STATE state;
                while ((state = GetClusterGroupState(handle, nullptr, nullptr)) == ClusterGroupPending)
                    Sleep(100);
                if (state != ClusterGroupOffline && state != ClusterGroupOnline)
                    throw ClusterAPIFailure(0, u"GetClusterGroupState failed", u"Wrong cluster group state");
            } else if (moved != ERROR_SUCCESS) {
                // The error is saved first, because calls made inside Online may replace it; moved
                // is used when it is zero. Online comes before the throw so that a group whose
                // move was refused is started again.
                DWORD error = GetLastError();
                Online();
                throw ClusterAPIFailure(static_cast<int32_t>(error ? error : moved),
                                        u"MoveClusterGroup failed.", u"");
            }
        }
        MigClLog("Online group");
        Online();
    }
    return results;
}

// Starts from the DAVO resources and asks each for its dependents, so one that no disk uses is
// removed too. The migration check runs here whatever the offline flag says, because deletion must
// not hit a resource with a migration under way.
std::list<ResourceConfigResult> ClusterGroup::UnconfigureResources()
{
    std::vector<std::u16string> names = GetResources();
    if (holdsQuorum(names, QuorumResourceName(cluster))) {
        MigClLog("Skipped: group contains quorum resource");
        return quorumResult();
    }
    std::list<ResourceConfigResult> results = CheckActiveMigrations();
    if (!results.empty() && results.front().status != ConfigDone)
        return results;
    MigClLog("Unconfig all group's resources");
    // The names were copied beforehand, so deleting resources doesn't disturb this loop.
    for (const std::u16string &name : names) {
        ResourceConfigResult r;
        r.resourceName = name;
        try {
            ClusterResource davo(cluster, handle, name, offlineFlag);
            if (davo.GetResourceType() != DavoTypeName)
                continue;
            MigClLog("Found DAVO resource:", name);
            std::vector<std::u16string> dependents =
                davo.Enumerate(davo.handle, CLUSTER_RESOURCE_ENUM_PROVIDES);
            MigClLog("Got DAVO resource dependant resources", dependents);
            for (const std::u16string &dependent : dependents) {
                ClusterResource d(cluster, handle, dependent, offlineFlag);
                MigClLog("Delete dependency from ", dependent);
                // Every link is cut before the deletion. The first failure leaves the DAVO
                // resource in place and the links already cut stay cut; the loop then goes on with
                // the next name.
                if (RemoveClusterResourceDependency(d.handle, davo.handle) != ERROR_SUCCESS)
                    throw ClusterAPIFailure(static_cast<int32_t>(GetLastError()),
                                            u"RemoveClusterResourceDependency failed.", u"");
            }
            MigClLog("Delete DAVO resource");
            davo.Delete();
            MigClLog("DAVO resource removed");
        } catch (const ClusterAPIFailure &failure) {
            r.status = ConfigFailed;
            r.entry = failure;
        }
        AddResult(results, std::move(r));
    }
    return results;
}

void ClusterGroup::OpenDavoResources()
{
    std::vector<std::u16string> names = GetResources();
    if (holdsQuorum(names, QuorumResourceName(cluster))) {
        MigClLog("Skipped: group contain quorum resource");
        return;
    }
    for (const std::u16string &name : names) {
        try {
            ClusterResource disk(cluster, handle, name, offlineFlag);
            if (disk.GetResourceType() != PhysicalDiskTypeName)
                continue;
            MigClLog("Open davo resource for ", name, " resource");
            disk.SignalDavoDependencies();
        } catch (const ClusterAPIFailure &) {
            // The next resource follows.
        }
    }
}

// Returns the nodes whose copy failed and doesn't stop at a failure. Node N1 with the relative
// path ADMIN$\Cluster\davo.dll gives \\N1\ADMIN$\Cluster\davo.dll, a path on that node's
// administrative share.
std::vector<std::u16string> CopyResourceDllToNodes(const Cluster &cluster, const std::u16string &relative,
                                                   const std::vector<std::u16string> &nodes)
{
    MigClLog("Copy resource dll. RemoteFileName='", relative, "';Node list:", nodes);
    std::vector<std::u16string> failed;
    const std::u16string source = cluster.dllDir + u"\\" + cluster.dllName;
    for (const std::u16string &node : nodes) {
        std::u16string destination = u"\\\\" + node + u"\\" + relative;
        MigClLog("Destination=", destination);
        // TRUE makes CopyFileW fail when the target exists, so a library already on a node isn't
        // overwritten and that node is listed in failed.
        if (CopyFileW(source.c_str(), destination.c_str(), TRUE)) {
            MigClLog("Copy succeded");
        } else {
            failed.push_back(node);
            MigClLog("Copy failed. ErrorCode=", int64_t(int32_t(GetLastError())));
        }
    }
    return failed;
}

// Operation 0 configures, any other value unconfigures. Each name gets its row, also when the
// group was skipped or failed, because the handlers below turn cluster failures into a row; one
// bad group doesn't keep the later ones from being worked on.
std::list<GroupConfigResult> RunGroupOperation(const Cluster &cluster,
                                               const std::vector<std::u16string> &names, int operation,
                                               bool move, const std::u16string &filter)
{
    std::list<GroupConfigResult> results;
    for (const std::u16string &name : names) {
        GroupConfigResult g;
        g.groupName = name;
        MigClLog("Start operation with ", name, " group");
        try {
            ClusterGroup group(cluster.handle, name, cluster.offlineFlag);
            // An empty filter accepts groups of any owner. The owner is tested first, so a control
            // group held by another node is reported as ConfigNotOwner.
            if (!filter.empty()) {
                std::u16string owner = group.GetOwnerNode();
                if (!SameNameNoCase(owner, filter)) {
                    MigClLog("Group skipped. OwnerName=", owner);
                    g.status = ConfigNotOwner;
                    AddResult(results, std::move(g));
                    continue;
                }
            }
            if (SameNameNoCase(name, DavoControlGroupName)) {
                MigClLog("Group skipped : DAVO Control Group");
                g.status = ConfigControlGroup;
                AddResult(results, std::move(g));
                continue;
            }
            if (operation == 0) {
                MigClLog("Add davo resource for group");
                g.results = group.ConfigureResources(move);
            } else {
                MigClLog("Del davo resource for group");
                g.results = group.UnconfigureResources();
            }
            if (!g.results.empty()) {
                g.status = g.results.front().status;
                MigClLog("Group status=", int64_t(g.status));
            } else {
                MigClLog("Group doesn't have any appropriate resources");
            }
        } catch (const std::runtime_error &error) {
            g.status = ConfigFailed;
            g.errorText = Widen(error.what());
            // Dropping the rows makes PrintGroupReport show errorText, which it prints only for a
            // failed group without rows.
            g.results.clear();
        } catch (const ClusterAPIFailure &failure) {
            // Reported, not dropped: the group may be half done.
            g.status = ConfigFailed;
            g.errorText = failure.errorMsg;
            g.results.clear();
        }
        AddResult(results, std::move(g));
    }
    return results;
}

void OpenDavoResourcesForGroups(const Cluster &cluster, const std::vector<std::u16string> &names)
{
    for (const std::u16string &name : names) {
        MigClLog("Open davo resource for ", name, " group");
        try {
            ClusterGroup group(cluster.handle, name, cluster.offlineFlag);
            group.OpenDavoResources();
        } catch (const ClusterAPIFailure &) {
            // The next group follows.
        }
    }
}

// The group's status alone settles the skipped groups. The others are printed resource by
// resource, with the group name repeated for each and rows that are ConfigDone left out.
void PrintGroupReport(const std::list<GroupConfigResult> &results)
{
    for (const GroupConfigResult &g : results) {
        const std::u16string head = u"\nGroup name: " + g.groupName + u"\n";
        switch (g.status) {
        case ConfigDone:
            continue;
        case ConfigQuorumGroup:
            WOut(head + u"Skipped: Group contains quorum resource.\n");
            continue;
        case ConfigNotOwner:
            WOut(head + u"Skipped: Current node is not owner of this group\n" +
                 u"         Use -force option for configuration.\n");
            continue;
        case ConfigControlGroup:
            WOut(head + u"Skipped: Group is Quorvanel Migration Control group.\n\n");
            continue;
        default:
            break;
        }
        if (g.status == ConfigFailed && g.results.empty())
            WOut(head + u"Failed: " + g.errorText + u"\n");
        for (const ResourceConfigResult &r : g.results) {
            if (r.status == ConfigDone)
                continue;
            WOut(head + u"Resource name: " + r.resourceName + u"\n");
            // The code is printed unsigned, so a stored -1 appears as 4294967295.
            if (r.status == ConfigAlreadyConfigured)
                line(u"Skipped: Resource is already configured.");
            else
                WOut(u"Error code: " + Widen(std::to_string(uint32_t(r.entry.code))) + u"\n" +
                     r.entry.message + u"\n" + r.entry.errorMsg + u"\n");
        }
    }
}

// Looks at both levels, since a group can fail without having rows. Skipped groups and disks
// configured earlier don't count as failures.
bool AnyResultFailed(const std::list<GroupConfigResult> &results)
{
    for (const GroupConfigResult &g : results) {
        if (g.status == ConfigFailed)
            return true;
        for (const ResourceConfigResult &r : g.results)
            if (r.status == ConfigFailed)
                return true;
    }
    return false;
}

// Returns the exit code, 0 also for a declined prompt. The order matters: the names are settled
// and the prompt answered before anything changes, the resource type is registered before
// resources of it are created, and it is deleted only after the groups have been unconfigured.
int RunConfigUnconfig(const CliKeyword *table, const MigClValues &values, bool configure)
{
    const bool noprompt = flag(table, "-noprompt"), all = flag(table, "-all"), force = flag(table, "-force"),
               copy = flag(table, "-copy_dll"), move = flag(table, "-move"),
               offline = flag(table, "-offline");
    MigClLog("Configuration params: \n", "\n    copy=", copy, "\n    move=", move,
             "\n    noprompt=", noprompt, "\n    all=", all, "\n    force=", force, "\n");
    if (!all && !values.groups) {
        std::printf("No groups specified.\n");
        return 1;
    }
    try {
        Cluster cluster(u"davo.dll", values.dllDir ? Widen(values.dllDir) : u"", offline ? 1 : 0, u"");
        std::vector<std::u16string> names = GetGroupNames(cluster, values.groups, all);
        if (names.empty()) {
            std::printf("Error: no groups specified.\n");
            std::exit(1);
        }
        // Only config takes groups offline, so unconfig doesn't ask. Any answer but yes ends here
        // with nothing changed.
        if (offline && !noprompt && configure) {
            // clang-format off
            line(u"Warning: Not configured cluster groups will be offline for some time. Do you want to continue?");
            // clang-format on
            if (CliPromptYesNo("", CLI_PROMPT_DEFAULT_NO) != 1) {
                std::printf("\n");
                return 0;
            }
        }
        std::list<GroupConfigResult> results;
        const std::u16string filter = force ? u"" : GetCurrentNodeName();
        if (configure) {
            if (copy) {
                MigClLog("Copy resource dll to all nodes");
                std::vector<std::u16string> nodes = cluster.Enumerate(cluster.handle, CLUSTER_ENUM_NODE);
                CopyResourceDllToNodes(cluster, u"ADMIN$\\Cluster\\davo.dll", nodes);
            }
            MigClLog("Create DAVO resource type");
            if (OxavUtilClus_RegisterDavoType() != ERROR_SUCCESS)
                throw ClusterAPIFailure(static_cast<int32_t>(GetLastError()),
                                        u"Unable to create cluster resource type.", u"");
            MigClLog("Configure physical disks");
            results = RunGroupOperation(cluster, names, 0, move, filter);
            MigClLog("Open davo resource");
            OpenDavoResourcesForGroups(cluster, names);
        } else {
            MigClLog("Unconfigure physical disks");
            results = RunGroupOperation(cluster, names, 1, move, filter);
            MigClLog("Delete DAVO resource type");
            // Without -all, other groups may still hold DAVO resources, so the type stays. With
            // it, ERROR_DIR_NOT_EMPTY is accepted, because skipped groups can keep theirs, and so
            // is a type that is already gone.
            if (all) {
                DWORD removed = OxavUtilClus_UnregisterDavoType();
                if (removed != ERROR_SUCCESS && removed != ERROR_DIR_NOT_EMPTY &&
                    removed != ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND)
                    throw ClusterAPIFailure(static_cast<int32_t>(removed),
                                            u"DeleteClusterResourceType failed.", u"");
            }
        }
        PrintGroupReport(results);
        return AnyResultFailed(results) ? 1 : 0;
    } catch (const ClusterAPIFailure &failure) {
        WOut(failure.errorMsg);
        return 1;
    }
}
