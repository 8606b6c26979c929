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

#define FOREGROUND_BLUE 0x0001
#define FOREGROUND_GREEN 0x0002
#define FOREGROUND_RED 0x0004
#define FOREGROUND_INTENSITY 0x0008
#define BACKGROUND_BLUE 0x0010
#define BACKGROUND_GREEN 0x0020
#define BACKGROUND_RED 0x0040
#define BACKGROUND_INTENSITY 0x0080

typedef struct _COORD {
    SHORT X;
    SHORT Y;
} COORD;

typedef struct _SMALL_RECT {
    SHORT Left;
    SHORT Top;
    SHORT Right;
    SHORT Bottom;
} SMALL_RECT;

typedef struct _CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize;
    COORD dwCursorPosition;
    WORD wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
} CONSOLE_SCREEN_BUFFER_INFO, *PCONSOLE_SCREEN_BUFFER_INFO;

#ifdef __cplusplus
extern "C" {
#endif

// A standard handle that leads to a terminal is a console: its attributes
// start as 0x07 (light grey on black) and are the process's own. Any other
// handle (a file, a pipe) fails with ERROR_INVALID_HANDLE.
BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info);
// Text written to the console from now on has these colours: the terminal
// gets the matching escape sequence.
BOOL SetConsoleTextAttribute(HANDLE console, WORD attributes);

// Adds (add TRUE) or removes one handler. A null handler with add TRUE
// makes the process ignore Ctrl-C; with FALSE, it heeds Ctrl-C again.
// FALSE with ERROR_INVALID_PARAMETER when removing a handler not added.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

#ifdef __cplusplus
}
#endif
