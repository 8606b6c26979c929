// What the query library's sources share.
#pragma once

#include <stdint.h>

// A named-module command on the library's own handle of "\\.\OxavDsm",
// prepared on first use: 0, -3 with the driver's status, or another
// transport failure.
int OxavmpCommand(const char *module, uint32_t command, void *data, uint32_t length, uint32_t *status);
// Closes that handle; the next command prepares it again.
void OxavmpCloseHandle(void);
// The position of a multipath module in "Mp", "Mpc", "Mpaa", "Mpap", or -1.
int OxavmpModuleIndex(const char *module);
