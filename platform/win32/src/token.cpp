// Process tokens: the one question programs ask of them, whether the process
// runs elevated. A process whose effective user is root is elevated (it is
// the machine's administrator); every other process is not.
#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/winerror.h"
#include "qvwin/wow64apiset.h"

#include <memory>
#include <unistd.h>

namespace
{

class Token : public qvwin::HandleObject
{
public:
    explicit Token(bool elevated) : elevated_(elevated) {}
    bool elevated() const { return elevated_; }

private:
    bool elevated_;
};

} // namespace

extern "C" BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token)
{
    if (process != GetCurrentProcess() || !token || !(access & TOKEN_QUERY)) {
        SetLastError(process != GetCurrentProcess() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = qvwin::handle_insert(std::make_shared<Token>(::geteuid() == 0));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information,
                                    DWORD length, PDWORD returned)
{
    auto t = qvwin::handle_lookup_as<Token>(token);
    if (!t) {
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
    static_cast<TOKEN_ELEVATION *>(information)->TokenIsElevated = t->elevated() ? 1 : 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
