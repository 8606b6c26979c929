// Apartments and process security. A thread calls CoInitializeEx before any
// other COM call and CoUninitialize once for each successful initialisation.
// Calls on a thread that never initialised return CO_E_NOTINITIALIZED.
#pragma once

#include "qvcom/hresult.h"

#include <cstdint>

enum COINIT : uint32_t {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
};

enum APTTYPE : int32_t {
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
};

enum APTTYPEQUALIFIER : int32_t {
    APTTYPEQUALIFIER_NONE = 0,
};

#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6

#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define RPC_C_IMP_LEVEL_DELEGATE 4

#define EOAC_NONE 0x0

struct SOLE_AUTHENTICATION_SERVICE;

// The single-threaded apartment.
HRESULT CoInitialize(void *reserved);
// S_OK the first time on a thread, S_FALSE again in the same model (each
// needs its CoUninitialize), RPC_E_CHANGED_MODE for the other model (which
// needs none); E_INVALIDARG for flags other than the two models.
HRESULT CoInitializeEx(void *reserved, uint32_t coInit);
// Undoes one successful initialisation of this thread; nothing on a thread
// that holds none.
void CoUninitialize();
// The calling thread's apartment; CO_E_NOTINITIALIZED when it holds none.
HRESULT CoGetApartmentType(APTTYPE *type, APTTYPEQUALIFIER *qualifier);

// Sets the process's security once, from a thread that has initialised:
// RPC_E_TOO_LATE after the first success, CO_E_NOTINITIALIZED before any
// initialisation, E_INVALIDARG for an unknown level. Access rules are the
// class's AppID; a security descriptor here is not supported (E_INVALIDARG).
HRESULT CoInitializeSecurity(void *securityDescriptor, int32_t authServices,
                             SOLE_AUTHENTICATION_SERVICE *services, void *reserved1, uint32_t authnLevel,
                             uint32_t impLevel, void *authList, uint32_t capabilities, void *reserved3);
