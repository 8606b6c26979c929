// The console of a process: its standard input, output and error, and its
// control handlers. Ctrl-C (SIGINT), Ctrl-Break (SIGQUIT) and the console's
// close (SIGHUP) reach the process's handlers on a thread of their own, the
// most recently added first, until one returns TRUE; when none does, the
// process ends as the default handling ends it (exit code 0xC000013A).
#pragma once

#include "qvwin/wintypes.h"

// Detaches the process from its console: standard input, output and error
// then lead nowhere (a pipe that read them sees its end). FALSE with
// ERROR_INVALID_PARAMETER when there is no console left.
BOOL FreeConsole();

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);

#ifdef __cplusplus
extern "C" {
#endif

// Adds (add TRUE) or removes one handler. A null handler with add TRUE
// makes the process ignore Ctrl-C; with FALSE, it heeds Ctrl-C again.
// FALSE with ERROR_INVALID_PARAMETER when removing a handler not added.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

#ifdef __cplusplus
}
#endif
