// The calls a custom action makes on its session handle.
#include "session.h"

#include "qvwin/winerror.h"

using namespace qvmsi;

namespace
{

// Resolves an install handle to its session and passes the exported calls on to it, the wide
// variants narrowing their text arguments first. The handle's phase steers many of them: zero
// means the action runs immediately and may read and change the session, nonzero means it runs
// deferred, where property reads are cut down and most changes are refused. Text results leave
// through copy_out for both character widths. Shared work sits in the templates, so the A and W
// entry points differ only in how they check and convert arguments.
std::shared_ptr<SessionHandle> session_of(MSIHANDLE install)
{
    auto h = handle_get<SessionHandle>(install);
    // A handle whose session is gone counts as no handle, so callers may use h->session without a
    // check of their own.
    return h && h->session ? h : nullptr;
}

// What a deferred action can read of the session.
bool readable(const SessionHandle &h, const std::string &name, std::string &value)
{
    // Phase zero is an immediate action, which sees every property as the session has it.
    if (!h.phase) {
        value = h.session->property(name);
        return true;
    }
    // CustomActionData comes from the handle, not from the session's properties. Any name outside
    // these three reads as empty rather than failing, so a deferred caller of MsiGetProperty gets
    // ERROR_SUCCESS and an empty string.
    if (name == "CustomActionData")
        value = h.custom_action_data;
    else if (name == "ProductCode" || name == "UserSID")
        value = h.session->property(name);
    else
        value.clear();
    return true;
}

} // namespace

// Returns 0 both for a bad handle and for a deferred action, which has no access to the database.
// Otherwise the database goes into the handle table and the caller gets that handle.
extern "C" MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install)
{
    auto h = session_of(install);
    if (!h || h->phase)
        return 0;
    return handle_insert(h->session->db);
}

namespace
{

template <typename Char>
UINT get_property(MSIHANDLE install, const std::string &name, Char *buffer, LPDWORD length)
{
    auto h = session_of(install);
    if (!h)
        return ERROR_INVALID_HANDLE;
    std::string value;
    readable(*h, name, value);
    return copy_out(value, buffer, length);
}

} // namespace

extern "C" UINT MsiGetPropertyA(MSIHANDLE install, LPCSTR name, LPSTR buffer, LPDWORD length)
{
    // The null check must come before the call, because the name is turned into a std::string
    // there. A null name is therefore reported even when the handle is bad as well.
    return name ? get_property(install, name, buffer, length) : ERROR_INVALID_PARAMETER;
}

extern "C" UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR buffer, LPDWORD length)
{
    return name ? get_property(install, narrow(name), buffer, length) : ERROR_INVALID_PARAMETER;
}

// The handle is checked first, then the name, then the phase, and that order decides which error a
// caller with several mistakes sees. A null value is stored as an empty string.
extern "C" UINT MsiSetPropertyA(MSIHANDLE install, LPCSTR name, LPCSTR value)
{
    auto h = session_of(install);
    if (!h)
        return ERROR_INVALID_HANDLE;
    if (!name || !*name)
        return ERROR_INVALID_PARAMETER;
    if (h->phase)
        return ERROR_FUNCTION_FAILED;
    h->session->set_property(name, value ? value : "");
    return ERROR_SUCCESS;
}

extern "C" UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value)
{
    std::string n = name ? narrow(name) : std::string();
    std::string v = narrow(value);
    // A null name is passed on as null, not as the empty string in n, so that the narrow call
    // makes all the checks in its own order. Both strings must outlive the call, hence the locals.
    return MsiSetPropertyA(install, name ? n.c_str() : nullptr, v.c_str());
}

// There is no phase check: a condition can be evaluated from a deferred action too. A bad handle
// and a null condition both give MSICONDITION_ERROR.
extern "C" MSICONDITION MsiEvaluateConditionA(MSIHANDLE install, LPCSTR condition)
{
    auto h = session_of(install);
    if (!h || !condition)
        return MSICONDITION_ERROR;
    return h->session->evaluate(condition);
}

extern "C" MSICONDITION MsiEvaluateConditionW(MSIHANDLE install, LPCWSTR condition)
{
    return condition ? MsiEvaluateConditionA(install, narrow(condition).c_str()) : MSICONDITION_ERROR;
}

