// File mappings: a mapping object over an open file of a drive path, and
// views of it in the process's memory. A view stays valid after the mapping
// object and the file are closed, until UnmapViewOfFile.
#pragma once

#include "qvwin/minwinbase.h"
#include "qvwin/wintypes.h"

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08

#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004

#ifdef __cplusplus
extern "C" {
#endif

// A mapping of the file's first (maximumSizeHigh:maximumSizeLow) bytes, or of
// the whole file when both are 0. Unnamed mappings only (a name gives
// ERROR_NOT_SUPPORTED); ERROR_INVALID_HANDLE for a handle that is not a disk
// file, ERROR_FILE_INVALID for an empty file mapped whole, ERROR_INVALID_PARAMETER
// for another protection, ERROR_ACCESS_DENIED for PAGE_READWRITE on a file
// not opened for writing.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
// A view from the offset for `bytes` (0: to the end of the mapping).
// FILE_MAP_READ shares the file's pages read-only, FILE_MAP_WRITE writes
// through to the file (PAGE_READWRITE mappings only), FILE_MAP_COPY gives
// private pages that writes never carry to the file. NULL with the last
// error set on failure.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
// FALSE with ERROR_INVALID_ADDRESS for an address that is no view's base.
BOOL UnmapViewOfFile(LPCVOID base);

#ifdef __cplusplus
}
#endif
