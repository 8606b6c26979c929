// Query handles of other processes and their tokens: who a process runs as,
// as the host's kernel tells it (its effective user), taken when the handle
// is opened.
#include "handle_table.h"
#include "process_token.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/winerror.h"
#include "qvwin/wow64apiset.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace qvwin
{
namespace
{

struct ProcessQuery : HandleObject {
    explicit ProcessQuery(uid_t u) : uid(u) {}
    uid_t uid;
};

struct Token : HandleObject {
    explicit Token(uid_t u) : uid(u) {}
    uid_t uid;
};

// The effective user of a living process, from its "Uid:" line (real,
// effective, saved, file system).
bool effective_user(DWORD pid, uid_t &uid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            uid_t real = 0, effective = 0;
            if (fields >> real >> effective) {
                uid = effective;
                return true;
            }
            return false;
        }
    }
    return false;
}

} // namespace

bool token_user(HANDLE token, uid_t &uid)
{
    auto t = handle_lookup_as<Token>(token);
    if (!t)
        return false;
    uid = t->uid;
    return true;
}

} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId)
{
    if (desiredAccess & ~static_cast<DWORD>(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uid_t uid = 0;
    if (processId == 0 || !effective_user(processId, uid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle_insert(std::make_shared<ProcessQuery>(uid));
}

extern "C" BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token)
{
    if (!token || (desiredAccess & ~static_cast<DWORD>(TOKEN_QUERY))) {
        SetLastError(!token ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    uid_t uid;
    if (process == GetCurrentProcess()) {
        uid = ::geteuid();
    } else {
        auto p = handle_lookup_as<ProcessQuery>(process);
        if (!p) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        uid = p->uid;
    }
    *token = handle_insert(std::make_shared<Token>(uid));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
