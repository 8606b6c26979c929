// Starting a background program that says on a pipe when it is ready
// (simsan, simhost).
#pragma once

#include <string>
#include <sys/types.h>

namespace qv {

enum class LaunchResult {
    Ready,    // it answered "ready..." and keeps running
    TimedOut, // no answer in time: it has been killed and reaped
    Failed,   // it ended or answered otherwise, or could not be started; reaped
};

struct Launch {
    LaunchResult result = LaunchResult::Failed;
    pid_t pid = 0;
    // Failed: the program's answer without trailing newlines (empty when it
    // said nothing), or why it could not be started.
    std::string message;
};

// Runs `program DIR --ready-fd N` in its own session, standard input from
// /dev/null and output appended to logPath, and waits up to timeoutSeconds
// for the first line it writes on the ready pipe. A ready daemon is not
// waited for; the caller decides whether to reap it.
Launch launch_daemon(const std::string &program, const std::string &dir, const std::string &logPath,
                     int timeoutSeconds);

} // namespace qv
