// What the lookaside lists need of the pool beyond its public routines.
#pragma once

#include "nt/ex.h"

namespace qvk
{

// Takes one pending injected failure for an allocation of Tag, counting it as
// a failed allocation; false when none is pending.
bool pool_take_injected_failure(ULONG Tag);

// Records that a live pool block of Tag now sits in a lookaside list's cache
// (Cached) or was handed out from it again. Bug-checks a block that is not a
// live block of Tag, or one freed into a cache twice.
void pool_set_cached(PVOID Block, ULONG Tag, bool Cached);

} // namespace qvk
