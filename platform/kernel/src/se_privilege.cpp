// Privilege checks against the requester of the current user call.
#include "nt/se.h"

#include "iomgr_private.h"

namespace
{

// The well-known privileges of the system, by number.
constexpr LONG kFirstPrivilege = 2;
constexpr LONG kLastPrivilege = 36;

} // namespace

BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode)
{
    if (PreviousMode == KernelMode)
        return TRUE;
    if (PrivilegeValue.HighPart != 0 || (LONG)PrivilegeValue.LowPart < kFirstPrivilege ||
        (LONG)PrivilegeValue.LowPart > kLastPrivilege)
        return FALSE;
    PEPROCESS process = qv::io::current_requestor().Process;
    if (process == nullptr)
        return FALSE;
    return qv::io::process_is_administrator(process) ? TRUE : FALSE;
}
