// The simulated machine a process belongs to.
//
// A machine is a directory (registry.db, eventlog.db, fs/, run/, machine.json).
// Every platform service that keeps state on disk finds it here.
#pragma once

#include <string>
#include <string_view>

namespace qv
{

// The machine directory: the one set with set_machine_dir(), else $QV_MACHINE,
// else, for a program inside a build tree, that tree's machines/default when
// it exists (build_tree_machine_dir of the running program). Empty when none
// names one.
std::string machine_dir();

// The default machine of the build tree holding the program at `program`:
// <tree>/machines/default, where <tree> is the nearest ancestor directory
// with a CMakeCache.txt; empty when there is no such tree or machine.
std::string build_tree_machine_dir(const std::string &program);

// Binds this process to a machine directory (tests and simhost call this;
// ordinary programs inherit QV_MACHINE). Thread-safe.
void set_machine_dir(const std::string &dir);

// machine_dir() + "/" + rel, or an empty string when no machine is bound.
std::string machine_path(const std::string &rel);
// The same into `out`, whose storage is reused: a caller that asks on every
// request keeps one string for it and allocates nothing.
void machine_path(std::string_view rel, std::string &out);

} // namespace qv
