// Starting and stopping a fabric's simsan.
//
// A fabric directory has at most one simsan: it serves <fabric>/san.sock and
// records its pid in <fabric>/simsan.pid once the socket accepts commands.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace qv::san
{

// The simsan program: $QV_SIMSAN when set, else <build>/platform/san/simsan
// found from a program in the build tree (`self` is that program's path, e.g.
// <build>/platform/sim/simctl or <build>/platform/sim/simhost/simhost), else
// simsan beside `self`.
std::string simsan_program(const std::string &self);

// The pid of the simsan serving the fabric, or 0 when none answers.
pid_t simsan_pid(std::string_view fabricDir);

// Starts simsan for the fabric unless one already serves it, and returns once
// it answers on san.sock. Its output goes to <fabric>/simsan.log. False with
// *error set when the fabric is not a fabric directory, the program cannot be
// run, or it did not answer within `timeoutSeconds`.
bool start_simsan(std::string_view fabricDir, const std::string &program, int timeoutSeconds,
                  std::string *error);

// Asks the fabric's simsan to stop (it finishes acknowledged writes and closes
// state.db) and waits until it has ended. True when none runs afterwards.
bool stop_simsan(std::string_view fabricDir, int timeoutSeconds, std::string *error);

} // namespace qv::san
