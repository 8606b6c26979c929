// Two nodes of one fabric for the cluster's machine tests: NODEB joins the
// default fabric of NODEA with one HBA port zoned to one port of the first
// array, which shows it LUN 0 (the disk both nodes share); and a poll of a
// group's state.
#pragma once

#include "qv/cluster/cluster_db.h"
#include "qv/cluster/disks.h"
#include "qv/cluster/membership.h"
#include "qv/san/fabric.h"
#include "qvwin/clusapi.h"

#include <chrono>
#include <string>
#include <thread>

namespace twonodes
{

constexpr qv::san::Wwpn kNodeBPort = 0x21000051ab000100ull;

inline qv::san::Topology SharedTopology(const std::string &host)
{
    qv::san::Topology t = qv::san::default_topology(host);
    t.hosts.push_back({"NODEB", {{"hba0", "QV-FC8", {{"nodeb-p0", kNodeBPort}}}}});
    t.arrays[0].masking.push_back({"NODEB", {0}});
    t.zones.push_back({"zone-nodeb", {kNodeBPort, t.arrays[0].controllers[0].ports[0].wwpn}});
    return t;
}

// A cluster in `dir` of the machines of `fabric`, joined in order, with
// LUN 0 of the first array as "Cluster Disk 1" (the quorum) in "Disks".
inline bool MakeCluster(const std::string &dir, const std::string &fabric,
                        std::initializer_list<std::string> machines, std::string &error)
{
    auto db = qv::cluster::ClusterDb::create(dir, error);
    if (!db || !db->set_fabric(fabric))
        return false;
    qv::cluster::NodeRow node;
    for (const std::string &m : machines)
        if (!qv::cluster::join_machine(*db, m, node, error))
            return false;
    std::string disk;
    uint32_t signature = 0;
    return qv::cluster::add_disk(*db, {"Disks", "kald1", 0, false, true}, disk, signature, error);
}

// The state of the group once it is `want` or failed, polled until a
// deadline; *owner its owner then.
inline CLUSTER_GROUP_STATE WaitFor(HGROUP g, CLUSTER_GROUP_STATE want, std::u16string *owner = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    CLUSTER_GROUP_STATE state;
    WCHAR node[32];
    for (;;) {
        DWORD cch = 32;
        state = GetClusterGroupState(g, node, &cch);
        if (owner)
            *owner = state == ClusterGroupStateUnknown ? u"" : std::u16string(node, cch);
        if (state == want || state == ClusterGroupFailed || std::chrono::steady_clock::now() >= deadline)
            return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace twonodes
