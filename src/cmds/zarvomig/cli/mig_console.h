// The console services zarvomig needs beside standard input and output: the
// control handler (Ctrl-C, Ctrl-Break and closing the window arrive as
// SIGINT, SIGQUIT and SIGHUP), the beep, an alertable sleep and the text
// mode of standard output.
#pragma once

#include <stdint.h>

typedef int (*MigConsoleCtrlHandler)(uint32_t event);

// Installs `handler` for the whole run: 1, or 0 when it cannot be installed.
// An event the handler reports as not handled ends the program as the
// signal would.
int MigConsole_SetCtrlHandler(MigConsoleCtrlHandler handler);
// Writes the text to standard output at once (safe inside the handler).
void MigConsole_Write(const char *text);
// Counts the beeps (the machine has no speaker); the last frequency is kept.
void MigConsole_Beep(uint32_t frequency, uint32_t milliseconds);
uint32_t MigConsole_BeepCount(void);
void MigConsole_Sleep(uint32_t milliseconds);
