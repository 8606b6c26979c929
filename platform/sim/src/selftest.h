// The steps of simctl selftest. Each returns true when the step passed and
// sets `detail` to one line saying what it did, or why it failed.
#pragma once

#include <string>

namespace simctl
{

// Two processes (this one and a child simctl) write values under one registry
// key at the same time; this one then reads them all back.
bool selftest_registry(const std::string &machine_dir, const std::string &self, std::string &detail);
// The child's half: waits for a byte on standard input, then writes its values.
int selftest_registry_child(const std::string &machine_dir);

// A kernel timer with a DPC: the DPC runs at DISPATCH_LEVEL after the due
// time and sets an event the caller waits on.
bool selftest_timer(std::string &detail);

// An entry written under a source with a message table reads back and
// renders with its insertion strings.
bool selftest_eventlog(const std::string &machine_dir, std::string &detail);

} // namespace simctl
