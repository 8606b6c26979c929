// Security descriptors from their string form: the DACL's access entries
// for the well-known accounts this platform knows.
#pragma once

#include "qvwin/wintypes.h"

typedef PVOID PSECURITY_DESCRIPTOR;

#define SDDL_REVISION_1 1
#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif

#ifdef __cplusplus
extern "C" {
#endif

// "D:" with optional flags ("P", "AI", ...) and allow entries "(A;;<rights>;;;<account>)", account SY
// (the system), BA (administrators), WD (everyone), AU (authenticated users) or BU (users); rights
// GA, GR, GW, GX or a hexadecimal mask. The descriptor is allocated with LocalAlloc (free it with
// LocalFree); FALSE with ERROR_INVALID_PARAMETER for a text it cannot read, ERROR_UNKNOWN_REVISION for
// another revision.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR *descriptor, PULONG size);

#ifdef __cplusplus
}
#endif
