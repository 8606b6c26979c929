// A program's whole 32-bit exit code, carried past the host's 8-bit exit
// status. CreateProcess gives each child the write end of a pipe, named by
// QV_EXIT_CODE_FD in its environment; the child's ExitProcess writes the
// code there (four bytes, little-endian) before the host exit, and the
// parent's reaper reads it once the child has ended. A child that ends any
// other way (returning from main, a signal) reports its host status alone.
#pragma once

#include "qvwin/wintypes.h"

#include <string>

namespace qvwin
{

inline constexpr const char *kExitCodeVariable = "QV_EXIT_CODE_FD";

// The host's exit status for a code: its low byte, 255 where that is 0 but
// the code is not, so that a failure never reads as success to the host.
int host_exit_status(DWORD code);

// The pipe a child reports on: `read` stays with the parent (close-on-exec,
// non-blocking), `write` goes to the child (close-on-exec too, cleared by the
// spawn's dup2 of it onto itself). False when no pipe can be made; the child
// then reports its host status alone.
bool exit_pipe(int &read, int &write);

// The code the child wrote on `read`, or (also with `read` -1) its host
// `status` when it wrote none: 128 + the signal of a killed child. Closes
// `read`.
DWORD collect_exit_code(int read, int status);

} // namespace qvwin
