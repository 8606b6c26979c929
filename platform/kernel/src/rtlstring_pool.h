// Where the run-time library's string helpers get the buffers they hand to
// drivers: paged pool under one tag, released by RtlFreeUnicodeString /
// RtlFreeAnsiString.
#pragma once

#include "nt/ntdef.h"

// NULL when the pool cannot supply it. Below DISPATCH_LEVEL only.
PVOID QvkRtlStringAllocate(SIZE_T Bytes);