// Runs the named action in the same session and hands its result back unchanged. Deferred actions
// are refused, as they are for the calls that change properties.
extern "C" UINT MsiDoActionA(MSIHANDLE install, LPCSTR action)
{
    auto h = session_of(install);
    if (!h)
        return ERROR_INVALID_HANDLE;
    if (!action || !*action)
        return ERROR_INVALID_PARAMETER;
    if (h->phase)
        return ERROR_FUNCTION_FAILED;
    return h->session->do_action(action);
}

extern "C" UINT MsiDoActionW(MSIHANDLE install, LPCWSTR action)
{
    return action ? MsiDoActionA(install, narrow(action).c_str()) : ERROR_INVALID_PARAMETER;
}

extern "C" BOOL MsiGetMode(MSIHANDLE install, MSIRUNMODE mode)
{
    auto h = session_of(install);
    if (!h)
        return FALSE;
    Session &s = *h->session;
    switch (mode) {
    case MSIRUNMODE_SCHEDULED:
    case MSIRUNMODE_ROLLBACK:
    case MSIRUNMODE_COMMIT:
        // The phase holds the run mode's own number, so a handle in the rollback phase answers
        // TRUE for MSIRUNMODE_ROLLBACK and FALSE for the other two. An immediate action, with
        // phase 0, gets FALSE for all three.
        return h->phase == static_cast<int>(mode);
    case MSIRUNMODE_ROLLBACKENABLED:
    case MSIRUNMODE_LOGENABLED:
    case MSIRUNMODE_OPERATIONS:
        return TRUE;
    case MSIRUNMODE_REBOOTATEND:
        return s.reboot;
    case MSIRUNMODE_MAINTENANCE:
        // A nonempty Installed property is what marks the product as already present.
        return !s.property("Installed").empty();
    default:
        return FALSE;
    }
}

extern "C" UINT MsiSetMode(MSIHANDLE install, MSIRUNMODE mode, BOOL state)
{
    auto h = session_of(install);
    if (!h)
        return ERROR_INVALID_HANDLE;
    // Both reboot modes share the one flag below. After MSIRUNMODE_REBOOTNOW is set, MsiGetMode
    // therefore reports it under MSIRUNMODE_REBOOTATEND, and a FALSE state for either mode clears
    // it.
    if (mode != MSIRUNMODE_REBOOTATEND && mode != MSIRUNMODE_REBOOTNOW)
        return ERROR_ACCESS_DENIED;
    h->session->reboot = state != FALSE;
    return ERROR_SUCCESS;
}

// Returns -1 when either handle is bad; otherwise the session's answer. The install handle goes
// along too, so the session knows which action is speaking.
extern "C" int MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE kind, MSIHANDLE record)
{
    auto h = session_of(install);
    auto r = handle_get<Record>(record);
    if (!h || !r)
        return -1;
    return h->session->process_message(kind, *r, *h);
}

namespace
{

template <typename Char> UINT format_into(MSIHANDLE install, MSIHANDLE record, Char *buffer, LPDWORD length)
{
    auto r = handle_get<Record>(record);
    if (!r)
        return ERROR_INVALID_HANDLE;
    auto h = session_of(install);
    // An install handle of 0 is allowed and means formatting without a session; only a nonzero
    // handle that does not resolve is an error.
    if (install && !h)
        return ERROR_INVALID_HANDLE;
    if (!h)
        return copy_out(Session::format_record(*r, nullptr), buffer, length);
    // A deferred action formats as if it had no session, so formatting cannot be used to read
    // properties that readable() keeps back.
    return copy_out(Session::format_record(*r, h->phase ? nullptr : h->session), buffer, length);
}

template <typename Char>
UINT target_path(MSIHANDLE install, const std::string &folder, Char *buffer, LPDWORD length)
{
    auto h = session_of(install);
    if (!h)
        return ERROR_INVALID_HANDLE;
    // find() is used because operator[] would add an entry for an unknown folder. A known folder
    // with no path yet gives the same ERROR_DIRECTORY.
    auto it = h->session->folders.find(folder);
    if (it == h->session->folders.end() || it->second.path.empty())
        return ERROR_DIRECTORY;
    return copy_out(it->second.path, buffer, length);
}

} // namespace

extern "C" UINT MsiFormatRecordA(MSIHANDLE install, MSIHANDLE record, LPSTR buffer, LPDWORD length)
{
    return format_into(install, record, buffer, length);
}

