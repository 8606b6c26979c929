// The machines of one fabric and their hosts tables: each machine made on a
// fabric is listed in the fabric's "machines" file, and every listed
// machine's hosts table names every other one, so that a program on one
// host reaches the others by computer name (remote registry, cluster).
#pragma once

#include <string>

namespace simctl
{

// Lists `machine` (its absolute directory) as `host` of `fabric`, dropping
// entries of the same host or directory and of machines that are gone,
// and rewrites the hosts table of every listed machine. False with `error`.
bool join_fabric_hosts(const std::string &fabric, const std::string &host, const std::string &machine,
                       std::string &error);

} // namespace simctl
