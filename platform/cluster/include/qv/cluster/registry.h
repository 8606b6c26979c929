// The cluster registry: one tree of keys shared by every node, kept in the
// cluster directory (the registry engine's database there), under
// \REGISTRY\MACHINE\Cluster. ClusterReg* handles are opened from here.
#pragma once

#include "qvwin/clusapi.h"

#include <string>

namespace qv::cluster
{

// The key of the cluster directory's registry at `path` below the cluster
// root ("" for the root, "Resources\\T" for a resource), created with its
// parents when `create` is set. 0 and *out set, or a Win32 error.
LONG open_registry_key(const std::string &clusterDir, const std::string &path, bool create, HKEY *out);

} // namespace qv::cluster
