// The kernel debug log: the machine's debug.log file (stderr when no machine is
// bound) and the in-memory capture that tests read.
#pragma once

#include <string_view>

namespace qvk
{

void debug_log_write(std::string_view text);
// For the bug check path: never blocks on the log's lock (skips the log when it
// is held, as by a thread stopped inside DbgPrint) and never writes to stderr.
void debug_log_write_emergency(std::string_view text);

} // namespace qvk
