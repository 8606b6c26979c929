// The file operations a machine's programs left for its restart
// (PendingFileRenameOperations under Session Manager), carried out at boot.
#pragma once

#include "qv/registry.h"

#include <string>
#include <vector>

namespace simhost
{

// One operation: the source drive path, the target ("" deletes the source),
// and whether an existing target is replaced ("!" before it).
struct PendingRename {
    std::string source, target;
    bool replace = false;
};

// The operations the registry lists, in their order ("\??\" taken off).
std::vector<PendingRename> pending_renames(qv::reg::Registry &r);

// Carries out each operation on the bound machine's drives, each told in the
// debug log (one that fails is told and skipped, as Windows does), then
// deletes the list. Runs before any driver loads, so that a driver's image
// replaced for the restart is the one that loads.
void apply_pending_renames(qv::reg::Registry &r);

} // namespace simhost
