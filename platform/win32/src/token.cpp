// Token information: the one question programs ask of a token besides its
// membership, whether it is elevated. A token of the machine's administrator
// (root) is elevated; every other token is not.
#include "process_token.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/winerror.h"

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information,
                                    DWORD length, PDWORD returned)
{
    uid_t uid = 0;
    if (!qvwin::token_user(token, uid)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (kind != TokenElevation || !returned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = sizeof(TOKEN_ELEVATION);
    if (!information || length < sizeof(TOKEN_ELEVATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    static_cast<TOKEN_ELEVATION *>(information)->TokenIsElevated = uid == 0 ? 1 : 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
