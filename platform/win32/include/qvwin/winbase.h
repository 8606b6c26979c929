// Local memory, the computer name and the other base services programs call
// by their Windows names.
#pragma once

#include "qvwin/wintypes.h"

typedef HANDLE HLOCAL;

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define MAX_COMPUTERNAME_LENGTH 15

#ifdef __cplusplus
extern "C" {
#endif

// A fixed block of `bytes` (zero-filled with LMEM_ZEROINIT) from the process
// heap; NULL with ERROR_NOT_ENOUGH_MEMORY when none can be had, and
// ERROR_INVALID_PARAMETER for flags other than LMEM_FIXED and LMEM_ZEROINIT
// (moveable blocks are not kept).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Frees a block of LocalAlloc; NULL on success (also for NULL), else the
// block with the last error set.
HLOCAL LocalFree(HLOCAL memory);

// The machine's NetBIOS name (the registry's active computer name). *size:
// in, the buffer's characters; out, the name's length without the
// terminator, or the size needed with the terminator (ERROR_BUFFER_OVERFLOW).
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

#ifdef __cplusplus
}
#endif
