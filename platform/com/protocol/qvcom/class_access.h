// Who may use a class of a local server. Administrators always; any other
// local user only when the class's AppID opts in with the REG_DWORD value
// "LocalUserActivation" = 1 (its server's registration writes it). Such a
// user may then start the server and call its objects; the server itself
// decides what each call may do (QvComCallerIsAdministrator). Callers from
// other machines need an administrator's account whatever the AppID says.
#pragma once

#include "qv/registry.h"

#include <string>

namespace qvcom
{

inline constexpr const char *kLocalUserActivationValue = "LocalUserActivation";

// `clsid` is the registry text "{...}" of the class.
inline bool class_admits_local_users(qv::reg::Registry &reg, const std::string &clsid)
{
    const std::string classes = "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\";
    std::string appId;
    uint32_t admits = 0;
    return reg.get_string(classes + "CLSID\\" + clsid, "AppID", appId) == qv::reg::Status::ok &&
           !appId.empty() &&
           reg.get_dword(classes + "AppID\\" + appId, kLocalUserActivationValue, admits) ==
               qv::reg::Status::ok &&
           admits == 1;
}

} // namespace qvcom