extern "C" UINT MsiFormatRecordW(MSIHANDLE install, MSIHANDLE record, LPWSTR buffer, LPDWORD length)
{
    return format_into(install, record, buffer, length);
}

extern "C" UINT MsiGetTargetPathA(MSIHANDLE install, LPCSTR folder, LPSTR buffer, LPDWORD length)
{
    return folder ? target_path(install, folder, buffer, length) : ERROR_INVALID_PARAMETER;
}

extern "C" UINT MsiGetTargetPathW(MSIHANDLE install, LPCWSTR folder, LPWSTR buffer, LPDWORD length)
{
    return folder ? target_path(install, narrow(folder), buffer, length) : ERROR_INVALID_PARAMETER;
}

extern "C" UINT MsiSetTargetPathA(MSIHANDLE install, LPCSTR folder, LPCSTR path)
{
    auto h = session_of(install);
    if (!h)
        return ERROR_INVALID_HANDLE;
    if (!folder || !path || !*path)
        return ERROR_INVALID_PARAMETER;
    if (h->phase)
        return ERROR_FUNCTION_FAILED;
    if (!h->session->folders.count(folder))
        return ERROR_DIRECTORY;
    // The folder must exist, but what is written is the property of the same name; the folder's
    // own entry is not touched here.
    h->session->set_property(folder, path);
    return ERROR_SUCCESS;
}

namespace
{

// A feature's or component's states, from the session's map of them.
template <typename Map>
UINT states(MSIHANDLE install, Map Session::*map, LPCSTR name, UINT unknown, INSTALLSTATE *installed,
            INSTALLSTATE *action)
{
    // The pointer to member picks the features or the components map, and `unknown` is the error
    // for a name not in it. Either output may be null, and neither is written unless the name is
    // found.
    auto h = session_of(install);
    if (!h)
        return ERROR_INVALID_HANDLE;
    if (!name)
        return ERROR_INVALID_PARAMETER;
    auto it = (h->session->*map).find(name);
    if (it == (h->session->*map).end())
        return unknown;
    if (installed)
        *installed = it->second.installed;
    if (action)
        *action = it->second.action;
    return ERROR_SUCCESS;
}

} // namespace

extern "C" UINT MsiGetFeatureStateA(MSIHANDLE install, LPCSTR feature, INSTALLSTATE *installed,
                                    INSTALLSTATE *action)
{
    return states(install, &Session::features, feature, ERROR_UNKNOWN_FEATURE, installed, action);
}

extern "C" UINT MsiGetFeatureStateW(MSIHANDLE install, LPCWSTR feature, INSTALLSTATE *installed,
                                    INSTALLSTATE *action)
{
    return feature ? MsiGetFeatureStateA(install, narrow(feature).c_str(), installed, action)
                   : ERROR_INVALID_PARAMETER;
}

extern "C" UINT MsiSetFeatureStateA(MSIHANDLE install, LPCSTR feature, INSTALLSTATE state)
{
    auto h = session_of(install);
    if (!h)
        return ERROR_INVALID_HANDLE;
    if (!feature)
        return ERROR_INVALID_PARAMETER;
    auto it = h->session->features.find(feature);
    if (it == h->session->features.end())
        return ERROR_UNKNOWN_FEATURE;
    // Feature choices are frozen once the session is scripting, and for deferred actions at any
    // time. An unknown feature is reported before this, whatever the phase.
    if (h->session->scripting || h->phase)
        return ERROR_FUNCTION_FAILED;
    it->second.action = state;
    return ERROR_SUCCESS;
}

extern "C" UINT MsiGetComponentStateA(MSIHANDLE install, LPCSTR component, INSTALLSTATE *installed,
                                      INSTALLSTATE *action)
{
    return states(install, &Session::components, component, ERROR_UNKNOWN_COMPONENT, installed, action);
}

extern "C" WORD MsiGetLanguage(MSIHANDLE install)
{
    auto h = session_of(install);
    // Reads the property directly, so deferred actions get the language too. "1033" gives 1033; an
    // empty or non-numeric value gives 0, the same as a bad handle.
    return h ? static_cast<WORD>(std::atoi(h->session->property("ProductLanguage").c_str())) : 0;
}
