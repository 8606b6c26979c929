// Security identifiers and the token membership test.
#include "process_token.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/winerror.h"

#include <cstring>
#include <new>
#include <unistd.h>

namespace
{

// What a PSID from this file points to. It is a private layout with room for eight subauthorities,
// so a SID built elsewhere in the Windows binary form must not be cast to it.
struct Sid {
    SID_IDENTIFIER_AUTHORITY authority;
    BYTE count;
    DWORD sub[8];
};

// Matches exactly S-1-5-32-544: the NT authority and two subauthorities. Testing count first keeps
// a longer SID that starts with the same two values from matching.
bool is_administrators(const Sid *s)
{
    static const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    return s->count == 2 && std::memcmp(s->authority.Value, nt.Value, sizeof nt.Value) == 0 &&
           s->sub[0] == SECURITY_BUILTIN_DOMAIN_RID && s->sub[1] == DOMAIN_ALIAS_RID_ADMINS;
}

} // namespace

extern "C" BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0,
                                         DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                                         DWORD sub6, DWORD sub7, PSID *sid)
{
    if (!authority || !sid || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Sid *s = new (std::nothrow) Sid{*authority, count, {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7}};
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Values past count are the caller's filler and are cleared; with count 2, sub[2] to sub[7]
    // become 0.
    for (int i = count; i < 8; ++i)
        s->sub[i] = 0;
    *sid = s;
    return TRUE;
}

extern "C" PVOID FreeSid(PSID sid)
{
    // Pairs with the new in AllocateAndInitializeSid; a null sid is harmless to delete.
    delete static_cast<Sid *>(sid);
    return nullptr;
}

extern "C" BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember)
{
    // A null token means the caller itself, so the effective user is the default that token_user
    // replaces for a given token.
    uid_t user = ::geteuid();
    if ((token && !qvwin::token_user(token, user)) || !sid || !isMember) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *isMember = is_administrators(static_cast<const Sid *>(sid)) && user == 0;
    return TRUE;
}
