// Machines as a cluster's nodes. A member's machine.json names its cluster
// directory ("cluster"); its hosts table lists every member's computer name
// with its machine directory, and its registry's ClusSvc\Parameters NodeNames
// lists the members' names in id order. join and evict keep all three in step
// on every member.
#pragma once

#include "qv/cluster/cluster_db.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv::cluster
{

// The cluster directory a machine belongs to; empty when none.
std::string cluster_of_machine(const std::string &machineDir);

// Adds the machine as the next node, named by its computer name.
bool join_machine(ClusterDb &db, const std::string &machineDir, NodeRow &out, std::string &error);

// Removes a node (by name or id) and its machine's membership.
bool evict_node(ClusterDb &db, const std::string &node, std::string &error);

// Rewrites one machine's hosts table: lines whose name is one of `names`
// (upper case) go, `entries` ("name directory") come at the end; other lines
// stay as they were.
bool write_hosts_table(const std::string &machineDir,
                       const std::vector<std::pair<std::string, std::string>> &entries,
                       const std::set<std::string> &names);

// A node is up while its machine's simhost runs.
bool node_up(const NodeRow &node);

} // namespace qv::cluster
