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

// Deletes the key at `path` below the cluster root with every subkey and
// value, in one transaction: a reader sees the whole tree or none of it. 0
// (also when there was no such key), or a Win32 error with nothing deleted.
LONG delete_registry_tree(const std::string &clusterDir, const std::string &path);

} // namespace qv::cluster
