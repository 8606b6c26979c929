// What the pseudo-name library's sources share.
#pragma once

#include "pn/base_ctl.h"

#include <stdint.h>

// Parses `name` into a user device number, asking the base driver for disk
// names through the process-wide name-lookup handle: 0, or 1 (an illegal
// name is printed to standard error).
int PnParseDeviceName(const char *name, int32_t *userDevice);
// Closes the process-wide name-lookup handle; the next disk-name lookup
// prepares it again.
void PnCloseNameLookup(void);
// Clears `handle`, prepares it and sets its marker: 0, or 1.
int PnPrepareHandle(BaseCtlHandle *handle);
