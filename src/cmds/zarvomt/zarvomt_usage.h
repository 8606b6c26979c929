// The usage and help texts of zarvomt and their two printers.
#pragma once

extern const char ZarvomtGeneralUsage[];
extern const char ZarvomtDisplayUsage[];
extern const char ZarvomtSetUsage[];
extern const char ZarvomtVersionUsage[];
extern const char ZarvomtRestoreUsage[];
extern const char ZarvomtRemoveUsage[];
extern const char ZarvomtCheckUsage[];
extern const char ZarvomtUpdateUsage[];
extern const char ZarvomtScsiUsage[];
extern const char ZarvomtDumpUsage[];
extern const char ZarvomtLoadUsage[];
extern const char ZarvomtSaveUsage[];
// The line the perfmon refusals print after their message.
extern const char ZarvomtPerfmonUsageLine[];
// The class line printed after an unsupported class name.
extern const char ZarvomtClassUsageLine[];

// The usage that fits the command entry at `index` (-1: none) and the options
// on the command line, to standard output with "%s\n".
void ZarvomtUsage(int index);
// Answers help: 0, or 2 when the command has no operation (the general usage
// was printed). `noCommand` is set when no present entry has a command number
// above 1.
int ZarvomtHelp(int noCommand);
