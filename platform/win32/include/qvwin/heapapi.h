// The process heap: one heap per process, over the C library's allocator.
#pragma once

#include "qvwin/wintypes.h"

#define HEAP_ZERO_MEMORY 0x00000008

#ifdef __cplusplus
extern "C" {
#endif

// The process's heap handle (never NULL).
HANDLE GetProcessHeap(void);
// A block of `bytes` (zero-filled with HEAP_ZERO_MEMORY); NULL with
// ERROR_NOT_ENOUGH_MEMORY when none can be had, ERROR_INVALID_HANDLE for a
// heap other than the process heap.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// Frees a block of HeapAlloc (NULL is accepted); FALSE with
// ERROR_INVALID_HANDLE for a heap other than the process heap.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
// Returns freed memory of the heap to the system and the bytes it still
// keeps free (0 with ERROR_SUCCESS when none); 0 with ERROR_INVALID_HANDLE
// for a heap other than the process heap.
SIZE_T HeapCompact(HANDLE heap, DWORD flags);

#ifdef __cplusplus
}
#endif
