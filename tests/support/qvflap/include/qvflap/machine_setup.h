// What a machine that is flapped is told before it boots: the multipath
// driver logs its path and volume events (the event log's "Path ... is
// dead." and the rest, which the watcher counts) and its debug-level lines
// of them (the machine's debug.log), the platform's path messages too.
#pragma once

#include "qv/registry.h"

namespace qvflap
{

// Sets the driver's log level and masks in `registry`; false when a value
// cannot be written.
bool log_path_events(qv::reg::Registry &registry);
// True when the driver of `registry`'s machine logs the path and volume
// events the watcher counts.
bool logs_path_events(qv::reg::Registry &registry);

} // namespace qvflap
