// Security identifiers and the token membership test: what programs use to
// ask whether they run as an administrator. The machine has one
// administrator: a process whose effective user is root is a member of the
// built-in Administrators group, every other process is not.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef void *PSID;

#define SECURITY_NT_AUTHORITY                                                                                \
    {                                                                                                        \
        {                                                                                                    \
            0, 0, 0, 0, 0, 5                                                                                 \
        }                                                                                                    \
    }
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u

// Builds a SID of up to eight sub-authorities (the first `count` of the
// eight given are used); released with FreeSid. FALSE with
// ERROR_INVALID_PARAMETER for a count above 8 or a null result pointer.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID *sid);
PVOID FreeSid(PSID sid);
// `token` is null (the calling process's own token) or one of
// OpenProcessToken. *isMember is TRUE only for the built-in Administrators
// group (NT authority, 32, 544) in a process whose effective user is root.
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember);

// Another process of the machine, for questions about it only (its handle
// cannot be waited on or ended): null with ERROR_INVALID_PARAMETER
// when no process has the id, ERROR_ACCESS_DENIED for access beyond
// PROCESS_QUERY_INFORMATION and PROCESS_QUERY_LIMITED_INFORMATION.
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// The token of such a process (or of GetCurrentProcess()): who it ran as
// when its handle was opened. TOKEN_QUERY only.
#define TOKEN_QUERY 0x0008
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);

typedef enum _TOKEN_INFORMATION_CLASS { TokenElevation = 20 } TOKEN_INFORMATION_CLASS;

typedef struct _TOKEN_ELEVATION {
    DWORD TokenIsElevated;
} TOKEN_ELEVATION, *PTOKEN_ELEVATION;

// TokenElevation only: TokenIsElevated is 1 for a token of the machine's
// administrator (root). ERROR_INSUFFICIENT_BUFFER (and the size needed) for
// a buffer too small.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                         PDWORD returned);

#ifdef __cplusplus
}
#endif
