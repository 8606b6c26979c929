// The process's table of registered class objects.
#include "qvcom/class_objects.h"

#include "class_server.h"
#include "com_security.h"

#include <mutex>
#include <vector>

#include <unistd.h>

namespace
{

struct Registration {
    uint32_t cookie;
    CLSID clsid;
    IUnknown *object; // a reference the table holds
    uint32_t flags;
    bool suspended;
    bool used; // a single-use object already handed out
};

// Guards s_registrations and s_nextCookie.
std::mutex s_lock;
std::vector<Registration> s_registrations;
uint32_t s_nextCookie = 1;

void set_suspended(bool suspended)
{
    std::lock_guard<std::mutex> hold(s_lock);
    for (Registration &r : s_registrations)
        r.suspended = suspended;
}

} // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *object, uint32_t context, uint32_t flags,
                              uint32_t *cookie)
{
    if (cookie == nullptr || object == nullptr)
        return E_INVALIDARG;
    *cookie = 0;
    if (!QvComThreadInitialized())
        return CO_E_NOTINITIALIZED;
    uint32_t use = flags & ~uint32_t{REGCLS_SUSPENDED};
    if (context != CLSCTX_LOCAL_SERVER || (use != REGCLS_SINGLEUSE && use != REGCLS_MULTIPLEUSE))
        return E_INVALIDARG;
    if (::geteuid() != 0)
        return CO_E_WRONG_SERVER_IDENTITY;
    const bool suspended = (flags & REGCLS_SUSPENDED) != 0;
    uint32_t mine;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        for (const Registration &r : s_registrations)
            if (IsEqualCLSID(r.clsid, clsid))
                return CO_E_OBJISREG;
        mine = s_nextCookie++;
        s_registrations.push_back({mine, clsid, object, flags, suspended, false});
        object->AddRef();
    }
    // The machine hears of it once it can be handed out here.
    HRESULT hr = qvcom::announce_registration(clsid, suspended);
    if (FAILED(hr)) {
        CoRevokeClassObject(mine);
        return hr;
    }
    *cookie = mine;
    return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie)
{
    IUnknown *object = nullptr;
    CLSID clsid{};
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        for (auto it = s_registrations.begin(); it != s_registrations.end(); ++it) {
            if (it->cookie == cookie) {
                object = it->object;
                clsid = it->clsid;
                s_registrations.erase(it);
                break;
            }
        }
        last = s_registrations.empty();
    }
    if (object == nullptr)
        return CO_E_OBJNOTREG;
    qvcom::announce_revocation(clsid, last);
    // Outside the lock: the object's last release may end the server's module.
    object->Release();
    return S_OK;
}

// A client the activator sends here must find the class resumed, and one it
// no longer sends here may still arrive and be refused: so a resumption is
// made here first, a suspension at the activator first.
HRESULT CoResumeClassObjects()
{
    set_suspended(false);
    qvcom::announce_suspension(false);
    return S_OK;
}

HRESULT CoSuspendClassObjects()
{
    qvcom::announce_suspension(true);
    set_suspended(true);
    return S_OK;
}

namespace qvcom
{

HRESULT active_class_object(REFCLSID clsid, IUnknown **object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    std::lock_guard<std::mutex> hold(s_lock);
    for (Registration &r : s_registrations) {
        if (!IsEqualCLSID(r.clsid, clsid))
            continue;
        bool singleUse = (r.flags & ~uint32_t{REGCLS_SUSPENDED}) == REGCLS_SINGLEUSE;
        if (r.suspended || (singleUse && r.used))
            return CO_E_OBJNOTREG;
        r.used = true;
        r.object->AddRef();
        *object = r.object;
        return S_OK;
    }
    return CO_E_OBJNOTREG;
}

} // namespace qvcom
