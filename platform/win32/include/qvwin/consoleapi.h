// The console of a process: its standard input, output and error.
#pragma once

#include "qvwin/wintypes.h"

// Detaches the process from its console: standard input, output and error
// then lead nowhere (a pipe that read them sees its end). FALSE with
// ERROR_INVALID_PARAMETER when there is no console left.
BOOL FreeConsole();
