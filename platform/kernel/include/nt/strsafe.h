// Bounded formatting into a caller's buffer with the kernel formatter (the one
// DbgPrint uses, with the same extras).
#pragma once

#include <cstdarg>
#include <cstddef>

#include "nt/ntdef.h"
#include "nt/ntstatus.h"

#define NTSTRSAFE_MAX_CCH 2147483647

typedef char *NTSTRSAFE_PSTR;
typedef const char *NTSTRSAFE_PCSTR;

// Formats into Dest (cbDest bytes, terminator included). The result is always
// terminated; STATUS_BUFFER_OVERFLOW when it had to be cut,
// STATUS_INVALID_PARAMETER when cbDest is 0 or above NTSTRSAFE_MAX_CCH.
NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat,
                             va_list argList);
NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...);
// The same with the size in characters (one byte each).
NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat,
                              va_list argList);
NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...);
