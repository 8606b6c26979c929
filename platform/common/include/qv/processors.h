// The processors this process may run on: those of its affinity mask, which
// a machine's processor count overstates when the process is held to a few.
// Threads that look for work before they sleep do so only where there are
// processors to spare.
#pragma once

namespace qv
{

unsigned usable_processors();

} // namespace qv
