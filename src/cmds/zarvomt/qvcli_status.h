// The texts of the lower layers' results, shared by the command-line tools
// and the migration engine.
#pragma once

#include <stdint.h>

// The text of a library error number (0x0EBAD0xx) in a buffer of its own
// that the next call overwrites.
const char *oxavmp_DecodeStatus(uint32_t number);
// The text of a result and its detail: 0 success, 1 and -2 a library error
// number, -1 a Win32 error, -3 a driver status, -4 an extension error; in a
// buffer of its own that the next call overwrites.
const char *QvCliStatusText(int32_t code, uint32_t number);
