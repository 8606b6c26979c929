// The debugger's output: what a program sends to an attached debugger.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends the text to the machine's debug log ("debug.log" of the machine
// directory), where the kernel's DbgPrint lines also go; without a machine
// the text goes to standard error. A null text writes nothing.
VOID OutputDebugStringA(LPCSTR text);

#ifdef __cplusplus
}
#endif

#define OutputDebugString OutputDebugStringA
