// Privileges of the requester. An administrator (a user process of effective
// uid 0) holds every privilege, any other user process none; kernel-mode
// callers hold them all.
#pragma once

#include "nt/ntdef.h"

typedef struct _LUID {
    ULONG LowPart;
    LONG HighPart;
} LUID, *PLUID;

#define SE_TCB_PRIVILEGE 7L
#define SE_LOAD_DRIVER_PRIVILEGE 10L
#define SE_SECURITY_PRIVILEGE 8L

inline LUID RtlConvertLongToLuid(LONG Long)
{
    LUID luid;
    luid.LowPart = (ULONG)Long;
    luid.HighPart = Long < 0 ? -1 : 0;
    return luid;
}

// TRUE when PreviousMode is KernelMode, or when the process of the calling
// thread's current user call holds the privilege. UserMode from a thread that
// serves no user call: FALSE.
BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode);
