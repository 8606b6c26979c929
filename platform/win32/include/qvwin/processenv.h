// The process's standard handles, its command line and its environment
// variables.
#pragma once

#include "qvwin/wintypes.h"

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#ifdef __cplusplus
extern "C" {
#endif

// The handle of standard input, output or error (the console calls of
// consoleapi.h take them); INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER
// for another number.
HANDLE GetStdHandle(DWORD which);

// The command line the process was started with, as Windows builds one: the
// arguments separated by blanks, each holding a blank, a tab or nothing in
// double quotes (a double quote inside written \"). The text lasts as long
// as the process.
LPSTR GetCommandLineA(void);
LPWSTR GetCommandLineW(void);

// The value of a process variable (name without case), and else of the
// machine's own (ExpandEnvironmentStringsA lists them). The characters
// written without the terminator; when the value does not fit, the size
// needed with it and nothing written; 0 with ERROR_ENVVAR_NOT_FOUND when
// there is no such variable.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
// Sets a process variable, or with a null value removes it; children started
// afterwards inherit it. ERROR_INVALID_PARAMETER for an empty name or one
// holding '='.
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);

#ifdef __cplusplus
}
#endif
