// The cluster as zarvomigcl sees it: an open cluster, group and resource,
// each owning only its own handle; the failure every cluster call ends in;
// and the result records of the configure and unconfigure work.
#pragma once

#include "qvwin/clusapi.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

extern const std::u16string DavoTypeName;         // the migration resources' type, compared exactly
extern const std::u16string DavoControlGroupName; // never configured (compared without case)
extern const std::u16string PhysicalDiskTypeName; // compared exactly

// A failed cluster call. Constructing one writes it into the tool's log;
// an empty error text becomes the system's text for the code.
class ClusterAPIFailure
{
public:
    ClusterAPIFailure(int32_t code, std::u16string message, std::u16string errorMsg);

    int32_t code;
    std::u16string errorMsg;
    std::u16string message;
};

// The four enumeration calls of one kind of object, as untyped handles.
struct ClusterEnumOps {
    void *(*open)(void *handle, DWORD type);
    DWORD (*close)(void *enumeration);
    DWORD (*count)(void *enumeration);
    DWORD (*item)(void *enumeration, DWORD index, LPDWORD type, LPWSTR name, LPDWORD cch);
};

class ClusterObject
{
public:
    ClusterObject(const ClusterObject &) = delete;
    ClusterObject &operator=(const ClusterObject &) = delete;

    // The names of the items of `handle` of `type`, in the cluster's order.
    std::vector<std::u16string> Enumerate(void *handle, DWORD type) const;

    std::u16string kind;
    const ClusterEnumOps *ops;

protected:
    ClusterObject(std::u16string kind, const ClusterEnumOps *ops);
    ~ClusterObject() = default;
};

class Cluster : public ClusterObject
{
public:
    Cluster(std::u16string dllName, std::u16string dllDir, uint32_t offlineFlag, const std::u16string &name);
    ~Cluster();

    std::u16string GetQuorumResourceName() const;
    // The given names that name no group, in the given order.
    std::vector<std::u16string> FindMissingGroups(const std::vector<std::u16string> &names) const;

    HCLUSTER handle = nullptr;
    std::u16string dllName;
    std::u16string dllDir;
    uint32_t offlineFlag = 0;
};

struct ResourceConfigResult;

class ClusterGroup : public ClusterObject
{
public:
    ClusterGroup(HCLUSTER cluster, const std::u16string &name, uint32_t offlineFlag);
    ~ClusterGroup();

    std::vector<std::u16string> GetResources() const;
    std::u16string GetOwnerNode() const;
    void WaitForState(CLUSTER_GROUP_STATE wanted) const;
    void Online() const;

    // The tool's work on the group (configure, unconfigure, display).
    std::list<ResourceConfigResult> ConfigureResources(bool move);
    std::list<ResourceConfigResult> UnconfigureResources();
    std::list<ResourceConfigResult> CheckActiveMigrations();
    void OpenDavoResources();
    // 0 configured, 1 partly configured, 2 unconfigured.
    int GetConfigState(const std::u16string &leaveOut);
    std::vector<std::pair<std::u16string, bool>> GetDiskConfigMap();

    HGROUP handle = nullptr;
    HCLUSTER cluster;
    uint32_t offlineFlag;
};

class ClusterResource : public ClusterObject
{
public:
    // Opens the named resource.
    ClusterResource(HCLUSTER cluster, HGROUP group, const std::u16string &name, uint32_t flag);
    // Creates a "davo" resource of the name in the group, replacing a stale
    // one of that name that nothing depends on and that runs no migration.
    ClusterResource(HCLUSTER cluster, HGROUP group, const std::u16string &name);
    ~ClusterResource();

    std::u16string GetResourceType() const;
    // Offline (waiting while pending), then deleted.
    void Delete();
    bool DependsOnDavo() const;
    // Has this node's monitor open the "davo" resources this one depends on.
    void SignalDavoDependencies() const;

    HGROUP group;
    HCLUSTER cluster;
    HRESOURCE handle = nullptr;
    HNODE hostNode = nullptr; // null: controls go to the owner
    uint32_t flag = 0;

private:
    void open(const std::u16string &name);
};

// The three fields of a ClusterAPIFailure.
struct ResourceEntry {
    int32_t code = -1;
    std::u16string errorMsg;
    std::u16string message;
    ResourceEntry &operator=(const ClusterAPIFailure &failure)
    {
        code = failure.code;
        errorMsg = failure.errorMsg;
        message = failure.message;
        return *this;
    }
};

// Status values of both result records.
enum ConfigStatus : int32_t {
    ConfigDone = 0,
    ConfigAlreadyConfigured = 1,
    ConfigQuorumGroup = 3,
    ConfigFailed = 4,
    ConfigNotOwner = 5,
    ConfigControlGroup = 6,
};

struct ResourceConfigResult {
    ResourceEntry entry;
    int32_t status = ConfigDone;
    std::u16string resourceName;
};

struct GroupConfigResult {
    std::list<ResourceConfigResult> results;
    int32_t status = ConfigDone;
    std::u16string groupName;
    std::u16string errorText;
};

// The order rule of both lists: a done record at the end, any other at the
// front.
template <typename Record> void AddResult(std::list<Record> &list, Record record)
{
    if (record.status == ConfigDone)
        list.push_back(std::move(record));
    else
        list.push_front(std::move(record));
}

// The quorum resource's name (what Cluster::GetQuorumResourceName reads,
// through any cluster handle).
std::u16string QuorumResourceName(HCLUSTER cluster);

// Whether two names are the same without regard to ASCII case.
bool SameNameNoCase(const std::u16string &a, const std::u16string &b);
