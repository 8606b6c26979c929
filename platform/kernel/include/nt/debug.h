// Kernel debugger output. Text goes to the machine's debug log
// (<machine>/debug.log, or stderr when no machine is bound) and always into an
// in-memory capture (qvk.h). Formats are printf's with the kernel's extras:
// %wZ (PUNICODE_STRING), %Z (PANSI_STRING), %ws / %S / %ls (wide string),
// %wc / %C (wide character), %I64d / %I64u / %I64x, %I32x, %Ix, and %p (the
// address as 16 hex digits).
#pragma once

#include <cstdarg>

#include "nt/ntdef.h"

// Component ids and levels of DbgPrintEx. A Level of 0..31 is a level number;
// larger values are masks. Every message is written; the ids only label it.
#define DPFLTR_SYSTEM_ID 0
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVBUS_ID 80
#define DPFLTR_STORPORT_ID 82
#define DPFLTR_MPIO_ID 101
#define DPFLTR_DEFAULT_ID 101
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_MASK 0x80000000

// Each returns STATUS_SUCCESS.
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);

#define KdPrint(args) DbgPrint args
#define KdPrintEx(args) DbgPrintEx args
