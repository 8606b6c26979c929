// A cluster directory's configuration: DIR/cluster.db (SQLite, WAL), shared by
// simctl and every node's programs. It holds the nodes (ids in join order),
// groups, resource types, resources, dependencies, the quorum resource and
// the cluster's settings; the cluster registry lives beside it
// (qv/cluster/registry.h).
//
// Every change is one transaction, so concurrent writers lose nothing. Texts
// are UTF-8; names compare without regard to case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace qv::cluster
{

inline constexpr const char *kClusterDbFile = "cluster.db";
inline constexpr const char *kDiskType = "Physical Disk";
// A cluster setting: how long a resource may stay pending, in milliseconds.
inline constexpr const char *kPendingTimeoutSetting = "PendingTimeout";
inline constexpr int64_t kDefaultPendingTimeoutMs = 180000;

struct NodeRow {
    uint32_t id = 0;
    std::string name;    // the member's computer name
    std::string machine; // its machine directory
};

struct GroupRow {
    std::string name;
    uint32_t owner = 0; // node id, 0 for none
    int32_t state = 1;  // CLUSTER_GROUP_STATE
};

struct ResourceRow {
    std::string name;
    std::string group;
    std::string type;
    bool separateMonitor = false;
    int32_t state = 3; // CLUSTER_RESOURCE_STATE
};

struct TypeRow {
    std::string name;
    std::string display;
    std::string library;
    uint32_t looksAliveMs = 0;
    uint32_t isAliveMs = 0;
};

class ClusterDb
{
public:
    // Creates DIR (when missing) and its database with the built-in
    // "Physical Disk" type; false with `error` when DIR already holds one.
    static std::unique_ptr<ClusterDb> create(const std::string &dir, std::string &error);
    // Opens an existing cluster directory.
    static std::unique_ptr<ClusterDb> open(const std::string &dir, std::string &error);
    ~ClusterDb();
    ClusterDb(const ClusterDb &) = delete;
    ClusterDb &operator=(const ClusterDb &) = delete;

    const std::string &dir() const { return dir_; }

    // Nodes. add_node gives the next id (one above the highest ever given).
    bool add_node(const std::string &name, const std::string &machine, uint32_t &id, std::string &error);
    bool remove_node(uint32_t id);
    std::vector<NodeRow> nodes();
    bool find_node(const std::string &nameOrId, NodeRow &out);

    std::vector<GroupRow> groups();
    bool find_group(const std::string &name, GroupRow &out);
    bool add_group(const GroupRow &row, std::string &error);
    bool set_group(const GroupRow &row);
    bool remove_group(const std::string &name);

    std::vector<ResourceRow> resources(const std::string &group = "");
    bool find_resource(const std::string &name, ResourceRow &out);
    bool add_resource(const ResourceRow &row, std::string &error);
    bool set_resource_state(const std::string &name, int32_t state);
    bool remove_resource(const std::string &name);

    std::vector<TypeRow> types();
    bool find_type(const std::string &name, TypeRow &out);
    bool add_type(const TypeRow &row, std::string &error);
    bool remove_type(const std::string &name);

    // resource depends on provider.
    bool add_dependency(const std::string &resource, const std::string &provider, std::string &error);
    bool remove_dependency(const std::string &resource, const std::string &provider);
    std::vector<std::string> depends_on(const std::string &resource);
    std::vector<std::string> provides_for(const std::string &resource);

    std::string quorum_resource();
    bool set_quorum_resource(const std::string &name);

    // The fabric whose machines the nodes are.
    std::string fabric();
    bool set_fabric(const std::string &dir);

    int64_t setting(const std::string &name, int64_t fallback);
    bool set_setting(const std::string &name, int64_t value);

private:
    ClusterDb(std::string dir, sqlite3 *db) : dir_(std::move(dir)), db_(db) {}
    static std::unique_ptr<ClusterDb> open_file(const std::string &dir, bool create, std::string &error);
    std::string dir_;
    sqlite3 *db_ = nullptr;
};

} // namespace qv::cluster
