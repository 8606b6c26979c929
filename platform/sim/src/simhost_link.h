// What simctl's machine commands share: finding simhost, the state of a
// machine's simhost, and control calls over the machine's kernel socket.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace simctl
{

// The simhost program: $QV_SIMHOST when set, else simhost/simhost beside
// simctl (a build tree), else simhost beside simctl.
std::string simhost_program(const std::string &self);

// True while `pid` names a process any of whose threads still runs (a zombie
// whose threads have all ended counts as ended).
bool process_alive(pid_t pid);

// The pid simhost recorded for the machine, or 0 when none is recorded or the
// recorded process has ended.
pid_t simhost_pid(const std::string &dir);

// True when a machine directory was created by `simctl machine create`.
bool is_machine(const std::string &dir);

// The fabric directory machine.json names, or "" when it names none (or the
// machine has no machine.json).
std::string machine_fabric(const std::string &dir);

// One control request (status or shutdown) to the machine's simhost, waiting
// at most `timeoutSeconds` for the answer. False with `error` set when
// simhost cannot be reached, broke off or did not answer in time; otherwise
// the reply's status and text.
bool control_call(const std::string &dir, uint32_t type, int timeoutSeconds, int32_t &status,
                  std::string &text, std::string &error);

// Waits until `pid` has ended or the deadline passes; true when it ended.
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline);

} // namespace simctl
