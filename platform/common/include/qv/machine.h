// The simulated machine a process belongs to.
//
// A machine is a directory (registry.db, eventlog.db, fs/, run/, machine.json).
// Every platform service that keeps state on disk finds it here.
#pragma once

#include <string>

namespace qv {

// The machine directory: the one set with set_machine_dir(), else $QV_MACHINE.
// Empty when neither names one.
std::string machine_dir();

// Binds this process to a machine directory (tests and simhost call this;
// ordinary programs inherit QV_MACHINE). Thread-safe.
void set_machine_dir(const std::string &dir);

// machine_dir() + "/" + rel, or an empty string when no machine is bound.
std::string machine_path(const std::string &rel);

} // namespace qv
