// What the loader asks of the resource reader.
#pragma once

#include "qvwin/wintypes.h"

namespace qvwin::resources
{

// Frees a library loaded as a data file (true), or forgets the resources
// read for a library loaded to run (false: the loader frees that one).
bool free_data_module(HMODULE module);

} // namespace qvwin::resources
