// Where simctl's fabric commands find a fabric directory.
#pragma once

#include <string>

namespace simctl
{

// `given` when not empty, else $QV_FABRIC when set, else fabrics/default
// under the build tree that holds this simctl
// (<build>/platform/sim/simctl -> <build>/fabrics/default).
std::string fabric_dir_for(const std::string &given);

} // namespace simctl
