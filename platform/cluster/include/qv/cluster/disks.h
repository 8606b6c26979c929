// Cluster disks: a LUN of the cluster's fabric as a "Physical Disk" resource,
// bound by its disk signature (the MBR's four bytes at offset 440).
#pragma once

#include "qv/cluster/cluster_db.h"

#include <string>

namespace qv::cluster
{

struct DiskRequest {
    std::string group; // created when missing, owned by the lowest node
    std::string array;
    uint32_t lun = 0;
    bool sharedVolume = false; // a cluster shared volume
    bool quorum = false;       // becomes the cluster's quorum resource
};

// Reads the LUN's signature through the fabric (as a member host that sees
// it), writes a new one into an unsigned LUN, and adds the resource
// "Cluster Disk N" (the next free N) with DiskSignature (and SharedVolume) in
// its Parameters. The name is returned in `resource`.
bool add_disk(ClusterDb &db, const DiskRequest &request, std::string &resource, uint32_t &signature,
              std::string &error);

} // namespace qv::cluster
