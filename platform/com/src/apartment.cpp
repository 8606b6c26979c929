// Per-thread apartment membership and the process's one security setting.
#include "qvcom/objbase.h"

#include "com_security.h"

#include <mutex>

namespace
{

struct ThreadApartment {
    uint32_t inits = 0; // successful initialisations not yet undone
    uint32_t model = 0; // valid while inits > 0
};

// One per thread, so it needs no lock.
thread_local ThreadApartment t_apartment;

// Guards s_security: CoInitializeSecurity may race from several threads and
// only the first may win.
std::mutex s_securityLock;
QvComSecurity s_security;

} // namespace

bool QvComThreadInitialized()
{
    return t_apartment.inits > 0;
}

QvComSecurity QvComProcessSecurity()
{
    std::lock_guard<std::mutex> hold(s_securityLock);
    // The copy is made under the lock, so a caller never sees a half-written setting.
    return s_security;
}

HRESULT CoInitialize(void *reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(void *, uint32_t coInit)
{
    if (coInit != COINIT_MULTITHREADED && coInit != COINIT_APARTMENTTHREADED)
        return E_INVALIDARG;
    ThreadApartment &apartment = t_apartment;
    if (apartment.inits > 0) {
        // The model is fixed until the count is back at 0. A refused call is not counted and must
        // not be paired with CoUninitialize; one answered S_FALSE is counted and must be. Two
        // multithreaded calls and a refused apartment-threaded one leave inits at 2.
        if (apartment.model != coInit)
            return RPC_E_CHANGED_MODE;
        ++apartment.inits;
        return S_FALSE;
    }
    apartment.model = coInit;
    apartment.inits = 1;
    return S_OK;
}

void CoUninitialize()
{
    // Without this test a surplus call would wrap the unsigned count and the thread would pass for
    // initialised.
    if (t_apartment.inits > 0)
        --t_apartment.inits;
}

HRESULT CoGetApartmentType(APTTYPE *type, APTTYPEQUALIFIER *qualifier)
{
    if (type == nullptr || qualifier == nullptr)
        return E_INVALIDARG;
    // Tested first because the model keeps its last value after the count falls to 0.
    if (!QvComThreadInitialized())
        return CO_E_NOTINITIALIZED;
    *type = t_apartment.model == COINIT_MULTITHREADED ? APTTYPE_MTA : APTTYPE_STA;
    *qualifier = APTTYPEQUALIFIER_NONE;
    return S_OK;
}

HRESULT CoInitializeSecurity(void *securityDescriptor, int32_t, SOLE_AUTHENTICATION_SERVICE *, void *,
                             uint32_t authnLevel, uint32_t impLevel, void *, uint32_t capabilities, void *)
{
    if (!QvComThreadInitialized())
        return CO_E_NOTINITIALIZED;
    if (securityDescriptor != nullptr || authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY ||
        impLevel > RPC_C_IMP_LEVEL_DELEGATE)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(s_securityLock);
    // Only a successful call sets this, so one refused above can be corrected and repeated.
    // CoUninitialize does not clear it.
    if (s_security.set)
        return RPC_E_TOO_LATE;
    s_security = QvComSecurity{true, authnLevel, impLevel, capabilities};
    return S_OK;
}
